#include "velta/tasks/terminateprocesstask.h"

#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "platform/base/process_info.h"
#include "platform/base/text.h"
#include "platform/security/thread_token.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/error.h"
#include "tool/system/hex_string.h"
#include "tool/system/impersonation.h"
#include "tool/system/velta_error.h"
#include "tool/system_audit/not_found_error.h"
#include "tool/system_audit/runtime_process_cache.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/sco_verifier.h"
#include "velta/sensor_api.h"
#include "velta/tasks/file_functions.h"
#include "velta/tasks/task_files.h"
#include "velta/tasks/task_log.h"
#include "velta/tasks/task_names.h"
#include "velta/tasks/task_services.h"

namespace VELTA::BL {

namespace {

constexpr const char* kTerminateSource = "velta/terminateprocesstask";
constexpr wchar_t kTerminateFailure[] = L"failed to terminate process";
constexpr wchar_t kCriticalProcessesText[] =
    L"cannot terminate one or more (system) critical processes";

constexpr DWORD kBasicProcessInformation = 0;
constexpr DWORD kFullProcessEntryKind = 1;
constexpr std::size_t kBasicProcessInformationSize = 176;
constexpr std::size_t kEntryUniquePidOffset = 16;
// (length, offset) pairs of the full process entry.
constexpr std::size_t kEntryImageNamePair = 192;
constexpr std::size_t kEntrySha256Pair = 248;
constexpr std::size_t kEntryMd5Pair = 256;
constexpr std::size_t kFullEntryMinimumSize = kEntryMd5Pair + 8;
constexpr HRESULT kEntryInvalidData = static_cast<HRESULT>(0x8007000Du);

// ERROR_PROCESS_ABORTED: the exit status of every process the task ends.
constexpr DWORD kTerminatedExitStatus = 1067;
constexpr std::uint32_t kProcessHashDiffers = 1170;
constexpr std::uint32_t kProcessNotFound = 1168;
constexpr std::uint32_t kNotAllProcessesHandled = 774;
constexpr std::uint32_t kCriticalLeftRunning = 5;
constexpr std::uint32_t kTerminateOtherFailure = 1287;

// The system's idle process and System itself.
constexpr DWORD kIdleProcessId = 0;
constexpr DWORD kSystemProcessId = 4;

constexpr std::int32_t kTerminateCompleted = 9;
constexpr std::int32_t kTerminateFailed = 8;

// A little-endian field of a driver record; the caller checked its bounds.
template <typename T>
T EntryValueAt(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  T value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

[[noreturn]] void FailFullEntry(HRESULT hr) {
  throw error::HresultException(hr, kTerminateSource, 73,
                                "cannot get full process entry information");
}

// The bytes a (length, offset) pair of the entry names, checked against the
// bytes the driver returned.
std::vector<std::uint8_t> EntryPartOf(const std::vector<std::uint8_t>& entry, std::size_t pair) {
  const std::uint32_t length = EntryValueAt<std::uint32_t>(entry, pair);
  const std::uint32_t offset = EntryValueAt<std::uint32_t>(entry, pair + 4);
  if (offset > entry.size() || length > entry.size() - offset) FailFullEntry(kEntryInvalidData);
  return std::vector<std::uint8_t>(entry.begin() + offset, entry.begin() + offset + length);
}

// The driver answers the service's own identity, not a 'Run As' account's.
class ServiceIdentityForDriver {
 public:
  explicit ServiceIdentityForDriver(bool impersonating) {
    if (!impersonating) return;
    restore_.emplace(winapi::open_current_token());
    platform::security::SetThreadToken(nullptr);
  }

 private:
  std::optional<winapi::impersonation_guard> restore_;
};

using DriverConnection = std::unique_ptr<QvcommClient, HRESULT (*)(QvcommClient*)>;

std::vector<std::shared_ptr<system_audit::runtime_process_info>> ListSensorProcesses(
    Kernel::ISensorProcess& sensor, bool impersonating) {
  ServiceIdentityForDriver identity(impersonating);
  auto processes = sensor.EnumerateProcesses();
  for (const auto& process : processes) {
    if (TaskLogEnabled(500))
      TaskLog(500, "pid = " + std::to_string(process->pid()) +
                       ", upid = " + std::to_string(process->unique_pid()) +
                       ", image = " + LogText(process->image_path()) +
                       ", cmd = " + LogText(process->command_line()));
  }
  return processes;
}

// Ids the system itself needs, the service's own process and processes whose
// running-process record carries the critical mark: never terminated,
// whatever the task's settings say.
bool IsProtectedProcess(DWORD pid, std::uint64_t unique_pid) {
  if (pid == kIdleProcessId || pid == kSystemProcessId || pid == platform::GetCurrentProcessId())
    return true;
  auto& cache = system_audit::runtime_process_cache::instance();
  try {
    const auto record =
        unique_pid != 0 ? cache.get_by_unique_pid(unique_pid) : cache.get_by_pid(pid);
    return record->pid() == pid && record->is_critical();
  } catch (const system_audit::not_found_error&) {
    return false;
  }
}

// A process's entry code for a failed termination: the driver's Win32 error,
// 1287 for anything else.
std::uint32_t TerminationFailureCode(const std::exception& e) {
  if (const auto* win32 = dynamic_cast<const error::win32exception*>(&e)) return win32->code();
  return kTerminateOtherFailure;
}

std::string ProcessIds(DWORD pid, std::uint64_t unique_pid) {
  return "id = " + std::to_string(pid) + ", uid = " + std::to_string(unique_pid);
}

}  // namespace

std::uint64_t QueryUniqueProcessId(DWORD pid, bool impersonating) {
  ServiceIdentityForDriver identity(impersonating);
  const DriverConnection connection(ConnectSensorDriver(), &QvcommDisconnect);
  std::vector<std::uint8_t> record(kBasicProcessInformationSize, 0);
  DWORD returned = 0;
  HRESULT hr =
      QvcommQueryProcessInformation(connection.get(), pid, kBasicProcessInformation, record.data(),
                                    static_cast<DWORD>(record.size()), &returned);
  // Only what the driver wrote is read.
  if (SUCCEEDED(hr) && returned < kEntryUniquePidOffset + 8) hr = kEntryInvalidData;
  if (FAILED(hr))
    throw error::HresultException(hr, kTerminateSource, 38, "cannot get basic process information");
  return EntryValueAt<std::uint64_t>(record, kEntryUniquePidOffset);
}

ProcessEntryInfo ParseFullProcessEntry(const std::vector<std::uint8_t>& entry) {
  if (entry.size() < kFullEntryMinimumSize) FailFullEntry(kEntryInvalidData);
  ProcessEntryInfo info;
  info.unique_pid = EntryValueAt<std::uint64_t>(entry, kEntryUniquePidOffset);
  const auto name = EntryPartOf(entry, kEntryImageNamePair);
  const auto sha256 = EntryPartOf(entry, kEntrySha256Pair);
  const auto md5 = EntryPartOf(entry, kEntryMd5Pair);
  TaskLog(500, "Copying " + std::to_string(name.size()) + " bytes (" +
                   std::to_string(name.size() / 2) + " characters) of image name.");
  info.image_path = platform::WideToUtf8(platform::Utf16LeDecode(name));
  TaskLog(500, "Copying " + std::to_string(md5.size()) + " bytes of md5.");
  info.md5 = tool::to_hex_string(md5, true);
  TaskLog(500, "Copying " + std::to_string(sha256.size()) + " bytes of sha256.");
  info.sha256 = tool::to_hex_string(sha256, true);
  return info;
}

ProcessEntryInfo QueryFullProcessEntry(DWORD pid, bool impersonating) {
  ServiceIdentityForDriver identity(impersonating);
  QvcommClient* client = nullptr;
  try {
    client = ConnectSensorDriver();
  } catch (const error::HresultException& e) {
    throw error::HresultException(e.hresult(), kTerminateSource, 66,
                                  "cannot create sensor connection");
  }
  const DriverConnection connection(client, &QvcommDisconnect);
  DWORD size = 0;
  const HRESULT size_hr = QvcommQueryProcessInformation(connection.get(), pid,
                                                        kFullProcessEntryKind, nullptr, 0, &size);
  TaskLog(500, "Full process entry size: " + std::to_string(size) + " bytes, error = 0x" +
                   tool::to_hex_number(static_cast<std::uint32_t>(size_hr)));
  std::vector<std::uint8_t> entry(size, 0);
  DWORD returned = 0;
  const HRESULT hr = QvcommQueryProcessInformation(connection.get(), pid, kFullProcessEntryKind,
                                                   entry.data(), size, &returned);
  if (FAILED(hr)) FailFullEntry(hr);
  entry.resize(std::min<std::size_t>(returned, entry.size()));
  return ParseFullProcessEntry(entry);
}

bool MatchProcessImageHash(const ProcessEntryInfo& entry, const std::string& hash,
                           std::int32_t algorithm) {
  const std::string& image_hash = algorithm == 1 ? entry.md5 : entry.sha256;
  TaskLog(500, "Process image's hash: " + image_hash);
  return EqualsNoCase(image_hash, hash);
}

std::vector<DWORD> EnumerateProcessIds(Kernel::ISensorProcess& sensor, bool impersonating) {
  std::vector<DWORD> ids;
  for (const auto& process : ListSensorProcesses(sensor, impersonating))
    ids.push_back(process->pid());
  return ids;
}

std::vector<DWORD> TerminateProcessTask::FindProcessesByPath(Kernel::ISensorProcess& sensor,
                                                             const std::wstring& path,
                                                             bool impersonating,
                                                             bool case_sensitive) {
  std::vector<DWORD> ids;
  for (const auto& process : ListSensorProcesses(sensor, impersonating)) {
    const bool same = case_sensitive ? process->image_path() == path
                                     : platform::EqualsNoCase(process->image_path(), path);
    if (same) ids.push_back(process->pid());
  }
  if (ids.empty()) throw ProductError(5, 10, "process not found", kTerminateSource, 462);
  return ids;
}

TerminateProcessTask::TerminateProcessTask(const TaskCreation& creation) : TaskImpl(creation) {
  TaskLog(500, "Task created: " + LogText(GetName()) + ", " + Ids());
}

TerminateProcessTask::~TerminateProcessTask() {
  WaitForRunToEnd();
}

Settings::TerminateProcessResult& TerminateProcessTask::Result() const {
  return ResultHolderAs<Settings::TaskResultHolder<Settings::TerminateProcessResult>>().GetResult();
}

Kernel::ISensorProcess& TerminateProcessTask::Sensor() {
  if (!sensor_) sensor_ = Services().GetSensorApi();
  if (!sensor_) throw ProductError(17, __FILE__, __LINE__, "Sensor Api not initialized");
  return *sensor_;
}

void TerminateProcessTask::AddProcessInfo(DWORD pid, std::uint64_t unique_pid, std::uint32_t code) {
  auto info = std::make_shared<Settings::TerminateProcessResult::ProcessInfo>();
  info->UniqueID = unique_pid;
  info->SystemID = pid;
  info->SystemErrorCode = code;
  Result().TerminatedProcessList.push_back(std::move(info));
}

void TerminateProcessTask::Run() {
  RunFrame([this] { Work(); }, {L"processes have terminated", kTerminateFailure},
           [this](std::exception_ptr error) {
             try {
               std::rethrow_exception(error);
             } catch (const ProductError& e) {
               CommitFailure(e, ProductErrorToWin32(e.code()), kTerminateFailure);
               return true;
             } catch (const system_audit::not_found_error& e) {
               CommitFailure(e, kProcessNotFound, kTerminateFailure);
               return true;
             } catch (const error::HresultException& e) {
               // The COM errors of this code base are HresultExceptions too.
               CommitFailure(e, static_cast<std::uint32_t>(e.hresult()), kTerminateFailure);
               return true;
             } catch (...) {
               // Cancellation, Win32 errors and the rest: the frame's handlers.
               return false;
             }
           });
}

void TerminateProcessTask::CommitState(std::int32_t state, std::uint32_t error,
                                       const std::wstring& comment) {
  CommitStateWithObjectEvents(
      [&] {
        auto& events = Services().GetTaskAuditEvents();
        const auto& entries = Result().TerminatedProcessList;
        if (entries.empty()) {
          if (error != 0) events.WriteProcessTerminateFailed(ProcessRecord{0, error});
          return;
        }
        for (const auto& entry : entries) {
          const ProcessRecord record{entry->SystemID, entry->SystemErrorCode};
          if (entry->SystemErrorCode == 0) {
            events.WriteProcessTerminated(record);
            continue;
          }
          if (error == kScoObjectSkipped) events.WriteProcessTerminationSkipped(record);
          events.WriteProcessTerminateFailed(record);
        }
      },
      state, error, comment);
}

void TerminateProcessTask::Work() {
  const Settings::TerminateProcessSettings settings =
      SettingsHolderAs<Settings::TaskSettingsHolder<Settings::TerminateProcessSettings>>()
          .GetSettings();
  check_critical_ = settings.CheckScoObjects;
  // An agent without a sensor fails the run before anything is looked up.
  Sensor();
  to_terminate_.clear();
  critical_.clear();
  const bool impersonating = HasRunAsToken();
  if (settings.Path.empty()) {
    TaskLog(500, "Searching process: uid = " + std::to_string(settings.UniqueID) + ", " + Ids());
    const auto process =
        system_audit::runtime_process_cache::instance().get_by_unique_pid(settings.UniqueID);
    // The cache keeps a process a while after it ended, and its pid may name
    // another process by now: only the process that still has the unique id
    // is terminated.
    if (QueryUniqueProcessId(process->pid(), impersonating) != settings.UniqueID)
      throw system_audit::not_found_error("the process of the unique id has ended");
    TerminateSingleProcess(process->pid(), settings.UniqueID);
    return;
  }
  TaskLog(500, "Enumerating processes: path = " + LogText(settings.Path) + ", case sensitive = " +
                   (settings.CaseSensitive ? "true" : "false") + ", " + Ids());
  const auto ids =
      FindProcessesByPath(Sensor(), settings.Path, impersonating, settings.CaseSensitive);
  const std::string hash = platform::WideToUtf8(settings.Hash);
  const auto algorithm = static_cast<std::int32_t>(settings.HashAlgorithm);
  if (ids.size() > 1) {
    TerminateSeveral(ids, hash, algorithm, impersonating);
    return;
  }
  const DWORD pid = ids.front();
  if (const auto unique_pid = MatchingUniquePid(pid, hash, algorithm, impersonating))
    TerminateSingleProcess(pid, *unique_pid);
  else
    CommitState(kTerminateFailed, kProcessNotFound, L"process hash does not match");
}

std::optional<std::uint64_t> TerminateProcessTask::MatchingUniquePid(DWORD pid,
                                                                     const std::string& hash,
                                                                     std::int32_t algorithm,
                                                                     bool impersonating) {
  if (hash.empty()) {
    TaskLog(500, "Querying UPID: id = " + std::to_string(pid) + ", " + Ids());
    return QueryUniqueProcessId(pid, impersonating);
  }
  TaskLog(500, "Searching process: id = " + std::to_string(pid) + ", " + Ids());
  const ProcessEntryInfo entry = QueryFullProcessEntry(pid, impersonating);
  if (MatchProcessImageHash(entry, hash, algorithm)) return entry.unique_pid;
  AddProcessInfo(pid, entry.unique_pid, kProcessHashDiffers);
  return std::nullopt;
}

void TerminateProcessTask::TerminateSeveral(const std::vector<DWORD>& ids, const std::string& hash,
                                            std::int32_t algorithm, bool impersonating) {
  TaskLog(500, std::to_string(ids.size()) + " processes found.");
  bool failed = false;
  for (const DWORD pid : ids) {
    try {
      if (const auto unique_pid = MatchingUniquePid(pid, hash, algorithm, impersonating))
        ClassifyProcess(pid, *unique_pid);
    } catch (const std::exception& e) {
      failed = true;
      TaskLog(200, std::string(e.what()) + ", " + Ids());
    }
    ThrowIfCanceled();
  }

  if (to_terminate_.empty() && critical_.empty()) {
    CommitState(kTerminateFailed, kProcessNotFound, L"no processes to terminate");
    return;
  }
  for (const Process& process : critical_)
    AddProcessInfo(process.pid, process.unique_pid, kScoObjectSkipped);
  if (to_terminate_.empty()) {
    CommitState(kTerminateFailed, failed ? kNotAllProcessesHandled : kScoObjectSkipped,
                kCriticalProcessesText);
    return;
  }
  bool terminated = false;
  for (const Process& process : to_terminate_) {
    try {
      TerminateThroughDriver(process);
      terminated = true;
      AddProcessInfo(process.pid, process.unique_pid, 0);
    } catch (const std::exception& e) {
      AddProcessInfo(process.pid, process.unique_pid, TerminationFailureCode(e));
      failed = true;
      TaskLog(200, std::string(e.what()) + ", " + Ids());
    }
    ThrowIfCanceled();
  }
  if (!terminated) {
    CommitState(kTerminateFailed, kNotAllProcessesHandled, L"no processes have been terminated");
  } else if (!critical_.empty()) {
    CommitState(kTerminateFailed, kCriticalLeftRunning, kCriticalProcessesText);
  } else if (failed) {
    CommitState(kTerminateFailed, kNotAllProcessesHandled,
                L"one or more processes have not terminated");
  } else {
    CommitState(kTerminateCompleted, 0, L"processes have terminated");
  }
}

void TerminateProcessTask::ClassifyProcess(DWORD pid, std::uint64_t unique_pid) {
  (IsCriticalProcess(pid, unique_pid) ? critical_ : to_terminate_)
      .push_back(Process{pid, unique_pid});
}

bool TerminateProcessTask::IsCriticalProcess(DWORD pid, std::uint64_t unique_pid) {
  if (!IsProtectedProcess(pid, unique_pid) && !IsMarkedCritical(pid)) return false;
  TaskLog(300, "Process is considered critical: " + ProcessIds(pid, unique_pid) + ", " + Ids());
  return true;
}

bool TerminateProcessTask::IsMarkedCritical(DWORD pid) {
  if (!check_critical_) return false;
  ISystemCriticalObjectsVerifier* verifier = Services().GetScoVerifier();
  if (verifier == nullptr) return false;
  ScoProcess process;
  process.pid = pid;
  return verifier->CheckProcess(kScoAskComponent, process) == kScoCritical;
}

void TerminateProcessTask::TerminateThroughDriver(const Process& process) {
  Kernel::ISensorProcess& sensor = Sensor();
  TaskLog(400,
          "Terminating process: " + ProcessIds(process.pid, process.unique_pid) + ", " + Ids());
  // Mode 1 lets the driver refuse a process it considers critical; mode 2
  // ends it regardless, for a task that does not ask for the check.
  sensor.TerminateProcess(process.pid, kTerminatedExitStatus, !check_critical_);
}

void TerminateProcessTask::TerminateSingleProcess(DWORD pid, std::uint64_t unique_pid) {
  if (IsCriticalProcess(pid, unique_pid)) {
    AddProcessInfo(pid, unique_pid, kScoObjectSkipped);
    CommitState(kTerminateFailed, kScoObjectSkipped, L"cannot terminate (system) critical process");
    return;
  }
  try {
    TerminateThroughDriver(Process{pid, unique_pid});
  } catch (const std::exception& e) {
    AddProcessInfo(pid, unique_pid, TerminationFailureCode(e));
    throw;
  }
  AddProcessInfo(pid, unique_pid, 0);
  CommitState(kTerminateCompleted, 0, L"process terminated");
}

}  // namespace VELTA::BL
