// Scheduling of the calling thread in Windows terms: thread priorities, the
// background mode (SCHED_IDLE on the host) and the I/O priority (ioprio).
#pragma once

#include <pthread.h>

#include "platform/base/win_types.h"

namespace platform::security {

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_MODE_BACKGROUND_BEGIN = 0x00010000;
inline constexpr int THREAD_MODE_BACKGROUND_END = 0x00020000;

inline constexpr DWORD ERROR_THREAD_MODE_ALREADY_BACKGROUND = 400;
inline constexpr DWORD ERROR_THREAD_MODE_NOT_BACKGROUND = 401;

// The calling thread's priority as last set (THREAD_PRIORITY_NORMAL at first).
int GetThreadPriority();
// SetThreadPriority on the calling thread. Background mode puts the thread under
// SCHED_IDLE and its I/O in the idle class and END restores both exactly;
// THREAD_PRIORITY_IDLE is SCHED_IDLE; the others map to nice values.
// Returns ERROR_SUCCESS or the Win32 error.
DWORD SetThreadPriority(int priority);

// SetThreadPriority on a thread of this process named by its native handle (a
// std::thread's native_handle()). The background modes act on the calling
// thread only, as on Windows: for another thread they give
// ERROR_INVALID_PARAMETER. Raising a thread above normal needs CAP_SYS_NICE
// (ERROR_ACCESS_DENIED without it). A failure injected for the calling thread
// applies here too.
DWORD SetThreadPriority(pthread_t thread, int priority);
// That thread's priority as the scheduler has it (its nice value mapped back
// to the nearest priority; THREAD_PRIORITY_IDLE under SCHED_IDLE).
// THREAD_PRIORITY_ERROR_RETURN when the thread cannot be read.
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;
int GetThreadPriority(pthread_t thread);

// I/O priority of the calling thread: 0 very low, 1 low, 2 normal.
// Returns an HRESULT as the sensor library's SetThreadIoPriority does: 0, or
// HRESULT_FROM_WIN32 of the failure. A priority above 2 fails with E_INVALIDARG
// without touching the thread. The previous priority is written to *previous
// only after the new one was set.
HRESULT SetThreadIoPriority(DWORD priority, DWORD* previous = nullptr);
// The calling thread's I/O priority in the same terms.
DWORD GetThreadIoPriority(DWORD* priority);

namespace testing {
// Makes the next SetThreadPriority or SetThreadIoPriority of the calling thread fail with the code.
void FailNextThreadPriority(DWORD code);
void FailNextThreadIoPriority(DWORD code);
}  // namespace testing

}  // namespace platform::security
