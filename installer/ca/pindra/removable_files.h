// Removing one file as hard as possible without failing the installation,
// and listing the files of one folder.
#pragma once

#include <string>
#include <vector>

#include "installer/ca/common/ca_log.h"
#include "platform/base/win_types.h"

namespace utility {

class RemovableFile {
 public:
  // Throws setup::Exception 0x800700A1 for an empty path.
  RemovableFile(const std::wstring& path, logging::ILog& log);

  // True when the file is gone or will be deleted at the next restart.
  bool Remove();
  bool RemoveReadonly();
  bool TryToDelete();
  // The parking path, or the file's own path when the move failed.
  std::wstring TryToMoveFile();
  bool MarkToDeleteOnReboot(const std::wstring& target);
  // "<drive>:\Config.Msi\", created hidden and system; empty when it cannot be made.
  std::wstring GetConfigMsiFolder(wchar_t drive);

  DWORD last_error() const { return last_error_; }

 private:
  std::wstring MakeParkingName();

  std::wstring path_;
  DWORD last_error_ = 0;
  logging::ILog& log_;
};

class EnumeratedFiles {
 public:
  // Throws setup::Exception 0x800700A1 for an empty folder; an empty mask is "*".
  EnumeratedFiles(const std::wstring& folder, const std::wstring& mask, logging::ILog& log);
  EnumeratedFiles(const std::wstring& folder, logging::ILog& log)
      : EnumeratedFiles(folder, std::wstring(), log) {}

  const std::vector<std::wstring>& names() const { return names_; }
  const std::vector<std::wstring>& paths() const { return paths_; }
  bool has_subfolders() const { return has_subfolders_; }

 private:
  std::vector<std::wstring> names_;
  std::vector<std::wstring> paths_;
  bool has_subfolders_ = false;
  logging::ScopedLogger log_;
};

// A path exists unless looking at it fails with a "not found" kind of error.
bool PathExists(const std::wstring& path);

}  // namespace utility
