#include "velta/telemetry/producers/ytm/qel_message_producer.h"

#include "platform/base/text.h"
#include "tool/system/system_version.h"
#include "tool/system_audit/image_info_cache.h"
#include "velta/agent.h"
#include "velta/detail/settings_log.h"
#include "velta/image_track_changes.h"
#include "velta/orsa/image_reports.h"
#include "velta/orsa/serializer.h"
#include "velta/qel_service.h"

namespace VELTA::BL {

namespace {

constexpr char kMagic[] = "YTM1";


void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

QelMessageProducer::QelMessageProducer(
    SystemMonitorAgent& agent, ServiceGetter service,
    std::shared_ptr<system_audit::caches::image_info_cache> image_cache, Identity identity,
    std::string user_id, bool flag)
    : service_(std::move(service)),
      image_cache_(std::move(image_cache)),
      identity_(identity),
      user_id_(std::move(user_id)),
      flag_(flag),
      filters_(agent, image_cache_, "QelMessageProducer") {
  reports_ = std::make_shared<Messages::OrsaServer::ImageReports>(
      Messages::OrsaServer::MakeLookupImageStore(image_cache_));
  VELTA_BL_LOG(500) << "QelMessageProducer was created: user id length=" << user_id_.size()
                    << ", flag=" << (flag_ ? "true" : "false");
}

QelMessageProducer::~QelMessageProducer() = default;

std::string QelMessageProducer::Frame(const std::string& document) const {
  std::string out(kMagic, 4);
  out.append(reinterpret_cast<const char*>(identity_.data()), identity_.size());
  out.push_back(flag_ ? 1 : 0);
  PutU32(out, static_cast<std::uint32_t>(user_id_.size()));
  out += user_id_;
  PutU32(out, static_cast<std::uint32_t>(document.size()));
  out += document;
  return out;
}

WireMessages QelMessageProducer::Serialize(const EventList& events) {
  Messages::OrsaServer::HostFacts host;
  host.hostName = winapi::get_computer_name(platform::ComputerNameDnsFullyQualified);
  WireMessages wire;
  for (const auto& document : Messages::OrsaServer::SerializeEach(reports_, host, events)) {
    std::string message = Frame(document.text);
    if (message.size() > QelServiceFeature::kMaxManagedProtectionMessage) {
      // It would be refused at every try and hold back the topic's queue.
      VELTA_BL_LOG(200) << "QelMessageProducer: a message of " << message.size()
                        << " bytes is dropped, type = " << document.event->TypeName();
      continue;
    }
    wire.push_back(std::move(message));
  }
  return wire;
}

bool QelMessageProducer::SendAll(const WireMessages& messages) {
  for (const std::string& message : messages) {
    if (!Send(message)) return false;
  }
  return true;
}

bool QelMessageProducer::Send(const std::string& message) {
  try {
    std::shared_ptr<IQelService> service = service_ ? service_() : nullptr;
    auto* connected = dynamic_cast<QelServiceFeature*>(service.get());
    if (connected == nullptr) {
      VELTA_BL_LOG(300) << "QelMessageProducer: the cloud network service is not connected";
    } else if (connected->SendManagedProtectionMessage(message)) {
      sent_.fetch_add(1);
      return true;
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "QelMessageProducer: send failed: " << e.what();
  }
  refused_.fetch_add(1);
  return false;
}

std::shared_ptr<IMessageProducer> MakeQelMessageProducer(
    SystemMonitorAgent& agent, const std::shared_ptr<Feature>& image_database,
    const QelMessageProducer::Identity& identity, const std::string& user_id, bool flag) {
  std::shared_ptr<system_audit::caches::image_info_cache> cache;
  if (auto* database = dynamic_cast<ImageTrackChangesDatabase*>(image_database.get()))
    cache = database->shared_cache();
  return std::make_shared<QelMessageProducer>(
      agent, [&agent] { return agent.GetQelService(); }, std::move(cache), identity, user_id,
      flag);
}

}  // namespace VELTA::BL
