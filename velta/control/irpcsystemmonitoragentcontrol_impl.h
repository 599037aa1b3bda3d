// The server side of the control interface IRpcSystemMonitorAgentControl:
// the manager entry-point vector the service shell registers, its security
// callback, and the frame every routine follows (impersonation, product
// rights, context and password check, error mapping).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/win_types.h"
#include "platform/rpc/runtime.h"
#include "velta/control/control_agent.h"

namespace VELTA::BL {

// The routines of every procedure the interface serves, over `agent`, which
// outlives the registration. Numbers without a routine answer
// RPC_S_PROCNUM_OUT_OF_RANGE.
platform::rpc::RPC_MGR_EPV ControlInterfaceManager(ControlAgent& agent);

// Accepts a call only when its binding authenticated at packet privacy with
// WinNT or Kerberos; ERROR_ACCESS_DENIED otherwise.
platform::rpc::RPC_STATUS ControlInterfaceSecurityCallback(const platform::rpc::InterfaceId&,
                                                           platform::rpc::ServerCall* binding);

// The product code of a Windows error.
std::int16_t Win32ErrorToProductError(DWORD error);

// The contexts handed out and not yet unregistered or run down.
std::size_t LiveSecurityContexts();

}  // namespace VELTA::BL
