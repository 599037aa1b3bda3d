// Preparing a host root's event log (hostctl init).
#pragma once

#include "platform/base/win_types.h"

namespace platform::eventlog {

// Creates the store with Application, System and Security and the channels of
// the installed manifests (Admin channels enabled, others as the manifest
// says), and the registry keys of the three classic logs. Existing channels
// keep their records.
DWORD InitHost();

}  // namespace platform::eventlog
