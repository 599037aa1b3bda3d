/*
 * Passes each event on the caller's thread through up to four processors and then to the kernel
 * logger, and returns the broker's answer to the caller. The order matters, because the network
 * publisher can stop an event before the broker and the logger see it. The processors are resolved
 * once, at construction; the logger is looked up for each event.
 */
#include "velta/broker/message_broker_proxy.h"

#include "velta/broker/log.h"
#include "velta/etw/etw_kernel_logger.h"
#include "velta/kernel_logger_feature.h"

namespace VELTA::BL {

namespace {
// Gives null both for an empty slot and for a feature that processes no events, so one null check
// later covers both.
telemetry::broker::EventProcessor* AsProcessor(const std::shared_ptr<Feature>& feature) {
  return dynamic_cast<telemetry::broker::EventProcessor*>(feature.get());
}
}  // namespace

// The views are taken from features_, not from the arguments, which are already moved from by
// then; this needs features_ declared before them.
MessageBrokerProxy::MessageBrokerProxy(SystemMonitorAgent& agent, std::shared_ptr<Feature> broker,
                                       std::shared_ptr<Feature> kill_chain,
                                       std::shared_ptr<Feature> stream_hunt,
                                       std::shared_ptr<Feature> network_publisher)
    : agent_(agent),
      features_{std::move(broker), std::move(kill_chain), std::move(stream_hunt),
                std::move(network_publisher)},
      broker_(AsProcessor(features_[0])),
      kill_chain_(AsProcessor(features_[1])),
      stream_hunt_(AsProcessor(features_[2])),
      network_publisher_(AsProcessor(features_[3])) {}

bool MessageBrokerProxy::Process(const std::shared_ptr<telemetry::broker::Event>& event) {
  if (kill_chain_ != nullptr && kill_chain_->IsActive()) kill_chain_->Process(event);
  if (stream_hunt_ != nullptr && stream_hunt_->IsActive()) ProcessHunts(event);
  if (network_publisher_ != nullptr && network_publisher_->IsActive()) {
    network_publisher_->Process(event);
    // A data record ends here with true, since the publisher has counted it into its table; an
    // established record goes on to the broker as well.
    auto* terminating = dynamic_cast<TerminatingEventProcessor*>(network_publisher_);
    if (terminating != nullptr && terminating->NeedTerminateProcessing(event)) return true;
  }
  // The logger gets the event whether or not the broker took it, and has no say in the result.
  bool taken = false;
  if (broker_ != nullptr) taken = broker_->Process(event);
  PassToKernelLogger(event);
  return taken;
}

// A std::exception from a hunt is logged and dropped here, so the publisher and the broker still
// get the event.
void MessageBrokerProxy::ProcessHunts(const std::shared_ptr<telemetry::broker::Event>& event) {
  try {
    stream_hunt_->Process(event);
  } catch (const std::exception& e) {
    VELTA_BROKER_LOG(200) << "MessageBroker::ProcessHunts failed: " << e.what();
  }
}

void MessageBrokerProxy::PassToKernelLogger(
    const std::shared_ptr<telemetry::broker::Event>& event) {
  try {
    if (EtwKernelLogger* logger =
            AsKernelLogger(agent_.FindFeature(FeatureSlot::kKernelLogger).get()))
      logger->inject(event);
  } catch (const std::exception&) {
    // The recorder is optional: its absence or failure ends the road quietly.
  }
}

// An active network publisher alone does not make the proxy active.
bool MessageBrokerProxy::IsActive() const {
  return (broker_ != nullptr && broker_->IsActive()) ||
         (kill_chain_ != nullptr && kill_chain_->IsActive()) ||
         (stream_hunt_ != nullptr && stream_hunt_->IsActive());
}

bool MessageBrokerProxy::IsSubscribed(std::uint32_t consumer) const {
  return broker_ != nullptr && broker_->IsSubscribed(consumer);
}

std::vector<std::uint32_t> MessageBrokerProxy::GetConsumers() const {
  return broker_ != nullptr ? broker_->GetConsumers() : std::vector<std::uint32_t>{};
}

std::unique_ptr<Feature> MakeMessageBrokerProxy(SystemMonitorAgent& agent) {
  return std::make_unique<MessageBrokerProxy>(
      agent, agent.FindFeature(FeatureSlot::kMessageBroker),
      agent.FindFeature(FeatureSlot::kKillchainEngine),
      agent.FindFeature(FeatureSlot::kStreamHuntEngine),
      agent.FindFeature(FeatureSlot::kNetworkCommunicationPublisher));
}

}  // namespace VELTA::BL
