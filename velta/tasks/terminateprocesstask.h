// The terminate-process task (0x1005): ends one running process named by its
// unique process id, or every running process whose image path equals a
// given path, optionally only those whose image has a given MD5 or SHA-256.
// Termination goes through the sensor driver. Processes the system itself
// needs, the service's own process and those the system-critical-objects
// verifier names (when the settings ask for that check) are left running.
// One result entry per process dealt with, one product event per entry.
//
// The process queries of this file are shared with other features: the
// unique id and full entry of a process read from the driver, the image
// hash match and the list of every running process id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "velta/tasks/task.h"

namespace VELTA::Settings {
struct TerminateProcessResult;
}

namespace VELTA::BL {

namespace Kernel {
class ISensorProcess;
}

// What the driver's full process entry tells of a process.
struct ProcessEntryInfo {
  std::uint64_t unique_pid = 0;
  std::string image_path;  // UTF-8
  std::string md5;         // hexadecimal
  std::string sha256;      // hexadecimal
};

// The driver's queries run with the service's own identity: with
// `impersonating` set the thread's impersonation token is taken off for the
// call and put back on every way out.
//
// The unique process id from the process's basic information (kind 0);
// error::HresultException "cannot get basic process information".
std::uint64_t QueryUniqueProcessId(DWORD pid, bool impersonating);
// The full process entry (kind 1), its size asked first. A failed connection
// raises error::HresultException "cannot create sensor connection"; a failed
// query, and an entry whose fields do not lie inside the bytes the driver
// returned, "cannot get full process entry information".
ProcessEntryInfo QueryFullProcessEntry(DWORD pid, bool impersonating);
// The fields of an entry's bytes, each offset and length checked against the
// bytes before anything is read; error::HresultException 0x8007000D
// "cannot get full process entry information" when one lies outside.
ProcessEntryInfo ParseFullProcessEntry(const std::vector<std::uint8_t>& entry);
// Whether the entry's MD5 (algorithm 1) or SHA-256 (any other) is the hash
// text, compared without regard to case.
bool MatchProcessImageHash(const ProcessEntryInfo& entry, const std::string& hash,
                           std::int32_t algorithm);
// Every process id the sensor lists, each process logged at 500.
std::vector<DWORD> EnumerateProcessIds(Kernel::ISensorProcess& sensor, bool impersonating);

class TerminateProcessTask : public TaskImpl<0x1005, NormalPriorityTaskTrait> {
 public:
  explicit TerminateProcessTask(const TaskCreation& creation);
  // Waits for the run; a task that never ran is logged at 200.
  ~TerminateProcessTask() override;

  // The ids of the listed processes whose image path is `path` (ordinal
  // comparison when case_sensitive, else without regard to case);
  // VELTA::ProductError 10 "process not found" when there is none.
  static std::vector<DWORD> FindProcessesByPath(Kernel::ISensorProcess& sensor,
                                                const std::wstring& path, bool impersonating,
                                                bool case_sensitive);

 protected:
  void Run() override;
  // Events 49, 50 and 91 for the entries (event 50 with pid 0 for a failed
  // run without entries), then the base commit; none for category 4.
  void CommitState(std::int32_t state, std::uint32_t error, const std::wstring& comment) override;

 private:
  struct Process {
    DWORD pid = 0;
    std::uint64_t unique_pid = 0;
  };
  void Work();
  // The unique id of a process the path found, when it is to be dealt with:
  // any process when no hash is asked for, else one whose image has the hash.
  // A process whose image differs gets its entry here and no id.
  std::optional<std::uint64_t> MatchingUniquePid(DWORD pid, const std::string& hash,
                                                 std::int32_t algorithm, bool impersonating);
  void TerminateSeveral(const std::vector<DWORD>& ids, const std::string& hash,
                        std::int32_t algorithm, bool impersonating);
  // Terminates one process and commits the run's state; an error of the
  // driver is entered and raised again.
  void TerminateSingleProcess(DWORD pid, std::uint64_t unique_pid);
  void ClassifyProcess(DWORD pid, std::uint64_t unique_pid);
  // A process left running, logged at 300 as such: a protected one, or one
  // the verifier names when the settings ask for the check.
  bool IsCriticalProcess(DWORD pid, std::uint64_t unique_pid);
  bool IsMarkedCritical(DWORD pid);
  void TerminateThroughDriver(const Process& process);
  void AddProcessInfo(DWORD pid, std::uint64_t unique_pid, std::uint32_t code);
  Kernel::ISensorProcess& Sensor();
  Settings::TerminateProcessResult& Result() const;

  std::vector<Process> to_terminate_;
  std::vector<Process> critical_;
  bool check_critical_ = true;
  std::shared_ptr<Kernel::ISensorProcess> sensor_;
};

}  // namespace VELTA::BL
