// MigrateSettingsStorage: brings the data an older main service left behind
// to the form this version expects.
#include <memory>
#include <string>

#include "installer/ca/common/helpers.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/pindra/export.h"
#include "installer/ca/pindra/removable_files.h"
#include "installer/ca/pindra/trace_dump.h"
#include "platform/base/error.h"
#include "platform/fs/attributes.h"
#include "platform/fs/operations.h"
#include "settings/settings_ser/qel_settings.h"
#include "settings/store/holders.h"
#include "settings/store/section_table.h"
#include "storages/nelmorstorage.h"
#include "tool/system/codepage.h"
#include "tool/zip/minizipper.h"
#include "velta/detail/section_files.h"
#include "velta/detail/storage_api.h"

namespace settings::migrate {

// The section's name as its file is named.
std::wstring SectionName(std::uint32_t id) {
  const std::wstring file = utility::SplitPath(VELTA::BL::detail::SectionFilePath(id)).second;
  return file.substr(0, file.rfind(L'.'));
}

std::shared_ptr<VELTA::Settings::SettingsHolderBase> LoadSection(std::uint32_t id,
                                                                 logging::ILog& log) {
  const std::wstring name = SectionName(id);
  log.Log(L"Trying to load section " + name + L"...");
  try {
    return VELTA::BL::detail::LoadSettingsFast(id);
  } catch (const std::exception& error) {
    log.Log(L"Warning: Failed to load settings section " + name + L". " +
            conv_to_wchar(error.what()));
  }
  const std::wstring path = VELTA::BL::detail::SectionFilePath(id);
  utility::RemovableFile file(path, log);
  if (!file.Remove())
    throw setup::Exception(
        setup::CodeFromResult(file.last_error()),
        L"Failed to remove '" + path + L"' (" + std::to_wstring(file.last_error()) + L")! ");
  log.Log(L"Trying to recreate section " + name + L"...");
  return VELTA::BL::detail::LoadSettingsFast(id);
}

bool SaveSection(const VELTA::Settings::SettingsHolderBase& holder, logging::ILog& log) {
  try {
    VELTA::BL::detail::SaveSettings(holder);
    return true;
  } catch (const std::exception& error) {
    log.Log(L"Warning: " + conv_to_wchar(error.what()));
    return false;
  }
}

void ProcessQel(logging::ILog& parent) {
  using Holder = VELTA::Settings::SettingsHolder<VELTA::Settings::QelServiceSettings>;
  logging::ScopedLogger log(L"settings::migrate::ProcessQel", parent);
  auto holder = std::dynamic_pointer_cast<Holder>(LoadSection(3, log));
  if (!holder) throw std::runtime_error("the QelService section has an unexpected holder");
  auto& settings = holder->Get();
  settings.ConfirmTermsAndConditions.Local = false;
  settings.SendStatistics.Local = true;
  settings.UseTkvForUrls.Local = true;
  settings.UseTkvForFiles.Local = true;
  // The new version starts from these values: a section that is not saved
  // fails the migration instead of leaving the old ones in force.
  if (!SaveSection(*holder, log))
    throw setup::Exception(setup::CodeFromResult(ERROR_CANTWRITE),
                           L"Failed to save settings section " + SectionName(3) + L"!");
}

void PackKillChainJsons(logging::ILog& parent) {
  logging::ScopedLogger log(L"settings::migrate::PackKillChainJsons", parent);
  const utility::EnumeratedFiles files(VELTA::BL::GetDetectsFolder(), L"*", log);
  for (const std::wstring& path : files.paths()) {
    const std::size_t dot = path.rfind(L'.');
    const std::size_t slash = path.find_last_of(L"\\/");
    const bool has_extension =
        dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
    // Archives of an earlier run stay as they are.
    if (has_extension && path.compare(dot, std::wstring::npos, L".zip") == 0) continue;
    const std::wstring archive = (has_extension ? path.substr(0, dot) : path) + L".zip";
    // Two chains of one name ("x.json", "x.txt") would share one archive, and
    // the second would replace the first: the second stays as it is.
    if (platform::fs::CheckFileExists(archive) == ERROR_SUCCESS) {
      log.Log(L"Warning: the archive " + archive + L" exists already; " + path + L" is kept.");
      continue;
    }
    try {
      {
        zip::minizipper zipper(archive, false, 9);
        zipper.AddFile(path);
      }
      utility::RemovableFile(path, log).Remove();
    } catch (const std::exception& error) {
      log.Log(L"Warning: failed to zip " + path + L"! " + conv_to_wchar(error.what()));
    }
  }
}

void ClearNelmorStorage(logging::ILog& parent) {
  logging::ScopedLogger log(L"settings::migrate::ClearNelmorStorage", parent);
  const std::wstring path = VELTA::BL::GetDataFolder() + L"nelmor.dat";
  try {
    VELTA::Storages::NelmorStorage storage(path);
    if (storage.Open(true)) storage.Clear();
  } catch (const std::exception& error) {
    log.Log(L"Error: " + conv_to_wchar(error.what()));
    log.Log(L"Trying to delete file \"" + path + L"\"...");
    const DWORD result = platform::fs::DeleteFile(path);
    if (result == ERROR_SUCCESS) {
      log.Log(L"File \"" + path + L"\" successfully deleted");
    } else {
      log.Log(L"Deleting file failed, win32err = " + std::to_wstring(result));
    }
  }
}

}  // namespace settings::migrate

PINDRA_EXPORT UINT MigrateSettingsStorage(pindra::MSIHANDLE install) {
  namespace migrate = settings::migrate;
  setup::Session session(install, L"MigrateSettingsStorage");
  try {
    migrate::ProcessQel(session.log);
    migrate::PackKillChainJsons(session.log);
    migrate::ClearNelmorStorage(session.log);
    settings::tune_trace_dump::RefreshTraceDumpSettings(session.log);
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}
