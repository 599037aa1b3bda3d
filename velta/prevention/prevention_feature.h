// The prevention service as the agent runs it: the service of the
// kPrevention slot over a host that reaches the agent's settings manager,
// signal hub, sensor, system-critical-objects verifier, image database,
// event notifier and broker proxy. Made in the critical part after the
// code-injection service; its completion follows section 22 and applies it.
#pragma once

#include <memory>

#include "velta/agent.h"
#include "velta/handlers/agent_queued_events.h"
#include "velta/prevention/preventionservice.h"

namespace VELTA::BL {

class AgentPreventionHost : public PreventionServiceHost {
 public:
  explicit AgentPreventionHost(SystemMonitorAgent& agent) : agent_(agent), queued_(agent) {}

  bool IsShuttingDown() override { return agent_.IsShuttingDown(); }
  bool ReadSettings(Settings::PreventionSettings& out) override;
  void RaiseEnabled(std::shared_ptr<const Settings::PreventionSettings> settings) override;
  void RaiseDisabled(std::shared_ptr<const Settings::PreventionSettings> settings) override;
  SignalConnection SubscribeSettingsChanged(std::function<void(std::uint32_t)> handler) override;
  std::shared_ptr<Kernel::ISensorProcess> Sensor() override;
  std::shared_ptr<ISystemCriticalObjectsVerifier> ScoVerifier() override;
  ImageTrackChangesStore* ImageCache() override;
  void WriteEvent(std::uint16_t id, const PreventionRecord& record) override;
  telemetry::broker::EventProcessor& BrokerProxy() override;

 private:
  SystemMonitorAgent& agent_;
  AgentQueuedEventContext queued_;
};

class PreventionFeature : public Feature {
 public:
  explicit PreventionFeature(SystemMonitorAgent& agent);
  ~PreventionFeature() override;
  void Init() override;
  void InitComplete() override;
  void Shutdown() override;

  PreventionService& service() { return *service_; }

 private:
  AgentPreventionHost host_;
  std::unique_ptr<PreventionService> service_;
};

std::unique_ptr<Feature> MakePreventionFeature(SystemMonitorAgent& agent);

}  // namespace VELTA::BL
