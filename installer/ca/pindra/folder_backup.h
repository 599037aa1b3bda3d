// A folder's files kept aside in a backup folder while the installer
// replaces the folder, then put back or dropped: the quarantine folders and
// the older version's Start-menu folder.
#pragma once

#include <string>
#include <utility>

#include "installer/ca/common/ca_log.h"

namespace utility {

class FolderBackup {
 public:
  // Both paths end with a separator.
  FolderBackup(std::wstring folder, std::wstring backup)
      : folder_(std::move(folder)), backup_(std::move(backup)) {}

  const std::wstring& folder() const { return folder_; }
  const std::wstring& backup() const { return backup_; }

  // Makes the backup folder; one that cannot be made raises setup::Exception
  // "Failed to create <what> '<backup>'!".
  void MakeBackupFolder(const std::wstring& what) const;
  // Moves the folder's files into the backup folder and removes the folder
  // when no subfolder is left in it. A file that does not move or a folder
  // that is not removed is a warning, and the last line says the folder was
  // removed only partially. Whether everything went.
  bool MoveFiles(logging::ILog& log) const;
  // Renames the backup folder back to the folder; a failure raises
  // setup::Exception "Failed to restore '<folder>' folder!".
  void Restore(logging::ILog& log) const;
  // Removes the backup folder's tree; a failure is a warning.
  void DeleteBackup(logging::ILog& log) const;

 private:
  std::wstring folder_;
  std::wstring backup_;
};

}  // namespace utility
