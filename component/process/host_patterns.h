// Host names of the Windows Update service, which the service's network
// features treat as the system's own update traffic.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace VELTA::BL {

// Wildcard patterns ("*" any run, "?" one character), compared ignoring case.
// The first entry is the "*." pattern of the update service's own hosts.
const std::vector<std::wstring>& WindowsUpdateHostPatterns();

// True when the host name matches one of the patterns.
bool IsWindowsUpdateHost(std::wstring_view host);

}  // namespace VELTA::BL
