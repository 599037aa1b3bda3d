#include "tool/system/winapi_event.h"

#include "platform/base/error.h"
#include "platform/threading/sync.h"
#include "platform/threading/thread_pool.h"

namespace winapi {

bool event::create(bool manual_reset, bool initial_state, const wchar_t* name,
                   const void* /*security*/, int retry_count, DWORD /*open_access*/) {
  close();
  for (int attempt = 0; attempt <= retry_count; ++attempt) {
    handle_ = platform::threading::CreateEvent(manual_reset, initial_state, name ? name : L"");
    if (handle_) return true;
  }
  return false;
}

bool event::Open(const wchar_t* name, DWORD /*access*/, bool /*inherit*/) {
  if (name == nullptr || *name == L'\0') {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  HANDLE opened = platform::threading::OpenEvent(name);
  if (!opened) return false;
  close();
  handle_ = opened;
  return true;
}

bool event::CreateOrOpen(bool manual_reset, bool initial_state, const wchar_t* name,
                         const void* /*security*/, int retry_count, DWORD access, bool inherit) {
  const bool named = name != nullptr && *name != L'\0';
  if (retry_count > 0 && named && Open(name, access, inherit)) return true;
  for (int attempt = 1;; ++attempt) {
    HANDLE created = platform::threading::CreateEvent(manual_reset, initial_state,
                                                      named ? name : L"");
    if (created) {
      close();
      handle_ = created;
      return true;
    }
    if (platform::GetLastError() != ERROR_ALREADY_EXISTS || attempt >= retry_count) return false;
    if (named && Open(name, access, inherit)) return true;
  }
}

bool event::set() {
  return handle_ && platform::threading::SetEvent(handle_);
}
bool event::reset() {
  return handle_ && platform::threading::ResetEvent(handle_);
}

void event::close() {
  if (handle_) platform::CloseHandle(handle_);
  handle_ = nullptr;
}

bool wait_registration::register_wait(HANDLE object, callback cb, void* context, DWORD milliseconds,
                                      ULONG flags) {
  unregister(INVALID_HANDLE_VALUE);
  std::lock_guard lock(mutex_);
  return platform::threading::RegisterWaitForSingleObject(
      &wait_, object, [cb = std::move(cb), context](bool timed_out) { cb(context, timed_out); },
      milliseconds, flags | platform::threading::WT_SET_MAX_THREADPOOL_THREADS(1024));
}

bool wait_registration::unregister(HANDLE completion_event) {
  HANDLE wait = nullptr;
  {
    std::lock_guard lock(mutex_);
    wait = wait_;
    wait_ = nullptr;
  }
  return wait == nullptr || platform::threading::UnregisterWaitEx(wait, completion_event);
}

bool wait_registration::registered() const {
  std::lock_guard lock(mutex_);
  return wait_ != nullptr;
}

}  // namespace winapi
