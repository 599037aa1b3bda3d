// The host's ARP cache: which IPv4 neighbour answers at which link-layer
// address. Linux keeps it in /proc/net/arp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace system_audit {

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

  // The entries of the table's text (its heading line first).
  static std::vector<entry> parse(std::string_view text);

 private:
  std::filesystem::path source_;
};

}  // namespace system_audit
