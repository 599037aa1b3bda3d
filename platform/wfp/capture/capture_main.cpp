// velta-capture: the stand-in of the capture driver's service "qvncap". The
// service manager runs it for the driver service (HostProgram) and hears
// "ready" on fd 3 once it writes as the network capture provider and watches
// its queue; it replays each queued recording against the filters committed
// at that moment and ends on SIGTERM (the service's stop), after which nothing
// queued is replayed. Exit 1: it could not start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/scm/control_wire.h"
#include "platform/wfp/capture/capture_provider.h"
#include "platform/wfp/capture/capture_queue.h"

int main() {
  using namespace platform::wfp::capture;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const int stop_fd = ::signalfd(-1, &stop, SFD_CLOEXEC);
  if (stop_fd < 0) return 1;
  int starter = platform::scm::detail::DriverStarterFd();
  try {
    if (!CreateCaptureRunDir()) {
      std::fprintf(stderr, "velta-capture: cannot create %s\n", CaptureQueueDir().c_str());
      return 1;
    }
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // A host root taken away ends the service with it, as a machine's end
    // ends its drivers: no stand-in outlives the root it serves.
    constexpr uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
    if (watch < 0 ||
        ::inotify_add_watch(watch, CaptureQueueDir().c_str(), IN_MOVED_TO | kGone) < 0) {
      std::fprintf(stderr, "velta-capture: cannot watch %s\n", CaptureQueueDir().c_str());
      return 1;
    }
    CaptureProvider provider;
    if (ULONG rc = provider.Register(); rc != 0) {
      std::fprintf(stderr, "velta-capture: EventRegister failed: %lu\n",
                   static_cast<unsigned long>(rc));
      return 1;
    }
    const auto keywords = [&] { return provider.Keywords(); };
    const auto write = [&](std::uint16_t id, const Payload& payload) {
      return provider.Write(id, payload);
    };
    platform::scm::detail::AnswerDriverReady(starter);
    // What was queued before the start is served first.
    ServeQueue(keywords, write);
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {watch, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;  // EINTR
      if (fds[0].revents & POLLIN) break;
      if (fds[1].revents & POLLIN) {
        alignas(inotify_event) char events[4096];
        bool gone = false;
        ssize_t n = 0;
        while ((n = ::read(watch, events, sizeof events)) > 0) {
          for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->mask & kGone) gone = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          }
        }
        if (gone) break;
        ServeQueue(keywords, write);
      }
    }
    ::close(watch);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velta-capture: %s\n", e.what());
    return 1;
  }
  ::close(stop_fd);
  return 0;
}
