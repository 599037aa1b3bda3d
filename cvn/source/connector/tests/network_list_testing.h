// Helpers of the network-list tests: files by Windows path under the test's
// host root, and the code of a raised SDK error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/mgmtsdk/qverr.h"

namespace VELTA::CVN::testing {

inline void WriteWindowsFile(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
  const std::filesystem::path host = platform::fs::ToHostPath(path);
  std::filesystem::create_directories(host.parent_path());
  platform::fs::File file =
      platform::fs::File::Open(path, platform::fs::GENERIC_WRITE, platform::fs::CREATE_ALWAYS);
  if (!bytes.empty()) file.Write(bytes.data(), bytes.size());
}

inline bool WindowsFileExists(const std::wstring& path) {
  return std::filesystem::exists(platform::fs::ToHostPath(path));
}

inline std::vector<std::uint8_t> SequenceBytes(std::size_t count, std::uint8_t first = 0) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

struct RaisedError {
  std::string module;
  long code = 0;
  std::string argument;
};

// The SDK error the call raised; code 0 when it raised none.
inline RaisedError Raised(const std::function<void()>& call) {
  try {
    call();
  } catch (QVERR::Error* error) {
    RaisedError raised{error->module(), error->code(), error->argument()};
    error->Release();
    return raised;
  }
  return {};
}

}  // namespace VELTA::CVN::testing
