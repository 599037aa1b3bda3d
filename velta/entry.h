// The process entry of the main service: prepares the process (product data
// folder variable, logging and crash dumps from the registry, network settings,
// YARA, privileges), runs the service dispatcher and undoes the set-up after it.
#pragma once

#include <string>
#include <vector>

namespace VELTA {

// The network settings of the HTTP layer, read once at start.
struct NetworkGlobalSettings {
  int MemoryNumberOfPage = 2;
  std::wstring TemporaryFolder;  // always ends with a backslash or a slash
  std::vector<std::string> IgnoreDomains;
};
NetworkGlobalSettings& GetNetworkGlobalSettings();
// The defaults overlaid with the values of Environment\Network.
NetworkGlobalSettings ReadNetworkGlobalSettings();
// Makes them the process's settings; the HTTP body stores follow their page
// count and temporary folder from then on.
void SetNetworkGlobalSettings(NetworkGlobalSettings settings);

// "--foreground" runs the service in the console; other arguments are ignored.
int Entry(const std::vector<std::string>& arguments);

}  // namespace VELTA
