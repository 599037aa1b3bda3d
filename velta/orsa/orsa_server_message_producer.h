// The producer of the topic "Orsa": what the central analysis server's
// telemetry needs on the agent's side. It knows the host and the sensor,
// keeps the default client certificate, the filters of the notification
// sections and the throttling state, remembers the server's identity and
// runs a periodic operation that reacts to a changed server and refreshes
// the image cache's "sent" marks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velta/broker/message_producer.h"
#include "velta/detail/settings_signals.h"
#include "velta/orsa/connection_monitor.h"
#include "velta/orsa/default_certificate.h"
#include "velta/orsa/message_filter.h"
#include "velta/orsa/throttling.h"

namespace VELTA::Settings {
struct OrsaServerSettings;
struct ThrottlingSettings;
}  // namespace VELTA::Settings

namespace system_audit {
class periodic_timer;
namespace caches {
class image_info_cache;
}
}  // namespace system_audit

namespace VELTA::Messages::OrsaServer {
class ImageReports;
class ReportedImages;
struct HostFacts;
}  // namespace VELTA::Messages::OrsaServer

namespace VELTA::BL {

class SystemMonitorAgent;
class Feature;
class OrsaHttpClient;

// True when the server's DER certificate is the pinned one; otherwise logs
// both public-key hashes.
bool CheckPinnedCertificate(const std::vector<std::uint8_t>& pinned,
                            const std::vector<std::uint8_t>& server);

class OrsaServerMessageProducer : public IMessageProducer, public ServerProducerState {
 public:
  // Echoes a changed installation id to the server (the wire part sets it).
  using EchoHook = std::function<void(const std::wstring& installation_id)>;

  static constexpr std::uint32_t kPeriodicDueMs = 10000;
  static constexpr std::uint32_t kPeriodicPeriodMs = 60000;

  // `image_cache` may be empty: nothing is then described as sent or unmarked.
  OrsaServerMessageProducer(SystemMonitorAgent& agent,
                            std::shared_ptr<const Settings::OrsaServerSettings> settings,
                            std::shared_ptr<const Settings::ThrottlingSettings> throttling,
                            std::shared_ptr<system_audit::caches::image_info_cache> image_cache);
  ~OrsaServerMessageProducer() override;
  OrsaServerMessageProducer(const OrsaServerMessageProducer&) = delete;
  OrsaServerMessageProducer& operator=(const OrsaServerMessageProducer&) = delete;

  // IMessageProducer
  // One document for the whole batch; none when no event gives a wire event.
  WireMessages Serialize(const EventList& events) override;
  // The images the documents describe count as told once the broker has
  // them sent or (refused) stored.
  bool SendAll(const WireMessages& messages) override;
  // PostEvents, not forced.
  bool Send(const std::string& message) override;
  std::wstring ServerUuid() override;
  std::wstring ServerVersion() override;
  // Filters and throttles as ever, also while the agent stops: the broker
  // stores what a stop cuts short, and it must hold what the rules keep.
  EventList FilterMessages(const EventList& events) override;

  // ServerProducerState
  void SetSelfDefenseState(bool enabled) override { self_defense_.store(enabled); }
  Settings::MessageBrokerStatistics GetStatistics() override { return throttle_.GetStatistics(); }
  bool IsConnected() override { return monitor_->IsConnected(); }

  // True when the event is dropped; a filter's exception keeps it.
  bool IsFiltered(const telemetry::events::BaseEvent& event);
  void Throttle(EventList& events) { throttle_.Throttle(events); }

  void OnSettingsChanged(std::uint32_t section);
  void OnApplicationBasesChanged();
  void PeriodicOperation();
  // True once the echo was posted, or cannot be made (no process 4).
  bool SpawnEchoORSAInstallationId(const std::wstring& installation_id);

  // The host object of the connect request.
  std::string BuildHostInfo();
  // Asks the directory for the host DN while it is empty.
  void UpdateHostDn();

  const OrsaFilterSlots& filters() const { return filters_; }
  OrsaServerConnectionMonitor& connection_monitor() { return *monitor_; }
  EventThrottle& throttle() { return throttle_; }
  CertificatePtr default_client_certificate() const { return certificate_; }
  const std::wstring& sensor_id() const { return sensor_id_; }
  const std::wstring& host_name() const { return host_name_; }
  const std::wstring& user_agent() const { return user_agent_; }
  std::wstring host_dn();
  bool image_cache_ttl_enabled() const { return ttl_enabled_; }
  std::uint32_t image_cache_ttl() const { return ttl_; }
  bool self_defense_state() const { return self_defense_.load(); }
  // Set first thing by the destructor; a periodic run in progress stops.
  bool stopping() const { return shutdown_.load(); }

  // Set by the connect when the server's installation id changed.
  void SetServerChanged(bool changed) { server_changed_.store(changed); }
  bool IsServerChanged() const { return server_changed_.load(); }
  void SetServerIdentity(const std::wstring& installation_id, const std::wstring& version);
  void SetEchoHook(EchoHook hook);
  // The HTTPS client of the wire part; empty while not connected.
  void SetHttpClient(std::shared_ptr<void> client);
  std::shared_ptr<void> GetHttpClient();

  // The wire. The client of the settings (throws on empty servers and
  // client-certificate errors); the held client, connecting when there is
  // none; the connect (never throws, empty on failure); one document's post
  // (true: done with, false: keep it).
  std::shared_ptr<OrsaHttpClient> CreateHttpClient();
  std::shared_ptr<OrsaHttpClient> GetClient();
  std::shared_ptr<OrsaHttpClient> Connect();
  bool PostEvents(const std::string& message, bool force);
  void StoreServerUuid(const std::wstring& installation_id);
  void StoreServerVersion(const std::wstring& version);
  // The file change of process 4 named "ORSA-UUID:" + id, posted forced.
  bool EchoInstallationId(const std::wstring& installation_id);
  std::wstring api_path() {
    std::lock_guard lock(state_lock_);
    return api_path_;
  }

 private:
  // What the serializer writes of the host.
  Messages::OrsaServer::HostFacts HostFacts();
  void ReadEnvironment();
  void ReadCachedServerIdentity();
  // The proxy provider's remembered proxy and credentials go.
  void ClearProxyCache();
  void UnmarkAll(std::uint32_t ttl_seconds);

  std::recursive_mutex state_lock_;
  std::shared_ptr<Messages::OrsaServer::ImageReports> reports_;
  SystemMonitorAgent& agent_;
  std::shared_ptr<system_audit::caches::image_info_cache> image_cache_;
  std::shared_ptr<const Settings::OrsaServerSettings> settings_;
  std::shared_ptr<void> http_client_;
  std::wstring sensor_id_;
  std::wstring host_name_;
  std::wstring host_dn_;
  std::wstring user_agent_;
  std::atomic<bool> shutdown_{false};
  bool ttl_enabled_ = true;
  std::atomic<bool> server_changed_{false};
  std::uint32_t ttl_ = 86400;
  std::atomic<std::int64_t> last_unmark_{0};  // seconds since 1970
  std::atomic<bool> self_defense_{false};
  std::uint64_t creation_time_ = 0;  // FILETIME
  std::wstring server_uuid_;
  std::wstring server_version_;
  std::wstring api_version_ = L"v1";
  std::wstring api_path_;
  std::wstring api_query_;
  CertificatePtr certificate_;
  OrsaFilterSlots filters_;
  std::shared_ptr<OrsaServerConnectionMonitor> monitor_;
  EventThrottle throttle_;
  EchoHook echo_;
  std::mutex pending_lock_;
  std::unique_ptr<Messages::OrsaServer::ReportedImages> pending_;
  // The signal slots run on the agent's work queue and may be running while
  // the producer is destroyed (a disconnect does not wait for them): they run
  // under this guard's lock and only while the producer lives.
  struct SlotGuard {
    std::mutex lock;
    bool alive = true;
  };
  std::shared_ptr<SlotGuard> slot_guard_ = std::make_shared<SlotGuard>();
  SignalConnection settings_connection_;
  SignalConnection bases_connection_;
  std::unique_ptr<system_audit::periodic_timer> timer_;
};

// The broker's "Orsa" entry: the producer over the MessageBroker section's
// OrsaServer and Throttling values and the agent's image database.
std::shared_ptr<IMessageProducer> MakeOrsaServerMessageProducer(
    SystemMonitorAgent& agent, const Settings::OrsaServerSettings& settings,
    const Settings::ThrottlingSettings& throttling, const std::shared_ptr<Feature>& image_database);

}  // namespace VELTA::BL
