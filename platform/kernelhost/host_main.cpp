// tavsen-host <service name>: the kernel a driver service runs in. Creates the
// machine (the System process and the volumes come with it), serves the
// communication ports and the control socket, loads the named driver and, on
// SIGTERM (the service manager's stop) or an unload request, unloads it and
// exits 0. Exit 1: the driver is unknown or its DriverEntry failed.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "platform/base/text.h"
#include "platform/fltmgr/port_server.h"
#include "platform/kernel/runtime.h"
#include "platform/kernelhost/control_server.h"
#include "platform/kernelhost/driver_table.h"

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

  try {
    Kernel kernel;
    PortServer ports;
    LoadedDriver driver;
    const std::u16string service = platform::ToUtf16(platform::Utf8ToWide(name));
    const NTSTATUS status = driver.Load(service);
    if (!NT_SUCCESS(status)) {
      std::fprintf(stderr, "tavsen-host: driver %s failed to load: 0x%08X\n", name,
                   static_cast<unsigned>(status));
      return 1;
    }
    // The control socket appears once DriverEntry has succeeded: its presence
    // tells the loader the driver is up.
    ControlServer control(ControlServer::DefaultPath());
    std::fprintf(stderr, "tavsen-host: driver %s loaded\n", name);
    control.Run(stopFd);
    if (!driver.Unload()) {
      std::fprintf(stderr, "tavsen-host: driver %s cannot be unloaded\n", name);
      return 1;
    }
    std::fprintf(stderr, "tavsen-host: driver %s unloaded\n", name);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavsen-host: %s\n", e.what());
    return 1;
  }
  ::close(stopFd);
  return 0;
}
