// One registry value as the walker and the kill-chain store hand it over, or
// one key without values; and the error a walk's callback stops it with.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace system_audit {

// Type -1: data given as readable bytes rather than as stored.
inline constexpr std::int32_t REG_HUMAN = -1;

struct registry_key_info {
  std::wstring path;        // full key path, beginning with the root key name
  std::wstring value_name;  // empty for the default value and a key without values
  std::vector<std::uint8_t> data;
  std::wstring owner_sid;
  std::uint64_t last_write_time = 0;  // FILETIME
  std::int32_t type = 0;
  std::uint32_t subkey_count = 0;
  std::uint32_t value_count = 0;
  std::uint32_t pid = 0;  // writer of a recorded registry event; 0 from the walker
  std::uint64_t upid = 0;

  bool operator==(const registry_key_info&) const = default;
};

class operation_canceled_error : public std::exception {
 public:
  const char* what() const noexcept override { return "operation was canceled"; }
};

}  // namespace system_audit
