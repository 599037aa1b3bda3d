// One record describing the host: names, domain, operating system, memory,
// uptime, processor, BIOS, time zone and network adapters.
#pragma once

#include <string>
#include <vector>

#include "tool/system_audit/system_info_records.h"

namespace system_audit {

class system_info_provider {
 public:
  // Every piece is read on its own: one that cannot be read is logged and
  // left empty. Raises only when the adapter list cannot be read.
  static system_info get_system_info();
  // The flat name of the computer's primary domain (DsRoleGetPrimaryDomainInformation).
  static std::wstring get_primary_domain();
  // Raises error::win32exception "cannot retrieve the addresses associated
  // with the adapters on the local computer".
  static std::vector<network_adapter_info> get_network_adapters();
};

// The text, or "<none>" when it is empty.
std::string text_or_none(const std::string& text);

}  // namespace system_audit
