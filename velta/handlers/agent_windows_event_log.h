// Event-log reading as the agent's feature of the kWindowsEventLogNotification
// slot: made in the regular part, started by the completion, stopped at
// shutdown. Its host reaches the agent's features at the time of use and
// compiles the section's custom rules with the event-log rule filter.
#pragma once

#include <memory>
#include <string>

#include "velta/agent.h"
#include "velta/handlers/windows_event_log_notification.h"

namespace VELTA::BL {

// The section's include or exclude rules as a rule filter (WinEventLogFilter
// named `name`); exceptions of its construction leave.
std::shared_ptr<WelRuleFilter> MakeWinEventLogRuleFilter(
    const Settings::RecordList<Settings::WindowsEventLogMatchRule>& rules,
    const std::wstring& name);

class AgentWindowsEventLogHost : public WindowsEventLogHost {
 public:
  explicit AgentWindowsEventLogHost(SystemMonitorAgent& agent) : agent_(agent) {}

  SignalConnection SubscribeSettingsChanged(std::function<void(std::uint32_t)> slot) override;
  // The agent forwards no bases change to its features yet: an empty connection.
  SignalConnection SubscribeBasesChanged(std::function<void()> slot) override;
  bool GetSettings(Settings::WindowsEventLogNotificationSettings& out) override;
  bool GetContext(Settings::WindowsEventLogContext& out) override;
  bool SetContext(const Settings::WindowsEventLogContext& context) override;
  // VELTA::ProductError 17 "Message Broker Proxy not initialized" when absent.
  telemetry::broker::EventProcessor& MessageBrokerProxy() override;
  // The kernel logger's recording; without a kernel logger nothing records.
  bool IsRecording() override;
  void InjectWelMessage(std::uint32_t event_id, const std::wstring& json,
                        const std::wstring& xml) override;
  bool IsShuttingDown() const override { return agent_.IsShuttingDown(); }
  // The managed-detection service offers no identity (user and machine id)
  // to its neighbours yet: until it does, it counts as not enabled here, so no
  // record goes to that channel without the identity it must carry.
  bool MdrEnabled(MdrIdentity* /*identity*/) override { return false; }
  std::wstring DataFolder() override;
  std::shared_ptr<WelRuleFilter> MakeRuleFilter(
      const Settings::RecordList<Settings::WindowsEventLogMatchRule>& rules,
      const std::wstring& name) override {
    return MakeWinEventLogRuleFilter(rules, name);
  }
  // No reader of the predefined event-log documents exists in this program:
  // throws, and the notification goes on with the custom rules.
  std::shared_ptr<system_audit::wel::event_rule_set> LoadDocument(
      const std::wstring& document, const std::wstring& schema) override;

 private:
  SystemMonitorAgent& agent_;
};

class WindowsEventLogNotificationFeature : public Feature {
 public:
  explicit WindowsEventLogNotificationFeature(SystemMonitorAgent& agent)
      : host_(agent), notification_(host_) {}
  // Starts reading; a failed first reload is logged and leaves it stopped.
  void InitComplete() override;
  // The notification's own destructor stops it without logging: the agent
  // may be released at exit, after the log streams.
  void Shutdown() override { notification_.Stop(); }

  class WindowsEventLogNotification& notification() {
    return notification_;
  }

 private:
  AgentWindowsEventLogHost host_;
  class WindowsEventLogNotification notification_;
};

}  // namespace VELTA::BL
