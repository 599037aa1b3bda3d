// How a command reaches the main service: one controller per command run,
// registered as a trusted client or as a client with the product password.
#pragma once

#include <string>

#include "ipcclient/systemmonitoragentcontroller.h"

namespace agent {

// Client registration with the password (procedure 3, or 2 without one); 0
// when the command may go on, else the exit code it must return at once,
// after its message: "Access denied" (8), "Need password" (-2) or
// "Cannot connect to product" (2).
int ConnectToProduct(VELTA::SystemMonitorAgentController& controller, const std::wstring& password);

}  // namespace agent
