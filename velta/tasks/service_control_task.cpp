#include "velta/tasks/service_control_task.h"

#include <exception>
#include <stdexcept>

#include "platform/base/environment.h"
#include "platform/base/handle.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/scm/service_database.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/error.h"
#include "tool/system/hex_string.h"
#include "tool/system/path_pattern.h"
#include "tool/system/velta_error.h"
#include "tool/system_audit/image_info_provider.h"
#include "tool/system_audit/service_enumerator.h"
#include "velta/sensor_api.h"
#include "velta/tasks/file_functions.h"
#include "velta/tasks/task_files.h"
#include "velta/tasks/task_log.h"
#include "velta/tasks/task_names.h"

namespace VELTA::BL {

namespace scm = platform::scm;

namespace {

constexpr const char* kControlSource = "velta/servicecontroltask";
constexpr int kUnknownCodeLine = 391;
constexpr DWORD kDeleteAccess = 0x00010000;  // DELETE
constexpr wchar_t kFailure[] = L"failed to control service";

// The product's own services, which no pattern or digest run touches.
constexpr const wchar_t* kOwnServices[] = {L"velta", L"dorran", L"tavsen"};

bool IsOwnService(const std::wstring& name) {
  for (const wchar_t* own : kOwnServices) {
    if (platform::EqualsNoCase(name, own)) return true;
  }
  return false;
}

// Controls that take the service away or keep it from running.
bool DisablesService(std::uint32_t code) {
  return code == Settings::ServiceControlStop || code == Settings::ServiceControlPause ||
         code == Settings::ServiceControlDelete || code == Settings::ServiceControlChangeStartType;
}

[[noreturn]] void FailControl(DWORD code, int line, const char* text) {
  throw error::win32exception(code, kControlSource, line, text);
}

struct ControlRow {
  std::uint32_t code;
  DWORD access;
  const char* log;
  const wchar_t* verb;
  const char* failure;
};

constexpr ControlRow kControls[] = {
    {Settings::ServiceControlStart, scm::SERVICE_START,
     "Control: start service, name = ", L"started", "cannot start the service"},
    {Settings::ServiceControlStop, scm::SERVICE_STOP, "Control: stop service, name = ", L"stopped",
     "cannot stop the service"},
    {Settings::ServiceControlPause, scm::SERVICE_PAUSE_CONTINUE,
     "Control: pause service, name = ", L"paused", "cannot pause the service"},
    {Settings::ServiceControlContinue, scm::SERVICE_PAUSE_CONTINUE,
     "Control: continue service, name = ", L"resumed", "cannot resume the service"},
    {Settings::ServiceControlDelete, kDeleteAccess, "Control: delete service, name = ", L"deleted",
     "cannot mark the specified service for deletion from the service control manager database"},
    {Settings::ServiceControlChangeStartType, scm::SERVICE_CHANGE_CONFIG,
     "Control: change service start type, name = ", L"[start type] changed",
     "cannot change the existing start type of the service"},
};

const ControlRow* FindControl(std::uint32_t code) {
  for (const ControlRow& row : kControls) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// A pattern of wildcards alone names every service of the host.
bool HasLiteralCharacter(const std::wstring& pattern) {
  return pattern.find_first_not_of(L"*?") != std::wstring::npos;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  return tool::to_hex_string(bytes, true);
}

template <class Hash>
std::vector<std::uint8_t> HashFile(const std::wstring& path, Hash&& hash) {
  const HANDLE file =
      CreateFileOrThrow(path, platform::fs::GENERIC_READ, platform::fs::FILE_SHARE_ALL,
                        platform::fs::OPEN_EXISTING, platform::fs::FILE_FLAG_SEQUENTIAL_SCAN);
  struct Close {
    HANDLE handle;
    ~Close() { platform::CloseHandle(handle); }
  } close{file};
  return hash(file);
}

}  // namespace

std::wstring ServiceControlCodeToString(std::uint32_t code) {
  if (const ControlRow* row = FindControl(code)) return row->verb;
  throw std::runtime_error("unknown service control code");
}

std::wstring NormalizeServiceImagePath(const std::wstring& path) {
  return Kernel::SensorApi::GetDriverPath(path);
}

std::vector<std::uint8_t> HashFileMd5(const std::wstring& path) {
  return HashFile(
      path, [](HANDLE file) { return system_audit::image_info_provider::get_file_md5(file); });
}

std::vector<std::uint8_t> HashFileSha256(const std::wstring& path) {
  return HashFile(
      path, [](HANDLE file) { return system_audit::image_info_provider::get_file_sha256(file); });
}

// What a service's binary is compared with: MD5 when given, else SHA-256 (the
// empty SHA-256 when neither is, which no file has).
struct ServiceControlTask::Digest {
  bool md5 = false;
  std::vector<std::uint8_t> expected;
};

ServiceControlTask::ServiceControlTask(const TaskCreation& creation) : TaskImpl(creation) {
  TaskLog(500, "Task created: " + LogText(GetName()) + ", " + Ids());
}

ServiceControlTask::~ServiceControlTask() {
  WaitForRunToEnd();
}

Settings::ServiceControlResult& ServiceControlTask::Result() const {
  return ResultHolderAs<Settings::TaskResultHolder<Settings::ServiceControlResult>>().GetResult();
}

void ServiceControlTask::AddProcessedService(const std::wstring& name, std::uint32_t code) {
  Result().ProcessedServicesList.push_back(
      std::make_shared<Settings::ServiceControlResult::ProcessedService>(
          Settings::ServiceControlResult::ProcessedService{name, code}));
}

void ServiceControlTask::Run() {
  RunFrame([this] { Work(); }, {L"service succesfully", kFailure}, ProductAndOtherErrors(kFailure));
}

void ServiceControlTask::ExecuteControl(const std::wstring& name, std::uint32_t code,
                                        std::uint32_t start_type) {
  const ControlRow* row = FindControl(code);
  if (row == nullptr)
    ThrowSchemaViolation("unknown/unsupported service control code", kControlSource,
                         kUnknownCodeLine);
  if (code == Settings::ServiceControlChangeStartType) {
    TaskLog(500, row->log + LogText(name) + ", start type = " + std::to_string(start_type));
  } else {
    TaskLog(500, row->log + LogText(name));
  }
  scm::ScManager manager;
  if (const DWORD e = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_CONNECT, &manager);
      e != ERROR_SUCCESS) {
    FailControl(e, __LINE__, "cannot establish a connection to the service control manager");
  }
  scm::ScService service;
  if (const DWORD e = scm::OpenService(manager, name, row->access, &service); e != ERROR_SUCCESS) {
    FailControl(e, __LINE__, "cannot open the service");
  }
  DWORD e = ERROR_SUCCESS;
  scm::ServiceStatus status;
  switch (code) {
    case Settings::ServiceControlStart:
      e = scm::StartService(service);
      break;
    case Settings::ServiceControlStop:
      e = scm::ControlService(service, scm::SERVICE_CONTROL_STOP, &status);
      break;
    case Settings::ServiceControlPause:
      e = scm::ControlService(service, scm::SERVICE_CONTROL_PAUSE, &status);
      break;
    case Settings::ServiceControlContinue:
      e = scm::ControlService(service, scm::SERVICE_CONTROL_CONTINUE, &status);
      break;
    case Settings::ServiceControlDelete:
      e = scm::DeleteService(service);
      break;
    default:
      e = scm::ChangeServiceConfig(service, scm::SERVICE_NO_CHANGE, start_type,
                                   scm::SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
      break;
  }
  if (e != ERROR_SUCCESS) {
    FailControl(e, __LINE__, row->failure);
  }
  AddProcessedService(name, 0);
}

std::wstring ServiceControlTask::ServiceBinary(const system_audit::service_entry& service,
                                               bool log) const {
  const std::wstring path = NormalizeServiceImagePath(service.path);
  if (platform::CompareNoCase(path, svchost_path_) == 0) {
    const std::wstring dll = NormalizeServiceImagePath(service.service_dll);
    if (log) TaskLog(500, "Service: path = " + LogText(path) + ", service DLL = " + LogText(dll));
    return dll;
  }
  if (log) TaskLog(500, "Service: path = " + LogText(path));
  return path;
}

bool ServiceControlTask::MatchesDigest(const std::wstring& binary, const Digest& digest,
                                       bool log) const {
  const std::vector<std::uint8_t> actual =
      digest.md5 ? HashFileMd5(binary) : HashFileSha256(binary);
  if (log) TaskLog(500, "Service: digest = " + Hex(actual));
  return actual == digest.expected;
}

void ServiceControlTask::ControlOne(const std::wstring& name, std::uint32_t code,
                                    std::uint32_t start_type, unsigned& count, bool& failed) {
  if (IsOwnService(name)) {
    TaskLog(300, "Service skipped: name = " + LogText(name) + ", reason = own service");
    AddProcessedService(name, kScoObjectSkipped);
    return;
  }
  try {
    ExecuteControl(name, code, start_type);
    ++count;
  } catch (const error::win32exception& e) {
    TaskLog(500, "Failed to control service: name = " + LogText(name) + ", reason = " + e.what());
    AddProcessedService(name, e.code());
    failed = true;
  } catch (const std::exception& e) {
    TaskLog(500, "Failed to control service: name = " + LogText(name) + ", reason = " + e.what());
    AddProcessedService(name, 1287);
    failed = true;
  }
}

void ServiceControlTask::Work() {
  const Settings::ServiceControlSettings settings =
      SettingsHolderAs<Settings::TaskSettingsHolder<Settings::ServiceControlSettings>>()
          .GetSettings();
  svchost_path_ = platform::ExpandEnvironmentStrings(L"%SystemRoot%\\System32\\svchost.exe");
  const bool hashed = !settings.MD5.empty() || !settings.SHA256.empty();
  Digest digest;
  digest.md5 = !settings.MD5.empty();
  digest.expected = digest.md5 ? settings.MD5 : settings.SHA256;
  const std::wstring& name = settings.ServiceName;
  const std::uint32_t code = settings.ControlCode;

  if (!name.empty() && name.find_first_of(L"?*") == std::wstring::npos) {
    // One service by its name.
    if (platform::EqualsNoCase(name, L"velta") && DisablesService(code)) {
      TaskLog(300, "The service does not control itself: name = " + LogText(name) + ", " + Ids());
      CommitState(8, kScoObjectSkipped, kFailure);
      return;
    }
    if (!hashed) {
      ExecuteControl(name, code, settings.StartType);
      CommitState(9, 0, L"service succesfully " + ServiceControlCodeToString(code));
      return;
    }
    TaskLog(500, "Retrieve the configuration parameters of the specified service, name = " +
                     LogText(name));
    const auto service = system_audit::service_enumerator::query_service(name);
    const std::wstring binary = ServiceBinary(service, false);
    TaskLog(500, "The fully qualified path to the service binary file: " + LogText(binary));
    if (MatchesDigest(binary, digest, false)) {
      ExecuteControl(name, code, settings.StartType);
      CommitState(9, 0, L"service found and succesfully " + ServiceControlCodeToString(code));
    } else {
      AddProcessedService(name, 1169);
      CommitState(9, 774, L"service binary file's hash does not match");
    }
    return;
  }

  unsigned count = 0;
  bool failed = false;
  if (!name.empty()) {
    if (!HasLiteralCharacter(name)) {
      ThrowSchemaViolation("task's schema violation: a service pattern names every service",
                           kControlSource, __LINE__);
    }
    TaskLog(500, "Enumerating services: pattern = " + LogText(name) + ", case sensitive = false");
    for (const auto& service : system_audit::service_enumerator::enumerate()) {
      TaskLog(500, "Service: name = " + LogText(service.name));
      if (!tool::wildcard_match(name, service.name, false)) continue;
      if (hashed && !MatchesDigest(ServiceBinary(service, true), digest, true)) {
        AddProcessedService(service.name, 1169);
        continue;
      }
      ControlOne(service.name, code, settings.StartType, count, failed);
    }
    if (count > 0) {
      CommitState(9, failed ? 774 : 0, std::to_wstring(count) + L" service(s) processed");
      return;
    }
    if (Result().ProcessedServicesList.empty()) AddProcessedService(L"", 1243);
    CommitState(9, failed ? 774 : 1168, L"service(s) not found");
    return;
  }

  TaskLog(500, "Enumerating services: digest = " + Hex(digest.expected));
  for (const auto& service : system_audit::service_enumerator::enumerate()) {
    TaskLog(500, "Service: name = " + LogText(service.name));
    bool matches = false;
    try {
      matches = MatchesDigest(ServiceBinary(service, true), digest, true);
    } catch (const std::exception& e) {
      TaskLog(400, "Service skipped: name = " + LogText(service.name) + ", reason = " + e.what());
      AddProcessedService(service.name, 1287);
      failed = true;
      continue;
    }
    if (!matches) {
      AddProcessedService(service.name, 1169);
      continue;
    }
    ControlOne(service.name, code, settings.StartType, count, failed);
  }
  if (count > 0)
    CommitState(9, failed ? 774 : 0, std::to_wstring(count) + L" service(s) processed");
  else
    CommitState(9, failed ? 774 : 1168, L"service(s) not found");
}

}  // namespace VELTA::BL
