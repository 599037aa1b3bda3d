#include "installer/ca/pindra/folder_backup.h"

#include "installer/ca/common/setup.h"
#include "installer/ca/pindra/removable_files.h"
#include "platform/fs/operations.h"
#include "tool/system/files.h"

namespace utility {

namespace fs = platform::fs;

namespace {

constexpr DWORD kMoveFlags =
    fs::MOVEFILE_REPLACE_EXISTING | fs::MOVEFILE_COPY_ALLOWED | fs::MOVEFILE_WRITE_THROUGH;

// A folder is renamed by its name without the trailing separator.
std::wstring WithoutSeparator(const std::wstring& folder) {
  const bool separated = !folder.empty() && (folder.back() == L'\\' || folder.back() == L'/');
  return separated ? folder.substr(0, folder.size() - 1) : folder;
}

}  // namespace

void FolderBackup::MakeBackupFolder(const std::wstring& what) const {
  const DWORD created = fs::CreateDirectory(backup_);
  if (created != ERROR_SUCCESS && created != ERROR_ALREADY_EXISTS)
    throw setup::Exception(setup::CodeFromResult(created),
                           L"Failed to create " + what + L" '" + backup_ + L"'!");
}

bool FolderBackup::MoveFiles(logging::ILog& log) const {
  const EnumeratedFiles files(folder_, L"*", log);
  bool complete = true;
  for (const std::wstring& name : files.names()) {
    log.Log(L"Moving file '" + folder_ + name + L"' to '" + backup_ + name + L"'...");
    if (fs::MoveFileEx(folder_ + name, backup_ + name, kMoveFlags) != ERROR_SUCCESS) {
      log.Log(L"Warning: failed to delete '" + name + L"'!");
      complete = false;
    }
  }
  // Subfolders stay where they are, and so does the folder.
  if (!files.has_subfolders()) {
    if (const DWORD removed = fs::RemoveDirectory(folder_); removed != ERROR_SUCCESS) {
      setup::LogError(removed, L"Warning: failed to delete folder '" + folder_ + L"'", log);
      complete = false;
    }
  }
  log.Log(L"Folder '" + folder_ + L"' was removed" + (complete ? L"." : L" partially."));
  return complete;
}

void FolderBackup::Restore(logging::ILog& log) const {
  log.Log(L"Moving folder '" + backup_ + L"' to '" + folder_ + L"'...");
  const DWORD moved =
      fs::MoveFileEx(WithoutSeparator(backup_), WithoutSeparator(folder_), kMoveFlags);
  if (moved != ERROR_SUCCESS && moved != ERROR_ALREADY_EXISTS)
    throw setup::Exception(setup::CodeFromResult(moved),
                           L"Failed to restore '" + folder_ + L"' folder!");
}

void FolderBackup::DeleteBackup(logging::ILog& log) const {
  log.Log(L"Removing folder '" + backup_ + L"'...");
  const DWORD result = files::remove_directory_tree(backup_);
  if (result != ERROR_SUCCESS) {
    setup::LogError(
        result, L"Warning: folder '" + backup_ + L"' wasn't removed, SHFileOperation error", log);
  } else {
    log.Log(L"Folder '" + backup_ + L"' was removed.");
  }
}

}  // namespace utility
