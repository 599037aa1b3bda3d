// What the host-root preparation program does with services when the host comes
// up and goes down.
#pragma once

#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::scm {

struct ServiceOutcome {
  std::wstring name;
  DWORD code = ERROR_SUCCESS;
  bool operator==(const ServiceOutcome&) const = default;
};

// `hostctl boot`: starts what a machine starts as it comes up: the boot-start
// drivers, then the system-start drivers, then the auto-start services, the
// delayed ones last; each after the services it depends on. One outcome per
// service started or failed, in the order the starts happened; services that
// already run are left alone.
std::vector<ServiceOutcome> StartAutoStartServices();

// `hostctl shutdown`: sends SHUTDOWN to every running service that accepts it
// and waits (the service time-out at most) for each to report STOPPED. One
// outcome per service sent the control: ERROR_SUCCESS once stopped, or the
// control's error, or ERROR_SERVICE_REQUEST_TIMEOUT.
std::vector<ServiceOutcome> ShutdownServices();

}  // namespace platform::scm
