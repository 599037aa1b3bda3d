// Reference-counted framework objects found by 32-bit interface id.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "component/ozu/result_code.h"

namespace ozu {

using iid_t = std::uint32_t;

// Id 0 always denotes the object root.
inline constexpr iid_t kIidObject = 0;

// The root of every framework interface. Interfaces are abstract and never
// deleted through; the last Release destroys the object.
struct IObject {
  static constexpr iid_t kIid = kIidObject;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;
  // On success stores the interface pointer with one added reference and returns 0;
  // an id the class does not implement returns 0x80000001 and leaves `out` alone.
  virtual result_t QueryInterface(iid_t iid, void** out) = 0;

 protected:
  ~IObject() = default;
};

// The module's count of live framework objects. The module may be unloaded only
// when it is zero.
namespace module {
std::int32_t ObjectCount();
void IncrementObjectCount();
void DecrementObjectCount();
bool CanUnloadNow();
}  // namespace module

// Implements the three root slots for a class and the interfaces it lists, in
// that order; the first listed interface supplies the object root. Every
// listed interface type names its id as `kIid`.
template <class Derived, class First, class... Rest>
class Object : public First, public Rest... {
 public:
  Object() { module::IncrementObjectCount(); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  std::uint32_t AddRef() override { return ++refs_; }

  std::uint32_t Release() override {
    const std::uint32_t left = --refs_;
    if (left == 0) {
      delete static_cast<Derived*>(this);
    }
    return left;
  }

  result_t QueryInterface(iid_t iid, void** out) override {
    if (out == nullptr) return result::kInvalidArgument;
    void* found = nullptr;
    if (iid == kIidObject) {
      found = static_cast<IObject*>(static_cast<First*>(this));
    } else {
      Match<First, Rest...>(iid, found);
    }
    if (found == nullptr) return result::kInterfaceNotSupported;
    AddRef();
    *out = found;
    return result::kOk;
  }

  std::uint32_t RefCount() const { return refs_.load(); }

 protected:
  // The count drops here so that a constructor that throws after this base was
  // built leaves the count as it found it.
  virtual ~Object() { module::DecrementObjectCount(); }

 private:
  template <class I, class... More>
  void Match(iid_t iid, void*& found) {
    if (I::kIid == iid) {
      found = static_cast<I*>(this);
      return;
    }
    if constexpr (sizeof...(More) > 0) Match<More...>(iid, found);
  }

  std::atomic<std::uint32_t> refs_{1};
};

// Holds one interface pointer with one reference.
template <class T>
class objptr {
 public:
  objptr() = default;
  objptr(std::nullptr_t) {}
  // Takes over a reference the caller already holds.
  static objptr Attach(T* p) {
    objptr r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  explicit objptr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  objptr(const objptr& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  objptr(objptr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  objptr& operator=(objptr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~objptr() {
    if (p_) p_->Release();
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* Detach() { return std::exchange(p_, nullptr); }
  // For out parameters: releases what is held and returns the slot.
  T** Receive() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }

  template <class I>
  objptr<I> Query() const {
    objptr<I> r;
    if (p_) p_->QueryInterface(I::kIid, reinterpret_cast<void**>(r.Receive()));
    return r;
  }

 private:
  T* p_ = nullptr;
};

struct IServiceLocator;

result_t ResultFromCurrentExceptionWithLocator(IServiceLocator* locator,
                                               const char* prefix) noexcept;

// Creates a framework object made without a factory: count 1, the module's
// object count raised. A throwing constructor is turned into a result code and
// traced through the locator's tracer; no object is returned then.
template <class T, class I = T, class... Args>
result_t CreateObject(IServiceLocator* locator, I** out, Args&&... args) noexcept {
  if (out == nullptr) return result::kInvalidArgument;
  try {
    T* object = new T(std::forward<Args>(args)...);
    *out = static_cast<I*>(object);
    return result::kOk;
  } catch (...) {
    return ResultFromCurrentExceptionWithLocator(locator, "Exception during object construction: ");
  }
}

}  // namespace ozu
