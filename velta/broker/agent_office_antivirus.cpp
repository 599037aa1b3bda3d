#include "velta/broker/agent_office_antivirus.h"

#include "velta/handlers/agent_queued_events.h"
#include "velta/sensor_api.h"

namespace VELTA::BL {

telemetry::broker::EventProcessor& AgentOfficeAntivirusContext::MessageBrokerProxy() {
  return AgentBrokerProxy(agent_);
}

ImageTrackChangesStore* AgentOfficeAntivirusContext::ImageTrackChangesDatabase() {
  return dynamic_cast<ImageTrackChangesStore*>(agent_.GetImageTrackChangesDatabase().get());
}

Kernel::ISensorProcess* AgentOfficeAntivirusContext::Sensor() {
  return agent_.GetSensorApi().get();
}

std::unique_ptr<Feature> MakeOfficeAntivirusPublisherFeature(SystemMonitorAgent& agent) {
  return std::make_unique<OfficeAntivirusPublisherFeature>(agent);
}

}  // namespace VELTA::BL
