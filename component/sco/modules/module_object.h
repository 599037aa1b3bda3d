// Reference counting and interface lookup for the objects of our component
// modules, which link nothing of the host.
#pragma once

#include <atomic>
#include <cstdint>

#include <new>

#include "component/ozu/factory.h"
#include "component/ozu/object.h"

namespace sco_module {

// Base of a module's objects. Derived is the concrete class, which Release deletes; First and Rest
// are the interfaces it answers for. An object starts with one reference, owned by its creator.
template <class Derived, class First, class... Rest>
class ModuleObject : public First, public Rest... {
 public:
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    // The count is kept in a local because the member is gone after the delete.
    const std::uint32_t left = --refs_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }
  ozu::result_t QueryInterface(ozu::iid_t iid, void** out) override {
    if (out == nullptr) return ozu::result::kInvalidArgument;
    // Id 0 asks for the plain object. Going through First picks one IObject base where several
    // interfaces each bring their own, and gives the same pointer every time.
    void* found = iid == 0 ? static_cast<ozu::IObject*>(static_cast<First*>(this)) : nullptr;
    if (!found) Match<First, Rest...>(iid, found);
    if (!found) return ozu::result::kInterfaceNotSupported;
    AddRef();
    *out = found;
    return ozu::result::kOk;
  }

 protected:
  virtual ~ModuleObject() = default;

 private:
  template <class I, class... More>
  void Match(ozu::iid_t iid, void*& found) {
    if (I::kIid == iid) {
      found = static_cast<I*>(this);
      return;
    }
    if constexpr (sizeof...(More) > 0) Match<More...>(iid, found);
  }

  std::atomic<std::uint32_t> refs_{1};
};

// A factory of one class whose objects are made over the creating locator.
template <class T, std::uint32_t kClassId>
class Factory : public ModuleObject<Factory<T, kClassId>, ozu::IObjectFactory> {
 public:
  ozu::result_t CreateInstance(ozu::IServiceLocator* locator, ozu::iid_t iid, void** out) override {
    if (out == nullptr) return ozu::result::kInvalidArgument;
    try {
      auto* object = new T(locator);
      const ozu::result_t code = object->QueryInterface(iid, out);
      // Drops the creator's reference. After a successful query the count goes from 2 to 1, the
      // caller's; after a failed one it reaches 0 and the object is deleted.
      object->Release();
      return code;
    } catch (...) {
      // No exception leaves the module: whatever the constructor throws becomes this code.
      return ozu::result::kOutOfMemory;
    }
  }
};

// On success the caller takes over the factory's first reference and must release it. For another
// class id `out` is left untouched.
template <class T, std::uint32_t kClassId>
ozu::result_t GetFactory(std::uint32_t class_id, ozu::IObjectFactory** out) {
  if (out == nullptr) return ozu::result::kInvalidArgument;
  if (class_id != kClassId) return ozu::result::kNotFound;
  *out = new (std::nothrow) Factory<T, kClassId>;
  return *out ? ozu::result::kOk : ozu::result::kOutOfMemory;
}

}  // namespace sco_module

// The module's factory export for one class.
#define SCO_MODULE_EXPORT_FACTORY(T, class_id)                                         \
  extern "C" __attribute__((visibility("default"))) ozu::result_t ozuGetObjectFactory( \
      ozu::IServiceLocator*, std::uint32_t requested, ozu::IObjectFactory** out) {     \
    return ::sco_module::GetFactory<T, class_id>(requested, out);                      \
  }
