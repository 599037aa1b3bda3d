// tavsen-host <service name>: the kernel a driver service runs in. Creates the
// machine (the System process and the volumes come with it), serves the
// communication ports and the control socket, loads the named driver and, on
// SIGTERM (the service manager's stop) or an unload request, unloads it and
// exits 0. Exit 1: the driver is unknown or its DriverEntry failed. Started by
// the service manager, it answers on fd 3 once the entry has run: "ready", or
// "error" and the Win32 code of the entry's status (see platform/scm).
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "platform/base/text.h"
#include "platform/fltmgr/port_server.h"
#include "platform/kernel/runtime.h"
#include "platform/kernelhost/control_server.h"
#include "platform/kernelhost/driver_table.h"
#include "platform/module/kernel32.h"
#include "platform/scm/control_wire.h"

namespace {

void Answer(int& starter, const void* data, size_t size) {
  if (starter < 0) return;
  platform::scm::detail::WriteFully(starter, data, size);
  ::close(starter);
  starter = -1;
}

void AnswerFailed(int& starter, NTSTATUS status) {
  using platform::scm::detail::kDriverFailed;
  ULONG code = platform::ntdll::RtlNtStatusToDosError(status);
  if (code == 0) code = 1067;  // ERROR_PROCESS_ABORTED
  unsigned char answer[sizeof kDriverFailed - 1 + 4];
  std::memcpy(answer, kDriverFailed, sizeof kDriverFailed - 1);
  for (int i = 0; i < 4; ++i) answer[sizeof kDriverFailed - 1 + i] = (code >> (8 * i)) & 0xFF;
  Answer(starter, answer, sizeof answer);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace platform::kernel;
  const char* name = argc > 1 ? argv[1] : std::getenv("VELTA_SCM_SERVICE");
  if (name == nullptr || *name == 0) {
    std::fprintf(stderr, "usage: tavsen-host <service name>\n");
    return 2;
  }
  // The signals are taken from a descriptor, so every thread started from
  // here on leaves them blocked.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const int stopFd = ::signalfd(-1, &stop, SFD_CLOEXEC);
  if (stopFd < 0) return 1;

  // A bug check ends the host at once with its line on stderr, as a crash ends
  // the machine: nothing of the driver (its unload least of all) runs after it.
  KsimSetBugCheckAction(BugCheckAction::kAbort);

  int starter = platform::scm::detail::DriverStarterFd();
  NTSTATUS failed = STATUS_SUCCESS;
  try {
    Kernel kernel;
    PortServer ports;
    LoadedDriver driver;
    const std::u16string service = platform::ToUtf16(platform::Utf8ToWide(name));
    const NTSTATUS status = driver.Load(service);
    if (!NT_SUCCESS(status)) {
      std::fprintf(stderr, "tavsen-host: driver %s failed to load: 0x%08X\n", name,
                   static_cast<unsigned>(status));
      failed = status;
    } else {
      // The control socket is there before the starter hears that the driver is up.
      ControlServer control(ControlServer::DefaultPath());
      std::fprintf(stderr, "tavsen-host: driver %s loaded\n", name);
      platform::scm::detail::AnswerDriverReady(starter);
      control.Run(stopFd);
      if (!driver.Unload()) {
        std::fprintf(stderr, "tavsen-host: driver %s cannot be unloaded\n", name);
        return 1;
      }
      std::fprintf(stderr, "tavsen-host: driver %s unloaded\n", name);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavsen-host: %s\n", e.what());
    failed = STATUS_UNSUCCESSFUL;
  }
  // A failed entry is told once the machine is taken down, so a new start
  // never meets this one's ports.
  if (!NT_SUCCESS(failed)) {
    AnswerFailed(starter, failed);
    return 1;
  }
  ::close(stopFd);
  return 0;
}
