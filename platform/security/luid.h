// A logon id (LUID) as the one 64-bit number that records and logs carry: the
// high part above the low part.
#pragma once

#include <cstdint>

#include "platform/security/token.h"

namespace platform::security {

inline std::uint64_t LuidToUint64(const LUID& luid) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(luid.HighPart)) << 32) |
         luid.LowPart;
}

inline LUID LuidFromUint64(std::uint64_t value) {
  LUID luid;
  luid.LowPart = static_cast<DWORD>(value);
  luid.HighPart = static_cast<LONG>(value >> 32);
  return luid;
}

}  // namespace platform::security
