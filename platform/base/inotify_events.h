#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cstddef>

namespace platform {

// Hands every event waiting on a non-blocking inotify descriptor to
// `on_event(const inotify_event&)`, reading until nothing is left.
template <typename OnEvent>
void DrainInotifyEvents(int fd, OnEvent&& on_event) {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;  // EAGAIN: nothing more
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      on_event(*e);
    }
  }
}

}  // namespace platform
