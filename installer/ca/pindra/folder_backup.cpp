/*
 * Sets a folder's files aside in a backup folder and later either brings them back or deletes
 * them. MakeBackupFolder comes first, since MoveFiles neither creates nor checks the target; after
 * that either Restore runs or DeleteBackup clears the backup away. The object holds just the two
 * paths, so what must outlast one call lies on disk: a marker file that Restore writes when files
 * stay behind and that DeleteBackup looks for before removing anything.
 */
#include "installer/ca/pindra/folder_backup.h"

#include <optional>

#include "installer/ca/common/input_checks.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/pindra/ownership.h"
#include "installer/ca/pindra/removable_files.h"
#include "platform/base/error.h"
#include "platform/base/global_memory.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/security/file_security.h"
#include "platform/security/sid.h"
#include "tool/system/files.h"
#include "tool/system/winapi.h"

namespace utility {

namespace fs = platform::fs;
namespace sec = platform::security;

namespace {

// A file of the same name at the target is replaced, a file may cross to another volume by copy,
// and the call returns once the move has reached the disk. Both directions use these flags, so on
// a restore the backup's file wins over one now in the folder.
constexpr DWORD kMoveFlags =
    fs::MOVEFILE_REPLACE_EXISTING | fs::MOVEFILE_COPY_ALLOWED | fs::MOVEFILE_WRITE_THROUGH;

// A folder is renamed by its name without the trailing separator.
std::wstring WithoutSeparator(const std::wstring& folder) {
  // Just one separator is cut: "C:\a\b\" becomes "C:\a\b", and an empty path stays empty because
  // back() is never reached.
  const bool separated = !folder.empty() && (folder.back() == L'\\' || folder.back() == L'/');
  return separated ? folder.substr(0, folder.size() - 1) : folder;
}

// The owner of an entry as its descriptor names it; nullopt when it cannot be read.
std::optional<sec::Sid> OwnerOf(const std::wstring& path) {
  void* owner = nullptr;
  void* block = nullptr;
  if (sec::GetNamedSecurityInfoW(path.c_str(), sec::SE_FILE_OBJECT, sec::OWNER_SECURITY_INFORMATION,
                                 &owner, nullptr, nullptr, nullptr, &block) != ERROR_SUCCESS)
    return std::nullopt;
  sec::SecurityDescriptor descriptor;
  // The owner is taken from a parsed copy of the descriptor, not through the raw owner pointer,
  // which points into the block freed below.
  const DWORD rc = sec::FromSelfRelative(static_cast<const BYTE*>(block),
                                         sec::SelfRelativeLength(block), &descriptor);
  // Freed before the result is checked, so that both outcomes release the block.
  platform::LocalFree(block);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return descriptor.owner;
}

}  // namespace

void FolderBackup::CheckBackupFolder(const std::wstring& what) const {
  const std::wstring path = WithoutSeparator(backup_);
  CheckLocalPath(path, what);
  const DWORD attributes = fs::GetFileAttributes(path);
  if (attributes == fs::INVALID_FILE_ATTRIBUTES || !(attributes & fs::FILE_ATTRIBUTE_DIRECTORY))
    throw InputRefused(what, backup_, L"it is not a folder");
  const auto owner = OwnerOf(path);
  // An owner that could not be read counts as a foreign one, so the folder is refused.
  const bool trusted =
      owner && (*owner == sec::LocalSystemSid() || *owner == sec::BuiltinAdministratorsSid() ||
                *owner == security::DefaultOwnerSid());
  if (!trusted)
    throw InputRefused(
        what, backup_,
        L"it was made by " +
            (owner ? sec::ConvertSidToStringSid(*owner) : std::wstring(L"nobody known")) +
            L", not by SYSTEM, the Administrators or this account");
}

void FolderBackup::MakeBackupFolder(const std::wstring& what) const {
  const std::wstring path = WithoutSeparator(backup_);
  CheckLocalPath(path, what);
  // Creating first and looking at the error avoids a separate existence test: success means this
  // call made the folder, and only ERROR_ALREADY_EXISTS leads to the owner check.
  const DWORD created = fs::CreateOwnerOnlyDirectory(path);
  if (created == ERROR_SUCCESS) return;
  if (created != ERROR_ALREADY_EXISTS)
    throw setup::Exception(setup::CodeFromResult(created),
                           L"Failed to create " + what + L" '" + backup_ + L"'!");
  CheckBackupFolder(what);
}

bool FolderBackup::MoveFiles(logging::ILog& log) const {
  const EnumeratedFiles files(folder_, L"*", log);
  bool complete = true;
  for (const std::wstring& name : files.names()) {
    log.Log(L"Moving file '" + folder_ + name + L"' to '" + backup_ + name + L"'...");
    // A failed move does not end the loop; the remaining files are still tried and the result
    // turns false.
    if (fs::MoveFileEx(folder_ + name, backup_ + name, kMoveFlags) != ERROR_SUCCESS) {
      log.Log(L"Warning: failed to delete '" + name + L"'!");
      complete = false;
    }
  }
  // Subfolders stay where they are, and so does the folder.
  if (!files.has_subfolders()) {
    // RemoveDirectory takes only an empty folder, so a file that failed to move above makes this
    // fail too and adds a second warning.
    if (const DWORD removed = fs::RemoveDirectory(folder_); removed != ERROR_SUCCESS) {
      setup::LogError(removed, L"Warning: failed to delete folder '" + folder_ + L"'", log);
      complete = false;
    }
  }
  log.Log(L"Folder '" + folder_ + L"' was removed" + (complete ? L"." : L" partially."));
  return complete;
}

bool FolderBackup::Marked() const {
  return fs::CheckFileExists(backup_ + kIncompleteMarker) == ERROR_SUCCESS;
}

void FolderBackup::Restore(logging::ILog& log) const {
  // The mark of an earlier incomplete restore stays with the backup, never
  // goes into the folder; it is written again if this one is incomplete too.
  fs::DeleteFile(backup_ + kIncompleteMarker);
  log.Log(L"Moving folder '" + backup_ + L"' to '" + folder_ + L"'...");
  const DWORD moved =
      fs::MoveFileEx(WithoutSeparator(backup_), WithoutSeparator(folder_), kMoveFlags);
  if (moved == ERROR_SUCCESS) return;
  if (moved == ERROR_FILE_NOT_FOUND || moved == ERROR_PATH_NOT_FOUND)
    throw setup::Exception(setup::CodeFromResult(moved),
                           L"Failed to restore '" + folder_ + L"' folder!");
  // The folder is there again (or cannot take the backup's place): the
  // files go back one by one.
  setup::LogError(moved, L"The folder cannot be moved back; restoring its files one by one,", log);
  // The result is not looked at here: without the folder each move below fails and is counted
  // there.
  winapi::create_directories(folder_);
  const EnumeratedFiles files(backup_, L"*", log);
  // The loop moves files only, so a subfolder in the backup already makes the restore incomplete.
  bool complete = !files.has_subfolders();
  for (const std::wstring& name : files.names()) {
    // The marker can still be here if its deletion above failed; it must not land in the restored
    // folder.
    if (name == kIncompleteMarker) continue;
    if (const DWORD rc = fs::MoveFileEx(backup_ + name, folder_ + name, kMoveFlags);
        rc != ERROR_SUCCESS) {
      setup::LogError(rc, L"Warning: failed to restore '" + folder_ + name + L"'", log);
      complete = false;
    }
  }
  if (complete) {
    if (const DWORD removed = fs::RemoveDirectory(WithoutSeparator(backup_));
        removed != ERROR_SUCCESS)
      setup::LogError(removed, L"Warning: failed to delete folder '" + backup_ + L"'", log);
    log.Log(L"Folder '" + folder_ + L"' was restored file by file.");
    return;
  }
  // What stayed behind is kept, and marked so that the backup's removal
  // leaves it for someone to look at.
  const char kText[] = "The restore of this backup was incomplete.\r\n";
  // The size leaves out the terminating null: 45 bytes in the array, 44 written. The marker has to
  // be written before the throw, because DeleteBackup may run later and would otherwise remove the
  // files left behind.
  fs::WriteFileBytes(backup_ + kIncompleteMarker, kText, sizeof kText - 1);
  throw setup::Exception(
      setup::CodeFromResult(ERROR_PARTIAL_COPY),
      L"Failed to restore '" + folder_ + L"' folder! The backup '" + backup_ + L"' is kept.");
}

void FolderBackup::DeleteBackup(logging::ILog& log) const {
  if (Marked()) {
    log.Log(L"Warning: the backup '" + backup_ +
            L"' holds files that were not restored; it is kept.");
    return;
  }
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
