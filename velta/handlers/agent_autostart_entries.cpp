#include "velta/handlers/agent_autostart_entries.h"

#include "velta/event_processor.h"
#include "velta/feature_views.h"

namespace VELTA::BL {

bool AgentAutoStartEntriesHost::MdrDisabled() {
  auto service = agent_.GetMdrService();
  auto* mdr = dynamic_cast<MdrServiceView*>(service.get());
  return mdr != nullptr && !mdr->IsEnabled();
}

std::unique_ptr<Feature> MakeAutoStartEntriesPublisherFeature(SystemMonitorAgent& agent) {
  auto proxy = agent.FindFeature(FeatureSlot::kMessageBrokerProxy);
  auto* processor = dynamic_cast<telemetry::broker::EventProcessor*>(proxy.get());
  if (processor == nullptr) return nullptr;
  // Shares ownership of the proxy feature, so the publisher's last pass can
  // still send while the agent releases its slots.
  return std::make_unique<AutoStartEntriesPublisherFeature>(
      agent, std::shared_ptr<telemetry::broker::EventProcessor>(proxy, processor));
}

}  // namespace VELTA::BL
