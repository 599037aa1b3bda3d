// The autostart entries publisher as the agent's feature of the
// kAutoStartEntriesPublisher slot: made in the regular part, configured by
// the agent from section 27 at the completion and on each change, released
// at the stop. Its events go to the broker proxy.
#pragma once

#include <memory>

#include "velta/agent.h"
#include "velta/handlers/autostart_entries_publisher.h"

namespace VELTA::BL {

class AgentAutoStartEntriesHost : public AutoStartEntriesHost {
 public:
  explicit AgentAutoStartEntriesHost(SystemMonitorAgent& agent) : agent_(agent) {}

  // The managed-detection service exists and its effective Enable is off.
  bool MdrDisabled() override;
  // The images.db cache is keyed by image hash and offers no look-up by path
  // and SHA-256: every record is collected from the file.
  bool GetCachedImageInfo(const std::wstring&, const std::vector<std::uint8_t>&,
                          system_audit::image_info&) override {
    return false;
  }

 private:
  SystemMonitorAgent& agent_;
};

class AutoStartEntriesPublisherFeature : public Feature, public AutoStartEntriesPublisherView {
 public:
  AutoStartEntriesPublisherFeature(SystemMonitorAgent& agent,
                                   std::shared_ptr<telemetry::broker::EventProcessor> proxy)
      : host_(agent), publisher_(host_, std::move(proxy)) {}
  void Configure(const Settings::AutoStartEntriesNotificationSettings& settings) override {
    publisher_.Configure(settings);
  }
  AutoStartEntriesPublisher& publisher() { return publisher_; }

 private:
  AgentAutoStartEntriesHost host_;
  AutoStartEntriesPublisher publisher_;
};

// The feature over the agent's broker proxy; null (the slot stays empty) when
// the agent has no proxy that takes events.
std::unique_ptr<Feature> MakeAutoStartEntriesPublisherFeature(SystemMonitorAgent& agent);

}  // namespace VELTA::BL
