#include "velta/detail/settings_signals.h"

#include <boost/signals2/signal.hpp>
#include <iterator>

#include "logging/logger.h"
#include "platform/base/text.h"
#include "settings/store/section_name.h"
#include "velta/detail/component_id.h"
#include "velta/detail/settings_log.h"

namespace VELTA::BL {

std::string ApplicationSettingsChangedSignal::ToString() const {
  return std::string("ApplicationSettingsChangedSignal[section=") +
         BL::ToString(static_cast<ComponentId>(section)) +
         ", policy=" + Settings::SectionName(policy) + "]";
}

std::string TaskScheduleChangedSignal::ToString() const {
  return "TaskScheduleChangedSignal[ptid=" + platform::WideToAnsi(ptid) + "]";
}

std::string TaskSettingsChangedSignal::ToString() const {
  return std::string("TaskSettingsChangedSignal[type=") + TaskTypeName(type) +
         ", ptid=" + platform::WideToAnsi(ptid) + "]";
}

std::string TaskStateChangedSignal::ToString() const {
  return std::string("TaskStateChangedSignal[state=") + TaskStateName(state) +
         ", type=" + TaskTypeName(static_cast<std::uint32_t>(type)) +
         ", ptid=" + platform::WideToAnsi(ptid) + ", rtid=" + platform::WideToAnsi(rtid) + "]";
}

std::string TaskCompletePercentSignal::ToString() const {
  return "TaskCompletePercentSignal[percent=" + std::to_string(percent) +
         "%, type=" + TaskTypeName(static_cast<std::uint32_t>(type)) +
         ", ptid=" + platform::WideToAnsi(ptid) + ", rtid=" + platform::WideToAnsi(rtid) + "]";
}

const char* TaskStateName(std::int32_t state) {
  static constexpr const char* kNames[] = {"Unknown",  "PreparedToStart", "Starting",  "Started",
                                           "Stopping", "Stopped",         "Reloading", "Recovering",
                                           "Failed",   "Completed"};
  if (state < 0 || state >= static_cast<std::int32_t>(std::size(kNames)))
    return "Invalid Task State";
  return kNames[state];
}

const char* TaskTypeName(std::uint32_t type) {
  switch (type) {
    case 0:
      return "Unknown";
    case 0x1001:
      return "RemoveFile";
    case 0x1002:
      return "QuarantineAdd";
    case 0x1003:
      return "QuarantineRestore";
    case 0x1004:
      return "ExecuteCommand";
    case 0x1005:
      return "TerminateProcess";
    case 0x1006:
      return "ScanIoC";
    case 0x1007:
      return "ScanYara";
    case 0x1008:
      return "CreateMemoryDump";
    case 0x1009:
      return "UpdateBases";
    case 0x100A:
      return "UpdateModules";
    case 0x100B:
      return "QuarantineDelete";
    case 0x100C:
      return "GetFile";
    case 0x100D:
      return "QuarantineGet";
    case 0x100E:
      return "GetForensic";
    case 0x100F:
      return "AutoStartScan";
    case 0x1010:
      return "ServiceControl";
    default:
      return "Invalid Task Type";
  }
}

SignalConnection::SignalConnection() = default;
SignalConnection::SignalConnection(std::shared_ptr<void> connection)
    : connection_(std::move(connection)) {}
SignalConnection::~SignalConnection() = default;
SignalConnection::SignalConnection(SignalConnection&&) noexcept = default;
SignalConnection& SignalConnection::operator=(SignalConnection&&) noexcept = default;
void SignalConnection::Disconnect() {
  connection_.reset();
}

// One signal type for every record: each record has a signal of its own, whose
// slots take the record through a pointer and cast it back. boost::signals2
// is instantiated once instead of once per record type, which is most of this
// file's compile time.
using ErasedSignal = boost::signals2::signal<void(const void*)>;

struct SettingsSignalCommutator::Impl {
  ErasedSignal settings_changed;
  ErasedSignal schedule_changed;
  ErasedSignal task_settings_changed;
  ErasedSignal task_state_changed;
  ErasedSignal task_percent_changed;
  ErasedSignal sandbox_threat_detected;
};

namespace {

template <class Record>
SignalConnection Connect(ErasedSignal& signal, std::function<void(const Record&)> slot) {
  return SignalConnection(std::make_shared<boost::signals2::scoped_connection>(
      signal.connect([slot = std::move(slot)](const void* record) {
        slot(*static_cast<const Record*>(record));
      })));
}

template <class Record>
std::function<void()> FireTask(SettingsSignalCommutator& commutator, const Record& signal) {
  VELTA_BL_LOG(400) << "fire signal: " << signal.ToString();
  return [&commutator, signal] { commutator.Fire(signal); };
}

}  // namespace

SettingsSignalCommutator::SettingsSignalCommutator() : impl_(std::make_unique<Impl>()) {}
SettingsSignalCommutator::~SettingsSignalCommutator() = default;

SignalConnection SettingsSignalCommutator::Subscribe(
    std::function<void(const ApplicationSettingsChangedSignal&)> slot) {
  return Connect(impl_->settings_changed, std::move(slot));
}
SignalConnection SettingsSignalCommutator::Subscribe(
    std::function<void(const TaskScheduleChangedSignal&)> slot) {
  return Connect(impl_->schedule_changed, std::move(slot));
}
SignalConnection SettingsSignalCommutator::Subscribe(
    std::function<void(const TaskSettingsChangedSignal&)> slot) {
  return Connect(impl_->task_settings_changed, std::move(slot));
}

SignalConnection SettingsSignalCommutator::Subscribe(
    std::function<void(const TaskStateChangedSignal&)> slot) {
  return Connect(impl_->task_state_changed, std::move(slot));
}
SignalConnection SettingsSignalCommutator::Subscribe(
    std::function<void(const TaskCompletePercentSignal&)> slot) {
  return Connect(impl_->task_percent_changed, std::move(slot));
}
SignalConnection SettingsSignalCommutator::Subscribe(
    std::function<void(const SandboxServerThreatDetectedSignal&)> slot) {
  return Connect(impl_->sandbox_threat_detected, std::move(slot));
}

void SettingsSignalCommutator::Fire(const ApplicationSettingsChangedSignal& signal) {
  impl_->settings_changed(&signal);
}
void SettingsSignalCommutator::Fire(const TaskScheduleChangedSignal& signal) {
  impl_->schedule_changed(&signal);
}
void SettingsSignalCommutator::Fire(const TaskSettingsChangedSignal& signal) {
  impl_->task_settings_changed(&signal);
}
void SettingsSignalCommutator::Fire(const TaskStateChangedSignal& signal) {
  impl_->task_state_changed(&signal);
}
void SettingsSignalCommutator::Fire(const TaskCompletePercentSignal& signal) {
  impl_->task_percent_changed(&signal);
}
void SettingsSignalCommutator::Fire(const SandboxServerThreatDetectedSignal& signal) {
  impl_->sandbox_threat_detected(&signal);
}

namespace signals {

std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const ApplicationSettingsChangedSignal& signal) {
  return FireTask(commutator, signal);
}
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const TaskScheduleChangedSignal& signal) {
  return FireTask(commutator, signal);
}
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const TaskSettingsChangedSignal& signal) {
  return FireTask(commutator, signal);
}
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const TaskStateChangedSignal& signal) {
  return FireTask(commutator, signal);
}
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const TaskCompletePercentSignal& signal) {
  return FireTask(commutator, signal);
}

}  // namespace signals
}  // namespace VELTA::BL
