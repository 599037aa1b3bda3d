/*
 * Runs the Jorv topic on top of a central-server producer held in server_, adding a path of its
 * own for heartbeats. A batch goes through FilterMessages, Serialize and SendAll in that order.
 * Between the last two a heartbeat exists as the marker text kHeartbeat, which Send turns into a
 * connect, while other text is posted by server_. Connection state, identity and statistics live
 * in server_, so the remaining methods just forward to it.
 */
#include "velta/telemetry/producers/jorv/jorv_message_producer.h"

#include <unordered_set>

#include "settings/settings_ser/message_broker_settings.h"
#include "velta/detail/settings_log.h"
#include "velta/messages/product_start.h"
#include "velta/orsa/orsa_server_message_producer.h"

namespace VELTA::BL {

namespace Jorv {

namespace {

bool IsHeartbeat(const telemetry::events::BaseEvent& event) {
  return dynamic_cast<const Messages::ProductStart*>(&event) != nullptr;
}

// Assigning through the base reference copies the TelemetryServerSettings part; what
// OrsaServerSettings adds to it keeps its defaults.
std::shared_ptr<const Settings::OrsaServerSettings> AsServerSettings(
    const Settings::JorvServerSettings& settings) {
  auto server = std::make_shared<Settings::OrsaServerSettings>();
  static_cast<Settings::TelemetryServerSettings&>(*server) = settings;
  return server;
}

std::shared_ptr<const Settings::ThrottlingSettings> NoThrottling() {
  auto throttling = std::make_shared<Settings::ThrottlingSettings>();
  throttling->Enable = false;
  return throttling;
}

}  // namespace

// The settings pointer is dereferenced at once, so it must not be null. server_ gets a converted
// copy, and the original is not kept.
MessageProducer::MessageProducer(SystemMonitorAgent& agent,
                                 std::shared_ptr<const Settings::JorvServerSettings> settings)
    : server_(std::make_unique<OrsaServerMessageProducer>(
          agent, AsServerSettings(*settings), NoThrottling(), nullptr,
          ServerRole{L"JorvServerUuid", L"JorvServerVersion", false})) {
  VELTA_BL_LOG(500) << "Jorv producer was created: servers=" << settings->Servers.size();
}

// Defined here because the header only forward-declares OrsaServerMessageProducer, and unique_ptr
// needs the complete type to delete it.
MessageProducer::~MessageProducer() = default;

EventList MessageProducer::FilterMessages(const EventList& events) {
  EventList others;
  for (const auto& event : events)
    if (!IsHeartbeat(*event)) others.push_back(event);
  const EventList kept = server_->FilterMessages(others);
  // Survivors are matched by address, so this relies on the inner filter handing back the same
  // event objects. kept holds them alive while the addresses are in use.
  const std::unordered_set<const telemetry::events::BaseEvent*> passed = [&] {
    std::unordered_set<const telemetry::events::BaseEvent*> set;
    for (const auto& event : kept) set.insert(event.get());
    return set;
  }();
  EventList output;
  // Walking the input again restores its order: from exit A, heartbeat, exit B with A filtered
  // out, the result is heartbeat, exit B.
  for (const auto& event : events) {
    if (IsHeartbeat(*event) || passed.count(event.get())) output.push_back(event);
  }
  return output;
}

WireMessages MessageProducer::Serialize(const EventList& events) {
  WireMessages messages;
  EventList others;
  for (const auto& event : events) {
    if (IsHeartbeat(*event)) {
      messages.emplace_back(kHeartbeat);
    } else {
      others.push_back(event);
    }
  }
  // A batch of heartbeats alone must not produce a document, so the inner serializer is skipped.
  if (!others.empty()) {
    for (std::string& document : server_->Serialize(others))
      messages.push_back(std::move(document));
  }
  return messages;
}

bool MessageProducer::SendAll(const WireMessages& messages) {
  for (const std::string& message : messages) {
    if (!Send(message)) {
      VELTA_BL_LOG(300) << "Jorv producer: the server refused a message; the rest waits";
      return false;
    }
  }
  return true;
}

// A heartbeat counts as sent when Connect yields a connection; nothing is posted for it.
bool MessageProducer::Send(const std::string& message) {
  if (message == kHeartbeat) return server_->Connect() != nullptr;
  return server_->Send(message);
}

std::wstring MessageProducer::ServerUuid() {
  return server_->ServerUuid();
}

std::wstring MessageProducer::ServerVersion() {
  return server_->ServerVersion();
}

void MessageProducer::SetSelfDefenseState(bool enabled) {
  server_->SetSelfDefenseState(enabled);
}

Settings::MessageBrokerStatistics MessageProducer::GetStatistics() {
  return server_->GetStatistics();
}

bool MessageProducer::IsConnected() {
  return server_->IsConnected();
}

}  // namespace Jorv

std::shared_ptr<IMessageProducer> MakeJorvMessageProducer(
    SystemMonitorAgent& agent, const Settings::JorvServerSettings& settings,
    const std::shared_ptr<Feature>&) {
  // The image database is not used: its "sent" marks are the central server's.
  return std::make_shared<Jorv::MessageProducer>(
      agent, std::make_shared<const Settings::JorvServerSettings>(settings));
}

}  // namespace VELTA::BL
