#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavsen::testing {

std::vector<uint8_t> FromHex(const std::string& hex);
std::string ToHex(const uint8_t* data, size_t length);
inline std::string ToHex(const std::vector<uint8_t>& v) {
  return ToHex(v.data(), v.size());
}
std::vector<uint8_t> Reversed(std::vector<uint8_t> v);
// Lines of a file under the module's tests/data, split on spaces.
std::vector<std::vector<std::string>> ReadDataLines(const std::string& name);
// Runs a shell command and returns its standard output; false when it fails.
bool RunCommand(const std::string& command, std::string* output);
bool HaveCommand(const std::string& probe);
// A fresh temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tavsen::testing
