// Objects of the cloud environment made over a locator: their memory comes from
// the locator's allocator and goes back to it, and they keep the locator's
// allocator, tracer and locator referenced while they live. Their factories
// (ozu::GenericObjectFactory) are plain heap objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "component/ozu/factory.h"
#include "component/ozu/memory.h"
#include "component/ozu_utils/factory.h"

namespace qel_env {

using ozu::iid_t;
using ozu::objptr;
using ozu::result_t;

template <class Derived, class... Interfaces>
class LocatorObject : public ozu::Object<Derived, Interfaces...>,
                      public ozu_utils::LocatorObjectBase {
 public:
  explicit LocatorObject(ozu::IServiceLocator* locator) : LocatorObjectBase(locator) {}

  // The block starts with the allocator it came from, referenced until the
  // block goes back.
  static void* operator new(std::size_t size, ozu::IAllocator* allocator) {
    void* block = nullptr;
    if (allocator == nullptr || ozu::Failed(allocator->Alloc(size + kHeader, &block)) ||
        block == nullptr) {
      throw std::bad_alloc();
    }
    allocator->AddRef();
    *static_cast<ozu::IAllocator**>(block) = allocator;
    return static_cast<std::uint8_t*>(block) + kHeader;
  }
  static void operator delete(void* object) {
    if (object == nullptr) return;
    void* block = static_cast<std::uint8_t*>(object) - kHeader;
    ozu::IAllocator* allocator = *static_cast<ozu::IAllocator**>(block);
    allocator->Free(block);
    allocator->Release();
  }
  // A throwing constructor gives the block back here.
  static void operator delete(void* object, ozu::IAllocator*) { operator delete(object); }

 private:
  static constexpr std::size_t kHeader = alignof(std::max_align_t);
};

// Makes T over the locator: T(locator, args...). A failure is the code of the
// exception, traced through the locator's tracer.
template <class T, class... Args>
result_t CreateOverLocator(ozu::IServiceLocator* locator, T** out, Args&&... args) noexcept {
  if (out == nullptr) return ozu::result::kInvalidArgument;
  *out = nullptr;
  try {
    auto allocator = ozu::GetInterfaceOrThrow<ozu::IAllocator>(locator);
    *out = new (allocator.get()) T(locator, std::forward<Args>(args)...);
    return ozu::result::kOk;
  } catch (...) {
    return ozu_utils::ConstructionFailed(locator);
  }
}

// Makes T over the locator and queries it for I.
template <class T, class I, class... Args>
objptr<I> MakeOverLocator(ozu::IServiceLocator* locator, result_t* code, Args&&... args) {
  T* made = nullptr;
  *code = CreateOverLocator(locator, &made, std::forward<Args>(args)...);
  if (ozu::Failed(*code)) return {};
  auto held = objptr<T>::Attach(made);
  objptr<I> out;
  *code = held->QueryInterface(I::kIid, reinterpret_cast<void**>(out.Receive()));
  return out;
}

}  // namespace qel_env

namespace ozu {

// The factory of one class of the cloud environment.
template <class T>
class GenericObjectFactory : public Object<GenericObjectFactory<T>, IObjectFactory> {
 public:
  result_t CreateInstance(IServiceLocator* locator, iid_t iid, void** out) override {
    if (out == nullptr) return result::kInvalidArgument;
    T* made = nullptr;
    if (const result_t code = qel_env::CreateOverLocator(locator, &made); Failed(code)) return code;
    const result_t code = made->QueryInterface(iid, out);
    made->Release();
    return code;
  }
};

}  // namespace ozu

namespace qel_env {

// A factory entry point: the factory for its own class id; a null factory and
// 0x80000043 for any other.
template <class T, std::uint32_t kClassId>
result_t GetFactoryOf(ozu::IServiceLocator*, std::uint32_t class_id, ozu::IObjectFactory** out) {
  if (out == nullptr) return ozu::result::kInvalidArgument;
  *out = nullptr;
  if (class_id != kClassId) return ozu::result::kNotImplemented;
  try {
    *out = new ozu::GenericObjectFactory<T>;
    return ozu::result::kOk;
  } catch (...) {
    return ozu::result::kOutOfMemory;
  }
}

}  // namespace qel_env
