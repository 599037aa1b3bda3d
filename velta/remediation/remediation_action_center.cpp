#include "velta/remediation/remediation_action_center.h"

#include <zlib.h>

#include <algorithm>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/base/local_time.h"
#include "platform/base/system_info.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/module/module.h"
#include "platform/security/wts.h"
#include "qb/qb.h"
#include "qb/qb_error.h"
#include "settings/sandbox/sandbox_verdict.h"
#include "settings/settings_ser/network_isolation_settings.h"
#include "settings/settings_ser/sandbox_settings.h"
#include "settings/tasks/scan_task_settings.h"
#include "settings/tasks/task_info.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/error.h"
#include "tool/system/file_io.h"
#include "tool/system/winapi.h"
#include "tool/system_audit/ioc/ioc_file.h"
#include "tool/system_audit/ioc/openioc_loader.h"
#include "tool/system_audit/ioc/term.h"
#include "tool/zip/minizipper.h"
#include "tool/system/winapi_service.h"
#include "tool/system/wow64.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/task_store.h"
#include "velta/eventnotifier/message_table.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/quarantine/qb_storage.h"
#include "velta/registry_const_provider.h"
#include "velta/sco_verifier.h"

namespace VELTA::BL {

namespace {

constexpr const char* kSource = "velta/remediationactioncenter";
constexpr std::uint32_t kIocScannerType = 0x1006;
constexpr std::uint32_t kGroupCategory = 3;
constexpr DWORD kRemovalTimerPeriodMs = 60000;
constexpr ULONG kLongFunction = 0x00000010;  // WT_EXECUTELONGFUNCTION
constexpr const wchar_t* kLocalSystemSid = L"S-1-5-18";
constexpr DWORD kMessageBoxStop = 0x10;  // MB_ICONSTOP
constexpr DWORD kMessageTimeoutSeconds = 60;

using Settings::SandboxActionType;

void Log(int level, const std::string& text) { VELTA_BL_LOG(level) << text; }

std::string Utf8(const std::wstring& text) { return platform::WideToUtf8(text); }

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

std::int64_t Now() { return platform::FileTimeToUnixSeconds(platform::GetSystemTimeAsFileTime()); }

std::string DateTimeText(std::int64_t seconds, bool local) {
  const auto fields = local ? platform::LocalCalendarTime(seconds) : platform::UtcCalendarTime(seconds);
  if (!fields) return std::to_string(seconds);
  return platform::CalendarText(*fields);
}

// A text of the product's message table with its insertions; trailing line
// breaks removed, "" when the message cannot be loaded.
std::wstring ProductMessage(DWORD id, const std::vector<std::wstring>& inserts) {
  std::vector<const wchar_t*> arguments;
  for (const auto& insert : inserts) arguments.push_back(insert.c_str());
  std::wstring buffer(4096, L'\0');
  // With no insertions the call must be told to ignore them, or a placeholder in the text would
  // refer to arguments that do not exist. With insertions the array flag makes the last parameter
  // a pointer array instead of a va_list.
  const DWORD flags = platform::FORMAT_MESSAGE_FROM_HMODULE |
                      (arguments.empty() ? platform::FORMAT_MESSAGE_IGNORE_INSERTS
                                         : platform::FORMAT_MESSAGE_ARGUMENT_ARRAY);
  const DWORD length =
      platform::FormatMessageW(flags, platform::GetModuleHandle(kVeltaModuleName), id, 0,
                               buffer.data(), static_cast<DWORD>(buffer.size()),
                               arguments.empty() ? nullptr : arguments.data());
  buffer.resize(length);
  while (!buffer.empty() && (buffer.back() == L'\n' || buffer.back() == L'\r')) buffer.pop_back();
  return buffer;
}

// "domain\name", or the name alone for an empty domain; the SID text itself
// when it names no account.
std::wstring AccountName(const std::wstring& sid) {
  try {
    const auto account = winapi::lookup_sid_account(sid);
    return account.domain.empty() ? account.name : account.domain + L"\\" + account.name;
  } catch (const std::exception&) {
    return sid;
  }
}

std::wstring ComputerName(platform::COMPUTER_NAME_FORMAT format) {
  wchar_t buffer[256] = {};
  DWORD size = 256;
  if (!platform::GetComputerNameEx(format, buffer, &size)) return std::wstring();
  return std::wstring(buffer, size);
}

std::wstring NetBiosName() {
  wchar_t buffer[64] = {};
  DWORD size = 64;
  if (!platform::GetComputerName(buffer, &size)) return std::wstring();
  return std::wstring(buffer, size);
}

// The user's short date and time, as the US English locale writes them.
std::wstring LocalDateTimeText(std::int64_t now) {
  const auto local = platform::LocalCalendarTime(now);
  if (!local) return std::wstring();
  // Hour 0 becomes 12 AM, 12 becomes 12 PM and 13 becomes 1 PM, since the remainder alone would
  // print 0 at midnight and noon.
  const int hour = local->tm_hour % 12 == 0 ? 12 : local->tm_hour % 12;
  wchar_t text[64];
  std::swprintf(text, 64, L"%d/%d/%04d %d:%02d:%02d %ls", local->tm_mon + 1, local->tm_mday,
                local->tm_year + 1900, hour, local->tm_min, local->tm_sec,
                local->tm_hour < 12 ? L"AM" : L"PM");
  return text;
}

// Overwrites a text that held a secret before it is released.
template <class Text>
void Wipe(Text& text) {
  volatile auto* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

// Detections name a file by its full local path. Device, object-manager and
// extended forms, relative and dotted paths, streams, folders and links are
// no file of ours to quarantine or delete.
bool IsQuarantinablePath(const std::wstring& path) {
  // Four characters is the shortest form accepted, as in C:\a. Paths such as \\server\share\a or
  // \\?\C:\a fail at the first character.
  if (path.size() < 4 || !std::iswalpha(path[0]) || path[1] != L':' || path[2] != L'\\') return false;
  // The search for a colon starts at index 2, past the one after the drive letter, so C:\a.txt:b
  // is refused as a stream.
  if (path.find(L'/') != std::wstring::npos || path.find(L':', 2) != std::wstring::npos ||
      path.back() == L'\\')
    return false;
  // The parts begin at index 3, after the drive and its backslash. For C:\a\..\b the parts are "a"
  // and then "..", which refuses the path; two backslashes in a row give an empty part. The last
  // part ends at the text's end, because npos is cut to the size.
  for (std::size_t start = 3; start <= path.size();) {
    const std::size_t end = std::min(path.find(L'\\', start), path.size());
    const std::wstring_view part(path.data() + start, end - start);
    if (part.empty() || part == L"." || part == L"..") return false;
    start = end + 1;
  }
  const DWORD attributes = platform::fs::GetFileAttributes(path);
  if (attributes == platform::fs::INVALID_FILE_ATTRIBUTES) return true;  // the store reports it
  return (attributes & (platform::fs::FILE_ATTRIBUTE_DIRECTORY |
                        platform::fs::FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

void AppendRemediationAction(Settings::IocScannerSettings& settings, SandboxActionType action) {
  // The numbers 1 and 2 have the same meaning in OnIndicatorsOfCompromiseDetected, where they
  // arrive together with a finding. FindIdicatorOfCompromise adds no number: it asks for the scan
  // alone.
  if (action == SandboxActionType::ScanCriticalAreasAfterFoundIoC)
    settings.Remediation.Actions.push_back(1);
  else if (action == SandboxActionType::QuarantineObjectAfterFoundIoC)
    settings.Remediation.Actions.push_back(2);
}

Settings::IocScannerSettings MakeFollowUpScanSettings(const std::wstring& object_name,
                                                      std::int32_t scan_area) {
  Settings::IocScannerSettings settings;
  // This mark is what later allows removal: SelectAutoGeneratedIocTasks leaves a task in place
  // when its loaded settings lack it.
  settings.BaseSettings.AutoGenerated = true;
  settings.UseFileItem = true;
  settings.FileItem.Hashes = true;
  // Area 1 and area 2 exclude each other; with another number both switches are off and the scan
  // is limited to the object's folder, if there is one.
  settings.FileItem.OnlySystemDrive = scan_area == 1;
  settings.FileItem.ScanCrititcalAreas = scan_area == 2;
  const std::wstring folder = ObjectFolder(object_name);
  if (!folder.empty()) {
    settings.FileItem.ScanCustomAreas = true;
    settings.FileItem.CustomAreas.push_back(folder);
  } else {
    settings.FileItem.ScanCustomAreas = false;
    Log(200, "Custom scan path is empty. ObjectName is " + Utf8(object_name));
  }
  return settings;
}

std::uint32_t ParseNumber(const std::wstring& text) {
  try {
    return static_cast<std::uint32_t>(std::stoul(text));
  } catch (const std::exception&) {
    return 0;
  }
}

// One Environment value with its default; a value that cannot be read is
// logged with its message and gives the default.
std::uint32_t ReadEnvironment(const wchar_t* name, std::uint32_t fallback) {
  try {
    return RegistryConstProvider::ReadEnvironmentNumber(name).value_or(fallback);
  } catch (const std::exception& e) {
    Log(500, "Unable to read " + Utf8(name) + ": " + e.what());
    return fallback;
  }
}

}  // namespace

// Holds the Boost generator behind a pointer, with a starting seed that the constructor replaces
// by one derived from the installation ID. The distribution reaches 65535, the largest value
// randomization_ can have, so Start can produce delays across the full range.
struct RemediationActionCenter::Random {
  boost::random::mt19937 generator{5489u};
  boost::random::uniform_int_distribution<std::uint32_t> distribution{0, 65535};
};

// The separator stays in the result: C:\a\b.exe gives the folder with its final backslash. Without
// a separator a drive prefix is kept, so C:b.exe gives C:, and a bare b.exe gives an empty text,
// which MakeFollowUpScanSettings answers by switching the custom area off.
std::wstring ObjectFolder(const std::wstring& object_name) {
  const std::size_t separator = object_name.find_last_of(L"\\/");
  if (separator != std::wstring::npos) return object_name.substr(0, separator + 1);
  const std::size_t drive = object_name.find(L':');
  return drive == std::wstring::npos ? std::wstring() : object_name.substr(0, drive + 1);
}

// Hashes the UTF-16 bytes of the text with zlib's CRC-32, whose call with a null buffer supplies
// the starting value. Equal texts give equal seeds, but letter case and braces are part of the
// input, so the constructor's choice of GUID format must stay fixed to keep the delays of an
// installation.
std::uint32_t InstallationSeed(const std::wstring& install_id_text) {
  const auto bytes = platform::Utf16LeEncode(install_id_text);
  return static_cast<std::uint32_t>(
      ::crc32(::crc32(0, nullptr, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

// Builds a one-time schedule. Mode 1 leaves it disabled, mode 3 tries to place the start in the
// given window of local time, and another mode starts the scan soon after now. The fields are
// filled for an immediate start first, so the early returns below hand back a complete schedule.
// The window bounds are seconds since local midnight, with negative values taken as 0.
Settings::TaskSchedule MakeAutoIocScanSchedule(std::int32_t mode, std::int64_t now,
                                               std::int64_t window_start, std::int64_t window_end) {
  Settings::TaskSchedule schedule;
  schedule.Enable = false;
  schedule.Frequency = Settings::TaskScheduleFrequency::NotScheduled;
  Log(400, "Auto IOC Scan schedule mode=" +
               Utf8(Settings::SandboxScanScheduleToString(
                   static_cast<Settings::SandboxScanSchedule>(mode))));
  if (mode == 1) return schedule;
  // Splits a time into the UTC day's start and the seconds within that day, then adds 900 seconds.
  // A start 3600 seconds into the day gives a StartTime of 4500; the sum of both fields is the
  // moment that the last log line prints.
  auto place = [&schedule](std::int64_t start) {
    schedule.ActivateTime = start - start % 86400;
    schedule.StartTime = static_cast<std::uint32_t>(start % 86400 + 900);
  };
  schedule.Enable = true;
  schedule.DeactivateTime = now;
  schedule.EnableDeactivate = false;
  schedule.Frequency = Settings::TaskScheduleFrequency::Once;
  schedule.UnitCount = 0;
  schedule.DaysOfWeek = 0;
  place(now);
  schedule.EnableDurationLimit = true;
  schedule.DurationLimit = 60;
  schedule.RunMissedTasks = true;
  schedule.EnableRandomizationPeriod = true;
  schedule.RandomizationPeriod = 600;
  if (mode != 3) return schedule;

  const std::int64_t start = window_start > 0 ? window_start : 0;
  const std::int64_t end = window_end > 0 ? window_end : 0;
  // A start later than the end means a window across midnight: from 79200 (22:00) to 21600 (06:00)
  // the end is moved by a day to 108000 seconds after today's midnight.
  const bool wraps = start > end;
  auto local = platform::LocalCalendarTime(now);
  if (!local) return schedule;
  local->tm_hour = local->tm_min = local->tm_sec = 0;
  const std::int64_t midnight = platform::LocalCalendarToSeconds(*local).value_or(now - now % 86400);
  std::int64_t begins = midnight + start;
  const std::int64_t ends = midnight + end + (wraps ? 86400 : 0);
  if (begins <= now && now <= ends) {
    Log(400, "Activate ioc scan in postpone interval");
    return schedule;
  }
  // Past today's window, the start moves to tomorrow: with a window from 3600 to 18000 and a
  // current time of 36000 after midnight, it becomes 90000. Before the window, today's start is
  // used.
  if (now > ends) begins += 86400;
  place(begins);
  Log(400, "Scheduled postpone interval: [" + DateTimeText(begins, true) + ", " +
               DateTimeText(ends, true) + "] in local time, activate=" +
               DateTimeText(schedule.ActivateTime + schedule.StartTime, false) + " UTC");
  return schedule;
}

RemediationActionCenter::RemediationActionCenter(RemediationAgent& agent)
    : agent_(agent), random_(std::make_unique<Random>()) {
  disable_removal_ = ReadEnvironment(L"DisableRemoveAutoIoc", 0) != 0;
  Log(400, std::string("DisableRemoveAutoIoc=") + (disable_removal_ ? "true" : "false"));
  // The default of 604800 seconds is seven days. A stored 0 is replaced as well, since a period of
  // 0 would make a task created this very second old enough to be removed.
  removal_period_ = ReadEnvironment(L"RemoveAutoIocPeriod", 604800);
  if (removal_period_ == 0) removal_period_ = 604800;
  Log(400, "RemoveAutoIocPeriod=" + std::to_string(removal_period_));
  const std::uint32_t randomization = ReadEnvironment(L"RandomizeRemoveAutoIoc", 600);
  // Start takes a remainder by this number, so it must not be 0; the upper bound keeps the value
  // within 16 bits, so 70000 becomes 65535.
  randomization_ = static_cast<std::uint16_t>(randomization == 0 ? 600 : std::min<std::uint32_t>(randomization, 65535));
  Log(400, "RandomizeRemoveAutoIoc=" + std::to_string(randomization_));
  // Counting starts at construction, so the first removal comes after a full period and not at the
  // first timer tick.
  last_removal_time_ = Now();
  timer_queue_ = tool::system::timer_queue::create();
  // The first removal delay is the same on every start of one installation.
  const std::wstring install_id =
      platform::FormatGuid(RegistryConstProvider::GetInstallId(), platform::GuidFormat::kPlainLower);
  random_->generator.seed(InstallationSeed(install_id));
}

RemediationActionCenter::~RemediationActionCenter() {
  // The flag goes up first so that removal work already running on the timer can leave early. The
  // timer and both connections hold callbacks that use this object, so they are ended here even if
  // Stop was not called.
  stopping_ = true;
  timer_.stop();
  sandbox_connection_.Disconnect();
  ioc_connection_.Disconnect();
}

void RemediationActionCenter::Start() {
  // An error ends the handling of this one detection; the next is handled.
  sandbox_connection_ = agent_.GetSignalCommutator().Subscribe(
      [this](const SandboxThreatDetectedSignal& signal) {
        try {
          OnSandboxThreatDetected(signal);
        } catch (const std::exception& e) {
          Log(200, std::string("RemediationActionCenter::OnSandboxThreatDetected failed: ") + e.what());
        }
      });
  ioc_connection_ = agent_.GetSignalCommutator().Subscribe(
      [this](const IndicatorsOfCompromiseDetectedSignal& signal) {
        try {
          OnIndicatorsOfCompromiseDetected(signal);
        } catch (const std::exception& e) {
          Log(200, std::string("RemediationActionCenter::OnIndicatorsOfCompromiseDetected failed: ") +
                       e.what());
        }
      });
  if (disable_removal_) return;
  // The remainder limits the delay to less than randomization_ seconds, and the factor turns it
  // into milliseconds: a drawn 1234 with 600 gives 34 seconds, or 34000. The largest case,
  // 65534000, still fits 32 bits.
  const std::uint32_t due =
      (random_->distribution(random_->generator) & 0x7FFFFFFFu) % randomization_ * 1000u;
  timer_.start(
      timer_queue_, [this](void*) { PeriodicOperation(); }, nullptr, due, kRemovalTimerPeriodMs,
      kLongFunction);
  Log(400, "Remediation periodic operation initialized: dueue=" + std::to_string(due) +
               " ms, timeout=" + std::to_string(kRemovalTimerPeriodMs) + " ms" +
               ", randomization=" + std::to_string(randomization_) + " sec" +
               ", period=" + std::to_string(removal_period_) + " sec");
}

void RemediationActionCenter::Stop() {
  stopping_ = true;
  sandbox_connection_.Disconnect();
  ioc_connection_.Disconnect();
  timer_.stop();
}

void RemediationActionCenter::OnSandboxThreatDetected(const SandboxThreatDetectedSignal& signal) {
  Settings::SandBoxServerSettings sandbox;
  if (!agent_.GetSandboxSettings(sandbox)) {
    Log(200, "Unable to load SandboxService settings: remediation actions were cancelled");
    return;
  }
  std::vector<SandboxActionType> actions = sandbox.Remediation.Get().Actions;
  const bool isolate = ReadEnvironment(L"IsolateHostAfterSandboxDetect", 0) != 0;
  Log(400, std::string("IsolateHostAfterSandboxDetect=") + (isolate ? "true" : "false"));
  if (isolate) actions.push_back(SandboxActionType::IsolateCompromisedHost);

  const auto& detect = signal.detect;
  const auto& additional = sandbox.Additional.Get();
  // Three kinds of action share one scan. The first of them creates the settings, later ones add
  // their number, and the scan is sent after the loop, when the list has been walked completely.
  std::unique_ptr<Settings::IocScannerSettings> scan;
  for (const SandboxActionType action : actions) {
    switch (action) {
      case SandboxActionType::ScanCriticalAreas:
        ApplyScanCriticalAreas();
        break;
      case SandboxActionType::FindIdicatorOfCompromise:
      case SandboxActionType::ScanCriticalAreasAfterFoundIoC:
      case SandboxActionType::QuarantineObjectAfterFoundIoC:
        if (!scan)
          scan = std::make_unique<Settings::IocScannerSettings>(
              MakeFollowUpScanSettings(detect.objectName, additional.ScanArea));
        AppendRemediationAction(*scan, action);
        break;
      case SandboxActionType::NotifyLocalUser:
        ApplyNotifyLocalUser(signal.sessionId, signal.userSid,
                             detect.detects ? *detect.detects : SandboxResult{});
        break;
      case SandboxActionType::QuarantineObject:
        ApplyQuarantineFile(signal.userSid, detect.objectName, detect.detects.get());
        break;
      case SandboxActionType::IsolateCompromisedHost:
        Log(400, "Network Isolation applying on Sandbox detect. ObjectName is " +
                     Utf8(detect.objectName));
        ApplyIsolateHost();
        break;
      default:
        break;
    }
  }
  if (!scan) return;
  // An empty verdict list ends the handling of this signal here.
  const auto best = SelectBestSandboxVerdict(detect.detects ? detect.detects->Verdicts
                                                            : SandboxVerdictCollection{});
  auto& threat = scan->BasicThreatInfo;
  threat.Name = best->Name;
  threat.Danger = best->Danger;
  threat.Type = best->VerdictType;
  threat.Confidence = best->Confidence;
  threat.Behavior = ParseNumber(best->Behaviour);
  threat.Severity = best->Severity;
  scan->IocData = BuildIocData(detect.iocDocument);
  // The switch follows the list: a scan requested by FindIdicatorOfCompromise alone has no number
  // in it and runs without follow-up actions.
  scan->Remediation.UseActions = !scan->Remediation.Actions.empty();
  const auto schedule =
      MakeAutoIocScanSchedule(static_cast<std::int32_t>(additional.ScanSchedule), Now(),
                              additional.ScanStartTime, additional.ScanEndTime);
  const auto& auth = sandbox.CvnAuth.Get();
  ApplySearchIndicatorsOfCompromise(detect.hash, auth.CvnLogin, auth.CvnPassword, *scan, schedule);
}

std::int32_t RemediationActionCenter::LogInAndFindGroup(
    RemediationManagementServer& server, const std::wstring& account,
    const std::vector<std::uint8_t>& encrypted_password) {
  {
    tool::secure_buffer clear = agent_.Decrypt(encrypted_password);
    // The clear text is UTF-16: an odd count is no password of ours.
    if (clear.size() % 2 != 0) throw std::runtime_error("the management server password is damaged");
    std::wstring wide = platform::Utf16LeDecode(clear.data(), clear.size());
    std::string password = platform::WideToUtf8(wide);
    Wipe(wide);
    // Clears the UTF-8 password when the block is left, also when Login throws. It holds a
    // reference, so it must be declared after the text and is destroyed before it.
    struct Wiper {
      std::string& text;
      ~Wiper() { Wipe(text); }
    } wiper{password};
    server.Login(platform::WideToUtf8(account), password);
  }
  // The lookup uses the NetBIOS name and comes after Login on the same connection. The answer -1
  // means not found and is raised, because both callers need a real group for their next request.
  const std::int32_t group = server.FindHostGroupId(NetBiosName());
  if (group == -1) throw std::runtime_error("no managed host of this computer's name");
  return group;
}

void RemediationActionCenter::ApplySearchIndicatorsOfCompromise(
    const std::wstring& hash, const std::wstring& account,
    const std::vector<std::uint8_t>& encrypted_password, const Settings::IocScannerSettings& settings,
    const Settings::TaskSchedule& schedule) {
  try {
    // The hash goes into the task's name. RemoveAutoGeneratedIocTasks later finds tasks on the
    // server by name, not by ID.
    const std::wstring name = ProductMessage(102, {hash});
    auto server = agent_.ConnectManagementServer();
    const std::int32_t group = LogInAndFindGroup(*server, account, encrypted_password);
    const std::wstring task_id = server->AddIocScanTask(group, name, settings, schedule);
    Log(400, "ScanIoC task successfully created taskid=" + Utf8(task_id));
  } catch (const std::exception& e) {
    Log(200, std::string("Unable to apply search indicators of compromise: ") + e.what());
  }
}

void RemediationActionCenter::ApplyScanCriticalAreas() {
  agent_.GetRemediationEvents().WriteRemediationNeedScanCriticalAreas();
}

void RemediationActionCenter::OnIndicatorsOfCompromiseDetected(
    const IndicatorsOfCompromiseDetectedSignal& signal) {
  for (const std::int32_t action : signal.actions) {
    switch (action) {
      case 1:
        ApplyScanCriticalAreas();
        break;
      case 2: {
        // The finding is recast as a one-entry sandbox result so that ApplyQuarantineFile can read
        // name, type and danger from the first verdict in the same way for both kinds of
        // detection.
        auto verdict = std::make_shared<SandboxVerdict>();
        verdict->Name = signal.threatInfo.Name;
        verdict->Danger = signal.threatInfo.Danger;
        verdict->VerdictType = signal.threatInfo.Type;
        SandboxResult detects;
        detects.Verdicts.push_back(std::move(verdict));
        ApplyQuarantineIocFiles(signal.items, detects, signal.checkScoObjects);
        break;
      }
      case 3:
        ApplyIsolateHost();
        break;
      default:
        break;
    }
  }
}

void RemediationActionCenter::ApplyQuarantineIocFiles(
    const std::vector<std::shared_ptr<system_audit::ioc::term>>& items, const SandboxResult& detects,
    bool check_sco_objects) {
  for (const auto& item : items) {
    if (!item || item->name() != L"FileItem") continue;
    std::wstring path;
    try {
      const auto value = item->attribute(L"FileItem/FullPath");
      if (const auto* text = std::get_if<std::wstring>(&value)) path = *text;
    } catch (const std::invalid_argument&) {
      // A file item without a path: nothing of it can be quarantined.
    }
    Log(500, "RemediationActionCenter::ApplyQuarantineFile: process file item " + Utf8(path) +
                 ", sco:" + (check_sco_objects ? "1" : "0"));
    // The check is asked for by the signal and needs a verifier; without one the file goes on to
    // quarantine. A file it reports as critical is left in place, with an event that says it was
    // skipped.
    if (check_sco_objects && !path.empty()) {
      if (auto* sco = agent_.GetScoVerifier();
          sco != nullptr && sco->CheckFile(kScoAskComponent, ScoFile{path, {}}) == kScoCritical) {
        Log(400, "[RemediationActionCenter] object: " + Utf8(path) + " was skipped because sco");
        agent_.GetRemediationEvents().WriteRemediationQuarantineFileSkipped(
            RemediationRecord{path, kLocalSystemSid, 328});
        continue;
      }
    }
    // An empty path is passed on as well: IsQuarantinablePath refuses it and a failure event is
    // written, so the item does not vanish silently.
    ApplyQuarantineFile(kLocalSystemSid, path, &detects);
  }
}

void RemediationActionCenter::ApplyQuarantineFile(const std::wstring& user_sid,
                                                  const std::wstring& path,
                                                  const SandboxResult* detects) {
  Log(500, "RemediationActionCenter::ApplyQuarantineFile quarantining file: file=" + Utf8(path));
  auto& events = agent_.GetRemediationEvents();
  try {
    if (!IsQuarantinablePath(path))
      throw error::win32exception(ERROR_INVALID_PARAMETER, kSource, __LINE__,
                                  "not a local file path: " + Utf8(path));
    QB::ObjectInfo info;
    info.path = path;
    info.virname = L"Sandbox.Detect";
    // Details come from the first verdict in the list, not from the best one; the name set above
    // remains when there is no verdict.
    if (detects && !detects->Verdicts.empty() && detects->Verdicts.front()) {
      const auto& first = *detects->Verdicts.front();
      info.virname = first.Name;
      info.virtype = static_cast<std::int32_t>(first.VerdictType);
      info.level = static_cast<std::int32_t>(first.Danger);
    }
    info.status = 7;
    info.user = AccountName(user_sid);
    // The copy must be stored before the file is deleted. If the store throws, control skips the
    // deletion and the original stays where it is.
    agent_.GetQuarantineStorage().AddWithObjectInfo(info);

    Log(500, "RemediationActionCenter::ApplyQuarantineFile deleting file: file=" + Utf8(path));
    DWORD error = ERROR_SUCCESS;
    {
      // Lifts the file system redirection of 32-bit processes for this one call; with it in force,
      // a path under System32 would be mapped to another folder and the delete could hit a
      // different file.
      winapi::wow64_fs_redirection_guard redirection;
      error = platform::fs::DeleteFile(path);
    }
    if (error == ERROR_SUCCESS) {
      events.WriteRemediationQuarantinedFile(RemediationRecord{path, user_sid, 0});
      Log(400, "RemediationActionCenter::ApplyQuarantineFile completed: file=" + Utf8(path));
      return;
    }
    Log(200, "RemediationActionCenter::ApplyQuarantineFile deleting file error: file=" + Utf8(path) +
                 " error=" + Hex(error));
    // Access denied and a sharing violation can mean a file in use, which may be deletable after a
    // restart. Other codes are final and go to the handler as a failure.
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
      throw error::win32exception(error, kSource, 638, "Unable to delete file");
    {
      winapi::wow64_fs_redirection_guard redirection;
      if (platform::fs::MoveFileEx(path, L"", platform::fs::MOVEFILE_DELAY_UNTIL_REBOOT) !=
          ERROR_SUCCESS)
        throw error::win32exception(error, kSource, 650, "Unable to move file delay until reboot");
    }
    events.WriteRemediationNeedReboot(RemediationRecord{path, user_sid, 0});
  } catch (const error::win32exception& e) {
    Log(200, std::string("RemediationActionCenter::ApplyQuarantineFile failed: ") + e.what());
    // Turning the error into an event here lets ApplyQuarantineIocFiles go on with its next item.
    // Exception types other than these two are passed on to the caller.
    events.WriteRemediationQuarantineFileFailed(RemediationRecord{path, user_sid, e.code()});
  } catch (const QB::Error& e) {
    Log(200, std::string("RemediationActionCenter::ApplyQuarantineFile failed: ") + e.what());
    events.WriteRemediationQuarantineFileFailed(RemediationRecord{path, user_sid, e.qb_code()});
  }
}

void RemediationActionCenter::ApplyNotifyLocalUser(std::uint32_t session_id,
                                                   const std::wstring& user_sid,
                                                   const SandboxResult& detects) {
  namespace wts = platform::security;
  const std::wstring title = ProductMessage(100, {});
  const auto best = SelectBestSandboxVerdict(detects.Verdicts);
  const std::wstring dns = ComputerName(platform::ComputerNameDnsFullyQualified);
  const std::wstring text =
      ProductMessage(101, {L"Lumetrica Ostrel Agent", best->Object, dns, LocalDateTimeText(Now()),
                           best->Name, AccountName(user_sid), dns});
  auto send = [&](DWORD session) {
    // The lengths below are in bytes, as the Windows call expects, hence the factor. The wait
    // argument is 0, so the call returns at once and response does not hold the user's answer.
    DWORD response = 0;
    // A session that does not take the message is passed over.
    wts::WTSSendMessageW(wts::WTS_CURRENT_SERVER_HANDLE, session, title.c_str(),
                         static_cast<DWORD>(title.size() * sizeof(wchar_t)), text.c_str(),
                         static_cast<DWORD>(text.size() * sizeof(wchar_t)), kMessageBoxStop,
                         kMessageTimeoutSeconds, &response, 0);
  };
  // Session 0 is the one for services and has no user to notify, so it stands here for sending to
  // the sessions listed as active.
  if (session_id != 0) {
    send(session_id);
    return;
  }
  wts::WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  if (!wts::WTSEnumerateSessionsW(wts::WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    Log(200,
        "RemediationActionCenter::ApplyNotifyLocalUser failed: unable to enumrate WTS sessions: "
        "err=0x" +
            Hex(platform::GetLastError()));
    return;
  }
  for (DWORD i = 0; i < count; ++i)
    if (sessions[i].State == wts::WTSActive) send(sessions[i].SessionId);
  wts::WTSFreeMemory(sessions);
}

void RemediationActionCenter::ApplyIsolateHost() {
  try {
    Settings::NetworkIsolationProfilesSettings profiles;
    if (!agent_.GetIsolationProfiles(profiles)) {
      Log(200, "Unable to load NetworkIsolation profiles settings: remediation actions were cancelled");
      return;
    }
    if (profiles.Exclusions.Get().empty()) {
      Log(200, "NetworkIsolation profiles list is empty: remediation actions were cancelled");
      return;
    }
    Settings::NetworkIsolationSettings isolation;
    // The current settings are loaded first and then overwritten field by field, so that settings
    // not named below keep their values when the whole set is written back.
    if (!agent_.GetIsolationSettings(isolation)) {
      Log(200, "Unable to load NetworkIsolation settings: remediation actions were cancelled");
      return;
    }
    isolation.Enable.Local = true;
    isolation.Exclusions.Local = profiles.Exclusions.Get();
    isolation.UseIsolationTimeout.Local = profiles.UseIsolationTimeout.Get();
    isolation.IsolationTimeout.Local = profiles.IsolationTimeout.Get();
    isolation.NotifyUser.Local = profiles.NotifyUser.Get();
    if (agent_.SetIsolationSettings(isolation))
      Log(400, "Remediation action was completed: NetworkIsolation profiles were applyed");
    else
      Log(200,
          "Unable to apply NetworkIsolation profiles to NetworkIsolation settings: remediation "
          "actions were cancelled");
  } catch (const std::exception& e) {
    Log(200, std::string("Unable to apply NetworkIsolation profiles: ") + e.what());
  }
}

std::wstring RemediationAgent::GetSchemaFolder() { return winapi::get_module_file_name(); }

// Packs the document into a zip archive and returns its bytes. The route is through two temporary
// files: the text is written, loaded as a check against the schemas, compressed and read back.
// Problems with files or memory are logged and give an empty result, while a document that does
// not load throws, which ends the handling of the detection.
std::vector<std::uint8_t> RemediationActionCenter::BuildIocData(const std::string& document) {
  namespace fs = platform::fs;
  // The document goes to the temporary folder only: without one there is no
  // archive (a bare name would land in the current folder).
  std::string folder = platform::WideToAnsi(fs::GetTempPath());
  if (folder.empty() || folder.size() >= 4096) {
    Log(200, "Unable to get temporary folder: the ioc data is left empty");
    return {};
  }
  if (folder.back() != '\\') folder += '\\';
  const std::wstring ioc_path =
      platform::AnsiToWide(folder + platform::WideToAnsi(winapi::unique_name()) + ".ioc");
  const std::wstring zip_path = winapi::get_temp_path() + winapi::unique_name() + L".zip";
  // The copy of the server's document never stays behind, valid or not.
  struct RemoveCopy {
    const std::wstring& path;
    // Runs on each way out, including the exception for an invalid document. A file that was not
    // created is no error here.
    ~RemoveCopy() {
      if (const DWORD code = fs::DeleteFile(path); code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND)
        Log(200, "Unable to delete temporary file '" + Utf8(path) + "': error=0x" + Hex(code));
    }
  } remove_copy{ioc_path};
  {
    DWORD code = ERROR_SUCCESS;
    fs::File out = fs::File::Open(ioc_path, fs::GENERIC_WRITE, fs::CREATE_ALWAYS, &code);
    if (!out || (code = out.Write(document.data(), document.size())) != ERROR_SUCCESS) {
      Log(200, "Unable to write file '" + Utf8(ioc_path) + "': error=0x" + Hex(code));
      return {};
    }
  }
  const std::wstring schemas = agent_.GetSchemaFolder();
  const auto cache = system_audit::msxml::create_schema_cache(
      {{schemas + L"openioc\\1.0\\ioc-TR.xsd", system_audit::ioc::kOpenIoc10ExtensionNamespace},
       {schemas + L"openioc\\1.0\\ioc.xsd", system_audit::ioc::kOpenIoc10Namespace},
       {schemas + L"openioc\\1.1\\ioc.xsd", system_audit::ioc::kOpenIoc11Namespace},
       {schemas + L"hunt.xsd", system_audit::ioc::kHuntNamespace}});
  if (!system_audit::ioc::load_ioc_file(cache, ioc_path))
    throw std::runtime_error("unable to create ioc conatainer to ioc-scan: invalid ioc");
  {
    // The block ends the archive object's life before the file is opened for reading below, so the
    // reader does not meet a half-written archive.
    zip::minizipper archive(zip_path, false, 9);
    archive.AddFile(ioc_path);
  }
  DWORD code = ERROR_SUCCESS;
  // Share mode 0 keeps other processes out while the file is open, and the delete-on-close flag
  // removes it when the handle is closed, whichever return is taken from here on.
  fs::File in = fs::File::Open(zip_path, fs::GENERIC_READ, 0, fs::OPEN_EXISTING,
                               fs::FILE_FLAG_DELETE_ON_CLOSE, &code);
  if (!in) {
    Log(200, "Unable to open file '" + Utf8(zip_path) + "': error=0x" + Hex(code));
    return {};
  }
  std::uint64_t size = 0;
  if ((code = in.Size(&size)) != ERROR_SUCCESS) {
    Log(200, "Unable to get file size '" + Utf8(zip_path) + "': error=0x" + Hex(code));
    return {};
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(size);
  } catch (const std::exception& e) {
    Log(200, "Unable to allocate buffer size=" + std::to_string(size) + ": " + e.what());
    return {};
  }
  std::size_t read = 0;
  // A read that succeeds but brings fewer bytes than the file's size counts as a failure; it is
  // logged with ERROR_HANDLE_EOF because code itself holds no error then.
  if ((code = in.Read(bytes.data(), bytes.size(), &read)) != ERROR_SUCCESS || read != bytes.size()) {
    Log(200, "Unable to read buffer from file '" + Utf8(zip_path) + "': error=0x" +
                 Hex(code == ERROR_SUCCESS ? ERROR_HANDLE_EOF : code));
    return {};
  }
  return bytes;
}

void RemediationActionCenter::PeriodicOperation() {
  try {
    if (stopping_) return;
    const std::int64_t now = Now();
    // A clock set back to before the last removal counts as not yet due. With the default of
    // 604800 seconds and one tick a minute, about 10080 ticks pass here without work between two
    // removals.
    if (now < last_removal_time_ || now - last_removal_time_ < removal_period_) return;
    // Stored before the work starts, so a removal that fails is tried again after a full period
    // and not a minute later.
    last_removal_time_ = now;
    RemoveAutoGeneratedIocTasks(removal_period_);
  } catch (const std::exception& e) {
    Log(200, std::string("RemediationActionCenter::PeriodicOperation failed: ") + e.what());
  } catch (...) {
    Log(200, "RemediationActionCenter::PeriodicOperation failed: unknown error");
  }
}

std::vector<Settings::TaskPersistentInfo> RemediationActionCenter::SelectAutoGeneratedIocTasks(
    std::uint32_t period) {
  const std::int64_t now = Now();
  auto& store = agent_.GetTaskStore();
  std::vector<Settings::TaskPersistentInfo> selected;
  for (const auto& task : store.GetTasksInfo(kIocScannerType, kGroupCategory)) {
    // A stop in the middle discards what has been chosen so far, so the caller sees an empty list
    // and contacts no server.
    if (stopping_) return {};
    const std::string ptid = Utf8(task.PersistentTaskId);
    if (now - task.CreationTime < period) {
      Log(500, "ScanIoc task ptid=" + ptid +
                   " will not be remove: CreationTime=" + DateTimeText(task.CreationTime, false));
      continue;
    }
    // If this stays at -1, the age computed below becomes now + 1 seconds, so a task without a
    // known start passes the test on its creation time alone.
    std::int64_t last_start = -1;
    try {
      const auto holder = store.LoadPersistentTaskSettings(task.PersistentTaskId);
      if (!holder || holder->GetTaskType() != kIocScannerType) continue;
      const auto* settings =
          dynamic_cast<const Settings::TaskSettingsHolder<Settings::IocScannerSettings>*>(holder.get());
      if (settings == nullptr) continue;
      if (!settings->GetSettings().BaseSettings.AutoGenerated) {
        Log(500, "ScanIoc task ptid=" + ptid + " will not be remove: should be auto-generated");
        continue;
      }
      last_start = store.LoadPersistentTaskHistoricalInfo(task.PersistentTaskId).LastStartTime;
    } catch (const std::exception&) {
      last_start = -1;  // as if it never ran
    }
    // With a period of 604800, a task last started 259200 seconds (three days) ago stays, and one
    // started 700000 seconds ago is selected.
    if (now - last_start >= period)
      selected.push_back(task);
    else
      Log(500, "ScanIoc task ptid=" + ptid +
                   " will not be remove: LastStartTime=" + DateTimeText(last_start, false));
  }
  if (stopping_) return {};
  return selected;
}

void RemediationActionCenter::RemoveAutoGeneratedIocTasks(std::uint32_t period) {
  const auto selected = SelectAutoGeneratedIocTasks(period);
  if (selected.empty()) {
    Log(400, "Auto generated IocScan tasks list is empty: skip removing");
    return;
  }
  Settings::SandBoxServerSettings sandbox;
  if (!agent_.GetSandboxSettings(sandbox)) {
    Log(200, "Unable to load SandboxService settings: remove auto ioc tasks were cancelled");
    return;
  }
  const auto& auth = sandbox.CvnAuth.Get();
  auto server = agent_.ConnectManagementServer();
  const std::int32_t group = LogInAndFindGroup(*server, auth.CvnLogin, auth.CvnPassword);
  const auto group_tasks = server->GetIocScanGroupTasks(group);

  std::string listing = "IocScan for removing:\r\n";
  for (const auto& task : selected)
    listing += "ptid=" + Utf8(task.PersistentTaskId) + ", name=" + Utf8(task.Name) + "\r\n";
  Log(500, listing);
  listing = "IocScan group tasks for group=" + std::to_string(group) + ":\r\n";
  for (const auto& task : group_tasks)
    listing += "taskId=" + Utf8(task.taskId) + ", name=" + Utf8(task.name) + "\r\n";
  Log(500, listing);

  for (const auto& task : selected) {
    // An empty name is part of every display name: it names no task.
    if (task.Name.empty()) continue;
    // The server's name for a task may hold more than the local name, so containing it is enough;
    // the first such task is taken. Selection used the local store, deletion uses the server's own
    // task ID.
    const auto match = std::find_if(group_tasks.begin(), group_tasks.end(), [&](const auto& g) {
      return g.name.find(task.Name) != std::wstring::npos;
    });
    if (match == group_tasks.end()) continue;
    try {
      server->DeleteIocScanTask(match->taskId);
    } catch (const std::exception& e) {
      Log(200, "Unable to remove IocScan task taskId='" + Utf8(match->taskId) + "': " + e.what());
    }
  }
  Log(400, "Cleaning of auto generated IocScan tasks was finished");
}

// ---------------------------------------------------------------------------

namespace {

// Adapts CvnOpenApiFacade to the interface the action center works with. Calls are passed on
// unchanged, so errors raised by the facade reach LogInAndFindGroup and the other callers as they
// are.
class CvnManagementServer final : public RemediationManagementServer {
 public:
  CvnManagementServer() : facade_(CvnOpenApiFacade::GetServerAddress(), 13299) {}
  void Login(const std::string& account, const std::string& password) override {
    facade_.Login(account, password);
  }
  std::int32_t FindHostGroupId(const std::wstring& host_name) override {
    return facade_.FindHostGroupId(host_name);
  }
  std::vector<GroupTaskRef> GetIocScanGroupTasks(std::int32_t group_id) override {
    return facade_.GetIocScanGroupTasks(group_id);
  }
  std::wstring AddIocScanTask(std::int32_t group_id, const std::wstring& display_name,
                              const Settings::IocScannerSettings& settings,
                              const Settings::TaskSchedule& schedule) override {
    return facade_.AddIocScanTask(group_id, display_name, settings, schedule);
  }
  void DeleteIocScanTask(const std::wstring& task_id) override { facade_.DeleteIocScanTask(task_id); }

 private:
  CvnOpenApiFacade facade_;
};

}  // namespace

// The concrete class stays private to this translation unit; the caller owns the returned object
// and still has to log in before using it.
std::unique_ptr<RemediationManagementServer> ConnectCvnManagementServer() {
  return std::make_unique<CvnManagementServer>();
}

}  // namespace VELTA::BL
