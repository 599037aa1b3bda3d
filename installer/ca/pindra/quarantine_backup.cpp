// RemoveQuarantine, RestoreQuarantine and DeleteQuarantineBackup: the
// quarantine folders' contents kept aside while the installer replaces the
// product's folders.
#include <memory>
#include <string>

#include "installer/ca/common/helpers.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/pindra/export.h"
#include "installer/ca/pindra/removable_files.h"
#include "platform/base/environment.h"
#include "platform/fs/operations.h"
#include "settings/settings_ser/quarantine_settings.h"
#include "settings/store/holders.h"
#include "settings/store/section_table.h"
#include "tool/system/codepage.h"
#include "tool/system/files.h"
#include "tool/system/winapi.h"
#include "velta/detail/section_files.h"

namespace uninstall_cleanup {

namespace fs = platform::fs;

constexpr DWORD kMoveFlags =
    fs::MOVEFILE_REPLACE_EXISTING | fs::MOVEFILE_COPY_ALLOWED | fs::MOVEFILE_WRITE_THROUGH;

class SmartFolder {
 public:
  SmartFolder(const std::wstring& folder, const std::wstring& backup, logging::ILog& parent)
      : log_(L"", parent),
        folder_(utility::EnsureTrailingBackslash(folder)),
        backup_(
            utility::EnsureTrailingBackslash(winapi::get_temp_path() + L"_QV_VELTA_" + backup)) {}

  const std::wstring& folder() const { return folder_; }

  void MoveFolder() {
    logging::ScopedLogger log(L"uninstall_cleanup::SmartFolder::MoveFolder", log_);
    if (folder_.empty()) {
      log.Log(L"The folder is empty. Nothing to do!");
      return;
    }
    if (!utility::PathExists(folder_)) {
      log.Log(L"There is no folder '" + folder_ + L". Nothing to do!");
      return;
    }
    const DWORD created = fs::CreateDirectory(backup_);
    if (created != ERROR_SUCCESS && created != ERROR_ALREADY_EXISTS)
      throw setup::Exception(setup::CodeFromResult(created),
                             L"Failed to create temporary backup folder '" + backup_ + L"'!");
    log.Log(L"Moving folder '" + folder_ + L"' to '" + backup_ + L"'...");
    const utility::EnumeratedFiles files(folder_, L"*", log);
    bool partial = false;
    for (const std::wstring& name : files.names()) {
      log.Log(L"Moving file '" + folder_ + name + L"' to '" + backup_ + name + L"'...");
      if (fs::MoveFileEx(folder_ + name, backup_ + name, kMoveFlags) != ERROR_SUCCESS) {
        log.Log(L"Warning: failed to delete '" + name + L"'!");
        partial = true;
      }
    }
    if (!files.has_subfolders()) {
      if (const DWORD removed = fs::RemoveDirectory(folder_); removed != ERROR_SUCCESS) {
        setup::LogError(removed, L"Warning: failed to delete folder '" + folder_ + L"'", log);
        partial = true;
      }
    }
    log.Log(L"Folder '" + folder_ + L"' was removed" + (partial ? L" partially." : L"."));
  }

  void RestoreFolder() {
    logging::ScopedLogger log(L"uninstall_cleanup::SmartFolder::RestoreFolder", log_);
    if (folder_.empty()) {
      log.Log(L"The folder is empty. Nothing to do!");
      return;
    }
    if (!utility::PathExists(backup_)) {
      log.Log(L"There is no folder '" + backup_ + L". Nothing to do!");
      return;
    }
    log.Log(L"Moving folder '" + backup_ + L"' to '" + folder_ + L"'...");
    std::wstring source = backup_;
    std::wstring target = folder_;
    source.pop_back();
    target.pop_back();
    const DWORD moved = fs::MoveFileEx(source, target, kMoveFlags);
    if (moved != ERROR_SUCCESS && moved != ERROR_ALREADY_EXISTS)
      throw setup::Exception(setup::CodeFromResult(moved),
                             L"Failed to restore '" + folder_ + L"' folder!");
  }

  void DeleteBackup() {
    logging::ScopedLogger log(L"uninstall_cleanup::SmartFolder::DeleteBackup", log_);
    if (!utility::PathExists(backup_)) {
      log.Log(L"There is no folder '" + backup_ + L". Nothing to do!");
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

 private:
  logging::ScopedLogger log_;
  std::wstring folder_;
  std::wstring backup_;
};

// The store and restore folders in force, variables expanded; both empty
// when the section cannot be read.
std::pair<std::wstring, std::wstring> QuarantineFolders() {
  using Holder = VELTA::Settings::SettingsHolder<VELTA::Settings::QuarantineSettings>;
  try {
    auto holder = std::dynamic_pointer_cast<Holder>(VELTA::BL::detail::LoadSettingsFast(16));
    if (!holder) return {};
    return {platform::ExpandEnvironmentStrings(holder->Get().StorePath.Get()),
            platform::ExpandEnvironmentStrings(holder->Get().RestorePath.Get())};
  } catch (const std::exception&) {
    return {};
  }
}

template <class Step>
UINT RunForBoth(pindra::MSIHANDLE install, const wchar_t* action, bool folders, Step step) {
  setup::Session session(install, action);
  try {
    const std::wstring id = session.GetCustomActionData();
    const auto [store, restore] =
        folders ? QuarantineFolders() : std::pair<std::wstring, std::wstring>();
    SmartFolder store_folder(store, L"Store" + id, session.log);
    SmartFolder restore_folder(restore, L"Restore" + id, session.log);
    step(store_folder, L"Store" + id, session.log);
    step(restore_folder, L"Restore" + id, session.log);
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

}  // namespace uninstall_cleanup

PINDRA_EXPORT UINT RemoveQuarantine(pindra::MSIHANDLE install) {
  using uninstall_cleanup::SmartFolder;
  return uninstall_cleanup::RunForBoth(
      install, L"RemoveQuarantine", true,
      [](SmartFolder& folder, const std::wstring&, logging::ILog& log) {
        try {
          folder.MoveFolder();
        } catch (const std::exception& error) {
          log.Log(L"Error: failed to delete '" + folder.folder() + L"' " +
                  conv_to_wchar(error.what()));
        }
      });
}

PINDRA_EXPORT UINT RestoreQuarantine(pindra::MSIHANDLE install) {
  using uninstall_cleanup::SmartFolder;
  return uninstall_cleanup::RunForBoth(
      install, L"RestoreQuarantine", true,
      [](SmartFolder& folder, const std::wstring&, logging::ILog& log) {
        try {
          folder.RestoreFolder();
        } catch (const std::exception& error) {
          log.Log(L"Error: failed to restore '" + folder.folder() + L"' " +
                  conv_to_wchar(error.what()));
        }
      });
}

PINDRA_EXPORT UINT DeleteQuarantineBackup(pindra::MSIHANDLE install) {
  using uninstall_cleanup::SmartFolder;
  return uninstall_cleanup::RunForBoth(
      install, L"DeleteQuarantineBackup", false,
      [](SmartFolder& folder, const std::wstring& backup, logging::ILog& log) {
        try {
          folder.DeleteBackup();
        } catch (const std::exception& error) {
          log.Log(L"Error: failed to delete backup (uniqueId = '" + backup + L")' " +
                  conv_to_wchar(error.what()));
        }
      });
}
