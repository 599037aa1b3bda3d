// The classes ROOT\CIMV2 serves, each read from the host when a query runs:
// Win32_NetworkAdapterConfiguration (getifaddrs, /proc/net/route,
// /proc/net/ipv6_route, /etc/resolv.conf), Win32_QuickFixEngineering (a table
// under the host root, empty by default) and Win32_ComputerSystem
// (/sys/class/dmi/id).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wmi/wmi.h"

namespace platform::wmi {

struct ClassDefinition {
  std::wstring name;
  std::vector<std::pair<std::wstring, CIMTYPE>> schema;
  std::function<std::vector<std::shared_ptr<ClassObject>>()> rows;
};

// The hot-fix table: a line per update, "HotFixID<TAB>Description<TAB>InstalledOn"
// in UTF-8, owner-only; one that another account could have written lists nothing.
std::filesystem::path HotFixTablePath();

// nullptr for a class this namespace does not have (names without regard to case).
const ClassDefinition* FindClass(std::wstring_view name);

// The resolver settings of the adapter class, apart so tests can feed them.
// (Interfaces and default routes come from platform/net's adapter reader.)
struct ResolverConfig {
  std::wstring domain;  // "domain", else the first "search" entry
  std::vector<std::wstring> name_servers;
  std::vector<std::wstring> search;
};
ResolverConfig ParseResolvConf(std::string_view text);

}  // namespace platform::wmi
