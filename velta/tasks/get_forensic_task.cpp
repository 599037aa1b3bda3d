#include "velta/tasks/get_forensic_task.h"

#include <exception>
#include <sstream>

#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "settings/tasks/forensic_result.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/bl_log.h"
#include "tool/system/error.h"
#include "tool/system/module_info.h"
#include "tool/system/path_pattern.h"
#include "tool/system/util.h"
#include "tool/system/velta_error.h"
#include "tool/system/winapi.h"
#include "tool/system/winreg.h"
#include "tool/system_audit/autoruns/entry.h"
#include "tool/system_audit/image_info_provider.h"
#include "tool/system_audit/runtime_process_cache.h"
#include "tool/system_audit/volume_enumerator.h"
#include "velta/registry_const_provider.h"
#include "velta/tasks/file_functions.h"
#include "velta/tasks/task_files.h"
#include "velta/tasks/task_log.h"
#include "velta/tasks/task_names.h"

namespace VELTA::BL {

namespace {

// The hint value, or empty; a failing read is logged on "bl" and is empty.
std::wstring ReadHint(const wchar_t* value, const char* what) {
  try {
    const wchar_t* environment = RegistryConstProvider::EnvironmentKeyPath();
    if (!winapi::reg_key_exists(HKEY_LOCAL_MACHINE, environment)) return {};
    winapi::scoped_reg_key key(winapi::reg_open_key_checked(HKEY_LOCAL_MACHINE, environment,
                                                            platform::registry::KEY_READ));
    bool found = false;
    return winapi::reg_query_value(key.get(), value, found);
  } catch (const std::exception& e) {
    Log(500, std::string("Forensic: failed to get autorun points [") + what +
                 "] scan hint, reason = " + e.what());
    return {};
  }
}

}  // namespace

std::wstring ReadAutorunKeyHint() { return ReadHint(L"AutorunKeyHint", "registry key"); }

std::wstring ReadAutorunPathHint() { return ReadHint(L"AutorunPathHint", "path"); }

std::wstring ExtractStartupParameters(const std::wstring& name, const std::wstring& command_line) {
  const auto at = command_line.rfind(name);
  if (at == std::wstring::npos) return {};
  const auto blank = command_line.find(L' ', at + name.size());
  if (blank == std::wstring::npos) return {};
  return command_line.substr(blank + 1);
}

std::wstring AutorunAreaName(std::int32_t area) {
  return system_audit::autoruns::areas::display_name(
      static_cast<system_audit::autoruns::areas::type>(area));
}

std::string FormatOptionalCount(const std::optional<std::uint32_t>& count) {
  return count ? std::to_string(*count) : std::string("<not set>");
}

GetForensicTask::GetForensicTask(const TaskCreation& creation) : TaskImpl(creation) {
  TaskLog(500, "Task created: " + LogText(GetName()) + ", " + Ids());
}

Settings::GetForensicSettings& GetForensicTask::GetSettings() const {
  return SettingsHolderAs<Settings::TaskSettingsHolder<Settings::GetForensicSettings>>()
      .GetSettings();
}

Settings::GetForensicResult& GetForensicTask::GetResult() const {
  return ResultHolderAs<Settings::TaskResultHolder<Settings::GetForensicResult>>().GetResult();
}

void GetForensicTask::SetAutorunHints(std::wstring key_hint, std::wstring path_hint) {
  key_hint_ = std::move(key_hint);
  path_hint_ = std::move(path_hint);
}

void GetForensicTask::Run() {
  RunFrame([this] { Work(); }, {L"forensic computer data collected", L"failed to get forensic"},
           ProductAndOtherErrors(L"failed to get forensic"));
}

void GetForensicTask::CommitState(std::int32_t state, std::uint32_t error,
                                  const std::wstring& comment) {
  Task::CommitState(state, error, comment);
}

void GetForensicTask::Work() {
  const auto& settings = GetSettings();
  if (settings.AutorunsSettings.Collect) CollectAutoruns();
  if (settings.ProcessesSettings.Collect) CollectProcesses();
  if (settings.FilesSettings.Collect) CollectAllFiles();
  CommitState(9, 0, L"forensic computer data collected");
}

bool GetForensicTask::OnAutorunEntry(void*, const system_audit::autoruns::entry& entry) {
  const auto value_text = [&] {
    return platform::Utf8ToWide(winreg::value_to_string(entry.value, entry.value_type));
  };
  try {
    TaskLog(500, "Autorun point: type = " + std::to_string(entry.area) + ", key = " +
                     LogText(entry.key) + ", value = " + LogText(entry.name) + ", fileless = " +
                     (entry.on_disk ? "false" : "true") +
                     ", executables = " + std::to_string(entry.files.size()));
    if (!key_hint_.empty() && !tool::path_wildcard_match(key_hint_, entry.key + L"\\", false)) {
      TaskLog(400, "Autorun point: skipped, key = " + LogText(entry.key));
      return true;
    }
    auto& result = GetResult();
    auto point_of = [&] {
      auto point = std::make_shared<Settings::ForensicAutorunPoint>();
      point->Type = AutorunAreaName(entry.area);
      point->Name = entry.name;
      point->RegistryKey = entry.key;
      return point;
    };
    for (const auto& executable : entry.files) {
      auto point = point_of();
      if (entry.on_disk) {
        TaskLog(500, "Autorun point: path = " + LogText(executable.path) +
                         ", cmd = " + LogText(executable.note));
        if (!path_hint_.empty() && !tool::path_wildcard_match(path_hint_, executable.path, false)) {
          TaskLog(400, "Autorun point: skipped, path = " + LogText(executable.path));
          continue;
        }
        const auto image = system_audit::image_info_provider::get_image_info(executable.path, true);
        auto& file = point->AutorunFile;
        file.Path = executable.path;
        tool::split_path(executable.path, nullptr, nullptr, &file.Name, nullptr);
        file.Created = static_cast<std::int64_t>(image.creation_time());
        file.Modified = static_cast<std::int64_t>(image.last_write_time());
        file.MD5 = image.image_hash_md5();
        file.SHA256 = image.image_hash_sha256();
        try {
          file.Description =
              winapi::module_info_provider::get_module_info(executable.path)->file_description;
        } catch (const std::exception& e) {
          TaskLog(500, std::string("Autorun point: failed to get file description, reason = ") +
                           e.what());
        }
        try {
          file.Issuer = util::ParseCertificateChains(image.certificate_chains()).second;
        } catch (const std::exception& e) {
          TaskLog(500,
                  std::string("Autorun point: failed to get file issuer, reason = ") + e.what());
        }
        point->CMD = executable.note;
      } else {
        point->CMD = value_text();
        TaskLog(500, "Autorun point: [fileless] cmd = " + LogText(point->CMD));
      }
      result.Autoruns.push_back(point);
    }
    if (entry.files.empty()) {
      auto point = point_of();
      point->CMD = value_text();
      TaskLog(500, "Autorun point: cmd = " + LogText(point->CMD));
      result.Autoruns.push_back(point);
    }
    return true;
  } catch (const std::exception& e) {
    TaskLog(300, std::string("Failed to append an autorun point to the task result: ") + e.what());
    return false;
  }
}

void GetForensicTask::CollectProcesses() {
  TaskLog(500, "Enumerating processes...");
  const auto processes = system_audit::runtime_process_cache::instance().snapshot();
  auto& result = GetResult();
  for (const auto& p : processes) {
    try {
      TaskLog(500, "PID = " + std::to_string(p->pid()) + ", UPID = " +
                       std::to_string(p->unique_pid()) + ", image = " + LogText(p->image_path()) +
                       ", cmd = " + LogText(p->command_line()));
      auto record = std::make_shared<Settings::ForensicProcess>();
      record->LogonSessionID = static_cast<std::uint64_t>(p->logon_id());
      record->LogonType = static_cast<std::uint32_t>(p->logon_type());
      record->Path = p->image_path();
      std::wstring name, extension;
      tool::split_path(record->Path, nullptr, nullptr, &name, &extension);
      record->FileName = name + L"." + extension;
      record->StartupParameters = ExtractStartupParameters(name, p->command_line());
      record->SystemPID = p->pid();
      record->SessionID = static_cast<std::uint32_t>(p->session_id());
      record->StartTime = static_cast<std::int64_t>(p->start_time());
      record->MD5 = p->image_hash_md5();
      record->SHA256 = p->image_hash_sha256();
      result.Processes.push_back(record);
    } catch (const std::exception& e) {
      TaskLog(300, std::string("Failed to append a process to the task result: ") + e.what() +
                       ", PID = " + std::to_string(p->pid()) +
                       ", UPID = " + std::to_string(p->unique_pid()));
    }
    ThrowIfCanceled();
  }
}

void GetForensicTask::CollectAllFiles() {
  auto& files = GetSettings().FilesSettings;
  if (files.IncludeDirectories.empty()) {
    TaskLog(500, "Enumerating drives...");
    for (const auto& volume : volume_enumerator::enumerate()) {
      // A drive letter; a volume mounted on a folder has none.
      if (volume.dos_name.size() == 1) files.IncludeDirectories.push_back(volume.dos_name + L":\\");
    }
  }
  // Each start folder gets the whole limit.
  const std::vector<std::wstring> folders = files.IncludeDirectories;
  for (std::wstring folder : folders) {
    try {
      TaskLog(500, "Processing directory: path = " + LogText(folder));
      if (folder.find(L'%') != std::wstring::npos) {
        folder = platform::ExpandEnvironmentStrings(folder);
        TaskLog(500, "Environment-variables expanded: " + LogText(folder));
      }
      // A start folder names a folder of this host or a share, never a
      // device or an object of the object manager.
      CheckTaskPath(folder);
      const std::optional<std::uint32_t> depth =
          files.DepthMax > 0 ? std::optional(files.DepthMax) : std::nullopt;
      const std::optional<std::uint32_t> limit =
          files.FilesMax > 0 ? std::optional(files.FilesMax) : std::nullopt;
      const DWORD attributes = winapi::get_file_attributes(folder);
      const std::uint32_t count = CollectFiles(folder, attributes, depth, limit);
      TaskLog(500, "Files collected: " + std::to_string(count));
    } catch (const Concurrency::task_canceled&) {
      throw;
    } catch (const std::exception& e) {
      TaskLog(300, std::string("Skipped: ") + e.what());
    }
  }
}

}  // namespace VELTA::BL
