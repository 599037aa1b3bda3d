// RemoveQuarantine, RestoreQuarantine and DeleteQuarantineBackup: the
// quarantine folders' contents kept aside while the installer replaces the
// product's folders.
#include <memory>
#include <string>

#include "installer/ca/common/helpers.h"
#include "installer/ca/common/input_checks.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/pindra/export.h"
#include "installer/ca/pindra/folder_backup.h"
#include "installer/ca/pindra/removable_files.h"
#include "platform/base/environment.h"
#include "settings/settings_ser/quarantine_settings.h"
#include "settings/store/holders.h"
#include "settings/store/section_table.h"
#include "tool/system/codepage.h"
#include "tool/system/winapi.h"
#include "velta/detail/section_files.h"

namespace uninstall_cleanup {

class SmartFolder {
 public:
  SmartFolder(const std::wstring& folder, const std::wstring& backup, logging::ILog& parent)
      : log_(L"", parent),
        backup_(
            utility::EnsureTrailingBackslash(folder),
            utility::EnsureTrailingBackslash(winapi::get_temp_path() + L"_QV_VELTA_" + backup)) {}

  const std::wstring& folder() const { return backup_.folder(); }

  void MoveFolder() {
    logging::ScopedLogger log(L"uninstall_cleanup::SmartFolder::MoveFolder", log_);
    if (folder().empty()) {
      log.Log(L"The folder is empty. Nothing to do!");
      return;
    }
    if (!utility::PathExists(folder())) {
      log.Log(L"There is no folder '" + folder() + L". Nothing to do!");
      return;
    }
    backup_.MakeBackupFolder(L"temporary backup folder");
    log.Log(L"Moving folder '" + folder() + L"' to '" + backup_.backup() + L"'...");
    backup_.MoveFiles(log);
  }

  void RestoreFolder() {
    logging::ScopedLogger log(L"uninstall_cleanup::SmartFolder::RestoreFolder", log_);
    if (folder().empty()) {
      log.Log(L"The folder is empty. Nothing to do!");
      return;
    }
    if (!utility::PathExists(backup_.backup())) {
      log.Log(L"There is no folder '" + backup_.backup() + L". Nothing to do!");
      return;
    }
    // Another account's folder of that name would plant its files in the store.
    backup_.CheckBackupFolder(L"temporary backup folder");
    backup_.Restore(log);
  }

  void DeleteBackup() {
    logging::ScopedLogger log(L"uninstall_cleanup::SmartFolder::DeleteBackup", log_);
    if (!utility::PathExists(backup_.backup())) {
      log.Log(L"There is no folder '" + backup_.backup() + L". Nothing to do!");
      return;
    }
    backup_.CheckBackupFolder(L"temporary backup folder");
    backup_.DeleteBackup(log);
  }

 private:
  logging::ScopedLogger log_;
  utility::FolderBackup backup_;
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
    // The id becomes part of the backup folders' names.
    if (!id.empty()) utility::CheckNamePart(id, L"backup id");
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
        } catch (const utility::InputRefused&) {
          throw;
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
        } catch (const utility::InputRefused&) {
          throw;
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
        } catch (const utility::InputRefused&) {
          throw;
        } catch (const std::exception& error) {
          log.Log(L"Error: failed to delete backup (uniqueId = '" + backup + L")' " +
                  conv_to_wchar(error.what()));
        }
      });
}
