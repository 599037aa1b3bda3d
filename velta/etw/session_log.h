// Log levels and number formatting shared by the service's ETW sessions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/base/win_types.h"

namespace VELTA::BL::session_log {

inline constexpr int kError = 200;
inline constexpr int kWarning = 300;
inline constexpr int kInfo = 400;
inline constexpr int kDebug = 500;
// The status a teardown reports when it raised an exception.
inline constexpr DWORD kStatusFromException = 574;

// Lower-case hexadecimal without prefix, as the log lines show statuses.
inline std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace VELTA::BL::session_log
