// A folder's files kept aside in a backup folder while the installer
// replaces the folder, then put back or dropped: the quarantine folders and
// the older version's Start-menu folder. The backup folders lie in the shared
// temporary folder under names others can guess, so each is made fresh and
// its owner's alone, and one found there already is used only when it is a
// plain folder of SYSTEM, the Administrators or the running account.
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

  // Makes the backup folder, owner-only; one that cannot be made raises
  // setup::Exception "Failed to create <what> '<backup>'!", an existing one
  // that is a link or belongs to another account utility::InputRefused.
  void MakeBackupFolder(const std::wstring& what) const;
  // InputRefused unless the existing backup folder is a plain folder of a
  // trusted owner (see above).
  void CheckBackupFolder(const std::wstring& what) const;
  // Moves the folder's files into the backup folder and removes the folder
  // when no subfolder is left in it. A file that does not move or a folder
  // that is not removed is a warning, and the last line says the folder was
  // removed only partially. Whether everything went.
  bool MoveFiles(logging::ILog& log) const;
  // Renames the backup folder back to the folder; where that fails (the
  // folder is there again) the files move back one by one and the emptied
  // backup goes. A missing backup raises setup::Exception "Failed to restore
  // '<folder>' folder!"; so does a file that stays behind, after the backup
  // was marked, so that DeleteBackup keeps it.
  void Restore(logging::ILog& log) const;
  // Removes the backup folder's tree unless a restore left it marked; a
  // failure is a warning.
  void DeleteBackup(logging::ILog& log) const;
  bool Marked() const;

  // The file that marks a backup whose restore was incomplete.
  static constexpr const wchar_t* kIncompleteMarker = L"_QV_VELTA_RESTORE_INCOMPLETE";

 private:
  std::wstring folder_;
  std::wstring backup_;
};

}  // namespace utility
