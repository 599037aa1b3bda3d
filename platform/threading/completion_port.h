// I/O completion ports: packets queued by completed overlapped operations or
// posted by the program, taken by GetQueuedCompletionStatus.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace platform::threading {

struct OVERLAPPED {
  ULONG_PTR Internal = 0;      // the operation's status (an NTSTATUS)
  ULONG_PTR InternalHigh = 0;  // bytes transferred
  DWORD Offset = 0;
  DWORD OffsetHigh = 0;
  HANDLE hEvent = nullptr;
};
using LPOVERLAPPED = OVERLAPPED*;

class CompletionPort : public KernelObject {
 public:
  // error: the Win32 code GetQueuedCompletionStatus reports for the packet (0: success).
  void Post(DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped, DWORD error = 0);
  // False on time-out.
  bool Take(DWORD milliseconds, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** overlapped,
            DWORD* error);

 private:
  struct Packet {
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED* overlapped;
    DWORD error;
  };
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Packet> packets_;
};

// An object whose overlapped operations complete on a port it is associated with.
class CompletionSource {
 public:
  virtual ~CompletionSource() = default;
  virtual void AssociateCompletionPort(std::shared_ptr<CompletionPort> port, ULONG_PTR key) = 0;
  // Completes pending operations with ERROR_OPERATION_ABORTED: only `which`
  // when given, else those the calling thread started (`calling_thread_only`)
  // or all. Returns how many were cancelled; ERROR_INVALID_FUNCTION in
  // *error for an object that cannot cancel.
  virtual std::size_t CancelPending(OVERLAPPED* which, bool calling_thread_only, DWORD* error) {
    (void)which;
    (void)calling_thread_only;
    *error = ERROR_INVALID_FUNCTION;
    return 0;
  }
};

// With INVALID_HANDLE_VALUE and no port: a new port. Otherwise associates the
// file's handle with the port (a new one when existingPort is null) and returns
// the port; null with ERROR_INVALID_PARAMETER for a handle that cannot complete
// on a port.
HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR completionKey,
                              DWORD numberOfConcurrentThreads);
// True with a successful packet. False with *overlapped set for a failed
// operation (its error as last error), or with *overlapped null on time-out
// (WAIT_TIMEOUT) or a bad port.
bool GetQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* completionKey,
                               OVERLAPPED** overlapped, DWORD milliseconds);
bool PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR completionKey,
                                OVERLAPPED* overlapped);

// CancelIo: cancels the operations the calling thread started on the handle
// (TRUE also when none was pending). CancelIoEx: those of every thread, or only
// `overlapped`; FALSE with ERROR_NOT_FOUND when nothing was cancelled.
bool CancelIo(HANDLE handle);
bool CancelIoEx(HANDLE handle, OVERLAPPED* overlapped);

}  // namespace platform::threading
