// Starting and controlling services by name, without a handle: what StartService
// and ControlService do after their access checks, and what boot and shutdown use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/scm/service_database.h"

namespace platform::scm::detail {

// Starts the service and, first, its stopped dependencies; each service started
// is appended to *started (when given) in the order it started.
DWORD StartServiceByName(std::wstring_view name, const std::vector<std::wstring>& arguments,
                         std::vector<std::wstring>* started);

// Sends the control (with the event type and data of device and session
// events) to the service's dispatcher and gives its answer and status.
DWORD SendControl(std::wstring_view name, DWORD control, ServiceStatus* status,
                  DWORD event_type = 0, const std::vector<BYTE>& event_data = {});

}  // namespace platform::scm::detail
