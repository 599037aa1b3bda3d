#include "platform/base/quick_child.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#if defined(__SANITIZE_THREAD__)
#define VELTA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELTA_THREAD_SANITIZER 1
#endif
#endif

#if defined(VELTA_THREAD_SANITIZER)
#include <dlfcn.h>
#endif

namespace platform {

namespace {

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

// The C library's clone. ThreadSanitizer intercepts clone and runs its
// after-fork bookkeeping in the child; with shared memory that bookkeeping
// lands on the caller's own thread state and switches off its race
// detection for good. So its build calls the C library's clone directly.
CloneFunction LibraryClone() {
#if defined(VELTA_THREAD_SANITIZER)
  static const CloneFunction direct = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* symbol = libc ? ::dlsym(libc, "clone") : nullptr;
    return symbol ? reinterpret_cast<CloneFunction>(symbol) : &::clone;
  }();
  return direct;
#else
  return &::clone;
#endif
}

}  // namespace

pid_t StartQuickChild(int (*child)(void*), void* argument) {
  constexpr std::size_t kStackSize = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // No handler of this process may run in the child: it would run on the
  // caller's memory. The child unblocks what its program needs before exec.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = LibraryClone()(child, static_cast<char*>(stack) + kStackSize,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, argument);
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kStackSize);
  errno = error;
  return pid;
}

VELTA_QUICK_CHILD_CODE void QuickChildExit(int status) {
  ::syscall(SYS_exit, status);
  __builtin_unreachable();
}

}  // namespace platform
