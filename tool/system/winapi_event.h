// Event and thread-pool wait wrappers of the tool library.
#pragma once

#include <functional>
#include <mutex>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace winapi {

// Owns one event handle.
class event {
 public:
  event() = default;
  ~event() { close(); }
  event(const event&) = delete;
  event& operator=(const event&) = delete;

  // CreateEventW; a named event that exists is opened, up to retry_count more
  // tries. True when a handle was stored (a previous one is closed first).
  bool create(bool manual_reset, bool initial_state, const wchar_t* name = nullptr,
              const void* security = nullptr, int retry_count = 0, DWORD open_access = 0);
  // OpenEventW of a named event; on success the handle held so far is closed
  // and the opened one kept. Access and inheritance are accepted for the
  // callers' sake: events are shared only within the process.
  bool Open(const wchar_t* name, DWORD access, bool inherit);
  // With retry_count above 0 an existing named event is opened first. Then
  // the event is created; a creation that fails with ERROR_ALREADY_EXISTS is
  // followed by another Open and, up to retry_count attempts, another
  // creation. A created handle replaces the one held so far.
  bool CreateOrOpen(bool manual_reset, bool initial_state, const wchar_t* name,
                    const void* security, int retry_count, DWORD access, bool inherit);
  bool set();
  bool reset();
  void close();
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HANDLE handle_ = nullptr;
};

// One registered thread-pool wait.
class wait_registration {
 public:
  using callback = std::function<void(void* context, bool timed_out)>;

  wait_registration() = default;
  ~wait_registration() { unregister(INVALID_HANDLE_VALUE); }
  wait_registration(const wait_registration&) = delete;
  wait_registration& operator=(const wait_registration&) = delete;

  // Removes a previous wait of this registration, then registers the new one
  // with the flags combined with WT_SET_MAX_THREADPOOL_THREADS(1024).
  bool register_wait(HANDLE object, callback cb, void* context, DWORD milliseconds, ULONG flags);
  // UnregisterWaitEx; INVALID_HANDLE_VALUE waits for a running callback.
  bool unregister(HANDLE completion_event = INVALID_HANDLE_VALUE);
  bool registered() const;

 private:
  mutable std::mutex mutex_;
  HANDLE wait_ = nullptr;
};

}  // namespace winapi
