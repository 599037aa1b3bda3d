// Test support: the standard output of a peer command (ip, dmidecode, ...)
// whose answer a test compares with ours.
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <string>

namespace platform::testing {

// nullopt when the command cannot run or exits with a failure.
inline std::optional<std::string> CommandOutput(const char* command) {
  FILE* pipe = popen(command, "r");
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer;
  for (std::size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
    out.append(buffer.data(), n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

}  // namespace platform::testing
