// The bases manager: accepts a freshly downloaded set of bases after an
// update by swapping the update task's folder in as the current bases folder
// (with a backup that is restored when the swap fails), then copies the
// cloud-network files and rule filters into their working folders, runs the
// cloud segment check, echoes the Ferrow bases date into telemetry, fires the
// bases-changed signal and has the sensor driver renew its file-control-flags
// revision.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velta/detail/settings_signals.h"

class WorkQueue;

namespace VELTA::Settings {
struct QelServiceSettings;
}

namespace telemetry::broker {
class EventProcessor;
}

namespace VELTA::BL {

namespace Kernel {
class ISensorProcess;
}

// What the bases manager uses of the agent.
class BasesManagerAgent {
 public:
  virtual ~BasesManagerAgent() = default;
  // False when the section cannot be read.
  virtual bool ReadQelServiceSettings(Settings::QelServiceSettings& out) = 0;
  virtual SettingsSignalCommutator& GetSignalCommutator() = 0;
  virtual WorkQueue& GetWorkQueue() = 0;
  // Null without a sensor interface.
  virtual std::shared_ptr<Kernel::ISensorProcess> GetSensorApi() = 0;
  // VELTA::ProductError 17 "Message Broker Proxy not initialized" when absent.
  virtual telemetry::broker::EventProcessor& GetMessageBrokerProxy() = 0;
  // The agent's patch application with what the update brought.
  virtual void ApplyPatches(const ApplicationBasesUpdatedSignal& signal) = 0;
};

// The cloud segment check (qel_segment.h) as the manager calls it.
using QelSegmentCheck = std::function<void(
    const std::wstring& bases_dir, const std::wstring& temp_folder, const std::wstring& reg_key,
    const std::wstring& text, const std::wstring& title)>;

// The 30 rule-filter files copied from the bases into the data folder, in
// copy order.
const std::vector<std::wstring>& RuleFilterFiles();

class BasesManager {
 public:
  // Reads the bases update time (the installation time when none is stored).
  explicit BasesManager(BasesManagerAgent& agent);
  ~BasesManager();
  BasesManager(const BasesManager&) = delete;
  BasesManager& operator=(const BasesManager&) = delete;

  void Subscribe();
  // Disconnects and stores the bases update time.
  void Unsubscribe();
  // 100-ns units since 1970.
  std::int64_t GetBasesUpdateTime();

  void OnBasesUpdated(const ApplicationBasesUpdatedSignal& signal);
  // Never throws; reports through the log only.
  void AcceptNewBases(const std::wstring& new_bases_folder,
                      const std::wstring& current_bases_folder, bool nothing_to_update);

  void CheckQelSegmentIfEnabled();
  void CopyNewFilterFiles();

  // At start, before any update runs: a swap that a crash interrupted
  // between its two moves left no current bases folder, only the backup
  // ("Bases\<guid>"): the newest backup becomes the current bases again.
  // Task folders left in "Bases\Temp\" by runs that never ended are
  // removed. Never throws; reports through the log only.
  void RecoverInterruptedUpdate();

  // For tests: the segment check, and the pause between swap attempts.
  void SetQelSegmentCheck(QelSegmentCheck check) { qel_segment_check_ = std::move(check); }
  void SetSwapRetryPause(std::uint32_t milliseconds) { swap_pause_ms_ = milliseconds; }

  static constexpr int kSwapAttempts = 6;

 private:
  void CopyNewBases();
  void SpawnEchoFerrow(const std::wstring& current_bases_folder);
  void FireBasesChanged(const std::wstring& current_bases_folder);
  void UpdateFileControlFlagsRevision();

  BasesManagerAgent& agent_;
  std::recursive_mutex mutex_;
  SignalConnection connection_;
  std::int64_t update_time_ = 0;
  QelSegmentCheck qel_segment_check_;
  std::uint32_t swap_pause_ms_ = 1000;
};

}  // namespace VELTA::BL
