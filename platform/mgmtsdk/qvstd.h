// The management SDK runtime (qvcsstd2.dll) that the network agent and its
// connector plug-ins share: counted objects queried by name, the agent's
// wide-string arrays, the precise time and the small helpers the plug-ins
// call. Only what the connector uses; the objects' inner working is ours.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

namespace QVSTD {

// A counted object: AddRef and Release give the new count; the last Release
// destroys the object.
class QVBase {
 public:
  virtual long AddRef() = 0;
  virtual long Release() = 0;

 protected:
  virtual ~QVBase() = default;
};

// A counted object that answers other interfaces by name: true and one added
// reference in *object, or false.
class QVBaseQI : public QVBase {
 public:
  virtual bool QueryInterface(const char* name, void** object) = 0;
};

long QVSTD_InterlockedIncrement(volatile long* value);
long QVSTD_InterlockedDecrement(volatile long* value);

// What the runtime keeps for the whole process. On Windows the network agent
// and its plug-ins share one runtime module; here every image links its own
// copy, so a program that hosts plug-ins defines and exports one
// `QVSTD_shared_runtime` (extern "C") and every copy of the process uses it.
// Without one, a copy keeps its own.
struct SharedRuntime {
  // Counted objects made and not yet destroyed.
  std::atomic<long> live_objects{0};
  // Added to the precise time: the agent's clock moved for tests.
  std::atomic<std::int64_t> clock_offset_ms{0};
};
SharedRuntime& Runtime();

// Wraps a class with its reference count, starting at 1.
template <class T>
class RcClassImpl final : public T {
 public:
  template <class... Args>
  explicit RcClassImpl(Args&&... args) : T(std::forward<Args>(args)...) {
    Runtime().live_objects.fetch_add(1);
  }
  ~RcClassImpl() override { Runtime().live_objects.fetch_sub(1); }

  long AddRef() override { return QVSTD_InterlockedIncrement(&count_); }
  long Release() override {
    const long count = QVSTD_InterlockedDecrement(&count_);
    if (count == 0) delete this;
    return count;
  }
  long reference_count() const { return count_; }

 private:
  volatile long count_ = 1;
};

// Holds one reference of a counted object.
template <class T>
class AutoPtr {
 public:
  AutoPtr() = default;
  // Takes over a reference the caller owns.
  explicit AutoPtr(T* object) : object_(object) {}
  AutoPtr(const AutoPtr& other) : object_(other.object_) {
    if (object_ != nullptr) object_->AddRef();
  }
  AutoPtr(AutoPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  AutoPtr& operator=(AutoPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~AutoPtr() { reset(); }

  // Adds a reference of its own.
  static AutoPtr Share(T* object) {
    if (object != nullptr) object->AddRef();
    return AutoPtr(object);
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (T* object = std::exchange(object_, nullptr)) object->Release();
  }
  T* release() { return std::exchange(object_, nullptr); }
  // The out pointer of a creating call; drops what is held first.
  T** out() {
    reset();
    return &object_;
  }

 private:
  T* object_ = nullptr;
};

// The current time of the management SDK.
struct precise_time_t {
  std::int64_t seconds = 0;  // since 1970-01-01 UTC
  std::uint32_t milliseconds = 0;
};

// Assertions of the SDK trace the failed condition and return: the caller goes on.
void assertion_check(bool condition, const char* text, const char* file, int line);

}  // namespace QVSTD

// Texts handed to the network agent, which owns and frees them.
wchar_t* QVSTD_AllocWSTR(const wchar_t* text);
void QVSTD_FreeWSTR(wchar_t* text);
// An array of `count` empty (null) items.
wchar_t** QVSTD_AllocArrayWSTR(std::size_t count);
// Frees the items and the array.
void QVSTD_FreeArrayWSTR(wchar_t** items, std::size_t count);

QVSTD::precise_time_t QVSTD_GetPreciseTime();
// Narrow text in the ANSI code page to wide text.
std::wstring QVSTD_A2WHelper(const char* text);
