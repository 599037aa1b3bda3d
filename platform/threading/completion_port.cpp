/*
 * Implements completion ports as a locked queue of packets behind handles. Overlapped sources and
 * PostQueuedCompletionStatus add packets through Post, and GetQueuedCompletionStatus removes them
 * in the same order through Take. The handle functions resolve the handle first and report failure
 * through the last error.
 */
#include "platform/threading/completion_port.h"

#include <chrono>

#include "platform/base/error.h"

namespace platform::threading {

void CompletionPort::Post(DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped, DWORD error) {
  {
    // The inner scope releases the lock before the notify, so the woken thread doesn't run
    // straight into a held mutex.
    std::lock_guard lock(mutex_);
    packets_.push_back(Packet{bytes, key, overlapped, error});
  }
  ready_.notify_one();
}

bool CompletionPort::Take(DWORD milliseconds, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** overlapped,
                          DWORD* error) {
  std::unique_lock lock(mutex_);
  auto ready = [this] { return !packets_.empty(); };
  // This value waits without a limit. Both waits recheck the queue, so a spurious wake-up or a
  // packet taken by another thread doesn't end them early.
  if (milliseconds == 0xFFFFFFFFu) {
    ready_.wait(lock, ready);
  } else if (!ready_.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
    // The output arguments stay untouched on time-out.
    return false;
  }
  Packet packet = packets_.front();
  packets_.pop_front();
  *bytes = packet.bytes;
  *key = packet.key;
  *overlapped = packet.overlapped;
  *error = packet.error;
  return true;
}

HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR completionKey,
                              DWORD) {
  std::shared_ptr<CompletionPort> port;
  if (existingPort) {
    port = ReferenceHandleAs<CompletionPort>(existingPort);
    if (!port) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  if (fileHandle == INVALID_HANDLE_VALUE) {
    if (existingPort) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return InsertHandle(std::make_shared<CompletionPort>());
  }
  // The cast gives null for objects that can't complete on a port, as well as for a handle that
  // resolves to nothing.
  auto source = std::dynamic_pointer_cast<CompletionSource>(ReferenceHandle(fileHandle));
  if (!source) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE result = existingPort;
  // The new port gets its handle only after the source was accepted, so a refused call leaves no
  // handle behind.
  if (!port) {
    port = std::make_shared<CompletionPort>();
    result = InsertHandle(port);
  }
  source->AssociateCompletionPort(port, completionKey);
  return result;
}

bool GetQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* completionKey,
                               OVERLAPPED** overlapped, DWORD milliseconds) {
  *overlapped = nullptr;
  auto object = ReferenceHandleAs<CompletionPort>(port);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  DWORD error = 0;
  if (!object->Take(milliseconds, bytes, completionKey, overlapped, &error)) {
    SetLastError(WAIT_TIMEOUT);
    return false;
  }
  // The packet is already off the queue and its values are filled in, so a non-null *overlapped
  // tells a failed operation from a time-out.
  if (error != 0) {
    SetLastError(error);
    return false;
  }
  return true;
}

bool PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR completionKey,
                                OVERLAPPED* overlapped) {
  auto object = ReferenceHandleAs<CompletionPort>(port);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Posted packets carry the default error 0 and so arrive as successes.
  object->Post(bytes, completionKey, overlapped);
  return true;
}

namespace {
bool Cancel(HANDLE handle, OVERLAPPED* which, bool calling_thread_only, bool report_none) {
  auto source = std::dynamic_pointer_cast<CompletionSource>(ReferenceHandle(handle));
  if (!source) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  DWORD error = ERROR_SUCCESS;
  const std::size_t cancelled = source->CancelPending(which, calling_thread_only, &error);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return false;
  }
  // Finding nothing to cancel is an error for CancelIoEx but success for CancelIo, which passes
  // false here.
  if (cancelled == 0 && report_none) {
    SetLastError(ERROR_NOT_FOUND);
    return false;
  }
  return true;
}
}  // namespace

bool CancelIo(HANDLE handle) {
  return Cancel(handle, nullptr, true, false);
}

bool CancelIoEx(HANDLE handle, OVERLAPPED* overlapped) {
  return Cancel(handle, overlapped, false, true);
}

}  // namespace platform::threading
