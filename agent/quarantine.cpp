// The quarantine command: lists, limits and empties the quarantine store
// through the control interface, and adds, restores and deletes objects as
// temporary tasks run as the calling user.
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "agent/agent_log.h"
#include "agent/connection.h"
#include "agent/console.h"
#include "agent/result_codes.h"
#include "agent/settings_section.h"
#include "agent/task_archive.h"
#include "agent/task_commands.h"
#include "agent/temporary_task.h"
#include "platform/base/text.h"
#include "settings/settings_ser/quarantine_settings.h"
#include "settings/tasks/task_results.h"
#include "settings/tasks/task_settings.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;
namespace vs = VELTA::Settings;
namespace tasks = VELTA::Shell::Tasks;

po::options_description QuarantineOptions() {
  po::options_description group = options::Group("Manage quarantine options");
  group.add_options()  //
      ("quarantine", options::Text(),
       "Quarantine operations <add|delete|restore|show|limits|clear>")  //
      ("file", options::WideText(),
       "Full path of the file, or of the folder that holds the file with the hash")       //
      ("hashalg", options::WideText(), "Hash algorithm <md5|sha256>")                     //
      ("hash", options::WideText(), "Hash in HEX")                                        //
      ("ouid", options::WideText(), "Object id in quarantine")                            //
      ("action", options::WideText(), "Restore action <replace|rename>")                  //
      ("path", options::WideText(), "Path to restore to")                                 //
      ("path-type", options::WideText(), "Restore path type <original|custom|settings>")  //
      ("pwd", options::WideText(), "Current password");
  return group;
}

namespace {

constexpr std::int32_t kAddTask = 0x1002;
constexpr std::int32_t kRestoreTask = 0x1003;
constexpr std::int32_t kDeleteTask = 0x100B;

std::wstring Decimal(std::uint64_t value) {
  return std::to_wstring(value);
}

// "%T %F" of a UTC time in seconds since 1970.
std::wstring UtcTimeText(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (::gmtime_r(&time, &parts) == nullptr) return std::wstring();
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%T %F", &parts);
  return platform::Utf8ToWide(std::string(text, length));
}

const wchar_t* StatusText(std::int32_t status) {
  if (status == 4) return L"CUSTOM";
  if (status == 5 || status == 6) return L"CLEAN";
  return L"DETECT";
}

const wchar_t* MethodText(std::int32_t status) {
  return status == 4 ? L"BY USER" : L"AUTOMATIC";
}

int Show(VELTA::SystemMonitorAgentController& controller) {
  std::vector<std::int64_t> ids;
  std::vector<qb::object> rows;
  if (controller.GetQBIdsByFilter2Checked(L"", ids) != 0 ||
      (!ids.empty() && controller.GetQBRowsByIdsChecked(
                           ids.data(), static_cast<std::uint32_t>(ids.size()), rows) != 0)) {
    PrintMessage("failed: cannot get information from quarantine");
    return rc::UnexpectedError;
  }
  if (rows.empty()) {
    PrintMessageW(L"Quarantine contains no objects");
    return rc::Success;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const qb::object& row = rows[i];
    PrintMessageW(L"[" + std::to_wstring(i) + L"] =======================================");
    PrintMessageW(L"\tOUID: " + std::to_wstring(row.id));
    PrintMessageW(L"\tObject: " + row.name);
    PrintMessageW(L"\tTime: " + UtcTimeText(row.time));
    PrintMessageW(L"\tPath: " + row.path);
    PrintMessageW(L"\tSize (B): " + Decimal(row.size));
    PrintMessageW(std::wstring(L"\tStatus: ") + StatusText(row.status));
    PrintMessageW(L"\tUser: " + row.user);
    PrintMessageW(std::wstring(L"\tMethod: ") + MethodText(row.status));
    PrintMessageW(L"");
  }
  return rc::Success;
}

int Limits(VELTA::SystemMonitorAgentController& controller) {
  vs::QuarantineSettings settings;
  if (ReadSection(controller, settings) != 0) {
    PrintMessage("failed: cannot get information about quarantine");
    return rc::UnexpectedError;
  }
  const auto yes_no = [](bool value) { return value ? L"yes" : L"no"; };
  std::wstring text;
  text += std::wstring(L"Check size limit: ") + yes_no(settings.CheckSizeLimit.Get()) + L"\n";
  text += L"Size limit (MB): " + Decimal(settings.SizeLimit.Get()) + L"\n";
  text += std::wstring(L"Check free space threshold: ") +
          yes_no(settings.CheckFreeSpaceThreshold.Get()) + L"\n";
  text += L"Free space threshold (MB): " + Decimal(settings.FreeSpaceThreshold.Get()) + L"\n";
  PrintMessageW(text);
  return rc::Success;
}

int Clear(VELTA::SystemMonitorAgentController& controller) {
  if (controller.ClearQB(L"") != 0) {
    PrintMessage("failed: cannot clear quarantine");
    return rc::UnexpectedError;
  }
  PrintMessage("Quarantine cleared");
  return rc::Success;
}

// Prints the common part of a quarantine task's result; false when the task
// reported an error.
bool PrintCommon(const vs::TaskResult& result) {
  PrintMessageW(L"Comment: " + result.Comment);
  if (result.SystemErrorCode != 0) {
    AGENT_LOG(200) << "Quarantine result: \nTrace: " << result.BackTrace << "\nError: 0x"
                   << Hex(result.SystemErrorCode) << " (" << result.SystemErrorCode << ")";
  }
  PrintMessage(std::string(52, '='));
  return result.SystemErrorCode == 0;
}

// Runs the task; `print` prints the type-specific part of its result.
template <class Result, class Settings, class Print>
int RunQuarantineTask(VELTA::SystemMonitorAgentController& controller, std::int32_t type,
                      const std::wstring& name, const std::wstring& description,
                      const Settings& settings, Print print) {
  tasks::TemporaryTaskRequest request;
  request.type = type;
  request.name = name;
  request.description = description;
  request.settings = tasks::TaskRecordBlob(settings);
  request.impersonate = true;
  request.wait = tasks::TaskWait::Infinite;
  // The result is printed before it is removed: a failed task keeps its
  // result in the service.
  return tasks::RunTemporaryTask(
      controller, request,
      [&](const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>&) {
        const Result result = tasks::ReadTaskRecord<Result>(bytes);
        if (!PrintCommon(result)) throw tasks::KeepTaskResult{rc::UnexpectedError};
        print(result);
      },
      [] { return static_cast<int>(rc::Success); });
}

int Add(VELTA::SystemMonitorAgentController& controller, const po::variables_map& vm) {
  if (vm.count("file") == 0) {
    PrintMessage("failed: file is required");
    return rc::InvalidSyntax;
  }
  const std::wstring file = WideOption(vm, "file");
  const std::uint32_t attributes = FileAttributesLogged(file);
  if (attributes == 0xFFFFFFFFu) {
    PrintMessage("failed: file argument is not valid");
    return rc::InvalidArgument;
  }
  const bool has_alg = vm.count("hashalg") != 0;
  const bool has_hash = vm.count("hash") != 0;
  if (has_alg && !has_hash) {
    PrintMessage("failed: hash is required");
    return rc::InvalidSyntax;
  }
  if (has_hash && !has_alg) {
    PrintMessage("failed: hashalg is required");
    return rc::InvalidSyntax;
  }
  vs::QuarantineAddSettings settings;
  settings.Path = file;
  settings.Remove = true;
  settings.CheckScoObjects = false;
  std::wstring name = L"quarantine-file@agent=1";
  std::wstring description = L"quarantine-file:agent?path=" + file;
  if (has_alg) {
    const std::wstring alg = WideOption(vm, "hashalg");
    if (alg == L"md5") {
      settings.HashAlgorithm = vs::TaskHashAlgorithm::Md5;
    } else if (alg == L"sha256") {
      settings.HashAlgorithm = vs::TaskHashAlgorithm::Sha256;
    } else {
      PrintMessage("failed: unknown hash algorithm");
      return rc::InvalidArgument;
    }
    if (!IsFolder(attributes)) {
      PrintMessage("failed: file should be the path to folder");
      return rc::InvalidArgument;
    }
    settings.Hash = WideOption(vm, "hash");
    name = L"quarantine-file@agent=2";
    description += L"?hash=" + settings.Hash;
  } else if (IsFolder(attributes)) {
    PrintMessage("failed: file should be the full path to file");
    return rc::InvalidArgument;
  }
  return RunQuarantineTask<vs::QuarantineAddResult>(
      controller, kAddTask, name, description, settings, [](const vs::QuarantineAddResult& r) {
        PrintMessageW(L"OUID: " + std::to_wstring(r.Ouid));
        PrintMessageW(L"UUID: " + r.Uuid);
        PrintMessageW(L"path: " + r.Path);
        PrintMessageW(L"name: " + r.Name);
        PrintMessageW(L"size: " + Decimal(r.Size));
        PrintMessageW(std::wstring(L"delete on reboot: ") + (r.DeleteOnReboot ? L"yes" : L"no"));
      });
}

// The object id: the whole text a decimal number of the store's range (the
// store's ids are signed), an optional minus sign and digits only. A prefix
// read as a number ("12abc" as 12) would restore or delete another object
// than the one the administrator typed.
std::optional<std::int64_t> ParseObjectId(const std::wstring& text) {
  const bool negative = !text.empty() && text[0] == L'-';
  const std::wstring digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (wchar_t c : digits) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (value > limit + (negative ? 1 : 0)) return std::nullopt;
  if (negative) return static_cast<std::int64_t>(0 - value);
  return static_cast<std::int64_t>(value);
}

std::int64_t ObjectId(const po::variables_map& vm) {
  return ParseObjectId(WideOption(vm, "ouid")).value();
}

int Restore(VELTA::SystemMonitorAgentController& controller, const po::variables_map& vm) {
  if (vm.count("ouid") == 0) {
    PrintMessage("skipped: OUID is required");
    return rc::InvalidSyntax;
  }
  vs::QuarantineRestoreSettings settings;
  settings.Action = vs::QuarantineRestoreAction::Rename;
  settings.RestoreLocation = vs::QuarantineRestoreLocation::SectionPath;
  if (vm.count("path") != 0) {
    settings.Path = WideOption(vm, "path");
    settings.RestoreLocation = vs::QuarantineRestoreLocation::CustomPath;
  }
  if (vm.count("path-type") != 0) {
    const std::wstring type = WideOption(vm, "path-type");
    if (type == L"original") {
      settings.RestoreLocation = vs::QuarantineRestoreLocation::Original;
    } else if (type == L"custom") {
      settings.RestoreLocation = vs::QuarantineRestoreLocation::CustomPath;
      if (vm.count("path") == 0) {
        PrintMessage("failed: path is required");
        return rc::InvalidSyntax;
      }
    } else if (type == L"settings") {
      settings.RestoreLocation = vs::QuarantineRestoreLocation::SectionPath;
    } else {
      PrintMessage("failed: unknow path-type specificator");
      return rc::InvalidArgument;
    }
  }
  if (vm.count("action") != 0) {
    const std::wstring action = WideOption(vm, "action");
    if (action == L"replace") {
      settings.Action = vs::QuarantineRestoreAction::Replace;
    } else if (action == L"rename") {
      settings.Action = vs::QuarantineRestoreAction::Rename;
    } else {
      PrintMessage("failed: unknow action specificator");
      return rc::InvalidArgument;
    }
  }
  settings.OUID = ObjectId(vm);
  return RunQuarantineTask<vs::QuarantineRestoreResult>(
      controller, kRestoreTask, L"restore-quarantine-file@agent=1",
      L"restore-quarantine-file:agent?ouid=" + std::to_wstring(settings.OUID), settings,
      [](const vs::QuarantineRestoreResult& r) { PrintMessageW(L"restored: " + r.Restored); });
}

int Delete(VELTA::SystemMonitorAgentController& controller, const po::variables_map& vm) {
  if (vm.count("ouid") == 0) {
    PrintMessage("skipped: OUID is required");
    return rc::InvalidSyntax;
  }
  vs::QuarantineDeleteSettings settings;
  settings.OUID = ObjectId(vm);
  return RunQuarantineTask<vs::QuarantineDeleteResult>(
      controller, kDeleteTask, L"delete-quarantine-file@agent=1",
      L"delete-quarantine-file:agent?ouid=" + std::to_wstring(settings.OUID), settings,
      [](const vs::QuarantineDeleteResult&) {});
}

}  // namespace

int QuarantineCommand(po::variables_map& vm) {
  const std::string action = TextOption(vm, "quarantine");
  if ((EqualsNoCase(action, "restore") || EqualsNoCase(action, "delete")) &&
      vm.count("ouid") != 0 && !ParseObjectId(WideOption(vm, "ouid"))) {
    PrintMessage("Invalid argument");
    return rc::InvalidArgument;
  }
  VELTA::SystemMonitorAgentController controller;
  if (const int code = ConnectToProduct(controller, PasswordOption(vm)); code != 0) return code;
  if (EqualsNoCase(action, "show")) return Show(controller);
  if (EqualsNoCase(action, "limits")) return Limits(controller);
  if (EqualsNoCase(action, "add")) return Add(controller, vm);
  if (EqualsNoCase(action, "restore")) return Restore(controller, vm);
  if (EqualsNoCase(action, "delete")) return Delete(controller, vm);
  if (EqualsNoCase(action, "clear")) return Clear(controller);
  PrintMessage("unknown (or invalid) action: " + action);
  return rc::InvalidArgument;
}

}  // namespace agent
