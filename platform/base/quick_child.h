// A child process made without copying this process's pages: it shares the
// caller's memory until it execs or exits, and the calling thread waits until
// then. A fork of a large process first copies every descriptor and then spends
// long copying page tables; all that time the copies keep each file's
// share-mode lock (an open-file-description lock) alive, so another thread's
// close, then replace, of such a file fails. Here the copies exist only for as
// long as the child needs to drop them.
//
// The child function runs on a stack of its own with every signal blocked. It
// shares the caller's heap and C library state, so it makes raw system calls
// only (`syscall`): no allocation, no C library call that keeps state, and no
// sanitizer instrumentation (mark it VELTA_QUICK_CHILD_CODE, with everything it
// calls).
#pragma once

#include <sys/types.h>

#define VELTA_QUICK_CHILD_CODE \
  __attribute__((no_sanitize("address", "undefined", "thread"), noinline))

namespace platform {

// Starts `child(argument)` as described above; its return value is its exit
// status. Answers the child's pid (to be waited for as usual), or -1 with the
// error in errno.
pid_t StartQuickChild(int (*child)(void*), void* argument);

// A child function's end: the raw exit of the calling process alone.
[[noreturn]] void QuickChildExit(int status);

}  // namespace platform
