#include "platform/esent/chk_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "platform/esent/engine.h"

namespace platform::esent {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::vector<ChkEntry> ReadChkFile(const std::filesystem::path& file) {
  std::vector<ChkEntry> entries;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 34 || line[32] != ' ') continue;
    std::string signature;
    bool valid = true;
    for (std::size_t i = 0; i < 32 && valid; i += 2) {
      int high = HexDigit(line[i]), low = HexDigit(line[i + 1]);
      valid = high >= 0 && low >= 0;
      signature.push_back(static_cast<char>(high * 16 + low));
    }
    if (valid) entries.push_back({line.substr(33), signature});
  }
  return entries;
}

bool WriteChkFile(const std::filesystem::path& file, const std::vector<ChkEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    text += HexBytes(entry.signature) + ' ' + entry.path.string() + '\n';
  }
  std::filesystem::path temporary = file;
  temporary += ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (ok) std::filesystem::rename(temporary, file, ec);
  return ok && !ec;
}

bool UpdateChkFile(const std::filesystem::path& file, const std::filesystem::path& path,
                   const std::string& signature) {
  auto entries = ReadChkFile(file);
  bool found = false;
  for (auto& entry : entries) {
    if (entry.path == path) {
      entry.signature = signature;
      found = true;
    }
  }
  if (!found) entries.push_back({path, signature});
  return WriteChkFile(file, entries);
}

}  // namespace platform::esent
