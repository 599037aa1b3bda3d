#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/base/handle.h"
#include "platform/base/os_identity.h"
#include "platform/module/kernel32.h"

namespace platform::ntdll {

namespace {

// A keyed event is a rendezvous per key: a release and a wait on the same key
// meet, whichever comes first; the first blocks until the second arrives. So a
// release that comes before its waiter is never lost.
class KeyedEvent : public KernelObject {
 public:
  NTSTATUS Release(void* key, const LONGLONG* timeout) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = consumed_[key] + ++released_[key];
    changed_.notify_all();
    if (!WaitFor(
            lock, [&] { return consumed_[key] >= target; }, timeout)) {
      --released_[key];  // nobody came: take the release back
      return STATUS_TIMEOUT;
    }
    return STATUS_SUCCESS;
  }

  NTSTATUS Wait(void* key, const LONGLONG* timeout) {
    std::unique_lock lock(mutex_);
    auto available = [&] { return released_[key] > 0; };
    if (!WaitFor(lock, available, timeout)) return STATUS_TIMEOUT;
    --released_[key];
    ++consumed_[key];
    changed_.notify_all();
    return STATUS_SUCCESS;
  }

 private:
  // A relative time-out in negative 100 ns units, or none (wait forever).
  template <class Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lock, Pred pred, const LONGLONG* timeout) {
    if (!timeout) {
      changed_.wait(lock, pred);
      return true;
    }
    const LONGLONG ticks = *timeout < 0 ? -*timeout : 0;
    return changed_.wait_for(lock, std::chrono::nanoseconds(ticks * 100), pred);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<void*, std::uint64_t> released_;  // releases not yet met by a waiter
  std::map<void*, std::uint64_t> consumed_;  // releases met so far
};

}  // namespace

NTSTATUS NtCreateKeyedEvent(HANDLE* handle, ULONG, void*, ULONG flags) {
  if (!handle) return STATUS_INVALID_PARAMETER;
  if (flags != 0) return STATUS_INVALID_PARAMETER;
  *handle = InsertHandle(std::make_shared<KeyedEvent>());
  return STATUS_SUCCESS;
}

NTSTATUS NtReleaseKeyedEvent(HANDLE handle, void* key, BOOLEAN, LONGLONG* timeout) {
  auto event = ReferenceHandleAs<KeyedEvent>(handle);
  if (!event) return STATUS_INVALID_HANDLE;
  if (reinterpret_cast<std::uintptr_t>(key) & 1) return STATUS_INVALID_PARAMETER;
  return event->Release(key, timeout);
}

NTSTATUS NtWaitForKeyedEvent(HANDLE handle, void* key, BOOLEAN, LONGLONG* timeout) {
  auto event = ReferenceHandleAs<KeyedEvent>(handle);
  if (!event) return STATUS_INVALID_HANDLE;
  if (reinterpret_cast<std::uintptr_t>(key) & 1) return STATUS_INVALID_PARAMETER;
  return event->Wait(key, timeout);
}

void RtlGetNtVersionNumbers(DWORD* major, DWORD* minor, DWORD* build) {
  const OsIdentity identity = GetOsIdentity();
  if (major) *major = identity.major_version;
  if (minor) *minor = identity.minor_version;
  // A free (retail) build carries 0xF in the top nibble.
  if (build) *build = 0xF0000000u | (identity.build_number & 0xFFFFu);
}

}  // namespace platform::ntdll
