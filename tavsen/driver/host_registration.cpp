// The sensor driver in the kernel host's table under its service name
// "tavsen": the host runs DriverEntry with the service's registry path, and
// stopping the service is a mandatory unload through the filter's own
// unload routine.
#include "platform/kernelhost/driver_table.h"
#include "tavsen/driver/driver_entry.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;

NTSTATUS HostEntry(k::PDRIVER_OBJECT driver, k::PUNICODE_STRING registryPath) {
  return DriverEntry(driver, registryPath);
}

void HostUnload(k::PDRIVER_OBJECT) {
  constexpr ULONG kMandatory = 0x1;
  if (TavsenReducedModeActive()) {
    TavsenReducedFilterUnload(kMandatory);
  } else {
    TavsenFilterUnload(kMandatory);
  }
}

const k::DriverRegistration kTavsenRegistration{u"tavsen", {HostEntry, HostUnload}};

}  // namespace
}  // namespace tavsen
