/*
 * Runs one indicator scan as a task: the archive from the settings is unpacked into a private
 * working folder, its hunts are loaded into a matcher, and a table of phases then takes host
 * objects through that matcher. The phases reach the task only through the nested host, so their
 * matching works on the same result and pending list that the cancellation handler reads later.
 * The order is fixed: unpack, load, impersonate if there is a run-as token, scan, signal, event,
 * commit. An exception at any step leaves through the removal of the working folder and then
 * reaches the handler that picks the final state.
 */
#include "velta/tasks/iocscannertask.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>

#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/security/token.h"
#include "settings/tasks/ioc_result.h"
#include "settings/tasks/scan_task_settings.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/error.h"
#include "tool/system/file_io.h"
#include "tool/system/files.h"
#include "tool/system/impersonation.h"
#include "tool/system/winapi.h"
#include "tool/system_audit/ioc/openioc_loader.h"
#include "tool/system_audit/ioc/term.h"
#include "tool/zip/minizipper.h"
#include "velta/detail/ioc_detected_signal.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/tasks/ioc_scan_phases.h"
#include "velta/tasks/ioc_scanner_services.h"
#include "velta/tasks/task_files.h"
#include "velta/tasks/task_log.h"
#include "velta/tasks/task_services.h"

namespace VELTA::BL {

namespace {

constexpr const char* kSource = "velta\\iocscannertask";
constexpr std::int32_t kRunning = 3;

std::string Utf8(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// The longest text is "0xFFFFFFFF", 11 characters with the terminator, so the buffer cannot
// overflow. Digits are upper case without padding: 5 gives "0x5", 1223 gives "0x4C7".
std::string HexError(DWORD code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(code));
  return text;
}

}  // namespace

// The phases' view of the task and of the agent.
class IocScannerTask::Host final : public IocScanHost {
 public:
  Host(IocScannerTask& task, IocScannerServices* services) : task_(task), services_(services) {}

  bool MatchItem(const IocTerm& term, HuntProgressList& progress,
                 HuntProgressList& matched) override {
    // The task's result and pending list go in by reference, so what matching changes there is
    // still in place if a later phase throws.
    return BL::MatchItem(*task_.matcher_, term, progress, matched, task_.Result(), task_.pending_);
  }
  void ThrowIfCanceled() const override { task_.ThrowIfCanceled(); }
  bool IsStopRequested() const override { return task_.IsCancellationRequested(); }
  std::vector<std::shared_ptr<system_audit::runtime_process_info>> Processes() override {
    return services_ ? services_->GetProcesses()
                     : std::vector<std::shared_ptr<system_audit::runtime_process_info>>{};
  }
  std::shared_ptr<system_audit::ioc::process_memory> ProcessMemory() override {
    return services_ ? services_->GetProcessMemory() : nullptr;
  }
  VELTA::kill_chain::EventStorage* KillChain() override {
    // The store stays alive for the rest of the run.
    if (!kill_chain_ && services_) kill_chain_ = services_->GetKillChainStorage();
    // The caller gets a plain pointer and owns nothing; it is valid only as long as this host,
    // which lives on the stack of Work.
    return kill_chain_.get();
  }

 private:
  IocScannerTask& task_;
  // Null when the agent's services could not be had; each use checks it and answers with an empty
  // list or null.
  IocScannerServices* services_;
  std::shared_ptr<VELTA::kill_chain::EventStorage> kill_chain_;
};

IocScannerTask::IocScannerTask(const TaskCreation& creation) : TaskImpl(creation) {
  TaskLog(500, "Task created: " + Utf8(GetName()) + ", " + Ids());
}

IocScannerTask::~IocScannerTask() {
  // The run uses the members below: it must have ended first.
  try {
    // A destructor is noexcept by default, so an exception leaving it would end the process; the
    // handler below turns it into a log line.
    GetResult();
  } catch (const std::exception& e) {
    TaskLog(200, std::string("Task didn't reach a terminal state: ") + e.what() + ", " + Ids());
  }
  pending_.clear();
  matcher_.reset();
}

// Const, yet it hands out a writable reference: the object belongs to the result holder, not to
// this class.
Settings::IocScannerResult& IocScannerTask::Result() const {
  return ResultHolderAs<Settings::TaskResultHolder<Settings::IocScannerResult>>().GetResult();
}

void IocScannerTask::Run() {
  // Rethrows the stored exception to sort it by type. The handler for task_canceled must stand
  // before the one for std::exception, its base, which would otherwise take cancellations as
  // failures. An exception of a type not listed passes on to the caller.
  const auto specific = [this](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const Concurrency::task_canceled& e) {
      TaskLog(300, std::string("Task execution canceled: ") + e.what() + ", " + Ids());
      // A cancellation can also be thrown without a stop of this task having been asked; the
      // unmatched hunts are appended only when it was.
      if (IsCancellationRequested()) {
        TaskLog(500, "IoC: appending partial result, " + Ids());
        AppendUnmatchedHunts(pending_, Result(), Ids());
      }
      CommitResult(1223, L"task execution canceled");
    } catch (const error::HresultException& e) {
      const auto hr = static_cast<std::uint32_t>(e.hresult());
      TaskLog(200, "Task execution failed: hr=" + HexError(hr) + ", " + Ids());
      SetBackTrace(e.what());
      // Only the low 16 bits, the code part of the HRESULT, go into the state: 0x80070005 is
      // committed as 5. The log line above keeps the full value.
      CommitState(8, hr & 0xFFFF, L"COM exception occured");
    } catch (const std::exception& e) {
      TaskLog(200, std::string("Task execution failed: ") + e.what() + ", " + Ids());
      SetBackTrace(e.what());
      CommitState(8, 1287, L"exception occured");
    }
    return true;
  };
  RunHandled(
      [this] {
        // The working folder goes on every way out of the run, before a
        // handler commits anything; the removal never follows a link out.
        struct WorkingFolder {
          std::wstring path;
          ~WorkingFolder() {
            // Empty means the run ended before its folder was created, so there is nothing to
            // remove.
            if (path.empty()) return;
            if (const DWORD e = files::remove_directory_tree(path))
              TaskLog(200, "IoC: unable to remove the working folder: " + Utf8(path) +
                               ", error = " + HexError(e));
          }
        } folder;
        // Passed by reference, so the path is known to the destructor above even when Work throws
        // halfway.
        Work(folder.path);
      },
      {L"no indicators of compromise found", L"exception occured"}, specific);
}

void IocScannerTask::Work(std::wstring& folder) {
  LogUserAndLogOn();

  // Must be a copy: a historical scan clears the Use flags in it further down, and the stored
  // settings have to stay as they are.
  Settings::IocScannerSettings settings =
      SettingsHolderAs<Settings::TaskSettingsHolder<Settings::IocScannerSettings>>().GetSettings();
  TaskLog(500, "IoC: container size = " + std::to_string(settings.IocData.size()) + " bytes.");
  UnpackIocData(settings.IocData, folder);

  IocScannerServices* services = nullptr;
  try {
    services = Services().GetIocScannerServices();
  } catch (const std::exception&) {
    // A task manager without the agent's services: no processes, no store.
  }
  SetCompletePercent(3);
  TaskLog(400, "IoC: loading scanner...");
  // Has to come before the impersonation: the working folder was created for its owner only, and
  // the run-as account may have no access to it.
  LoadHunts(folder, services);
  TaskLog(500, "IoC: " + std::to_string(pending_.size()) + " hunt(s) loaded.");

  // The guard puts the thread's own token back when the run ends, also by an
  // exception, before a handler runs.
  std::optional<winapi::impersonation_guard> impersonation;
  // From here to the end of Work, the commit included, the thread runs under the run-as token. The
  // guard is local to Work, so it is gone before the caller's working folder is removed under the
  // thread's own token.
  if (HasRunAsToken()) {
    TaskLog(500,
            "Running task: " + Utf8(GetName()) + ", as = " + Utf8(GetAccount()) + ", " + Ids());
    impersonation.emplace();
    impersonation->impersonate(*GetRunAsToken());
  } else {
    TaskLog(500, "Running task: " + Utf8(GetName()) + ", " + Ids());
  }

  SetCompletePercent(5);
  Host host(*this, services);
  IocScanPhases phases(host);
  using Phase =
      HuntProgressList (IocScanPhases::*)(const Settings::IocScannerSettings&, HuntProgressList&);
  // One row per phase: the settings flag that turns it on, its log line, its method and the
  // percentage reported after it. The rows run in table order and their percentages must rise.
  struct Step {
    bool Settings::IocScannerSettings::*use;
    const char* line;  // none for the phases that log their own
    Phase phase;
    std::uint16_t percent;
    // Chooses whether a stop is looked for before or after the percentage is reported. A stop
    // during the file phase leaves the progress at 70, as the 80 is never set; one during the
    // process phase still reports 50 and then throws.
    bool cancel_first;
  };
  using S = Settings::IocScannerSettings;
  static const Step kSteps[] = {
      {&S::UseSystemInfoItem, "IoC: scanning system information...", &IocScanPhases::ScanSystemInfo,
       10, false},
      {&S::UseVolumeItem, "IoC: scanning volumes...", &IocScanPhases::ScanVolumes, 15, false},
      {&S::UseUserItem, "IoC: scanning users...", &IocScanPhases::ScanUsers, 20, false},
      {&S::UseArpEntryItem, "IoC: scanning ARP entry...", &IocScanPhases::ScanArpEntries, 25,
       false},
      {&S::UseDnsEntryItem, "IoC: scanning DNS entry...", &IocScanPhases::ScanDnsEntries, 30,
       false},
      {&S::UsePortItem, "IoC: scanning ports...", &IocScanPhases::ScanPorts, 35, false},
      {&S::UseServiceItem, "IoC: scanning services...", &IocScanPhases::ScanServices, 40, false},
      {&S::UseProcessItem, nullptr, &IocScanPhases::ScanProcesses, 50, false},
      {&S::UseRegistryItem, nullptr, &IocScanPhases::ScanRegistry, 60, false},
      {&S::UseEventLogItem, "IoC: scanning event logs...", &IocScanPhases::ScanEventLogs, 70,
       false},
      {&S::UseFileItem, "IoC: scanning files...", &IocScanPhases::ScanFiles, 80, true},
      {&S::UseUrlHistoryItem, "IoC: scanning browser(s) history...",
       &IocScanPhases::ScanBrowserHistory, 95, true},
  };

  // One list for all phases, so a hunt begun by an object of one phase can be completed by an
  // object of a later one.
  HuntProgressList progress;
  HuntProgressList matches;
  // Adds a phase's matches to the total and logs both: with 2 matches so far and 1 new, it writes
  // matched = 1 and total matched = 3.
  const auto record = [&](const HuntProgressList& found) {
    matches.insert(matches.end(), found.begin(), found.end());
    TaskLog(500, "IoC: matched = " + std::to_string(found.size()) +
                     ", in progress = " + std::to_string(pending_.size()) +
                     ", total matched = " + std::to_string(matches.size()));
  };
  if (settings.HistoricalScan.Enable) {
    TaskLog(400, "IoC: scanning historical events...");
    // Runs before the flags are cleared, so this phase still sees them as configured. The loop
    // below then goes through every row without scanning, but still reports percentages and checks
    // for a stop.
    record(phases.ScanHistoricalEvents(settings, progress));
    // A historical scan never looks at the live host.
    for (const Step& step : kSteps) settings.*step.use = false;
  }
  for (const Step& step : kSteps) {
    if (settings.*step.use) {
      if (step.line) TaskLog(400, step.line);
      // The parentheses around the member pointer are needed, since a call binds tighter than the
      // .* operator.
      record((phases.*step.phase)(settings, progress));
    }
    if (step.cancel_first) {
      ThrowIfCanceled();
      SetCompletePercent(step.percent);
    } else {
      SetCompletePercent(step.percent);
      ThrowIfCanceled();
    }
  }

  TaskLog(400, "IoC: matches found: " + std::to_string(matches.size()));
  // Read once, so that the event and the final state below agree even if a stop is asked between
  // them. A stop that comes after the last row's cancellation point does not throw any more and
  // shows up only here.
  const bool stopping = IsCancellationRequested();
  if (!matches.empty()) {
    const auto& remediation = settings.Remediation;
    // Unlike the event below, the signal is posted even when a stop was asked, since the matches
    // are already complete.
    if (remediation.UseActions && !remediation.Actions.empty()) {
      IndicatorsOfCompromiseDetectedSignal signal;
      // Only objects that are terms go into the signal; others, and null pointers, fail the cast
      // and are skipped. An object held by two matches is added twice.
      for (const HuntProgress& m : matches)
        for (const auto& object : m.match.list)
          if (auto item = std::dynamic_pointer_cast<system_audit::ioc::term>(object))
            signal.items.push_back(std::move(item));
      signal.actions = remediation.Actions;
      signal.threatInfo = settings.BasicThreatInfo;
      signal.checkScoObjects = settings.CheckScoObjects;
      if (services)
        services->PostSignal(signal);
      else
        TaskLog(200, "IoC: no remediation action center to post " + signal.ToString());
    }
    if (!stopping) {
      IocDetectedRecord event;
      event.ioc_type = L"openioc";
      event.ptid = GetPersistentId();
      event.rtid = GetRuntimeId();
      event.task_name = GetName();
      event.task_type = static_cast<std::uint32_t>(GetType());
      event.task_category = kRunning;  // the state the run is in
      event.settings_version = static_cast<std::uint64_t>(settings.BaseSettings.Timestamp);
      // A copy of the result, so later changes to the task's own do not reach the event.
      event.result = std::make_shared<const Settings::IocScannerResult>(Result());
      if (services)
        services->WriteIndicatorsOfCompromiseDetected(event);
      else
        TaskLog(200, "IoC: no event notifier for product event 31");
    }
  }
  SetCompletePercent(100);
  // Matches outweigh a late stop: with 2 matches and a stop asked, the run still commits state 9
  // as detected, though no product event was written. State 8 is left for a stop without matches.
  if (!stopping || !matches.empty())
    CommitState(9, 0,
                matches.empty() ? L"no indicators of compromise found"
                                : L"indicator(s) of compromise detected");
  else
    CommitState(8, 1168, L"no indicators of compromise found");
}

std::wstring IocScannerTask::UnpackIocData(const std::vector<std::uint8_t>& data,
                                           std::wstring& folder) {
  const std::wstring temp = winapi::get_temp_path();
  // The working folder is created directly below this one, so it must exist first.
  winapi::create_directories(temp);
  const std::wstring working = temp + GetRuntimeId() + L"\\";
  // The archive comes from the central server: the folder it is unpacked in
  // is the service's alone and new.
  if (const DWORD e = platform::fs::CreateOwnerOnlyDirectory(working))
    throw error::win32exception(e, kSource, __LINE__, "unable to create the working folder");
  // Set only once the folder was created, so the cleanup cannot delete one this run did not make,
  // and before anything is written, so every later failure is cleaned up.
  folder = working;

  const std::wstring archive = working + winapi::make_unique_name() + L".zip";
  DWORD error = ERROR_SUCCESS;
  // Share mode 0 keeps others from opening the archive while it is being written.
  platform::fs::File file = platform::fs::File::Open(
      archive, platform::fs::GENERIC_WRITE, 0, platform::fs::CREATE_ALWAYS, 0, &error,
      platform::fs::kHostNoLinks | platform::fs::kHostOwnerOnly);
  if (!file) {
    TaskLog(200,
            "IoC: unable to create CAB file: " + Utf8(archive) + ", error = " + HexError(error));
    throw error::win32exception(error, kSource, 845, "unable to create CAB file");
  }
  if (const DWORD e = file.Write(data.data(), data.size())) {
    TaskLog(200,
            "IoC: unable to write data to CAB file: " + Utf8(archive) + ", error = " + HexError(e));
    throw error::win32exception(e, kSource, 852, "unable to write data to CAB file");
  }
  // Must come before the extraction, which opens the same path and would be refused while this
  // unshared handle is open.
  file.Close();
  TaskLog(400, "IoC: decompressing ZIP to: " + Utf8(working));
  zip::minizipper(archive).ExtractAll(working);
  return working;
}

void IocScannerTask::LoadHunts(const std::wstring& folder, IocScannerServices* services) {
  std::wstring program = services ? services->GetProgramFolder() : std::wstring();
  if (program.empty()) program = winapi::get_module_file_name();
  // Each entry pairs a schema file with the XML namespace it describes. The paths are joined
  // without a separator.
  const std::vector<system_audit::msxml::schema_location> schemas{
      {program + L"openioc\\1.0\\ioc-TR.xsd", L"http://schemas.mandiant.com/2010/ioc/TR/"},
      {program + L"openioc\\1.0\\ioc.xsd", L"http://schemas.mandiant.com/2010/ioc"},
      {program + L"openioc\\1.1\\ioc.xsd", L"http://openioc.org/schemas/OpenIOC_1.1"},
      {program + L"hunt.xsd", L"urn:velta:schemas:hunt:1.0"}};
  auto loader = system_audit::ioc::create_loader(1, schemas);
  matcher_ = std::make_shared<HuntMatcher>();
  // Stays false, so loading runs to its end; a stop asked meanwhile takes effect at the first
  // cancellation point of the scan.
  const std::atomic<bool> cancel{false};
  for (const auto& hunt : loader->load_folder(folder, cancel)) {
    // The pending list and the matcher are filled together, one entry each per hunt, so that a
    // cancelled run can report the hunts that did not match.
    pending_.push_back(hunt->uuid());
    matcher_->add_hunt(hunt);
  }
}

}  // namespace VELTA::BL
