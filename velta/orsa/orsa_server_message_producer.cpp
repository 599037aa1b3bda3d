/*
 * Turns batches of agent events into documents for the Orsa server and hands them to the wire,
 * while keeping the filters, server identity and client that this needs. Serialize leaves the
 * images its document describes in pending_, and SendAll commits them after posting, so the two
 * calls belong together: a second Serialize before SendAll replaces what the first one left.
 * Signal slots reload filters and a timer runs PeriodicOperation beside the sending path, so the
 * client, identity, host DN and echo hook are used under state_lock_ once construction is over.
 * The constructor starts these callers last, and the destructor stops them before it frees what
 * they use.
 */
#include "velta/orsa/orsa_server_message_producer.h"
#include "velta/orsa/orsa_proxy.h"

#include <ctime>
#include <exception>
#include <stdexcept>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "settings/settings_ser/account_logon_settings.h"
#include "settings/settings_ser/file_change_settings.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "settings/settings_ser/process_notification_settings.h"
#include "settings/settings_ser/registry_network_settings.h"
#include "tool/system/system_version.h"
#include "tool/system/wow64.h"
#include "tool/system_audit/cleanup_timer.h"
#include "tool/system_audit/image_info_cache.h"
#include "velta/agent.h"
#include "velta/agent_settings.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/storage_api.h"
#include "velta/filters/account_logon_filter.h"
#include "velta/filters/console_input_filter.h"
#include "velta/filters/file_change_filter.h"
#include "velta/filters/filter_services.h"
#include "velta/filters/image_load_filter.h"
#include "velta/filters/network_filter.h"
#include "velta/filters/process_creation_filter.h"
#include "velta/filters/qel_lazy_init.h"
#include "velta/filters/threat_detect_filter.h"
#include "velta/filters/windows_registry_filter.h"
#include "velta/image_track_changes.h"
#include "velta/orsa/filter_loading.h"
#include "velta/orsa/host_info.h"
#include "velta/orsa/image_reports.h"
#include "velta/orsa/serializer.h"
#include "velta/orsa/serializer_internal.h"
#include "velta/registry_const_provider.h"
#include "velta/sensor_id.h"

namespace VELTA::BL {

namespace {

constexpr WORD kProcessorArchitectureAmd64 = 9;

// Without an image cache no image is known or marked: each document
// describes the images it names.
class NoImageStore : public Messages::OrsaServer::ImageStore {
 public:
  bool Find(const Messages::OrsaServer::ImageHash&, system_audit::image_info&) override {
    return false;
  }
  bool IsMarked(const Messages::OrsaServer::ImageHash&) override { return false; }
  void Mark(const system_audit::image_info&) override {}
};

const char* BoolText(bool value) {
  return value ? "true" : "false";
}

std::int64_t NowSeconds() {
  return platform::FileTimeToUnixSeconds(platform::GetSystemTimeAsFileTime());
}

// The result has the form EDR/4.0 (os version; Win32; x64) VELTA/product version. Every
// architecture value other than 9 is written as x86.
std::wstring BuildUserAgent() {
  const SystemVersionInfo version;
  const bool x64 = version.SystemInfo.wProcessorArchitecture == kProcessorArchitectureAmd64;
  return L"EDR/4.0 (" + winapi::os_version_string(version) + L"; Win32;" +
         (x64 ? L" x64" : L" x86") + L") VELTA/" + GetProductVersion();
}

// Ids outside 85 to 88 write nothing, so the monitor may report other ids without harm.
void WriteConnectionEvent(SystemMonitorAgent& agent, std::uint32_t id) {
  const OrsaConnectionRecord record;  // an empty address, reason 0
  ProductEventWriter& notifier = agent.GetEventNotifier();
  switch (id) {
    case 85:
      notifier.WriteOrsaServerConnectionUnavailable(record);
      break;
    case 86:
      notifier.WriteOrsaServerConnectionEstablished(record);
      break;
    case 87:
      notifier.WriteOrsaServerInvalidCertificate(record);
      break;
    case 88:
      notifier.WriteOrsaClientInvalidCertificate(record);
      break;
    default:
      break;
  }
}

}  // namespace

// What the slots and the timer callback read is filled in before the subscriptions and the timer
// start, because both can call into the object before this constructor returns. New members used
// by those callbacks must be set above them.
OrsaServerMessageProducer::OrsaServerMessageProducer(
    SystemMonitorAgent& agent, std::shared_ptr<const Settings::OrsaServerSettings> settings,
    std::shared_ptr<const Settings::ThrottlingSettings> throttling,
    std::shared_ptr<system_audit::caches::image_info_cache> image_cache, ServerRole role)
    : role_(role),
      agent_(agent),
      image_cache_(std::move(image_cache)),
      settings_(std::move(settings)),
      monitor_(std::make_shared<OrsaServerConnectionMonitor>(
          [&agent, events = role.connection_events](std::uint32_t id) {
            // The flag is a copy and the producer is not captured, so the callback does not touch
            // members that are still being constructed at this point.
            if (events) WriteConnectionEvent(agent, id);
          })),
      throttle_(*throttling) {
  // Either branch gives a store, so reports_ is never empty and Serialize and BuildHostInfo use it
  // without a test.
  reports_ = std::make_shared<Messages::OrsaServer::ImageReports>(
      image_cache_ ? Messages::OrsaServer::MakeImageStore(image_cache_)
                   : std::make_shared<NoImageStore>());
  sensor_id_ = winapi::guid_to_wstring(SensorId());
  host_name_ = winapi::get_computer_name(platform::ComputerNameDnsFullyQualified);
  ReadEnvironment();
  // The time to live counts from the start of the producer. With the initial 0 the first timer run
  // would see an age of decades and unmark everything at once.
  last_unmark_.store(NowSeconds());
  ReadCachedServerIdentity();
  creation_time_ = platform::GetSystemTimeAsFileTime();
  VELTA_BL_LOG(500) << "OrsaServer producer was created: servers=" << settings_->Servers.size()
                    << ", host: " << host_name_ << ", serverId: " << server_uuid_
                    << ", serverVersion: " << server_version_
                    << ", compression: " << BoolText(settings_->UseCompression)
                    << ", creating: " << Messages::OrsaServer::detail::FileTimeText(creation_time_);
  user_agent_ = BuildUserAgent();
  certificate_ = FindOrCreateDefaultClientCertificate();
  // The slot holds its own share of the guard, so the lock still exists when a late signal arrives
  // after the producer is gone. The alive flag has to be read before anything reached through
  // this.
  settings_connection_ = agent_.GetSignalCommutator().Subscribe(
      [this, guard = slot_guard_](const ApplicationSettingsChangedSignal& signal) {
        std::lock_guard lock(guard->lock);
        if (guard->alive) OnSettingsChanged(signal.section);
      });
  bases_connection_ = agent_.GetSignalCommutator().Subscribe(
      [this, guard = slot_guard_](const ApplicationBasesChangedSignal&) {
        std::lock_guard lock(guard->lock);
        if (guard->alive) OnApplicationBasesChanged();
      });
  // The first load of the filters. It comes after the subscriptions, so a settings change during
  // the load still raises a signal that is heard.
  OnApplicationBasesChanged();
  timer_ = system_audit::make_queue_timer();
  timer_->start([this] { PeriodicOperation(); }, kPeriodicDueMs, kPeriodicPeriodMs);
}

// The order matters: the shutdown flag first, so that a long unmark pass can end early, then the
// slots, then the timer, and only then the filters, certificate and client that those callers use.
OrsaServerMessageProducer::~OrsaServerMessageProducer() {
  shutdown_.store(true);
  settings_connection_.Disconnect();
  bases_connection_.Disconnect();
  {
    // Waits for a slot that is running now; any later one does nothing.
    std::lock_guard lock(slot_guard_->lock);
    slot_guard_->alive = false;
  }
  timer_.reset();  // waits for a running callback
  {
    std::lock_guard lock(pending_lock_);
    // Dropped without Commit, so the images of a document that never went through SendAll do not
    // count as told.
    pending_.reset();
  }
  filters_.Clear();
  certificate_.reset();
  std::lock_guard lock(state_lock_);
  http_client_.reset();
}

// Each value has its own try block, so one failed read does not prevent the other. A missing or
// unreadable value keeps the member's default, 86400 seconds and enabled. Any number other than 0
// enables the unmarking.
void OrsaServerMessageProducer::ReadEnvironment() {
  try {
    if (auto ttl = RegistryConstProvider::ReadEnvironmentNumber(L"ImageCacheTtl")) ttl_ = *ttl;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(500) << "Unable to read TTL for Image Cache: " << e.what();
  }
  try {
    if (auto enabled = RegistryConstProvider::ReadEnvironmentNumber(L"EnableImageCacheTtl"))
      ttl_enabled_ = *enabled != 0;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(500) << "Unable to read enable/disable TTL for Image Cache: " << e.what();
  }
  const bool proxy_disabled = ReadProxyDisabled();
  VELTA_BL_LOG(400) << "OrsaServer TTL for Image Cache: ttl=" << ttl_ << " sec.";
  VELTA_BL_LOG(400) << "OrsaServer TTL for Image Cache: ttl enabled=" << BoolText(ttl_enabled_);
  VELTA_BL_LOG(400) << "OrsaServer usage proxy disabled=" << BoolText(proxy_disabled);
}

// An absent value and a failed read both leave an empty string; only the log tells them apart. No
// lock is taken, since the constructor calls this before any other thread knows the object.
void OrsaServerMessageProducer::ReadCachedServerIdentity() {
  try {
    server_uuid_ = RegistryConstProvider::ReadEnvironmentText(role_.uuid_value).value_or(L"");
    VELTA_BL_LOG(400) << "OrsaServer cached installation id=" << server_uuid_;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to read OrsaServer cached installation Id: " << e.what();
    server_uuid_.clear();
  }
  try {
    server_version_ = RegistryConstProvider::ReadEnvironmentText(role_.version_value).value_or(L"");
    VELTA_BL_LOG(400) << "OrsaServer cached version=" << server_version_;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to read OrsaServer cached version: " << e.what();
    server_version_.clear();
  }
}

// The DN is refreshed first because HostFacts copies it into the serializer. An empty document
// gives an empty list, for which SendAll posts nothing and returns true.
WireMessages OrsaServerMessageProducer::Serialize(const EventList& events) {
  UpdateHostDn();
  Messages::OrsaServer::Serializer serializer(reports_, HostFacts());
  std::string document = serializer.SerializeBatch(events);
  // The claims must be taken before the serializer goes out of scope, as its destructor releases
  // those it still holds.
  auto reported =
      std::make_unique<Messages::OrsaServer::ReportedImages>(serializer.TakeReportedImages());
  {
    std::lock_guard lock(pending_lock_);
    pending_ = std::move(reported);
  }
  if (document.empty()) return {};
  return {std::move(document)};
}

// Stops at the first refused message, so nothing after it is posted ahead of it. With three
// messages and the second refused, the third is not tried and the result is false.
bool OrsaServerMessageProducer::SendAll(const WireMessages& messages) {
  bool all = true;
  for (const std::string& message : messages) {
    if (!Send(message)) {
      all = false;
      break;
    }
  }
  // Sent, or refused and kept by the broker's persistent queue: either way
  // the server gets the descriptions with this document.
  std::unique_ptr<Messages::OrsaServer::ReportedImages> reported;
  {
    std::lock_guard lock(pending_lock_);
    // Moved out under the lock and committed after it is released, so Commit does not run with
    // pending_lock_ held. Another SendAll without a Serialize in between finds nothing to commit.
    reported = std::move(pending_);
  }
  if (reported) reported->Commit();
  return all;
}

bool OrsaServerMessageProducer::Send(const std::string& message) {
  return PostEvents(message, false);
}

// Returns a copy, since SetServerIdentity may replace the string on another thread. Until that
// happens this is the id read at construction, which may be empty.
std::wstring OrsaServerMessageProducer::ServerUuid() {
  std::lock_guard lock(state_lock_);
  return server_uuid_;
}

std::wstring OrsaServerMessageProducer::ServerVersion() {
  std::lock_guard lock(state_lock_);
  return server_version_;
}

// Changes the members alone; the stored values that ReadCachedServerIdentity reads are not touched
// here.
void OrsaServerMessageProducer::SetServerIdentity(const std::wstring& installation_id,
                                                  const std::wstring& version) {
  std::lock_guard lock(state_lock_);
  server_uuid_ = installation_id;
  server_version_ = version;
}

void OrsaServerMessageProducer::SetEchoHook(EchoHook hook) {
  std::lock_guard lock(state_lock_);
  echo_ = std::move(hook);
}

void OrsaServerMessageProducer::SetHttpClient(std::shared_ptr<void> client) {
  std::lock_guard lock(state_lock_);
  http_client_ = std::move(client);
}

// The caller gets its own share, so a client in use stays alive when a settings change resets
// http_client_.
std::shared_ptr<void> OrsaServerMessageProducer::GetHttpClient() {
  std::lock_guard lock(state_lock_);
  return http_client_;
}

std::wstring OrsaServerMessageProducer::host_dn() {
  std::lock_guard lock(state_lock_);
  return host_dn_;
}

// The filters run before the throttle, so an event they drop never reaches the throttling state.
// The order of the kept events is preserved up to that point. The list must hold no null pointer,
// because each one is dereferenced.
EventList OrsaServerMessageProducer::FilterMessages(const EventList& events) {
  EventList output;
  for (const auto& event : events) {
    if (!IsFiltered(*event)) {
      output.push_back(event);
    } else {
      VELTA_BL_LOG(400) << "OrsaServerMessageProducer: message filtered, type = "
                        << event->TypeName();
    }
  }
  if (!output.empty()) Throttle(output);
  return output;
}

bool OrsaServerMessageProducer::IsFiltered(const telemetry::events::BaseEvent& event) {
  try {
    // Built anew for each event, so filters reloaded in the middle of a batch can apply from the
    // next event on.
    MessageFilter filter(filters_, true);
    return filter.IsFiltered(event);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "OrsaServerMessageProducer::IsFiltered failed: " << e.what();
    return false;
  }
}

// Section 14 only drops the client, so the next GetClient has to connect again; other sections go
// to the filter loader. Exceptions end here with a log line, which lets the loop in
// OnApplicationBasesChanged go on to the next section.
void OrsaServerMessageProducer::OnSettingsChanged(std::uint32_t section) {
  try {
    if (section == 14) {
      std::lock_guard lock(state_lock_);
      http_client_.reset();
      VELTA_BL_LOG(400) << "OrsaServerMessageProducer: Reload proxy connection";
      return;
    }
    LoadNotificationFilter(agent_, section, filters_, image_cache_, "OrsaServerMessageProducer: ");
  } catch (const std::exception&) {
    VELTA_BL_LOG(200) << "QelMessageProducer: Unable to load filters - OnSettingsChanged.";
  }
}

void OrsaServerMessageProducer::OnApplicationBasesChanged() {
  for (std::uint32_t section : kFilterSections) OnSettingsChanged(section);
  VELTA_BL_LOG(400) << "OrsaServerMessageProducer: OnApplicationBasesChanged";
}

bool OrsaServerMessageProducer::SpawnEchoORSAInstallationId(const std::wstring& installation_id) {
  EchoHook echo;
  {
    std::lock_guard lock(state_lock_);
    // The hook is copied under the lock and called without it, so a slow hook does not block the
    // users of state_lock_. With a hook the result is true whatever the hook did; without one it
    // is the result of EchoInstallationId.
    echo = echo_;
  }
  if (echo) {
    echo(installation_id);
    return true;
  }
  return EchoInstallationId(installation_id);
}

void OrsaServerMessageProducer::UnmarkAll(std::uint32_t ttl_seconds) {
  if (image_cache_) image_cache_->unmark_all(shutdown_, ttl_seconds);
}

// An exception ends only the current run. If the echo throws, server_changed_ stays set and the
// next run, a minute later, repeats the whole server-change step.
void OrsaServerMessageProducer::PeriodicOperation() {
  try {
    if (shutdown_.load()) {
      VELTA_BL_LOG(400) << "OrsaServer periodic operation canceled: shutdown in progress";
      return;
    }
    if (server_changed_.load()) {
      VELTA_BL_LOG(400) << "OrsaServer server installation Id has been changed";
      // Ordinary sends wait until the new server has had its echo: a failed
      // echo is tried again by the next run.
      const bool echoed = SpawnEchoORSAInstallationId(ServerUuid());
      // A new server has been told about no image at all.
      UnmarkAll(0);
      // Posted to the work queue, so the subscribers run there and not inside this timer callback.
      // While the echo keeps failing, each run posts both sections again.
      for (std::uint32_t section : {17u, 2u}) {
        agent_.GetWorkQueue().Post(signals::MakeFireTask(
            agent_.GetSignalCommutator(), ApplicationSettingsChangedSignal{section, 0, 0}));
      }
      if (echoed) server_changed_.store(false);
    }
    const std::int64_t now = NowSeconds();
    const std::int64_t since = now - last_unmark_.load();
    // With ttl_ at 86400 and the last pass at 1000, a run at 87399 does nothing and one at 87400
    // unmarks. After the clock is set back the age is negative and nothing happens until it has
    // caught up. A ttl_ of 0 unmarks on every run.
    if (ttl_enabled_ && since >= 0 && since >= static_cast<std::int64_t>(ttl_)) {
      VELTA_BL_LOG(400) << "OrsaServer begin unmark all marked images ttl=" << ttl_ << " sec.";
      // Stored before the pass, so the next interval counts from its start, and a pass that throws
      // is not repeated before the interval is over.
      last_unmark_.store(now);
      const std::clock_t begin = std::clock();
      UnmarkAll(ttl_);
      // The division below rounds down to whole seconds, so a pass shorter than one second is
      // logged as 0.
      const std::clock_t ticks = std::clock() - begin;
      VELTA_BL_LOG(400) << "OrsaServer end unmark all marked images elapsed="
                        << static_cast<std::uint64_t>(ticks / CLOCKS_PER_SEC) << " sec.";
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "OrsaServerMessageProducer::PeriodicOperation failed: " << e.what();
  }
}

// A lookup that yields an empty name is repeated with the next batch. It runs with state_lock_
// held, so users of the identity or the client wait for it.
void OrsaServerMessageProducer::UpdateHostDn() {
  std::lock_guard lock(state_lock_);
  if (!host_dn_.empty() && !sensor_id_.empty()) return;
  host_dn_ = GetComputerDistinguishName();
  VELTA_BL_LOG(500) << "OrsaServer: DN=" << host_dn_ << ", sensorId=" << sensor_id_
                    << ", serverId=" << server_uuid_;
}

// No address source is set here; when localIpv4 is empty, BuildAgentInfo looks up the address
// itself.
Messages::OrsaServer::HostFacts OrsaServerMessageProducer::HostFacts() {
  Messages::OrsaServer::HostFacts host;
  host.hostName = host_name_;
  host.hostDn = host_dn();
  host.selfDefenseState = self_defense_.load();
  return host;
}

// The temporary serializer writes only the host object and claims no image, so its destructor has
// nothing to release.
std::string OrsaServerMessageProducer::BuildHostInfo() {
  return Messages::OrsaServer::Serializer(reports_, HostFacts()).BuildAgentInfo();
}

// Both settings are copied, so the producer does not depend on the caller's objects. A null
// feature, or one of another type, gives an empty cache: the producer then works with NoImageStore
// and UnmarkAll does nothing.
std::shared_ptr<IMessageProducer> MakeOrsaServerMessageProducer(
    SystemMonitorAgent& agent, const Settings::OrsaServerSettings& settings,
    const Settings::ThrottlingSettings& throttling,
    const std::shared_ptr<Feature>& image_database) {
  std::shared_ptr<system_audit::caches::image_info_cache> cache;
  if (auto* database = dynamic_cast<ImageTrackChangesDatabase*>(image_database.get()))
    cache = database->shared_cache();
  return std::make_shared<OrsaServerMessageProducer>(
      agent, std::make_shared<const Settings::OrsaServerSettings>(settings),
      std::make_shared<const Settings::ThrottlingSettings>(throttling), std::move(cache));
}

}  // namespace VELTA::BL
