#include "tavsen/crypto/tests/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavsen::testing {

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string ToHex(const uint8_t* data, size_t length) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < length; ++i) {
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 15];
  }
  return s;
}

std::vector<uint8_t> Reversed(std::vector<uint8_t> v) {
  return {v.rbegin(), v.rend()};
}

std::vector<std::vector<std::string>> ReadDataLines(const std::string& name) {
  const char* dir = std::getenv("VELTA_TEST_DATA");
  const std::string path = std::string(dir ? dir : "tests/data") + "/" + name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<std::vector<std::string>> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<std::string> parts;
    std::string f;
    while (fields >> f) parts.push_back(f);
    // An empty message is written as nothing between two spaces.
    if (parts.size() == 2 && line.find("  ") != std::string::npos)
      parts.insert(parts.begin() + 1, "");
    lines.push_back(parts);
  }
  return lines;
}

bool RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  std::string out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  const int rc = pclose(pipe);
  if (output) *output = out;
  return rc == 0;
}

bool HaveCommand(const std::string& probe) {
  return RunCommand(probe + " >/dev/null 2>&1", nullptr);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavsen_crypto_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tavsen::testing
