// The IPv4 TCP connections and listeners and the IPv4 UDP endpoints of the
// host with the process that owns each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace system_audit {

struct port_entry {
  std::wstring process;     // image file name of the owner
  std::wstring path;        // full image path of the owner
  std::uint32_t state = 0;  // MIB TCP state; 0 for UDP
  std::wstring local_ip;
  std::uint16_t local_port = 0;  // host byte order
  std::wstring remote_ip;        // "0.0.0.0" for UDP
  std::uint16_t remote_port = 0;
  std::wstring protocol;  // "TCP" or "UDP"
  std::uint32_t pid = 0;
  std::uint64_t creation_time = 0;  // FILETIME
  std::uint32_t direction = 0;      // 1 inbound, 2 outbound, 0 not known
  std::uint64_t upid = 0;           // not filled by the enumerator

  bool operator==(const port_entry&) const = default;
};

class port_enumerator {
 public:
  // All TCP rows, then all UDP rows, each in table order. Raises
  // error::win32exception "GetExtendedTcpTable failed" or "GetExtendedUdpTable
  // failed" when a table cannot be read.
  static std::vector<port_entry> enumerate();
};

// Process 0 "System Idle Process", 4 "System", any other the path of a new
// winapi::process_image_name. A failure is logged at 200 and gives false with
// an empty path.
bool get_process_image_path(DWORD pid, std::wstring& path);

// 1 "CLOSED" ... 12 "DELETE_TCB", anything else "UNKNOWN".
std::wstring tcp_state_name(std::uint32_t state);
// 1 "Inbound", 2 "Outbound", anything else "Undefined".
std::wstring direction_to_string(std::uint32_t direction);

}  // namespace system_audit
