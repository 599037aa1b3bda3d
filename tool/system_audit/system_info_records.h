// Records of the system information collector that the IOC terms copy: the
// BIOS texts, one network adapter and the whole host record.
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
  std::wstring mac;                                              // "00-11-22-33-44-55"
  std::vector<std::pair<std::wstring, std::wstring>> addresses;  // (address, mask)
  std::vector<std::wstring> gateways;
  std::vector<std::wstring> dhcp_servers;  // one entry, empty without DHCP
  std::int64_t lease_expires = 0;          // seconds since 1970
  std::int64_t lease_obtained = 0;
};

struct system_info {
  std::wstring directory;  // the system folder, "...\system32"
  std::wstring machine;    // NetBIOS name
  std::uint64_t total_physical_memory = 0;
  std::uint64_t available_physical_memory = 0;
  std::int64_t uptime = 0;  // seconds since boot
  std::int64_t date = 0;    // seconds since 1970 when the record was built
  std::wstring os;
  std::uint32_t build_number = 0;
  bool is_64bit_os = false;
  std::wstring host_name;
  std::wstring user;
  std::wstring domain;
  std::wstring processor;
  bios_info bios;
  std::wstring current_type;
  std::wstring product_id;
  std::wstring product_name;
  std::wstring registered_organization;
  std::wstring registered_owner;
  std::uint64_t install_date = 0;  // seconds since 1970
  std::wstring time_zone_standard_name;
  std::wstring time_zone_daylight_name;
  std::vector<network_adapter_info> adapters;
};

}  // namespace system_audit
