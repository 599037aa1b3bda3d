// The IOC scan's look at the host, one phase per kind of host object: each
// phase takes its objects from a collector (the system-audit collectors, the
// sensor's process list, the kill-chain store, its own file walk), wraps each
// in a term and hands it to the scan's MatchItem, returning the matches that
// completed in the phase. Also the routines that choose the file roots and
// filter paths: the registry hints, the critical areas, hint expressions and
// exclusions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velta/tasks/ioc_match_recording.h"

namespace VELTA::Settings {
struct IocScannerSettings;
}

namespace system_audit {
class runtime_process_info;
namespace ioc {
class term;
class process_memory;
}  // namespace ioc
}  // namespace system_audit

namespace VELTA::kill_chain {
class EventStorage;
}

namespace VELTA::BL {

using IocTerm = std::shared_ptr<system_audit::ioc::term>;
using HuntProgressList = std::vector<HuntProgress>;

// What the phases use of their scan and of the agent.
class IocScanHost {
 public:
  virtual ~IocScanHost() = default;
  // Matches the term with the progress list and appends the records it
  // completed to `matched`; true when one completed.
  virtual bool MatchItem(const IocTerm& term, HuntProgressList& progress,
                         HuntProgressList& matched) = 0;
  // Concurrency::task_canceled once a stop of the task was asked.
  virtual void ThrowIfCanceled() const = 0;
  virtual bool IsStopRequested() const = 0;
  // The running processes as the sensor lists them; none without a sensor.
  virtual std::vector<std::shared_ptr<system_audit::runtime_process_info>> Processes() = 0;
  // Other processes' memory for the process terms; null without one.
  virtual std::shared_ptr<system_audit::ioc::process_memory> ProcessMemory() = 0;
  // The kill-chain event store; null without one.
  virtual VELTA::kill_chain::EventStorage* KillChain() = 0;
};

class IocScanPhases {
 public:
  explicit IocScanPhases(IocScanHost& host) : host_(host) {}

  using Settings = VELTA::Settings::IocScannerSettings;
  HuntProgressList ScanHistoricalEvents(const Settings& settings, HuntProgressList& progress);
  HuntProgressList ScanSystemInfo(const Settings& settings, HuntProgressList& progress);
  HuntProgressList ScanVolumes(const Settings& settings, HuntProgressList& progress);
  HuntProgressList ScanUsers(const Settings& settings, HuntProgressList& progress);
  HuntProgressList ScanArpEntries(const Settings& settings, HuntProgressList& progress);
  HuntProgressList ScanDnsEntries(const Settings& settings, HuntProgressList& progress);
  HuntProgressList ScanPorts(const Settings& settings, HuntProgressList& progress);
  HuntProgressList ScanServices(const Settings& settings, HuntProgressList& progress);
  HuntProgressList ScanProcesses(const Settings& settings, HuntProgressList& progress);
  HuntProgressList ScanRegistry(const Settings& settings, HuntProgressList& progress);
  HuntProgressList ScanEventLogs(const Settings& settings, HuntProgressList& progress);
  HuntProgressList ScanFiles(const Settings& settings, HuntProgressList& progress);
  HuntProgressList ScanBrowserHistory(const Settings& settings, HuntProgressList& progress);

 private:
  // The common loop of the simple phases: every record's term matched, a
  // cancellation point after each.
  template <class Term, class Records>
  HuntProgressList MatchAll(const Records& records, HuntProgressList& progress);
  void MatchOne(const IocTerm& term, HuntProgressList& progress, HuntProgressList& matched);

  IocScanHost& host_;
};

// The REG_SZ values "FileItemHint" and "RegistryItemHint" of the agent's
// Environment key; empty when absent or unreadable.
std::wstring GetFileItemHint();
std::wstring GetRegistryItemHint();
// The Temp and Downloads folders of every user profile, then %Temp% and
// %SystemRoot%\Temp. The service accounts' profiles (S-1-5-18, -19, -20)
// have no such folders and are left out.
std::vector<std::wstring> GetCriticalAreas();
// Whether the hint, read as an ECMAScript expression without regard to case,
// matches anywhere in the path. A hint that does not compile, or whose search
// reaches the bounded engine's limits, logs "Invalid hint='...'" and answers
// false.
bool MatchesHint(const std::wstring& hint, const std::wstring& path);
// Whether the path begins with one of the texts, ignoring case.
bool IsExcluded(const std::vector<std::wstring>& excludes, const std::wstring& path);

}  // namespace VELTA::BL
