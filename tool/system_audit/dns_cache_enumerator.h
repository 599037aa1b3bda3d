// The records of the DNS client cache: A, CNAME and PTR answers the resolver
// keeps, read without any query on the wire.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace system_audit {

struct dns_cache_entry {
  std::wstring host;         // the name of the cache table entry
  std::wstring record_name;  // the name of the record returned for it
  std::uint32_t data_length = 0;
  std::uint32_t record_type = 0;  // 1 A, 5 CNAME, 12 PTR
  std::uint32_t time_to_live = 0;
  std::uint32_t flags = 0;    // the two low bits are the section
  std::wstring host_data;     // CNAME and PTR: the target host
  std::wstring ipv4_address;  // A: the dotted address

  bool operator==(const dns_cache_entry&) const = default;
};

// Names are cut to this many characters: a DNS name is never longer.
inline constexpr std::size_t kMaxDnsNameLength = 255;

class dns_cache_enumerator {
 public:
  // The entries in cache order, the records of one name in the resolver's
  // order. Never raises: a failure is logged at 200 and the entries read so
  // far are returned. `cancel` is polled before every name and record;
  // `appended`, when set, sees each entry as it is added.
  static std::vector<dns_cache_entry> enumerate(
      const std::atomic<bool>& cancel,
      const std::function<void(const dns_cache_entry&)>& appended = {});
};

// 1 "A", 5 "CNAME", 12 "PTR", anything else "UNSUPPORTED".
std::wstring dns_record_type_name(std::uint32_t type);
// The section of the flags' two low bits: "Question", "Answer", "Authority",
// "Addtional" (the product's spelling, which indicators match).
std::wstring dns_section_name(std::uint32_t flags);

}  // namespace system_audit
