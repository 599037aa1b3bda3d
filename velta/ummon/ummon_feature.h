// The user-mode API monitor as the agent runs it: the service of the
// kUserModeApiMonitor slot over a host that reaches the agent's broker proxy,
// sensor, cloud service and section 24, following the agent's settings signal.
// Made in the critical part after the message broker; its completion loads
// section 24 and starts the channel and then the endpoint, the stop ends them
// in reverse.
#pragma once

#include <memory>
#include <string>

#include "velta/agent.h"
#include "velta/detail/settings_signals.h"
#include "velta/feature_views.h"
#include "velta/handlers/agent_queued_events.h"
#include "velta/ummon/ummon_service.h"

namespace VELTA::BL {

class AgentUserModeApiMonitorHost : public UserModeApiMonitorServiceHost {
 public:
  explicit AgentUserModeApiMonitorHost(SystemMonitorAgent& agent);

  telemetry::broker::EventProcessor& MessageBrokerProxy() override;
  ImageTrackChangesStore* ImageTrackChangesDatabase() override;
  Kernel::ISensorProcess* Sensor() override;
  bool IsShuttingDown() override;
  IQelService* QelService() override;
  // Raises when the section cannot be read.
  Settings::UserModeApiMonitorServiceSettings CodeInjectionSettings() override;
  // A name of its own, made once: the service's control endpoint is another.
  std::wstring RpcEndpointName() override { return endpoint_; }

 private:
  SystemMonitorAgent& agent_;
  AgentQueuedEventContext queued_;
  std::wstring endpoint_;
};

class UserModeApiMonitorFeature : public Feature, public CreationTraceView, public ProcessDumpView {
 public:
  explicit UserModeApiMonitorFeature(SystemMonitorAgent& agent);
  ~UserModeApiMonitorFeature() override;

  void Init() override;
  // Follows the agent's settings signal, then loads section 24 once.
  void InitComplete() override;
  void Shutdown() override;

  bool TakeCreationTrace(std::uint32_t parent_pid, std::uint64_t parent_start,
                         std::uint64_t child_start, CreationTrace* out) override;

  void DumpProcessMemory(std::uint32_t pid, std::uint32_t dump_type,
                         const std::wstring& path) override {
    service_->DumpProcessMemory(pid, dump_type, path);
  }

  UserModeApiMonitorService& service() { return *service_; }
  AgentUserModeApiMonitorHost& host() { return host_; }

 private:
  SystemMonitorAgent& agent_;
  AgentUserModeApiMonitorHost host_;
  std::unique_ptr<UserModeApiMonitorService> service_;
  SignalConnection connection_;
};

}  // namespace VELTA::BL
