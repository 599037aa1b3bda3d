/*
 * Turns batches of telemetry events into syslog lines and passes them to one connection.
 * FilterMessages, Serialize and SendAll are separate steps, each taking the kind of list the step
 * before it returns. The filters load at construction and again on settings or bases signals,
 * while the format, sender and connection stay as the constructor made them. Each step counts what
 * it dropped or sent, and GetStatistics reads those counters.
 */
#include "velta/telemetry/producers/syslog/syslog_message_producer.h"

#include <exception>

#include "platform/base/text.h"
#include "platform/crypto/cert_store.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "tool/system/system_version.h"
#include "tool/system_audit/image_info_cache.h"
#include "velta/agent.h"
#include "velta/detail/settings_log.h"
#include "velta/image_track_changes.h"
#include "velta/orsa/default_certificate.h"
#include "velta/orsa/filter_loading.h"
#include "velta/registry_const_provider.h"
#include "velta/telemetry/producers/syslog/syslog_connection.h"
#include "velta/telemetry/producers/syslog/syslog_message_filter.h"
#include "velta/telemetry/producers/syslog/syslog_serializer.h"

namespace VELTA::BL {

namespace {

constexpr char kName[] = "SyslogMessageProducer";

// The agent's own client certificate, made on the first TLS handshake only.
class DefaultCertificateStorage : public tool::crypt::certificate_storage {
 public:
  // The name asked for is ignored: both overloads give the same certificate.
  platform::crypto::PCCERT_CONTEXT get(const std::string&) override { return Take(); }
  platform::crypto::PCCERT_CONTEXT get(const std::wstring&) override { return Take(); }

 private:
  // The lock keeps two first callers from both creating the certificate. An empty result is not
  // remembered, so the next call tries again. The caller gets a duplicated context, a reference of
  // its own to free, while certificate_ keeps the cached one.
  platform::crypto::PCCERT_CONTEXT Take() {
    std::lock_guard lock(mutex_);
    if (!certificate_) certificate_ = FindOrCreateDefaultClientCertificate();
    return platform::crypto::CertDuplicateCertificateContext(certificate_.get());
  }

  std::mutex mutex_;
  CertificatePtr certificate_;
};

}  // namespace

namespace Syslog {
// A value outside the known types falls back to RFC 5424 instead of failing.
Format FormatOf(std::int32_t type) {
  switch (static_cast<Settings::SyslogType>(type)) {
    case Settings::SyslogType::CEF:
      return Format::kCef;
    case Settings::SyslogType::LEEF:
      return Format::kLeef;
    default:
      return Format::kRfc5424;
  }
}
}  // namespace Syslog

// `settings` must not be null. format_ is computed from settings_, so settings_ has to be declared
// before it in the class.
SyslogMessageProducer::SyslogMessageProducer(
    SystemMonitorAgent& agent, std::shared_ptr<const Settings::SyslogServerSettings> settings,
    std::shared_ptr<system_audit::caches::image_info_cache> image_cache,
    std::shared_ptr<tool::crypt::certificate_storage> storage)
    : agent_(agent),
      settings_(std::move(settings)),
      image_cache_(std::move(image_cache)),
      format_(Syslog::FormatOf(static_cast<std::int32_t>(settings_->Type))) {
  // Taken unchecked; Priority replaces out-of-range values when a line is written. Facility 30
  // with severity 5 goes out as 13 * 8 + 5 = <109>.
  sender_.facility = settings_->Facility;
  sender_.severity = settings_->Severity;
  sender_.host =
      platform::WideToUtf8(winapi::get_computer_name(platform::ComputerNameDnsFullyQualified));
  sender_.version = platform::WideToUtf8(GetProductVersion());
  if (!storage) storage = std::make_shared<DefaultCertificateStorage>();
  connection_ = std::make_unique<Syslog::Connection>(*settings_, std::move(storage));
  VELTA_BL_LOG(500) << kName << " was created: server=" << settings_->Server.Address << ":"
                    << settings_->Server.Port << ", transport="
                    << Settings::SocketPortTypeToString(settings_->Server.PortType)
                    << ", tls=" << (settings_->UseTls ? "true" : "false")
                    << ", type=" << Settings::SyslogTypeToString(settings_->Type);
  // The slot holds its own reference to the guard, so it can test `alive` even when the producer
  // is gone, and touches `this` only under the lock.
  settings_connection_ = agent_.GetSignalCommutator().Subscribe(
      [this, guard = slot_guard_](const ApplicationSettingsChangedSignal& signal) {
        std::lock_guard lock(guard->lock);
        if (guard->alive) OnSettingsChanged(signal.section);
      });
  bases_connection_ = agent_.GetSignalCommutator().Subscribe(
      [this, guard = slot_guard_](const ApplicationBasesChangedSignal&) {
        std::lock_guard lock(guard->lock);
        if (!guard->alive) return;
        for (std::uint32_t section : kFilterSections) OnSettingsChanged(section);
      });
  // Loading after subscribing means a change signalled in between still causes a reload.
  for (std::uint32_t section : kFilterSections) OnSettingsChanged(section);
}

// Taking the guard's lock waits for a slot that is already running; later ones see `alive` false
// and return. Only then may the connection and filters go.
SyslogMessageProducer::~SyslogMessageProducer() {
  settings_connection_.Disconnect();
  bases_connection_.Disconnect();
  {
    std::lock_guard lock(slot_guard_->lock);
    slot_guard_->alive = false;
  }
  connection_.reset();
  filters_.Clear();
}

// A failure is logged and stays here, so the loops over kFilterSections go on to the next section.
void SyslogMessageProducer::OnSettingsChanged(std::uint32_t section) {
  try {
    LoadNotificationFilter(agent_, section, filters_, image_cache_,
                           (std::string(kName) + ": ").c_str());
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << kName << ": Unable to load filters: " << e.what();
  }
}

// True means drop. When the filter throws, the event is kept.
bool SyslogMessageProducer::IsFiltered(const telemetry::events::BaseEvent& event) {
  try {
    Syslog::MessageFilter filter(filters_);
    return filter.IsFiltered(event);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << kName << "::IsFiltered failed: " << e.what();
    return false;
  }
}

EventList SyslogMessageProducer::FilterMessages(const EventList& events) {
  EventList output;
  output.reserve(events.size());
  for (const auto& event : events) {
    if (!IsFiltered(*event)) {
      output.push_back(event);
    } else {
      filtered_.fetch_add(1);
      VELTA_BL_LOG(400) << kName << ": message filtered, type = " << event->TypeName();
    }
  }
  return output;
}

// The result can be shorter than the input, so positions do not match. One record serves all
// events, so Build must leave nothing of the previous event in it.
WireMessages SyslogMessageProducer::Serialize(const EventList& events) {
  WireMessages messages;
  messages.reserve(events.size());
  Syslog::RecordBuilder builder;
  Syslog::Record record;
  for (const auto& event : events) {
    if (!builder.Build(*event, record)) {
      unwritten_.fetch_add(1);
      VELTA_BL_LOG(300) << kName << ": no syslog text for type = " << event->TypeName();
      continue;
    }
    messages.push_back(Syslog::FormatMessage(format_, sender_, record));
  }
  return messages;
}

// Stops at the first refusal. If the second of three messages fails, the first is already sent and
// the third is neither tried nor counted; repeating the whole list would send the first again.
bool SyslogMessageProducer::SendAll(const WireMessages& messages) {
  for (const std::string& message : messages) {
    if (!Send(message)) return false;
  }
  return true;
}

bool SyslogMessageProducer::Send(const std::string& message) {
  if (connection_->Send(message)) {
    sent_.fetch_add(1);
    return true;
  }
  refused_.fetch_add(1);
  return false;
}

// Counters are read one by one, so a concurrent send may show in one and not another.
Syslog::Statistics SyslogMessageProducer::GetStatistics() const {
  return {filtered_.load(), unwritten_.load(), sent_.load(), refused_.load()};
}

std::shared_ptr<IMessageProducer> MakeSyslogMessageProducer(
    SystemMonitorAgent& agent, const Settings::SyslogServerSettings& settings,
    const std::shared_ptr<Feature>& image_database) {
  // Stays null when the feature is null or of another type.
  std::shared_ptr<system_audit::caches::image_info_cache> cache;
  if (auto* database = dynamic_cast<ImageTrackChangesDatabase*>(image_database.get()))
    cache = database->shared_cache();
  return std::make_shared<SyslogMessageProducer>(
      agent, std::make_shared<const Settings::SyslogServerSettings>(settings), std::move(cache));
}

}  // namespace VELTA::BL
