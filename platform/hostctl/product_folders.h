// The product's data folders as its installer lays them.
#pragma once

#include "platform/hostctl/steps.h"

namespace platform::hostctl {

// The product's data folder and its settings, tasks and quarantine folders
// (C:\ProgramData\Lumetrica Lab\Ostrel Agent\4.0 and its Settings, Tasks
// and Quarantine), made when missing and given the descriptor the installer
// sets on them: SYSTEM and Administrators only, which on the host is a folder
// only its owner enters. What the product then makes in them inherits that
// access (platform/fs), so its settings, task records, keys and quarantined
// files are closed to every other account.
DWORD LayProductDataFolders(const Arguments& args);

}  // namespace platform::hostctl
