// The system-audit log channel "saudit", created once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace system_audit {

logging::logger& logger();

// Whether a record of this level on "saudit" would be written.
inline bool log_enabled(int level) {
  return logging::log_manager::enabled() && logger().enabled(level);
}

// Bytes as lower-case hexadecimal without separators, as the log texts and
// the certificate-chain text write them.
std::string lower_hex(const std::uint8_t* bytes, std::size_t size);
inline std::string lower_hex(const std::vector<std::uint8_t>& bytes) {
  return lower_hex(bytes.data(), bytes.size());
}

// A Win32 or NTSTATUS code in lower-case hexadecimal without "0x" or
// padding ("5", "c0000005"), as log texts write it after their own "0x".
std::string hex_code(std::uint32_t code);

}  // namespace system_audit
