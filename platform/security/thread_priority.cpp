#include "platform/security/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/error.h"

namespace platform::security {

namespace {

constexpr int kIoprioClassShift = 13;
constexpr int kIoprioWhoProcess = 1;  // a thread id names the thread
constexpr int kIoprioClassNone = 0;
constexpr int kIoprioClassBe = 2;
constexpr int kIoprioClassIdle = 3;

struct ThreadState {
  int priority = THREAD_PRIORITY_NORMAL;
  bool background = false;
  int saved_policy = SCHED_OTHER;
  int saved_nice = 0;
  int saved_ioprio = 0;
  DWORD fail_priority = 0;
  DWORD fail_io = 0;
};

thread_local ThreadState state;

pid_t Tid() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

int IoprioGet() {
  return static_cast<int>(::syscall(SYS_ioprio_get, kIoprioWhoProcess, Tid()));
}
int IoprioSet(int value) {
  return static_cast<int>(::syscall(SYS_ioprio_set, kIoprioWhoProcess, Tid(), value));
}
int MakeIoprio(int cls, int data) {
  return (cls << kIoprioClassShift) | data;
}

DWORD SetPolicyOf(pid_t tid, int policy) {
  sched_param param{};
  if (::sched_setscheduler(tid, policy, &param) != 0)
    return Win32FromErrno(errno, ErrnoContext::kOther);
  return ERROR_SUCCESS;
}

DWORD SetNiceOf(pid_t tid, int nice) {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) {
    return Win32FromErrno(errno, ErrnoContext::kOther);
  }
  return ERROR_SUCCESS;
}

DWORD SetPolicy(int policy) {
  return SetPolicyOf(Tid(), policy);
}

DWORD SetNice(int nice) {
  return SetNiceOf(Tid(), nice);
}

int NiceFor(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_LOWEST:
      return 10;
    case THREAD_PRIORITY_BELOW_NORMAL:
      return 5;
    case THREAD_PRIORITY_ABOVE_NORMAL:
      return -5;
    case THREAD_PRIORITY_HIGHEST:
      return -10;
    case THREAD_PRIORITY_TIME_CRITICAL:
      return -20;
    default:
      return 0;
  }
}

// The kernel id of a thread of this process. Its CPU-time clock id encodes the
// id (the kernel's per-thread clock form: ~tid << 3 | 6), which is the one
// portable way from a pthread_t to the id the scheduler calls take.
bool ThreadIdOf(pthread_t thread, pid_t* tid) {
  clockid_t clock = 0;
  if (::pthread_getcpuclockid(thread, &clock) != 0) return false;
  const auto bits = static_cast<unsigned int>(clock);
  if ((bits & 7u) != 6u) return false;
  *tid = static_cast<pid_t>(~(bits >> 3) & 0x1FFFFFFFu);
  // Id 0 (a thread the system has cleared) would name the caller to the
  // scheduler calls.
  return *tid > 0;
}

int PriorityForNice(int nice) {
  if (nice <= -20) return THREAD_PRIORITY_TIME_CRITICAL;
  if (nice <= -10) return THREAD_PRIORITY_HIGHEST;
  if (nice <= -5) return THREAD_PRIORITY_ABOVE_NORMAL;
  if (nice < 5) return THREAD_PRIORITY_NORMAL;
  if (nice < 10) return THREAD_PRIORITY_BELOW_NORMAL;
  return THREAD_PRIORITY_LOWEST;
}

}  // namespace

int GetThreadPriority() {
  return state.priority;
}

DWORD SetThreadPriority(int priority) {
  if (state.fail_priority != 0) {
    DWORD code = state.fail_priority;
    state.fail_priority = 0;
    return code;
  }
  if (priority == THREAD_MODE_BACKGROUND_BEGIN) {
    if (state.background) return ERROR_THREAD_MODE_ALREADY_BACKGROUND;
    state.saved_policy = ::sched_getscheduler(Tid());
    errno = 0;
    state.saved_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(Tid()));
    state.saved_ioprio = IoprioGet();
    if (DWORD err = SetPolicy(SCHED_IDLE); err != ERROR_SUCCESS) return err;
    IoprioSet(MakeIoprio(kIoprioClassIdle, 0));
    state.background = true;
    return ERROR_SUCCESS;
  }
  if (priority == THREAD_MODE_BACKGROUND_END) {
    if (!state.background) return ERROR_THREAD_MODE_NOT_BACKGROUND;
    if (DWORD err = SetPolicy(state.saved_policy < 0 ? SCHED_OTHER : state.saved_policy);
        err != ERROR_SUCCESS) {
      return err;
    }
    SetNice(state.saved_nice);
    if (state.saved_ioprio >= 0) IoprioSet(state.saved_ioprio);
    state.background = false;
    return ERROR_SUCCESS;
  }
  if (priority == THREAD_PRIORITY_IDLE) {
    if (DWORD err = SetPolicy(SCHED_IDLE); err != ERROR_SUCCESS) return err;
  } else if ((priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST) ||
             priority == THREAD_PRIORITY_TIME_CRITICAL) {
    if (state.priority == THREAD_PRIORITY_IDLE) {
      if (DWORD err = SetPolicy(SCHED_OTHER); err != ERROR_SUCCESS) return err;
    }
    if (DWORD err = SetNice(NiceFor(priority)); err != ERROR_SUCCESS) return err;
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  state.priority = priority;
  return ERROR_SUCCESS;
}

DWORD SetThreadPriority(pthread_t thread, int priority) {
  if (::pthread_equal(thread, ::pthread_self()) != 0) return SetThreadPriority(priority);
  if (state.fail_priority != 0) {
    DWORD code = state.fail_priority;
    state.fail_priority = 0;
    return code;
  }
  pid_t tid = 0;
  if (!ThreadIdOf(thread, &tid)) return ERROR_INVALID_HANDLE;
  if (priority == THREAD_PRIORITY_IDLE) return SetPolicyOf(tid, SCHED_IDLE);
  if ((priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST) ||
      priority == THREAD_PRIORITY_TIME_CRITICAL) {
    if (::sched_getscheduler(tid) == SCHED_IDLE) {
      if (DWORD err = SetPolicyOf(tid, SCHED_OTHER); err != ERROR_SUCCESS) return err;
    }
    return SetNiceOf(tid, NiceFor(priority));
  }
  return ERROR_INVALID_PARAMETER;
}

int GetThreadPriority(pthread_t thread) {
  pid_t tid = 0;
  if (!ThreadIdOf(thread, &tid)) return THREAD_PRIORITY_ERROR_RETURN;
  const int policy = ::sched_getscheduler(tid);
  if (policy < 0) return THREAD_PRIORITY_ERROR_RETURN;
  if (policy == SCHED_IDLE) return THREAD_PRIORITY_IDLE;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (nice == -1 && errno != 0) return THREAD_PRIORITY_ERROR_RETURN;
  return PriorityForNice(nice);
}

DWORD GetThreadIoPriority(DWORD* priority) {
  int value = IoprioGet();
  if (value < 0) return Win32FromErrno(errno, ErrnoContext::kOther);
  int cls = value >> kIoprioClassShift;
  int data = value & ((1 << kIoprioClassShift) - 1);
  if (cls == kIoprioClassIdle) {
    *priority = 0;
  } else if (cls == kIoprioClassBe && data == 7) {
    *priority = 1;
  } else {
    *priority = 2;
  }
  return ERROR_SUCCESS;
}

HRESULT SetThreadIoPriority(DWORD priority, DWORD* previous) {
  if (priority > 2) return E_INVALIDARG;
  DWORD old = 2;
  if (previous) {
    if (DWORD err = GetThreadIoPriority(&old); err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
  }
  if (state.fail_io != 0) {
    DWORD code = state.fail_io;
    state.fail_io = 0;
    return HRESULT_FROM_WIN32(code);
  }
  int value = priority == 0   ? MakeIoprio(kIoprioClassIdle, 0)
              : priority == 1 ? MakeIoprio(kIoprioClassBe, 7)
                              : MakeIoprio(kIoprioClassNone, 0);
  if (IoprioSet(value) != 0) return HRESULT_FROM_WIN32(Win32FromErrno(errno, ErrnoContext::kOther));
  if (previous) *previous = old;
  return S_OK;
}

namespace testing {
void FailNextThreadPriority(DWORD code) {
  state.fail_priority = code;
}
void FailNextThreadIoPriority(DWORD code) {
  state.fail_io = code;
}
}  // namespace testing

}  // namespace platform::security
