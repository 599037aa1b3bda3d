// Records of the system information collector that the IOC terms copy: the
// BIOS texts and one network adapter.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace system_audit {

struct bios_info {
  std::wstring bios_date;  // BIOSReleaseDate
  std::wstring bios_vendor;
  std::wstring bios_version;
};

struct network_adapter_info {
  std::wstring adapter;  // the adapter's GUID text
  std::wstring description;
  std::wstring mac;  // "00-11-22-33-44-55"
  std::vector<std::pair<std::wstring, std::wstring>> addresses;  // (address, mask)
  std::vector<std::wstring> gateways;
  std::vector<std::wstring> dhcp_servers;  // one entry, empty without DHCP
  std::int64_t lease_expires = 0;          // seconds since 1970
  std::int64_t lease_obtained = 0;
};

}  // namespace system_audit
