// The agent's signals and their commutator: the application hub's settings,
// bases, sandbox, black-list, isolation and prevention signals and the task
// hub's task signals (the agent holds one commutator for each hub).
// Subscribers are function objects; Fire runs them on the calling thread, and
// a fire task posted to the agent's work queue delivers a signal later on the
// queue's thread, one job at a time in posting order. The payloads belong to
// the features that raise them; the commutator only carries them.
// boost::signals2 stays inside settings_signals.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace VELTA::Settings {
template <class T>
class RecordList;
struct Nelmor;
struct NetworkIsolationSettings;
struct PreventionSettings;
}  // namespace VELTA::Settings

namespace VELTA::BL {

// A settings section changed: (settings section, policy section or 0, 0).
struct ApplicationSettingsChangedSignal {
  std::uint32_t section = 0;
  std::uint32_t policy = 0;
  std::uint32_t reserved = 0;

  // "ApplicationSettingsChangedSignal[section=<name>, policy=<name>]"
  std::string ToString() const;
  bool operator==(const ApplicationSettingsChangedSignal&) const = default;
};

struct TaskScheduleChangedSignal {
  std::wstring ptid;
  std::string ToString() const;  // "TaskScheduleChangedSignal[ptid=<id>]"
};

struct TaskSettingsChangedSignal {
  std::uint32_t type = 0;
  std::wstring ptid;
  std::string ToString() const;  // "TaskSettingsChangedSignal[type=<name>, ptid=<id>]"
};

// A task entered a state (TaskStateName gives its name).
struct TaskStateChangedSignal {
  std::int32_t type = 0;
  std::int32_t state = 0;
  std::wstring rtid;
  std::wstring ptid;
  std::uint16_t reason = 0;
  // "TaskStateChangedSignal[state=<name>, type=<name>, ptid=<id>, rtid=<id>]"
  std::string ToString() const;
};

struct TaskCompletePercentSignal {
  std::int32_t type = 0;
  std::uint16_t percent = 0;
  std::wstring rtid;
  std::wstring ptid;
  // "TaskCompletePercentSignal[percent=<n>%, type=<name>, ptid=<id>, rtid=<id>]"
  std::string ToString() const;
};

// The sandbox server's verdicts on one object it analysed. Named apart from
// the sandbox's own analysis records (settings/sandbox): these are what the
// signal carries.
struct SandboxThreatDetect {
  std::wstring verdictName;
  std::uint64_t recordId = 0;
  // 0 Detect, 1 Warning, 2 Heuristic, 3 Suspicion, 6 Silent, 7 FalseAlarm,
  // 8 QelTrusted, 9 Ignored.
  std::int32_t confidenceType = 0;
  std::wstring md5;
  std::wstring sha256;
};
struct SandboxThreatResult {
  std::wstring time;  // ISO 8601
  std::vector<std::shared_ptr<SandboxThreatDetect>> detects;
};
// Raised on the sandbox's own thread; its slots run there, and a failure in a
// slot reaches the raiser.
struct SandboxServerThreatDetectedSignal {
  std::wstring path;
  std::shared_ptr<SandboxThreatResult> result;  // may be empty
};

struct SandboxResult;

// What the sandbox learnt of one submitted object.
struct SandboxDetect {
  std::wstring taskId;
  std::wstring hash;                       // MD5 of the submitted package
  std::wstring objectName;                 // full path of the object
  std::string iocDocument;                 // OpenIOC document (UTF-8 XML) built for the verdict
  std::shared_ptr<SandboxResult> detects;  // may be empty
};

// The sandbox's own verdict on an object it had the server analyse; the same
// record as the server's signal above, with what the remediation action
// center acts on.
struct SandboxThreatDetectedSignal {
  std::wstring path;
  std::shared_ptr<SandboxThreatResult> result;  // may be empty
  SandboxDetect detect;
  std::uint32_t sessionId = 0;  // terminal session of the object's user; 0 for none
  std::wstring userSid;
};

// An update of the bases finished; posted by the update task once it has
// committed its state.
struct ApplicationBasesUpdatedSignal {
  std::wstring rtid;
  std::wstring bases;                                                     // the task's bases folder
  std::wstring currentBases;                                              // the bases folder in use
  std::shared_ptr<const Settings::RecordList<Settings::Nelmor>> patches;  // may be empty
  bool nothingToUpdate = false;
  // "ApplicationBasesUpdatedSignal[bases=<folder>, rtid=<id>, nothingToUpdate=<0|1>,
  // patches=<name>;...]"
  std::string ToString() const;
};

// The bases folder in use changed.
struct ApplicationBasesChangedSignal {
  std::wstring bases;
  std::string ToString() const;  // "ApplicationBasesChangedSignal[bases=<folder>]"
};

// A new black list was attached.
struct NewBlackListAttachedSignal {};

// IOC scan matches with remediation actions (ioc_detected_signal.h).
struct IndicatorsOfCompromiseDetectedSignal;

namespace signals {

// Network isolation went on with these settings.
struct NetworkIsolationEnabled {
  std::shared_ptr<const Settings::NetworkIsolationSettings> settings;
  std::string ToString() const;  // "Signal: 'Network Isolation Enabled' []"
};
// Network isolation went off; byTimeout when its time ran out.
struct NetworkIsolationDisabled {
  bool byTimeout = false;
  // "Signal: 'Network Isolation Disabled' [by timeout = <true|false>]"
  std::string ToString() const;
};
// The prevention service went on or off; the prevention settings in force.
struct PreventionServiceEnabled {
  std::shared_ptr<const Settings::PreventionSettings> settings;
  std::string ToString() const;  // "Signal: 'Prevention Service Enabled' []"
};
struct PreventionServiceDisabled {
  std::shared_ptr<const Settings::PreventionSettings> settings;
  std::string ToString() const;  // "Signal: 'Prevention Service Disabled' []"
};

}  // namespace signals

// Ends a subscription when destroyed.
class SignalConnection {
 public:
  SignalConnection();
  explicit SignalConnection(std::shared_ptr<void> connection);
  ~SignalConnection();
  SignalConnection(SignalConnection&&) noexcept;
  SignalConnection& operator=(SignalConnection&&) noexcept;
  void Disconnect();

 private:
  std::shared_ptr<void> connection_;
};

class SettingsSignalCommutator {
 public:
  SettingsSignalCommutator();
  ~SettingsSignalCommutator();
  SettingsSignalCommutator(const SettingsSignalCommutator&) = delete;
  SettingsSignalCommutator& operator=(const SettingsSignalCommutator&) = delete;

  [[nodiscard]] SignalConnection Subscribe(
      std::function<void(const ApplicationSettingsChangedSignal&)> slot);
  [[nodiscard]] SignalConnection Subscribe(
      std::function<void(const TaskScheduleChangedSignal&)> slot);
  [[nodiscard]] SignalConnection Subscribe(
      std::function<void(const TaskSettingsChangedSignal&)> slot);
  [[nodiscard]] SignalConnection Subscribe(std::function<void(const TaskStateChangedSignal&)> slot);
  [[nodiscard]] SignalConnection Subscribe(
      std::function<void(const TaskCompletePercentSignal&)> slot);
  [[nodiscard]] SignalConnection Subscribe(
      std::function<void(const SandboxServerThreatDetectedSignal&)> slot);
  [[nodiscard]] SignalConnection Subscribe(
      std::function<void(const SandboxThreatDetectedSignal&)> slot);
  [[nodiscard]] SignalConnection Subscribe(
      std::function<void(const IndicatorsOfCompromiseDetectedSignal&)> slot);
  [[nodiscard]] SignalConnection Subscribe(
      std::function<void(const ApplicationBasesUpdatedSignal&)> slot);
  [[nodiscard]] SignalConnection Subscribe(
      std::function<void(const ApplicationBasesChangedSignal&)> slot);
  [[nodiscard]] SignalConnection Subscribe(
      std::function<void(const NewBlackListAttachedSignal&)> slot);
  [[nodiscard]] SignalConnection Subscribe(
      std::function<void(const signals::NetworkIsolationEnabled&)> slot);
  [[nodiscard]] SignalConnection Subscribe(
      std::function<void(const signals::NetworkIsolationDisabled&)> slot);
  [[nodiscard]] SignalConnection Subscribe(
      std::function<void(const signals::PreventionServiceEnabled&)> slot);
  [[nodiscard]] SignalConnection Subscribe(
      std::function<void(const signals::PreventionServiceDisabled&)> slot);

  // Runs every subscriber on the calling thread.
  void Fire(const ApplicationSettingsChangedSignal& signal);
  void Fire(const TaskScheduleChangedSignal& signal);
  void Fire(const TaskSettingsChangedSignal& signal);
  void Fire(const TaskStateChangedSignal& signal);
  void Fire(const TaskCompletePercentSignal& signal);
  void Fire(const SandboxServerThreatDetectedSignal& signal);
  void Fire(const SandboxThreatDetectedSignal& signal);
  void Fire(const IndicatorsOfCompromiseDetectedSignal& signal);
  void Fire(const ApplicationBasesUpdatedSignal& signal);
  void Fire(const ApplicationBasesChangedSignal& signal);
  void Fire(const NewBlackListAttachedSignal& signal);
  void Fire(const signals::NetworkIsolationEnabled& signal);
  void Fire(const signals::NetworkIsolationDisabled& signal);
  void Fire(const signals::PreventionServiceEnabled& signal);
  void Fire(const signals::PreventionServiceDisabled& signal);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace signals {

// A job that fires the signal on the commutator when run; making it logs
// "fire signal: " and the signal's text at level 400.
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const ApplicationSettingsChangedSignal& signal);
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const TaskScheduleChangedSignal& signal);
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const TaskSettingsChangedSignal& signal);
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const TaskStateChangedSignal& signal);
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const TaskCompletePercentSignal& signal);
// The job also logs "process signal: " and the text at 400 before it fires
// and "signal: " text " was processed" after; it owns its copy of the payload.
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const IndicatorsOfCompromiseDetectedSignal& signal);
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const PreventionServiceEnabled& signal);
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const PreventionServiceDisabled& signal);
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const NetworkIsolationEnabled& signal);
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const NetworkIsolationDisabled& signal);
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const ApplicationBasesUpdatedSignal& signal);
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const ApplicationBasesChangedSignal& signal);

}  // namespace signals

// Task type code to its name: "RemoveFile" ... "ServiceControl"; "Unknown"
// for 0 and "Invalid Task Type" otherwise.
const char* TaskTypeName(std::uint32_t type);
// Task state code to its name: "Unknown" (0) ... "Completed" (9); "Invalid
// Task State" otherwise.
const char* TaskStateName(std::int32_t state);

}  // namespace VELTA::BL
