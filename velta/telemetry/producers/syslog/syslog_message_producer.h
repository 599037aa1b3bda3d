// The producer of the topic "Syslog": every event its filters keep becomes
// one syslog message (CEF, LEEF, or an RFC 5424 line for the type
// "Unknown") to the receiver of the SyslogServer settings, over UDP, TCP or
// TLS. It has no server identity.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "velta/broker/message_producer.h"
#include "velta/detail/settings_signals.h"
#include "velta/orsa/message_filter.h"
#include "velta/telemetry/producers/syslog/syslog_format.h"

namespace VELTA::Settings {
struct SyslogServerSettings;
}
namespace system_audit::caches {
class image_info_cache;
}
namespace tool::crypt {
class certificate_storage;
}

namespace VELTA::BL {

class SystemMonitorAgent;
class Feature;

namespace Syslog {
class Connection;

struct Statistics {
  std::uint64_t filtered = 0;   // events the filters dropped
  std::uint64_t unwritten = 0;  // events kept that have no syslog text
  std::uint64_t sent = 0;       // messages written to the receiver
  std::uint64_t refused = 0;    // sends that failed
};

// The format of the settings' type: "Unknown" (and any value the settings
// do not name) sends RFC 5424 lines.
Format FormatOf(std::int32_t type);
}  // namespace Syslog

class SyslogMessageProducer : public IMessageProducer {
 public:
  // `storage` gives the certificate a TLS connection presents; empty: the
  // agent's default client certificate.
  SyslogMessageProducer(SystemMonitorAgent& agent,
                        std::shared_ptr<const Settings::SyslogServerSettings> settings,
                        std::shared_ptr<system_audit::caches::image_info_cache> image_cache,
                        std::shared_ptr<tool::crypt::certificate_storage> storage = nullptr);
  ~SyslogMessageProducer() override;
  SyslogMessageProducer(const SyslogMessageProducer&) = delete;
  SyslogMessageProducer& operator=(const SyslogMessageProducer&) = delete;

  // One message per event with a syslog text, in the events' order.
  WireMessages Serialize(const EventList& events) override;
  // In order; stops at the first refusal.
  bool SendAll(const WireMessages& messages) override;
  bool Send(const std::string& message) override;
  std::wstring ServerUuid() override { return {}; }
  std::wstring ServerVersion() override { return {}; }
  EventList FilterMessages(const EventList& events) override;

  // True when the event is dropped; a filter's exception keeps it.
  bool IsFiltered(const telemetry::events::BaseEvent& event);
  void OnSettingsChanged(std::uint32_t section);
  Syslog::Statistics GetStatistics() const;
  const OrsaFilterSlots& filters() const { return filters_; }
  Syslog::Format format() const { return format_; }

 private:
  SystemMonitorAgent& agent_;
  std::shared_ptr<const Settings::SyslogServerSettings> settings_;
  std::shared_ptr<system_audit::caches::image_info_cache> image_cache_;
  Syslog::Format format_;
  Syslog::Sender sender_;
  OrsaFilterSlots filters_;
  std::unique_ptr<Syslog::Connection> connection_;
  std::atomic<std::uint64_t> filtered_{0};
  std::atomic<std::uint64_t> unwritten_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> refused_{0};
  // The signal slots run on the agent's work queue and may run while the
  // producer goes: under this guard and only while it lives.
  struct SlotGuard {
    std::mutex lock;
    bool alive = true;
  };
  std::shared_ptr<SlotGuard> slot_guard_ = std::make_shared<SlotGuard>();
  SignalConnection settings_connection_;
  SignalConnection bases_connection_;
};

// The broker's "Syslog" entry: the producer over the MessageBroker section's
// SyslogServer values and the agent's image database.
std::shared_ptr<IMessageProducer> MakeSyslogMessageProducer(
    SystemMonitorAgent& agent, const Settings::SyslogServerSettings& settings,
    const std::shared_ptr<Feature>& image_database);

}  // namespace VELTA::BL
