// The Office antivirus publisher as the agent's feature of the
// kOfficeAntivirusPublisher slot: made in the regular part after the
// autostart-entries publisher, configured from section 27 at the completion
// and on each change, released at the stop.
#pragma once

#include <memory>

#include "velta/agent.h"
#include "velta/broker/office_antivirus_publisher.h"

namespace VELTA::BL {

// Every feature is reached at the time of use, as the queued handlers do.
class AgentOfficeAntivirusContext : public OfficeAntivirusContext {
 public:
  explicit AgentOfficeAntivirusContext(SystemMonitorAgent& agent) : agent_(agent) {}
  telemetry::broker::EventProcessor& MessageBrokerProxy() override;
  ImageTrackChangesStore* ImageTrackChangesDatabase() override;
  Kernel::ISensorProcess* Sensor() override;
  bool IsShuttingDown() override { return agent_.IsShuttingDown(); }

 private:
  SystemMonitorAgent& agent_;
};

class OfficeAntivirusPublisherFeature : public Feature, public OfficeAntivirusPublisherView {
 public:
  explicit OfficeAntivirusPublisherFeature(SystemMonitorAgent& agent)
      : context_(agent), publisher_(context_) {}
  void Configure(const Settings::AutoStartEntriesNotificationSettings& settings) override {
    publisher_.Configure(settings);
  }
  OfficeAntivirusPublisher& publisher() { return publisher_; }

 private:
  AgentOfficeAntivirusContext context_;
  OfficeAntivirusPublisher publisher_;
};

std::unique_ptr<Feature> MakeOfficeAntivirusPublisherFeature(SystemMonitorAgent& agent);

}  // namespace VELTA::BL
