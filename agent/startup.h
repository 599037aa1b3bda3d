// The entry of the utility: the process set-up before the command line is
// read, then the command line itself.
#pragma once

#include <string>
#include <vector>

namespace agent {

// "VELTAAPPDATA", the banner, tracing and crash dumps from the registry.
// Failures of the tracing and crash-dump steps are logged; nothing here ends
// the program.
void PrepareProcess();

// The utility's wmain: the arguments without the program name; the exit code.
int WMain(const std::vector<std::wstring>& arguments);

}  // namespace agent
