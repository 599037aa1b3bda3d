// The process thread pool: work items, registered waits and timer queues.
// Pool threads are started on demand and joined when the process ends; no
// thread is ever detached.
#pragma once

#include <functional>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace platform::threading {

inline constexpr ULONG WT_EXECUTEDEFAULT = 0x00000000;
inline constexpr ULONG WT_EXECUTEINIOTHREAD = 0x00000001;
inline constexpr ULONG WT_EXECUTEINWAITTHREAD = 0x00000004;
inline constexpr ULONG WT_EXECUTEONLYONCE = 0x00000008;
inline constexpr ULONG WT_EXECUTEINTIMERTHREAD = 0x00000020;
inline constexpr ULONG WT_EXECUTELONGFUNCTION = 0x00000010;
inline constexpr ULONG WT_EXECUTEINPERSISTENTTHREAD = 0x00000080;
inline constexpr ULONG WT_TRANSFER_IMPERSONATION = 0x00000100;
constexpr ULONG WT_SET_MAX_THREADPOOL_THREADS(ULONG limit) {
  return limit << 16;
}

// QueueUserWorkItem: runs the work on a pool thread. False (ERROR_NOT_ENOUGH_MEMORY)
// when the pool is shutting down.
bool QueueUserWorkItem(std::function<void()> work, ULONG flags = WT_EXECUTEDEFAULT);

// RegisterWaitForSingleObject: calls back (timed_out false) each time the object
// is signalled, or (timed_out true) when the time-out passes first; the wait then
// starts again unless WT_EXECUTEONLYONCE. *wait_handle is for UnregisterWait(Ex).
using WaitOrTimerCallback = std::function<void(bool timed_out)>;
bool RegisterWaitForSingleObject(HANDLE* wait_handle, HANDLE object, WaitOrTimerCallback callback,
                                 DWORD milliseconds, ULONG flags);
// Stops the wait. Without a completion event it does not wait for a running
// callback and fails with ERROR_IO_PENDING when one runs. With
// INVALID_HANDLE_VALUE it waits for running callbacks (unless called from one of
// them); with an event it signals the event once they are done.
bool UnregisterWait(HANDLE wait_handle);
bool UnregisterWaitEx(HANDLE wait_handle, HANDLE completion_event);

// Timer queues. A null queue is the default queue.
HANDLE CreateTimerQueue();
bool CreateTimerQueueTimer(HANDLE* timer, HANDLE queue, WaitOrTimerCallback callback,
                           DWORD due_time_ms, DWORD period_ms, ULONG flags);
bool ChangeTimerQueueTimer(HANDLE queue, HANDLE timer, DWORD due_time_ms, DWORD period_ms);
// Completion event as for UnregisterWaitEx: INVALID_HANDLE_VALUE waits for a
// running callback to return.
bool DeleteTimerQueueTimer(HANDLE queue, HANDLE timer, HANDLE completion_event);
bool DeleteTimerQueueEx(HANDLE queue, HANDLE completion_event);

}  // namespace platform::threading
