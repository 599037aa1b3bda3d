// Digests as the fixtures print them: lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qel_env::testing {

inline std::string LowerHex(const std::uint8_t (&bytes)[16]) {
  std::string text;
  char two[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

}  // namespace qel_env::testing
