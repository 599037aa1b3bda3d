// A network or HTTP activity of a process as the kill-chain store keeps it:
// the historical scan matches these against the "Network" terms.
#pragma once

#include <cstdint>
#include <string>

namespace system_audit {

struct network_activity {
  std::wstring process_name;
  std::wstring process_path;
  std::wstring http_referrer;
  std::wstring uri;
  std::wstring user_agent;
  std::wstring dns_name;
  std::uint32_t pid = 0;
  std::uint64_t upid = 0;
  std::uint64_t creation_time = 0;  // FILETIME

  bool operator==(const network_activity&) const = default;
};

}  // namespace system_audit
