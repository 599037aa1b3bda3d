/*
 * Runs the scan's phases, one for each source of host items: an enumerator supplies records, each
 * is wrapped in the term type the matcher understands, and the host matches it. The progress list
 * is passed in by reference and updated by the matching, while each phase returns its own list of
 * completed records. Simple sources go through MatchAll and MatchOne; registry, event log and file
 * scans call the host directly because they match while the enumeration is still running.
 * Cancellation is checked between items and leaves a phase as an exception. The free functions at
 * the top supply hints, start folders and exclusions.
 */
#include "velta/tasks/ioc_scan_phases.h"

#include <atomic>
#include <exception>

#include "interpreter/bounded_regex.h"
#include "platform/base/process_info.h"
#include "platform/fs/attributes.h"
#include "platform/registry/registry.h"
#include "settings/tasks/nt_registry_path.h"
#include "settings/tasks/scan_task_settings.h"
#include "tool/bl_util/find_no_case.h"
#include "tool/system/error.h"
#include "tool/system/file_io.h"
#include "tool/system/kernel.h"
#include "tool/system/recursive_file_iterator.h"
#include "tool/system/winreg.h"
#include "tool/system/wow64.h"
#include "tool/system_audit/arp_cache_enumerator.h"
#include "tool/system_audit/browser_history_enumerator.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/dns_cache_enumerator.h"
#include "tool/system_audit/ioc/terms/arp_entry_item.h"
#include "tool/system_audit/ioc/terms/dns_entry_item.h"
#include "tool/system_audit/ioc/terms/eventlog_item.h"
#include "tool/system_audit/ioc/terms/file_item.h"
#include "tool/system_audit/ioc/terms/network_item.h"
#include "tool/system_audit/ioc/terms/port_item.h"
#include "tool/system_audit/ioc/terms/process_item.h"
#include "tool/system_audit/ioc/terms/registry_item.h"
#include "tool/system_audit/ioc/terms/service_item.h"
#include "tool/system_audit/ioc/terms/system_info_item.h"
#include "tool/system_audit/ioc/terms/url_history_item.h"
#include "tool/system_audit/ioc/terms/user_item.h"
#include "tool/system_audit/ioc/terms/volume_item.h"
#include "tool/system_audit/port_enumerator.h"
#include "tool/system_audit/registry_enumerator.h"
#include "tool/system_audit/runtime_process_info.h"
#include "tool/system_audit/service_enumerator.h"
#include "tool/system_audit/system_info_provider.h"
#include "tool/system_audit/user_enumerator.h"
#include "tool/system_audit/volume_enumerator.h"
#include "tool/system_audit/wel/eventlog_enumerator.h"
#include "velta/detail/settings_log.h"
#include "velta/kill_chain/event_storage.h"
#include "velta/registry_const_provider.h"
#include "velta/tasks/task_files.h"
#include "velta/tasks/task_log.h"

namespace VELTA::BL {

namespace {

namespace terms = system_audit::ioc::terms;
namespace convertor = system_audit::convertor;
using interpreter::services::recognition::BoundedRegex;
using interpreter::services::recognition::RegexDialect;
using interpreter::services::recognition::RegexLimitExceeded;

// The root key is part of the text because find_root_key splits it into a root handle and the
// subkey below it.
constexpr const wchar_t* kProfileList =
    L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr DWORD kEventLogFlags = 257;

std::string Bool(bool value) {
  return value ? "true" : "false";
}

// Seconds since 1970 to a FILETIME.
std::uint64_t UnixToFiletime(std::int64_t seconds) {
  // FILETIME counts 100-nanosecond steps from 1601, so 0 seconds becomes 116444736000000000 and 1
  // second becomes 116444736010000000.
  return convertor::unix_time_to_filetime(seconds);
}

// A REG_SZ value of the agent's Environment key; a missing key gives "".
std::wstring EnvironmentValue(const wchar_t* name) {
  namespace reg = platform::registry;
  const wchar_t* environment = RegistryConstProvider::EnvironmentKeyPath();
  // Tested first because the checked open below reports a missing key as an error, while an absent
  // key is an ordinary case here.
  if (!winapi::reg_key_exists(HKEY_LOCAL_MACHINE, environment)) return {};
  winapi::scoped_reg_key key(
      winapi::reg_open_key_checked(HKEY_LOCAL_MACHINE, environment, reg::KEY_READ));
  // The flag is not passed on: the scans judge a hint only by whether its text is empty.
  bool found = false;
  return winapi::reg_query_string(key, name, found);
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = platform::fs::GetFileAttributes(path);
  // The invalid value has all bits set, the directory bit among them, so without the first test a
  // missing path would pass for a directory.
  return attributes != platform::fs::INVALID_FILE_ATTRIBUTES &&
         (attributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// ---- hints, areas and exclusions ----------------------------------------------------------------

std::wstring GetFileItemHint() {
  // An unreadable hint counts as no hint, so the file scan goes on with the roots from its
  // settings.
  try {
    return EnvironmentValue(L"FileItemHint");
  } catch (const std::exception& e) {
    VELTA_BL_LOG(500) << "Unable to read FileItem hint folder: " << e.what();
    return {};
  }
}

std::wstring GetRegistryItemHint() {
  try {
    return EnvironmentValue(L"RegistryItemHint");
  } catch (const std::exception& e) {
    VELTA_BL_LOG(500) << "IoC: failed to get registry scan hint, reason = " << e.what();
    return {};
  }
}

// Lists two folders for each user profile, then the process's own temp folder and the system's.
// The folders are not checked for existence, and the order is the order in which ScanFiles walks
// them.
std::vector<std::wstring> GetCriticalAreas() {
  std::vector<std::wstring> areas;
  try {
    const auto [root, subkey] = winreg::find_root_key(kProfileList);
    winapi::scoped_reg_key list(
        winapi::reg_open_key_checked(root, subkey, platform::registry::KEY_READ));
    std::vector<std::wstring> sids;
    winreg::enum_subkey_names(list, sids);
    for (const std::wstring& sid : sids) {
      // The service accounts' profiles hold neither folder; their profile
      // folder itself is system data the other roots do not ask for.
      if (sid == L"S-1-5-18" || sid == L"S-1-5-19" || sid == L"S-1-5-20") continue;
      // The inner try confines a failure to one profile: it is logged and the next one is read.
      try {
        winapi::scoped_reg_key profile(
            winapi::reg_open_key_checked(list, sid, platform::registry::KEY_READ));
        bool found = false;
        // The stored path may contain variables: with C: as the system drive,
        // %SystemDrive%\Users\Public becomes C:\Users\Public, and the second folder added is
        // C:\Users\Public\Downloads.
        const std::wstring path = winapi::expand_environment_text(
            winapi::reg_query_string(profile, L"ProfileImagePath", found));
        // Without a profile path the lines below would add \Downloads, a folder at the root of the
        // current drive.
        if (!found) continue;
        areas.push_back(path + L"\\Local Settings\\Temp");
        areas.push_back(path + L"\\Downloads");
      } catch (const std::exception& e) {
        VELTA_BL_LOG(200) << "Unable to read profile info: " << e.what();
      }
    }
  } catch (const std::exception& e) {
    // Reached when the profile list itself cannot be opened or enumerated. No folder has been
    // added by then, so the caller gets an empty list, without the temp folders.
    VELTA_BL_LOG(200) << "Unable to open profile info: " << e.what();
    return areas;
  }
  // Expanded from this process's environment, so it is the temp folder of the account the agent
  // runs under.
  areas.push_back(winapi::expand_environment_text(L"%Temp%"));
  const std::wstring system_temp = winapi::expand_environment_text(L"%SystemRoot%\\Temp");
  // For an account whose temp folder is the system's, both texts are the same and the folder would
  // be walked twice. The test compares exact text, case included.
  if (areas.back() != system_temp) areas.push_back(system_temp);
  return areas;
}

bool MatchesHint(const std::wstring& hint, const std::wstring& path) {
  // The hint comes from the registry; the bounded engine keeps a crafted
  // expression from running away on a long path.
  try {
    // A search, not a full match: the hint svchost is enough to find
    // C:\Windows\System32\svchost.exe. A hint that cannot be evaluated is logged and matches
    // nothing, so ScanProcesses then skips the processes it tests.
    return BoundedRegex(hint, true, {}, nullptr, RegexDialect::ecmascript).Search(path);
  } catch (const std::invalid_argument& e) {
    TaskLog(200, "Invalid hint='" + LogText(hint) + "': " + e.what());
  } catch (const RegexLimitExceeded& e) {
    TaskLog(200, "Invalid hint='" + LogText(hint) + "': " + e.what());
  }
  return false;
}

// An exclusion is a text prefix, compared without case: C:\Temp covers C:\temp\a.txt and also
// C:\Template\b.txt, while a trailing backslash limits it to the folder. Variables in the
// exclusions are not expanded here, unlike those in the custom areas.
bool IsExcluded(const std::vector<std::wstring>& excludes, const std::wstring& path) {
  for (const std::wstring& exclude : excludes)
    if (FindNoCase(path, exclude) == 0) return true;
  return false;
}

// ---- phases ----------------------------------------------------------------------------------

void IocScanPhases::MatchOne(const IocTerm& term, HuntProgressList& progress,
                             HuntProgressList& matched) {
  // The match comes before the cancel check, so the item at hand is still handed to the host when
  // a cancel arrives. The exception then ends the phase without returning its matched list.
  host_.MatchItem(term, progress, matched);
  host_.ThrowIfCanceled();
}

// Term is named by the caller and must be constructible from one record; Records is deduced. The
// records are collected in full before the first match, so a cancel takes effect between items and
// not during the collection.
template <class Term, class Records>
HuntProgressList IocScanPhases::MatchAll(const Records& records, HuntProgressList& progress) {
  HuntProgressList matched;
  for (const auto& record : records) MatchOne(std::make_shared<Term>(record), progress, matched);
  return matched;
}

HuntProgressList IocScanPhases::ScanSystemInfo(const Settings&, HuntProgressList& progress) {
  // A single record, put in a vector so that MatchAll can serve this phase too.
  const std::vector<system_audit::system_info> records{
      system_audit::system_info_provider::get_system_info()};
  return MatchAll<terms::system_info_item>(records, progress);
}

HuntProgressList IocScanPhases::ScanVolumes(const Settings&, HuntProgressList& progress) {
  // The enumerator wants a cancel flag, but this one is constant and stays false: the enumeration
  // runs to its end and MatchOne sees the cancel afterwards. The ARP and DNS phases do the same.
  const std::atomic<bool> cancel{false};
  return MatchAll<terms::volume_item>(volume_enumerator::enumerate(cancel), progress);
}

HuntProgressList IocScanPhases::ScanUsers(const Settings&, HuntProgressList& progress) {
  return MatchAll<terms::user_item>(system_audit::user_enumerator::enumerate(), progress);
}

HuntProgressList IocScanPhases::ScanArpEntries(const Settings&, HuntProgressList& progress) {
  const std::atomic<bool> cancel{false};
  return MatchAll<terms::arp_entry_item>(
      system_audit::arp_cache_enumerator::enumerate(cancel, false), progress);
}

HuntProgressList IocScanPhases::ScanDnsEntries(const Settings&, HuntProgressList& progress) {
  const std::atomic<bool> cancel{false};
  return MatchAll<terms::dns_entry_item>(system_audit::dns_cache_enumerator::enumerate(cancel),
                                         progress);
}

HuntProgressList IocScanPhases::ScanPorts(const Settings&, HuntProgressList& progress) {
  return MatchAll<terms::port_item>(system_audit::port_enumerator::enumerate(), progress);
}

HuntProgressList IocScanPhases::ScanServices(const Settings&, HuntProgressList& progress) {
  return MatchAll<terms::service_item>(system_audit::service_enumerator::enumerate(), progress);
}

HuntProgressList IocScanPhases::ScanBrowserHistory(const Settings&, HuntProgressList& progress) {
  // Takes the whole history whatever the date; ScanHistoricalEvents reads the same source but
  // keeps only its interval.
  return MatchAll<terms::url_history_item>(system_audit::browser_history_enumerator().get_history(),
                                           progress);
}

HuntProgressList IocScanPhases::ScanProcesses(const Settings& settings,
                                              HuntProgressList& progress) {
  const auto& options = settings.ProcessItem;
  TaskLog(400, "IoC: scanning processes: sections=" + Bool(options.Sections) +
                   ", peinfos=" + Bool(options.PEInfos) + ", imports=" + Bool(options.Imports) +
                   ", exports=" + Bool(options.Exports) + ", use_hint=" + Bool(options.UseHint) +
                   ", hint=" + LogText(options.Hint));
  // The agent leaves itself out of the scan, as well as pids 0 and 4, the idle and System
  // processes of Windows, which are not started from an ordinary program file.
  const std::uint32_t own_pid = platform::GetCurrentProcessId();
  // Fetched once and handed to each process term of the phase.
  const auto memory = host_.ProcessMemory();
  HuntProgressList matched;
  for (const auto& process : host_.Processes()) {
    if (!process) continue;
    const std::uint32_t pid = process->pid();
    if (pid == own_pid || pid == 0 || pid == 4 || process->is_terminated()) continue;
    const std::string where =
        "path='" + LogText(process->image_path()) + "', pid=" + std::to_string(pid);
    // The hint is an expression tested on the image path, not a folder as in ScanFiles.
    if (options.UseHint && !MatchesHint(options.Hint, process->image_path())) {
      TaskLog(400, "IoC: scanning process skipped: " + where);
      continue;
    }
    TaskLog(400, "IoC: scanning process: " + where);
    MatchOne(std::make_shared<terms::process_item>(process, options.Sections, options.PEInfos,
                                                   options.Imports, options.Exports, memory),
             progress, matched);
  }
  return matched;
}

// A hint from the registry replaces the configured keys altogether. Without a hint and with
// UsePredefinedKeyPath off, the list stays empty and the phase returns no matches.
HuntProgressList IocScanPhases::ScanRegistry(const Settings& settings, HuntProgressList& progress) {
  std::vector<std::wstring> keys;
  const std::wstring hint = GetRegistryItemHint();
  if (!hint.empty()) {
    VELTA_BL_LOG(500) << "IoC: registry scan, hint = " << hint;
    keys.push_back(hint);
  } else {
    const auto& options = settings.RegistryItem;
    TaskLog(400, "IoC: registry scan: use predefined path = " + Bool(options.UsePredefinedKeyPath));
    if (options.UsePredefinedKeyPath) keys = options.PredefinedKeyPaths;
  }
  HuntProgressList matched;
  for (const std::wstring& key : keys) {
    TaskLog(400, "IoC: scanning registry key: " + LogText(key));
    system_audit::registry_enumerator::enumerate(
        key, [&](const system_audit::registry_key_info& info) {
          host_.MatchItem(std::make_shared<terms::registry_item>(info), progress, matched);
          // A stop is signalled to the enumerator by the return value; the check after the call
          // raises the exception once the enumerator has returned.
          return !host_.IsStopRequested();
        });
    host_.ThrowIfCanceled();
  }
  return matched;
}

HuntProgressList IocScanPhases::ScanEventLogs(const Settings& settings,
                                              HuntProgressList& progress) {
  const auto& options = settings.EventLogItem;
  // The start is used whether or not UseDateTime is set.
  const std::uint64_t start = UnixToFiletime(options.DateTime);
  TaskLog(500,
          "IoC: event log scan: datetime = " + convertor::unix_time_to_string(options.DateTime));
  HuntProgressList matched;
  for (const std::wstring& channel : options.Channels) {
    TaskLog(500, "IoC: event log scan: channel = " + LogText(channel));
    system_audit::eventlog_enumerator::enumerate(
        channel, &start, kEventLogFlags, [&](const system_audit::eventlog_record& record) {
          TaskLog(500, "IoC: event log scan: rec.id = " + std::to_string(record.record_id) +
                           ", rec.time = " + convertor::filetime_to_string(record.time_created));
          // Records are matched as they are read, so a large log need not be held in memory.
          host_.MatchItem(std::make_shared<terms::eventlog_item>(record), progress, matched);
          return !host_.IsStopRequested();
        });
    host_.ThrowIfCanceled();
  }
  return matched;
}

HuntProgressList IocScanPhases::ScanFiles(const Settings& settings, HuntProgressList& progress) {
  // A copy, because the registry hint is written into it and the task's settings are constant.
  auto options = settings.FileItem;
  // The task's own hint wins here and the registry value is only a fallback, the reverse of
  // ScanRegistry.
  if (!options.UseHint) {
    options.Hint = GetFileItemHint();
    options.UseHint = !options.Hint.empty();
  }
  TaskLog(500, "IoC: file scan: sections=" + Bool(options.Sections) +
                   ", peinfos=" + Bool(options.PEInfos) + ", verinfos=" + Bool(options.Versions) +
                   ", resources=" + Bool(options.Resources) + ", hashes=" + Bool(options.Hashes) +
                   ", imports=" + Bool(options.Imports) + ", exports=" + Bool(options.Exports) +
                   ", only_system=" + Bool(options.OnlySystemDrive) +
                   ", critical_areas=" + Bool(options.ScanCrititcalAreas) + ", scan_custom_areas=" +
                   Bool(options.ScanCustomAreas) + ", all_drives=" + Bool(options.ScanAllDrives) +
                   ", use_excludes=" + Bool(options.UseExcludes) +
                   ", use_hint=" + Bool(options.UseHint) + ", hint=" + LogText(options.Hint));
  std::vector<std::wstring> roots;
  // The choices exclude each other in this order: with both OnlySystemDrive and the critical areas
  // set, only the system drive is taken. A hint that is no directory gives no root and does not
  // fall back to the drives.
  if (options.UseHint) {
    if (IsDirectory(options.Hint))
      roots.push_back(options.Hint);
    else
      TaskLog(200, "Invalid hint='" + LogText(options.Hint) + "'. Must be a directory");
  } else if (options.ScanAllDrives) {
    for (const std::wstring& drive : winapi::get_dos_drives()) roots.push_back(drive + L"\\");
  } else if (options.OnlySystemDrive) {
    roots.push_back(winapi::expand_environment_text(L"%SystemDrive%\\"));
  } else if (options.ScanCrititcalAreas) {
    roots = GetCriticalAreas();
  }
  // Custom areas are added to whatever was chosen above, a hint included. Roots are not compared,
  // so a file below two of them is scanned twice.
  if (options.ScanCustomAreas)
    for (const std::wstring& area : options.CustomAreas)
      roots.push_back(winapi::expand_environment_text(area));

  // Held to the end of the function so that both the walk and the reading of the files are
  // covered: a 32-bit process on 64-bit Windows would otherwise be led from System32 to SysWOW64.
  const winapi::wow64_fs_redirection_guard redirection;
  // Filled by position, with exports before imports, while process_item takes imports first. All
  // are of one type, so a swapped pair would compile unnoticed.
  const terms::file_pe_switches switches{options.Sections, options.Exports, options.Imports,
                                         options.Resources, options.Versions};
  HuntProgressList matched;
  for (const std::wstring& root : roots) {
    TaskLog(400, "IoC: scanning directory: " + LogText(root));
    for (winapi::recursive_find_file_iterator it(root); !it.end(); it.next()) {
      // Folders are not matched themselves; the iterator still descends into them.
      if (it.data().dwFileAttributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY) continue;
      const std::wstring path = it.full_path();
      // Tested file by file: an excluded folder is still walked, but its files are neither opened
      // nor matched.
      if (options.UseExcludes && IsExcluded(options.Excludes, path)) {
        TaskLog(400, "IoC: scanning file: " + LogText(path) + " was excluded");
        continue;
      }
      TaskLog(400, "IoC: scanning file: " + LogText(path));
      // A file that cannot be read, for example because it is locked, costs only itself. The
      // cancel check stands outside the try, so this handler cannot swallow it.
      try {
        host_.MatchItem(
            std::make_shared<terms::file_item>(path, options.Hashes, options.PEInfos, switches),
            progress, matched);
      } catch (const error::win32exception& e) {
        TaskLog(200, std::string("IoC: scan failed: ") + e.what() + ", path = " + LogText(path));
      }
      host_.ThrowIfCanceled();
    }
    // Covers roots where the check inside the loop was not reached, such as an empty folder or one
    // whose files are all excluded.
    host_.ThrowIfCanceled();
  }
  return matched;
}

HuntProgressList IocScanPhases::ScanHistoricalEvents(const Settings& settings,
                                                     HuntProgressList& progress) {
  const auto& options = settings.HistoricalScan;
  const std::int64_t start_time = options.DateTimeInterval.StartTime;
  const std::int64_t end_time = options.DateTimeInterval.EndTime;
  // The settings hold seconds, while the event store and the browser visits are compared in
  // FILETIME, so both ends are converted once for all the queries below.
  const std::uint64_t from = UnixToFiletime(start_time);
  const std::uint64_t to = UnixToFiletime(end_time);
  TaskLog(400, "IoC: scanning historical interval [" + convertor::unix_time_to_string(start_time) +
                   ", " + convertor::unix_time_to_string(end_time) + "].");
  HuntProgressList matched;
  VELTA::kill_chain::EventStorage* store = host_.KillChain();
  if (store) {
    if (options.ScanProcesses) {
      for (const auto& process : store->GetHistoricalProcesses(from, to)) {
        TaskLog(400, "IoC: scanning historical process: path='" + LogText(process->image_path()) +
                         "', pid=" + std::to_string(process->pid()));
        // All image details are off and no memory reader is passed, unlike in ScanProcesses: a
        // recorded process may have ended, and its pid may belong to another one by now.
        MatchOne(std::make_shared<terms::process_item>(process, false, false, false, false),
                 progress, matched);
      }
    }
    if (options.ScanConnections) {
      for (const auto& port : store->GetHistoricalConnections(from, to)) {
        TaskLog(400, "IoC: scanning historical connection: remote_ip='" + LogText(port.remote_ip) +
                         "', remote_port=" + std::to_string(port.remote_port));
        MatchOne(std::make_shared<terms::port_item>(port), progress, matched);
      }
    }
    if (options.ScanHttp) {
      for (const auto& request : store->GetHistoricalHttpRequests(from, to)) {
        TaskLog(400, "IoC: scanning historical http: uri='" + LogText(request.uri) +
                         "', process=" + LogText(request.process_name));
        MatchOne(std::make_shared<terms::network_item>(request), progress, matched);
      }
    }
    if (options.ScanRegistry) {
      // Taken by value because the path is rewritten and the record is then moved into the term;
      // the log line has to stay before that move.
      for (auto info : store->GetHistoricalRegistry(from, to)) {
        // Recorded paths have the kernel's form, such as \REGISTRY\MACHINE\SOFTWARE, and need
        // Win32 naming before they are matched.
        info.path = VELTA::Settings::NtRegistryPathToWin32(info.path);
        TaskLog(400, "IoC: scanning historical registry: key = " + LogText(info.path) +
                         ", value = " + LogText(info.value_name));
        MatchOne(std::make_shared<terms::registry_item>(std::move(info)), progress, matched);
      }
    }
    if (options.ScanFiles) {
      for (const auto& file : store->GetHistoricalFiles(from, to)) {
        auto time = [](std::uint64_t t) {
          return std::to_string(t) + " [" + convertor::filetime_to_string(t) + "]";
        };
        TaskLog(400, "IoC: scanning historical file: path = " + LogText(file.path) + ", size = " +
                         std::to_string(file.size) + ", created = " + time(file.creation_time) +
                         ", modified = " + time(file.last_write_time) + ", changed = " +
                         time(file.change_time) + ", accessed = " + time(file.last_access_time));
        // Built from the stored record alone, so the hash and image switches of the task's file
        // scan have no effect here.
        MatchOne(std::make_shared<terms::file_item>(file), progress, matched);
      }
    }
  } else if (options.ScanProcesses || options.ScanConnections || options.ScanHttp ||
             options.ScanRegistry || options.ScanFiles) {
    // Logged only if one of the kinds read from the store was asked for; a task that wants browser
    // history alone does without the store and gets no warning.
    TaskLog(300, "IoC: no kill-chain event store, historical events are not scanned");
  }
  // Outside the store's branch, since the history comes from the browsers and is available without
  // a store.
  if (options.ScanBrowserHistory) {
    for (const auto& visit : system_audit::browser_history_enumerator().get_history()) {
      // Both ends of the interval are included.
      if (visit.last_visit < from || visit.last_visit > to) continue;
      TaskLog(500, "IoC: scanning browser history: " + visit.browser_name + " [" +
                       visit.browser_version + "], user = " + visit.user_name +
                       ", URL = " + visit.url +
                       ", last visit time = " + convertor::filetime_to_string(visit.last_visit));
      MatchOne(std::make_shared<terms::url_history_item>(visit), progress, matched);
    }
  }
  return matched;
}

}  // namespace VELTA::BL
