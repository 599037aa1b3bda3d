#include "tavsen/testing/tool_digest.h"

#include <cstdio>

namespace tavsen::testing {

std::vector<uint8_t> ToolDigest(const char* tool, const std::string& hostPath) {
  const std::string command = std::string(tool) + " '" + hostPath + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  char line[256] = {};
  if (!std::fgets(line, sizeof line, pipe)) line[0] = 0;
  pclose(pipe);
  std::vector<uint8_t> out;
  for (size_t i = 0; line[i] && line[i + 1] && line[i] != ' '; i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(line + i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace tavsen::testing
