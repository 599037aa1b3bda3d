// Files and folders of the bases tests, written through the platform's file
// substitute under the test's host root.
#pragma once

#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "tool/system/winapi.h"

namespace VELTA::BL::testing {

inline void WriteText(const std::wstring& path, const std::string& text) {
  const auto slash = path.rfind(L'\\');
  if (slash != std::wstring::npos) winapi::create_directories(path.substr(0, slash + 1));
  DWORD error = 0;
  auto file = platform::fs::File::Open(path, platform::fs::GENERIC_WRITE,
                                       platform::fs::CREATE_ALWAYS, &error);
  if (!file)
    throw std::runtime_error("cannot write test file " + platform::WideToUtf8(path) + ": " +
                             std::to_string(error));
  file.Write(text.data(), text.size());
}

inline std::string ReadText(const std::wstring& path) {
  auto file =
      platform::fs::File::Open(path, platform::fs::GENERIC_READ, platform::fs::OPEN_EXISTING);
  if (!file) return "<missing>";
  std::string text;
  char buffer[4096];
  std::size_t read = 0;
  while (file.Read(buffer, sizeof buffer, &read) == 0 && read > 0) text.append(buffer, read);
  return text;
}

inline bool Exists(const std::wstring& path) {
  return platform::fs::GetFileAttributes(path) != platform::fs::INVALID_FILE_ATTRIBUTES;
}

// The names of a folder's entries (files and folders).
inline std::vector<std::wstring> Entries(const std::wstring& folder) {
  std::vector<std::wstring> names;
  for (winapi::find_file_iterator it(folder); !it.end(); it.next())
    names.push_back(it.data().cFileName);
  return names;
}

}  // namespace VELTA::BL::testing
