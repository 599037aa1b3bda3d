// The one entry through which event sources hand an event to every consumer:
// the kill-chain engine, the stream hunt engine, the network communication
// publisher, the broker and last the kernel logger's recorder.
#pragma once

#include <memory>

#include "velta/agent.h"
#include "velta/event_processor.h"

namespace VELTA::BL {

// The network communication publisher ends the road of the events it takes whole.
class TerminatingEventProcessor {
 public:
  virtual ~TerminatingEventProcessor() = default;
  virtual bool NeedTerminateProcessing(const std::shared_ptr<telemetry::broker::Event>& event) = 0;
};

class MessageBrokerProxy : public Feature, public telemetry::broker::EventProcessor {
 public:
  // Any processor may be absent: it then counts as inactive. The broker is
  // the only one the consumers are asked of.
  MessageBrokerProxy(SystemMonitorAgent& agent, std::shared_ptr<Feature> broker,
                     std::shared_ptr<Feature> kill_chain, std::shared_ptr<Feature> stream_hunt,
                     std::shared_ptr<Feature> network_publisher);

  bool Process(const std::shared_ptr<telemetry::broker::Event>& event) override;
  bool IsActive() const override;
  bool IsSubscribed(std::uint32_t consumer) const override;
  std::vector<std::uint32_t> GetConsumers() const override;

 private:
  void ProcessHunts(const std::shared_ptr<telemetry::broker::Event>& event);
  void PassToKernelLogger(const std::shared_ptr<telemetry::broker::Event>& event);

  SystemMonitorAgent& agent_;
  // Kept as features so they outlive the proxy's callers; the views below
  // point into them.
  std::shared_ptr<Feature> features_[4];
  telemetry::broker::EventProcessor* broker_;
  telemetry::broker::EventProcessor* kill_chain_;
  telemetry::broker::EventProcessor* stream_hunt_;
  telemetry::broker::EventProcessor* network_publisher_;
};

// The agent's proxy over the four slots as they are when it is made.
std::unique_ptr<Feature> MakeMessageBrokerProxy(SystemMonitorAgent& agent);

}  // namespace VELTA::BL
