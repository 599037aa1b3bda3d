// The producer of the topic "Jorv": the industrial-security server, which
// speaks the central server's HTTPS scheme. Its events go as the central
// server's event documents, one post per document, to the JorvServer
// settings' server; the broker's heartbeat (ProductStart) goes as a connect,
// which carries the host object. The server's identity is kept apart from
// the central server's ("JorvServerUuid", "JorvServerVersion"), and images
// are described in every document that names them: the image cache's "sent"
// marks belong to the central server.
#pragma once

#include <memory>
#include <string>

#include "velta/broker/message_producer.h"

namespace VELTA::Settings {
struct JorvServerSettings;
}

namespace VELTA::BL {

class SystemMonitorAgent;
class Feature;
class OrsaServerMessageProducer;

namespace Jorv {

// The wire message that stands for a heartbeat (a connect, not a post).
inline constexpr char kHeartbeat[] = "jorv:heartbeat";

class MessageProducer : public IMessageProducer, public ServerProducerState {
 public:
  MessageProducer(SystemMonitorAgent& agent,
                  std::shared_ptr<const Settings::JorvServerSettings> settings);
  ~MessageProducer() override;
  MessageProducer(const MessageProducer&) = delete;
  MessageProducer& operator=(const MessageProducer&) = delete;

  // One heartbeat message per heartbeat, then one document of the other events.
  WireMessages Serialize(const EventList& events) override;
  // One by one; stops at the first refusal.
  bool SendAll(const WireMessages& messages) override;
  bool Send(const std::string& message) override;
  std::wstring ServerUuid() override;
  std::wstring ServerVersion() override;
  // Heartbeats always; the other events as the central-server filters decide.
  EventList FilterMessages(const EventList& events) override;

  void SetSelfDefenseState(bool enabled) override;
  Settings::MessageBrokerStatistics GetStatistics() override;
  bool IsConnected() override;

  OrsaServerMessageProducer& server() { return *server_; }

 private:
  std::unique_ptr<OrsaServerMessageProducer> server_;
};

}  // namespace Jorv

// The broker's "Jorv" entry.
std::shared_ptr<IMessageProducer> MakeJorvMessageProducer(
    SystemMonitorAgent& agent, const Settings::JorvServerSettings& settings,
    const std::shared_ptr<Feature>& image_database);

}  // namespace VELTA::BL
