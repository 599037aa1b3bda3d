/*
 * Delivers typed records to subscribers through one untyped boost signal per record type.
 * Subscribe wraps a typed slot that casts the record pointer back, and Fire runs the slots on the
 * calling thread before it returns. MakeFireTask logs the record and returns a job that holds a
 * copy and fires it when a queue runs it. A subscription shares a list of current runs with its
 * slot, so ending it can wait for runs on other threads. The ToString functions supply the log
 * text.
 */
#include "velta/detail/settings_signals.h"

#include <algorithm>
#include <boost/signals2/signal.hpp>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "logging/logger.h"
#include "platform/base/text.h"
#include "settings/status/product_status.h"
#include "settings/store/section_name.h"
#include "velta/detail/component_id.h"
#include "velta/detail/ioc_detected_signal.h"
#include "velta/detail/settings_log.h"

namespace VELTA::BL {

std::string ApplicationSettingsChangedSignal::ToString() const {
  return std::string("ApplicationSettingsChangedSignal[section=") +
         BL::ToString(static_cast<ComponentId>(section)) +
         ", policy=" + Settings::SectionName(policy) + "]";
}

// Each patch name is followed by a semicolon, the last one too: patches A and B end the text with
// "patches=A;B;]". A null list or a null entry adds nothing.
std::string ApplicationBasesUpdatedSignal::ToString() const {
  std::string text = "ApplicationBasesUpdatedSignal[bases=" + platform::WideToAnsi(bases) +
                     ", rtid=" + platform::WideToAnsi(rtid) +
                     ", nothingToUpdate=" + (nothingToUpdate ? "1" : "0") + ", patches=";
  if (patches) {
    for (const auto& patch : patches->items()) {
      if (patch) text += platform::WideToAnsi(patch->Name) + ";";
    }
  }
  return text + "]";
}

// Gives only the two counts, so the line stays short however many items were detected.
std::string IndicatorsOfCompromiseDetectedSignal::ToString() const {
  return "IndicatorsOfCompromiseDetectedSignal[ioc detected=" + std::to_string(items.size()) +
         ", actions=" + std::to_string(actions.size()) + "]";
}

std::string ApplicationBasesChangedSignal::ToString() const {
  return "ApplicationBasesChangedSignal[bases=" + platform::WideToAnsi(bases) + "]";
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

// The state is the index into the table, so the order of the names is fixed: 5 gives "Stopped" and
// 9 "Completed". Values such as -1 or 10 are caught before the lookup and give "Invalid Task
// State".
const char* TaskStateName(std::int32_t state) {
  static constexpr const char* kNames[] = {"Unknown",  "PreparedToStart", "Starting",  "Started",
                                           "Stopping", "Stopped",         "Reloading", "Recovering",
                                           "Failed",   "Completed"};
  if (state < 0 || state >= static_cast<std::int32_t>(std::size(kNames)))
    return "Invalid Task State";
  return kNames[state];
}

// Known types are 0 and the unbroken range 0x1001 to 0x1010; 0x1009, for example, gives
// "UpdateBases", while 1 gives "Invalid Task Type". The result is a literal, never null and not to
// be freed.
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
// The pointer is untyped, but shared_ptr remembers how to destroy what it was made from, so
// releasing it still runs the Subscription destructor.
SignalConnection::SignalConnection(std::shared_ptr<void> connection)
    : connection_(std::move(connection)) {}
SignalConnection::~SignalConnection() = default;
SignalConnection::SignalConnection(SignalConnection&&) noexcept = default;
// Assigning over a live connection ends the old subscription, with the same wait as Disconnect.
SignalConnection& SignalConnection::operator=(SignalConnection&&) noexcept = default;
// May block until other threads have left the slot. Do not call it while holding a lock that the
// slot also takes, or both sides can wait forever. A second call finds nothing to release and does
// nothing.
void SignalConnection::Disconnect() {
  connection_.reset();
}

// One signal type for every record: each record has a signal of its own, whose
// slots take the record through a pointer and cast it back. boost::signals2
// is instantiated once instead of once per record type, which is most of this
// file's compile time.
using ErasedSignal = boost::signals2::signal<void(const void*)>;

// The records the commutator carries, each with a signal of its own.
#define VELTA_SIGNAL_RECORDS(X)           \
  X(ApplicationSettingsChangedSignal)     \
  X(TaskScheduleChangedSignal)            \
  X(TaskSettingsChangedSignal)            \
  X(TaskStateChangedSignal)               \
  X(TaskCompletePercentSignal)            \
  X(SandboxServerThreatDetectedSignal)    \
  X(SandboxThreatDetectedSignal)          \
  X(IndicatorsOfCompromiseDetectedSignal) \
  X(ApplicationBasesUpdatedSignal)        \
  X(ApplicationBasesChangedSignal)        \
  X(NewBlackListAttachedSignal)           \
  X(signals::NetworkIsolationEnabled)     \
  X(signals::NetworkIsolationDisabled)    \
  X(signals::PreventionServiceEnabled)    \
  X(signals::PreventionServiceDisabled)

namespace {

// Counted from the list at compile time, 15 at present, so the signal array grows with the list.
constexpr std::size_t kRecordCount = [] {
  std::size_t count = 0;
#define VELTA_COUNT_RECORD(Record) ++count;
  VELTA_SIGNAL_RECORDS(VELTA_COUNT_RECORD)
#undef VELTA_COUNT_RECORD
  return count;
}();

// Each record's index in the commutator's table, in the list's order.
template <class Record>
constexpr std::size_t SlotIndex() {
  // Starts at the count, which is no valid index, so a type that is not in the list is caught by
  // the static_assert in Subscribe. TaskScheduleChangedSignal, second in the list, gets 1.
  std::size_t index = 0, found = kRecordCount;
#define VELTA_INDEX_RECORD(Record_)                   \
  if (std::is_same_v<Record, Record_>) found = index; \
  ++index;
  VELTA_SIGNAL_RECORDS(VELTA_INDEX_RECORD)
#undef VELTA_INDEX_RECORD
  return found;
}

}  // namespace

// One signal for each listed record, found by SlotIndex. The signals differ only by position, so
// Subscribe and Fire must use the same index for a record, or a slot would cast the pointer to the
// wrong type.
struct SettingsSignalCommutator::Impl {
  ErasedSignal signals[kRecordCount];
};

namespace {

// What a subscription's connection and its slot share: the slot starts only
// while the subscription is open, and ending the subscription waits for the
// runs of other threads to finish, so a subscriber's slot never runs on it
// once its connection is gone. A run on the ending thread itself (a slot
// that ends its own subscription) is not waited for.
struct SlotRuns {
  // Guards both the list of runs and the closed flag.
  std::mutex mutex;
  std::condition_variable ended;
  // One entry per run, not per thread: a slot that fires its own signal again puts its thread in
  // twice.
  std::vector<std::thread::id> running;
  bool closed = false;

  // The test and the entry happen under one lock. A run is therefore either listed before Close
  // looks, and waited for, or it sees the flag and does not start.
  bool Enter() {
    std::lock_guard lock(mutex);
    if (closed) return false;
    running.push_back(std::this_thread::get_id());
    return true;
  }
  void Leave() {
    std::lock_guard lock(mutex);
    // Removes a single entry, so an outer run on the same thread stays listed. The search always
    // finds one, because Enter added it on this thread.
    running.erase(std::find(running.begin(), running.end(), std::this_thread::get_id()));
    ended.notify_all();
  }
  void Close() {
    std::unique_lock lock(mutex);
    closed = true;
    const auto self = std::this_thread::get_id();
    // Waits until only runs of the ending thread are left. With runs on threads A and B, a Close
    // on A waits for B to leave and then returns with A still listed; an empty list returns at
    // once.
    ended.wait(lock, [&] {
      return std::all_of(running.begin(), running.end(),
                         [&](std::thread::id id) { return id == self; });
    });
  }
};

struct Subscription {
  boost::signals2::scoped_connection connection;
  std::shared_ptr<SlotRuns> runs;
  ~Subscription() {
    // Disconnecting first keeps later fires from reaching the slot; Close then deals with a fire
    // already under way. Left to the member's own destructor, the disconnect would come only after
    // the wait.
    connection.disconnect();
    runs->Close();
  }
};

// Joins three parts: the caller's typed slot, the untyped signal and the SlotRuns that guards it.
// The returned connection owns the subscription, so dropping it at once unsubscribes at once.
template <class Record>
SignalConnection Connect(ErasedSignal& signal, std::function<void(const Record&)> slot) {
  auto subscription = std::make_shared<Subscription>();
  auto runs = std::make_shared<SlotRuns>();
  // Both the subscription and the slot hold a share, so a slot that ends its own subscription can
  // still sign off afterwards.
  subscription->runs = runs;
  subscription->connection = signal.connect([slot = std::move(slot), runs](const void* record) {
    // The fire may have picked this slot before the subscription ended; it is then skipped without
    // a word.
    if (!runs->Enter()) return;
    // Signs off in a destructor, so a slot that throws is also taken off the list; otherwise Close
    // would wait for it forever.
    struct Left {
      SlotRuns& runs;
      ~Left() { runs.Leave(); }
    } left{*runs};
    // The cast is sound because Subscribe chose the signal by this same Record type. The pointer
    // is good only during the call, so a slot that needs the record later must copy it.
    slot(*static_cast<const Record*>(record));
  });
  return SignalConnection(std::move(subscription));
}

template <class Record>
std::function<void()> FireTask(SettingsSignalCommutator& commutator, const Record& signal) {
  // Logged when the job is made, not when it runs, so the line shows the moment of the change even
  // if the queue is behind.
  VELTA_BL_LOG(400) << "fire signal: " << signal.ToString();
  return [&commutator, signal] { commutator.Fire(signal); };
}

// The job also logs "process signal: " and the text before it fires and
// "signal: " text " was processed" after.
template <class Record>
std::function<void()> ProcessedFireTask(SettingsSignalCommutator& commutator,
                                        const Record& signal) {
  VELTA_BL_LOG(400) << "fire signal: " << signal.ToString();
  return [&commutator, signal] {
    // Taken once so that both lines carry the same text. If a slot throws out of Fire, the "was
    // processed" line is not written, and its absence shows where the job stopped.
    const std::string text = signal.ToString();
    VELTA_BL_LOG(400) << "process signal: " << text;
    commutator.Fire(signal);
    VELTA_BL_LOG(400) << "signal: " << text << " was processed";
  };
}

}  // namespace

SettingsSignalCommutator::SettingsSignalCommutator() : impl_(std::make_unique<Impl>()) {}
SettingsSignalCommutator::~SettingsSignalCommutator() = default;

#define VELTA_DEFINE_RECORD_SIGNAL(Record)                                                        \
  SignalConnection SettingsSignalCommutator::Subscribe(std::function<void(const Record&)> slot) { \
    static_assert(SlotIndex<Record>() < kRecordCount);                                            \
    return Connect(impl_->signals[SlotIndex<Record>()], std::move(slot));                         \
  }                                                                                               \
  void SettingsSignalCommutator::Fire(const Record& signal) {                                     \
    impl_->signals[SlotIndex<Record>()](&signal);                                                 \
  }
// Expands to a Subscribe and Fire pair for each listed record. Fire passes the address of the
// caller's record without copying it, which works because the slots finish before it returns.
VELTA_SIGNAL_RECORDS(VELTA_DEFINE_RECORD_SIGNAL)
#undef VELTA_DEFINE_RECORD_SIGNAL

namespace signals {

// This overload and the four task ones after it leave a log line only when the job is made.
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

// From here on the overloads use the job that also logs before and after the slots run, so a slow
// or stuck subscriber can be seen in the log.
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const IndicatorsOfCompromiseDetectedSignal& signal) {
  return ProcessedFireTask(commutator, signal);
}
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const PreventionServiceEnabled& signal) {
  return ProcessedFireTask(commutator, signal);
}
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const PreventionServiceDisabled& signal) {
  return ProcessedFireTask(commutator, signal);
}
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const NetworkIsolationEnabled& signal) {
  return ProcessedFireTask(commutator, signal);
}
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const NetworkIsolationDisabled& signal) {
  return ProcessedFireTask(commutator, signal);
}

std::string NetworkIsolationEnabled::ToString() const {
  return "Signal: 'Network Isolation Enabled' []";
}
std::string NetworkIsolationDisabled::ToString() const {
  return std::string("Signal: 'Network Isolation Disabled' [by timeout = ") +
         (byTimeout ? "true" : "false") + "]";
}

std::string PreventionServiceEnabled::ToString() const {
  return "Signal: 'Prevention Service Enabled' []";
}
std::string PreventionServiceDisabled::ToString() const {
  return "Signal: 'Prevention Service Disabled' []";
}

std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const ApplicationBasesUpdatedSignal& signal) {
  return ProcessedFireTask(commutator, signal);
}
std::function<void()> MakeFireTask(SettingsSignalCommutator& commutator,
                                   const ApplicationBasesChangedSignal& signal) {
  return ProcessedFireTask(commutator, signal);
}

}  // namespace signals
}  // namespace VELTA::BL
