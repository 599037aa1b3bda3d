#include "velta/agent_program.h"

#include "velta/event_processor.h"
#include "velta/handlers/agent_process_events.h"
#include "velta/handlers/agent_queued_events.h"
#include "velta/heartbeat/heartbeat.h"

namespace VELTA::BL {

FeatureFactoryTable ProgramFeatureFactories() {
  FeatureFactoryTable table = DefaultFeatureFactories();
  table[static_cast<std::size_t>(FeatureSlot::kCreateProcessNotification)] =
      [](SystemMonitorAgent& agent) -> std::unique_ptr<Feature> {
    // Its start asks the broker proxy whether anyone takes the events; the
    // critical part has made the proxy by now, or there is none.
    auto proxy = agent.FindFeature(FeatureSlot::kMessageBrokerProxy);
    if (dynamic_cast<telemetry::broker::EventProcessor*>(proxy.get()) == nullptr) return nullptr;
    return std::make_unique<CreateProcessNotificationFeature>(
        agent, [&agent]() -> EtwKernelLogger& { return agent.GetKernelLogger(); });
  };
  table[static_cast<std::size_t>(FeatureSlot::kFileChangeNotification)] =
      [](SystemMonitorAgent& agent) -> std::unique_ptr<Feature> {
    return std::make_unique<FileChangeNotificationFeature>(agent);
  };
  table[static_cast<std::size_t>(FeatureSlot::kLoadedImageNotification)] =
      [](SystemMonitorAgent& agent) -> std::unique_ptr<Feature> {
    return std::make_unique<LoadedImageNotificationFeature>(agent);
  };
  return table;
}

void InstallProgramFeatures() {
  SystemMonitorAgent::SetInstanceFactories(ProgramFeatureFactories());
  InstallProductStartHeartbeat();
  InstallSensorApi();
}

}  // namespace VELTA::BL
