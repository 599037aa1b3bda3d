// The producer of the topic "Ytm", the managed-protection channel: every
// event becomes one message (the central server's JSON document of that
// event behind the channel's head: the 16-byte client identity, the flag and
// the user id) sent through the cloud network service as a statistics
// buffer the cloud acknowledges. The events are filtered with the
// notification sections' filters, as for the central server.
//
// Message: "YTM1", the identity (16 bytes), the flag (1 byte), the user id's
// length (u32, little-endian) and UTF-8 bytes, the document's length (u32)
// and bytes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "velta/broker/message_producer.h"
#include "velta/orsa/filter_loading.h"

namespace system_audit::caches {
class image_info_cache;
}

namespace VELTA::Messages::OrsaServer {
class ImageReports;
}

namespace VELTA::BL {

class SystemMonitorAgent;
class Feature;
class IQelService;

class QelMessageProducer : public IMessageProducer {
 public:
  using Identity = std::array<std::uint8_t, 16>;
  // The cloud network service of the moment (the agent's, which may change
  // or be missing: the getter may throw).
  using ServiceGetter = std::function<std::shared_ptr<IQelService>()>;

  QelMessageProducer(SystemMonitorAgent& agent, ServiceGetter service,
                     std::shared_ptr<system_audit::caches::image_info_cache> image_cache,
                     Identity identity, std::string user_id, bool flag);
  ~QelMessageProducer() override;
  QelMessageProducer(const QelMessageProducer&) = delete;
  QelMessageProducer& operator=(const QelMessageProducer&) = delete;

  // One message per event that gives a wire event; an event whose message
  // would be above what the channel takes is dropped with a line.
  WireMessages Serialize(const EventList& events) override;
  // One by one, stopping at the first refusal.
  bool SendAll(const WireMessages& messages) override;
  bool Send(const std::string& message) override;
  std::wstring ServerUuid() override { return {}; }
  std::wstring ServerVersion() override { return {}; }
  EventList FilterMessages(const EventList& events) override { return filters_.Filter(events); }

  // The message of one document.
  std::string Frame(const std::string& document) const;
  const Identity& identity() const { return identity_; }
  const std::string& user_id() const { return user_id_; }
  bool flag() const { return flag_; }
  std::uint64_t sent() const { return sent_.load(); }
  std::uint64_t refused() const { return refused_.load(); }

 private:
  ServiceGetter service_;
  std::shared_ptr<system_audit::caches::image_info_cache> image_cache_;
  std::shared_ptr<Messages::OrsaServer::ImageReports> reports_;
  Identity identity_;
  std::string user_id_;
  bool flag_;
  NotificationFilters filters_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> refused_{0};
};

// The broker's "Ytm" entry: over the agent's image database and its cloud
// service.
std::shared_ptr<IMessageProducer> MakeQelMessageProducer(
    SystemMonitorAgent& agent, const std::shared_ptr<Feature>& image_database,
    const QelMessageProducer::Identity& identity, const std::string& user_id, bool flag);

}  // namespace VELTA::BL
