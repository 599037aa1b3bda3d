// The host's ARP cache: which IPv4 neighbour answers at which link-layer
// address. Linux keeps it in /proc/net/arp.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace system_audit {

// One ARP table entry as seen through one unicast address of its interface.
struct arp_cache_entry {
  std::uint32_t index = 0;             // interface index
  std::uint32_t type = 0;              // 1 other, 2 invalid, 3 dynamic, 4 static
  std::wstring physical_address_text;  // "00-1a-2b-3c-4d-5e"
  std::wstring ipv4_address;
  std::wstring interface_text;  // an address of the interface, or "Index = n"
  std::vector<std::uint8_t> physical_address;

  bool operator==(const arp_cache_entry&) const = default;
};

// 1 "Other", 2 "Invalid", 3 "Dynamic", 4 "Static", anything else "Unknown".
std::wstring arp_type_name(std::uint32_t type);

class arp_cache_enumerator {
 public:
  struct entry {
    std::wstring ip_address;
    // Empty while the neighbour has not answered yet.
    std::vector<std::uint8_t> physical_address;

    bool operator==(const entry&) const = default;
  };

  explicit arp_cache_enumerator(std::filesystem::path source = "/proc/net/arp")
      : source_(std::move(source)) {}

  // The entries in the kernel's order. An unreadable table raises
  // std::system_error; a line that is not an entry is skipped.
  std::vector<entry> enumerate() const;

  // The IP Helper's ARP table, one record per entry and per unicast address
  // of the entry's interface (of every family with `all_families`, else
  // IPv4 only); an entry on an interface no adapter has is left out. Raises
  // error::win32exception "GetAdaptersAddresses failed" or "GetIpNetTable
  // failed". `cancel` is polled after every entry.
  static std::vector<arp_cache_entry> enumerate(const std::atomic<bool>& cancel, bool all_families);

  // The entries of the table's text (its heading line first).
  static std::vector<entry> parse(std::string_view text);

 private:
  std::filesystem::path source_;
};

}  // namespace system_audit
