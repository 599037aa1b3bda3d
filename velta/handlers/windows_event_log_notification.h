// The feature that turns Windows event-log records into WelEvent telemetry.
// A private timer reads, 60 s after the start and then 300 s after the end of
// each pass, every channel that a rule set names (the custom include rules of
// section 8, the predefined "wel.filters.xml" and "mdr.wel.filters.xml"),
// from each channel's checkpoint on; each record goes to the telemetry
// producers (mask 1), the managed-detection channel (mask 2) or both.
// Checkpoints are stored through the settings manager, so a restarted
// service continues where it stopped.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "settings/settings_ser/event_log_settings.h"
#include "tool/system/timer.h"
#include "tool/system_audit/wel/event_filter.h"
#include "tool/system_audit/wel/event_record.h"
#include "velta/detail/settings_signals.h"
#include "velta/event_processor.h"
#include "velta/messages/wel_messages.h"

namespace winapi::eventlog {
struct system_values;
class evt_reader;
}

namespace VELTA::BL {

// The custom rule filter built from section 8's include or exclude rules
// (WinEventLogFilter).
class WelRuleFilter {
 public:
  virtual ~WelRuleFilter() = default;
  virtual std::set<std::wstring> Channels() const = 0;
  virtual bool Match(const system_audit::wel::event_record& record) const = 0;
};

// A rule filter of the shape of the event-log rule filter (Channels() and
// Match() of an event record) seen as a WelRuleFilter; the agent's host makes
// its custom filters through it.
template <class Filter>
class WelRuleFilterOf : public WelRuleFilter {
 public:
  explicit WelRuleFilterOf(std::shared_ptr<const Filter> filter) : filter_(std::move(filter)) {}
  std::set<std::wstring> Channels() const override {
    const auto& channels = filter_->Channels();
    return std::set<std::wstring>(channels.begin(), channels.end());
  }
  bool Match(const system_audit::wel::event_record& record) const override {
    return filter_->Match(record);
  }

 private:
  std::shared_ptr<const Filter> filter_;
};

// What the notification reads of the managed-detection service.
struct MdrIdentity {
  std::string user_id;                      // UTF-8
  std::array<std::uint8_t, 16> machine_id{};
};

class WindowsEventLogHost {
 public:
  using CheckPoint = Settings::WindowsEventLogContext::CheckPoint;

  virtual ~WindowsEventLogHost() = default;
  [[nodiscard]] virtual SignalConnection SubscribeSettingsChanged(
      std::function<void(std::uint32_t section)> slot) = 0;
  [[nodiscard]] virtual SignalConnection SubscribeBasesChanged(std::function<void()> slot) = 0;
  // False when the section cannot be read.
  virtual bool GetSettings(Settings::WindowsEventLogNotificationSettings& out) = 0;
  // The stored checkpoints; false (and nothing) when they cannot be read.
  virtual bool GetContext(Settings::WindowsEventLogContext& out) = 0;
  virtual bool SetContext(const Settings::WindowsEventLogContext& context) = 0;
  // Raises the agent's error when there is no proxy.
  virtual telemetry::broker::EventProcessor& MessageBrokerProxy() = 0;
  virtual bool IsShuttingDown() const = 0;
  // The managed-detection identity when that service is enabled; false otherwise.
  virtual bool MdrEnabled(MdrIdentity* identity) = 0;
  // The product's data folder with its trailing separator.
  virtual std::wstring DataFolder() = 0;
  // A custom rule filter (rules, "CustomInclude" or "CustomExclude").
  virtual std::shared_ptr<WelRuleFilter> MakeRuleFilter(
      const Settings::RecordList<Settings::WindowsEventLogMatchRule>& rules,
      const std::wstring& name) = 0;
  // A predefined rule document; throws when it cannot be loaded.
  virtual std::shared_ptr<system_audit::wel::event_rule_set> LoadDocument(
      const std::wstring& document, const std::wstring& schema) = 0;
  // The kernel logger's recording: whether it records, and one event-log
  // record written into it (never throws).
  virtual bool IsRecording() { return false; }
  virtual void InjectWelMessage(std::uint32_t /*event_id*/, const std::wstring& /*json*/,
                                const std::wstring& /*xml*/) {}
  // The timer's delays (tests shorten them).
  virtual DWORD FirstCheckDelayMs() const { return 60000; }
  virtual DWORD CheckPeriodMs() const { return 300000; }
};

class WindowsEventLogNotification {
 public:
  using CheckPoint = Settings::WindowsEventLogContext::CheckPoint;
  static constexpr std::uint32_t kSection = 8;
  static constexpr const wchar_t* kEdrDocument = L"wel.filters.xml";
  static constexpr const wchar_t* kMdrDocument = L"mdr.wel.filters.xml";
  static constexpr const wchar_t* kSchema = L"wel.xsd";

  explicit WindowsEventLogNotification(WindowsEventLogHost& host);
  ~WindowsEventLogNotification();
  WindowsEventLogNotification(const WindowsEventLogNotification&) = delete;
  WindowsEventLogNotification& operator=(const WindowsEventLogNotification&) = delete;

  // Connects the signals, reloads (its exception leaves Start before the
  // timer is armed) and arms the timer.
  void Start();
  void Stop();
  void OnSettingsChanged(std::uint32_t section);
  void OnApplicationBasesChanged();
  // Throws std::runtime_error when section 8 cannot be read.
  void ReloadSettings();
  // One reading pass over every channel; never throws.
  void CheckWindowsEventLogs();
  void AdjustAuditPolicy(bool enable);
  bool IsActive() const;

  // The checkpoint table's current values, by channel.
  std::vector<CheckPoint> CheckPoints() const;
  // The consumers of one record: the mask (1 telemetry, 2 managed detection)
  // and the name of the rule that accepted it.
  std::int32_t DecideConsumers(std::uint32_t event_id, const system_audit::wel::event_record& record,
                               bool mdr_enabled, std::wstring* rule_name) const;

 private:
  using CheckPointPtr = std::shared_ptr<CheckPoint>;

  void LoadDocument(bool mdr, std::set<std::wstring>& channels);
  void SynchronizeCheckPoints(const std::set<std::wstring>& channels);
  void SaveCheckPoints();
  std::vector<CheckPointPtr> Snapshot() const;
  void ReadChannel(CheckPoint& checkpoint);
  void ReadClassicChannel(CheckPoint& checkpoint);
  void ProcessRecord(const winapi::eventlog::evt_reader& reader,
                     const winapi::eventlog::system_values& system);
  void Publish(const std::shared_ptr<Messages::WelEvent>& event);

  mutable std::recursive_mutex mutex_;
  WindowsEventLogHost& host_;
  SignalConnection settings_connection_;
  SignalConnection bases_connection_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> use_include_{false};
  std::atomic<bool> use_exclude_{false};
  std::atomic<std::int32_t> transfer_mode_{1};
  std::shared_ptr<WelRuleFilter> include_filter_;
  std::shared_ptr<WelRuleFilter> exclude_filter_;
  tool::system::timer_queue timer_queue_;
  tool::system::timer check_timer_;
  std::unordered_map<std::wstring, CheckPointPtr> checkpoints_;
  std::shared_ptr<system_audit::wel::event_rule_set> edr_document_;
  std::shared_ptr<system_audit::wel::event_rule_set> mdr_document_;
};

}  // namespace VELTA::BL
