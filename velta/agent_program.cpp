#include "velta/agent_program.h"

#include "platform/base/text.h"
#include "settings/settings_ser/application_settings.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "tool/system/system_version.h"
#include "tool/system_audit/image_info_cache.h"
#include "velta/agent_settings.h"
#include "velta/broker/agent_office_antivirus.h"
#include "velta/broker/message_broker.h"
#include "velta/broker/message_broker_proxy.h"
#include "velta/broker/network_communication_publisher.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/storage_api.h"
#include "velta/event_processor.h"
#include "velta/handlers/agent_account_logon.h"
#include "velta/handlers/agent_autostart_entries.h"
#include "velta/handlers/agent_network_connection.h"
#include "velta/handlers/agent_process_events.h"
#include "velta/handlers/agent_queued_events.h"
#include "velta/handlers/agent_windows_event_log.h"
#include "velta/handlers/registry_operation_notification.h"
#include "velta/handlers/threats_notification.h"
#include "velta/heartbeat/heartbeat.h"
#include "velta/image_track_changes.h"
#include "velta/isolation/network_isolation_service.h"
#include "velta/kill_chain/builder/kill_chain_builder.h"
#include "velta/kill_chain/event_storage.h"
#include "velta/kill_chain/killchain_engine.h"
#include "velta/mdr/mdr_agent_feature.h"
#include "velta/mdrservice/mdr_service.h"
#include "velta/nelmor_patch_store.h"
#include "velta/orsa/orsa_server_message_producer.h"
#include "velta/prevention/prevention_feature.h"
#include "velta/qel_service_factory.h"
#include "velta/registry_const_provider.h"
#include "velta/telemetry/producers/jorv/jorv_message_producer.h"
#include "velta/telemetry/producers/syslog/syslog_message_producer.h"
#include "velta/telemetry/producers/kafka/kafka_message_producer.h"
#include "velta/telemetry/producers/ytm/qel_message_producer.h"
#include "velta/telemetry/queues/queue.h"
#include "velta/ummon/ummon_feature.h"
#include "velta/updates/bases_manager_feature.h"

namespace VELTA::BL {

namespace {

// The database as the process handlers use it: stored records by image hash.
class ProgramImageTrackChangesDatabase : public ImageTrackChangesDatabase,
                                         public ImageTrackChangesStore {
 public:
  using ImageTrackChangesDatabase::GetImageInfo;
  using ImageTrackChangesDatabase::ImageTrackChangesDatabase;
  bool GetImageInfo(const std::vector<std::uint8_t>& key,
                    system_audit::image_info& record) override {
    return cache().get_image_info(key, record);
  }
  void Update(const system_audit::image_info& record) override { cache().update(record); }
};

// The kill-chain event storage in its slot; the agent's stop calls Shutdown
// and then drops the slot, whose last reference shuts the database down.
class KillChainEventStorageFeature : public Feature, public KillChainStorageView {
 public:
  explicit KillChainEventStorageFeature(std::shared_ptr<kill_chain::EventStorage> storage)
      : storage_(std::move(storage)) {}
  void Shutdown() override {
    storage_->Stop();
    VELTA_BL_LOG(500) << "System Monitor Agent: kill chain event storage shut down.";
  }
  const std::shared_ptr<kill_chain::EventStorage>& storage() const { return storage_; }
  std::shared_ptr<kill_chain::EventStorage> GetKillChainStorage() const override {
    return storage_;
  }

 private:
  std::shared_ptr<kill_chain::EventStorage> storage_;
};

// events.db under the data folder's killchain\, with the image information
// cache of the agent. A storage that cannot start fails the critical part.
std::unique_ptr<Feature> MakeKillChainEventStorage(SystemMonitorAgent& agent) {
  const std::uint32_t days = RegistryConstProvider::GetEventsExpirationTimeout();
  std::shared_ptr<system_audit::caches::image_info_cache> images;
  if (auto* database =
          dynamic_cast<ImageTrackChangesDatabase*>(agent.GetImageTrackChangesDatabase().get()))
    images = database->shared_cache();
  return std::make_unique<KillChainEventStorageFeature>(std::make_shared<kill_chain::EventStorage>(
      kill_chain::EventStorage::NarrowFolder(GetKillChainFolder()), kill_chain::HoursOfDays(days),
      std::move(images)));
}

// The kill-chain builder the engine hands its build requests to; a base of
// the engine's feature ahead of the engine, so that it outlives the worker.
struct KillChainBuilderHolder {
  std::unique_ptr<kill_chain::KillChainBuilder> builder;
};

// The kill-chain engine over the storage of its slot, with the builder that
// writes the archives of the detects folder and announces each one as
// product event 65. Builds run on the engine's worker, between two stored
// events.
class KillchainEngineFeature : private KillChainBuilderHolder,
                               public Feature,
                               public KillchainEngine {
 public:
  KillchainEngineFeature(std::shared_ptr<kill_chain::EventStorage> storage,
                         std::unique_ptr<kill_chain::KillChainBuilder> builder)
      : KillChainBuilderHolder{std::move(builder)},
        KillchainEngine(std::move(storage), KillChainBuilderHolder::builder.get()) {}
  void Init() override { KillchainEngine::Init(); }
  void Shutdown() override { KillchainEngine::Shutdown(); }
};

std::unique_ptr<Feature> MakeKillchainEngine(SystemMonitorAgent& agent) {
  auto* storage = dynamic_cast<KillChainEventStorageFeature*>(
      agent.FindFeature(FeatureSlot::kKillChainEventStorage).get());
  if (storage == nullptr) return nullptr;
  auto builder = std::make_unique<kill_chain::KillChainBuilder>(
      storage->storage(),
      kill_chain::ArchiveFolders{GetDetectsFolder(), GetKillChainFolder() + L"building\\"},
      [&agent](const std::string& id) { agent.GetEventNotifier().WriteKillChainGenerated(id); },
      storage->storage()->database().expiration_timeout());
  return std::make_unique<KillchainEngineFeature>(storage->storage(), std::move(builder));
}

std::unique_ptr<Feature> MakeMessageBroker(SystemMonitorAgent& agent) {
  telemetry::queue::EseQueueFactory queues(GetDataFolder() + L"Cache\\Queue\\");
  return std::make_unique<class MessageBroker>(agent, queues.Create(), DefaultProducerFactories());
}

// The network isolation service in its slot: section 20 applied from the
// completion of the regular part on; its status for the product status.
class NetworkIsolationFeature final : public Feature,
                                      public IsolationStatusView,
                                      private NetworkIsolationHost {
 public:
  explicit NetworkIsolationFeature(SystemMonitorAgent& agent) : agent_(agent), service_(*this) {}
  void Init() override { service_.Initialize(); }
  void InitComplete() override { service_.InitComplete(); }
  void Shutdown() override { service_.Shutdown(); }
  Settings::IsolationStatus GetIsolationStatus() override { return service_.GetStatus(); }

 private:
  SettingsManager& GetSettingsManager() override { return agent_.GetSettingsManager(); }
  SettingsSignalCommutator& GetSignalCommutator() override { return agent_.GetSignalCommutator(); }
  WorkQueue& GetWorkQueue() override { return agent_.GetWorkQueue(); }

  SystemMonitorAgent& agent_;
  NetworkIsolationService service_;
};

// The managed-detection service in its slot, as its neighbours ask it: on or
// off, the node (its user identifier) and the identity of the host.
class MdrServiceFeature final : public Feature,
                                public MdrServiceView,
                                public MdrActivityState,
                                public MdrIdentityView,
                                private MdrServiceHost {
 public:
  explicit MdrServiceFeature(SystemMonitorAgent& agent) : agent_(agent), service_(*this) {}
  void Init() override { service_.Initialize(); }
  void InitComplete() override { service_.CompleteInitialization(); }
  void Shutdown() override { service_.Shutdown(); }
  bool IsActive() override { return service_.IsEnabled(); }
  bool IsActive() const override { return service_.IsEnabled(); }
  bool IsEnabled() override { return service_.IsEnabled(); }
  std::wstring GetNode() override { return platform::Utf8ToWide(service_.GetUserId()); }
  std::string GetUserId() override { return service_.GetUserId(); }
  std::array<std::uint8_t, 16> GetMachineId() override { return service_.GetMachineId(); }
  class MdrService& service() {
    return service_;
  }

 private:
  SettingsManager& GetSettingsManager() override { return agent_.GetSettingsManager(); }
  SettingsSignalCommutator& GetSignalCommutator() override { return agent_.GetSignalCommutator(); }
  WorkQueue& GetWorkQueue() override { return agent_.GetWorkQueue(); }

  SystemMonitorAgent& agent_;
  class MdrService service_;
};

}  // namespace

FeatureFactoryTable ProgramFeatureFactories() {
  FeatureFactoryTable table = DefaultFeatureFactories();
  table[static_cast<std::size_t>(FeatureSlot::kQelService)] = MakeQelServiceFactory;
  table[static_cast<std::size_t>(FeatureSlot::kAccountLogonNotification)] =
      [](SystemMonitorAgent& agent) -> std::unique_ptr<Feature> {
    return std::make_unique<AccountLogonNotificationFeature>(agent);
  };
  table[static_cast<std::size_t>(FeatureSlot::kCreateProcessNotification)] =
      [](SystemMonitorAgent& agent) -> std::unique_ptr<Feature> {
    // Its start asks the broker proxy whether anyone takes the events; the
    // critical part has made the proxy by now, or there is none.
    auto proxy = agent.FindFeature(FeatureSlot::kMessageBrokerProxy);
    if (dynamic_cast<telemetry::broker::EventProcessor*>(proxy.get()) == nullptr) return nullptr;
    return std::make_unique<CreateProcessNotificationFeature>(
        agent, [&agent]() -> EtwKernelLogger& { return agent.GetKernelLogger(); });
  };
  table[static_cast<std::size_t>(FeatureSlot::kFileChangeNotification)] =
      [](SystemMonitorAgent& agent) -> std::unique_ptr<Feature> {
    return std::make_unique<FileChangeNotificationFeature>(agent);
  };
  table[static_cast<std::size_t>(FeatureSlot::kRegistryNotification)] =
      [](SystemMonitorAgent& agent) -> std::unique_ptr<Feature> {
    return std::make_unique<RegistryOperationNotificationFeature>(agent);
  };
  table[static_cast<std::size_t>(FeatureSlot::kWmiActivityNotification)] =
      [](SystemMonitorAgent& agent) -> std::unique_ptr<Feature> {
    return std::make_unique<WMIActivityNotificationFeature>(agent);
  };
  table[static_cast<std::size_t>(FeatureSlot::kUserModeApiMonitor)] =
      [](SystemMonitorAgent& agent) -> std::unique_ptr<Feature> {
    return std::make_unique<UserModeApiMonitorFeature>(agent);
  };
  table[static_cast<std::size_t>(FeatureSlot::kPrevention)] = MakePreventionFeature;
  table[static_cast<std::size_t>(FeatureSlot::kLoadedImageNotification)] =
      [](SystemMonitorAgent& agent) -> std::unique_ptr<Feature> {
    return std::make_unique<LoadedImageNotificationFeature>(agent);
  };
  table[static_cast<std::size_t>(FeatureSlot::kThreatsNotification)] =
      [](SystemMonitorAgent& agent) -> std::unique_ptr<Feature> {
    return std::make_unique<ThreatsNotificationFeature>(agent);
  };
  table[static_cast<std::size_t>(FeatureSlot::kWindowsEventLogNotification)] =
      [](SystemMonitorAgent& agent) -> std::unique_ptr<Feature> {
    return std::make_unique<WindowsEventLogNotificationFeature>(agent);
  };
  table[static_cast<std::size_t>(FeatureSlot::kAutoStartEntriesPublisher)] =
      [](SystemMonitorAgent& agent) -> std::unique_ptr<Feature> {
    return MakeAutoStartEntriesPublisherFeature(agent);
  };
  table[static_cast<std::size_t>(FeatureSlot::kOfficeAntivirusPublisher)] =
      MakeOfficeAntivirusPublisherFeature;
  table[static_cast<std::size_t>(FeatureSlot::kImageTrackChangesDatabase)] =
      [](SystemMonitorAgent& agent) -> std::unique_ptr<Feature> {
    return std::make_unique<ProgramImageTrackChangesDatabase>(ImageCacheFolder(agent));
  };
  table[static_cast<std::size_t>(FeatureSlot::kNetworkIsolation)] =
      [](SystemMonitorAgent& agent) -> std::unique_ptr<Feature> {
    return std::make_unique<NetworkIsolationFeature>(agent);
  };
  table[static_cast<std::size_t>(FeatureSlot::kMdrService)] =
      [](SystemMonitorAgent& agent) -> std::unique_ptr<Feature> {
    return std::make_unique<MdrServiceFeature>(agent);
  };
  table[static_cast<std::size_t>(FeatureSlot::kKillChainEventStorage)] = MakeKillChainEventStorage;
  table[static_cast<std::size_t>(FeatureSlot::kKillchainEngine)] = MakeKillchainEngine;
  table[static_cast<std::size_t>(FeatureSlot::kMessageBroker)] = MakeMessageBroker;
  table[static_cast<std::size_t>(FeatureSlot::kMessageBrokerProxy)] = MakeMessageBrokerProxy;
  table[static_cast<std::size_t>(FeatureSlot::kMdrAgent)] = MakeMdrAgentFeature;
  table[static_cast<std::size_t>(FeatureSlot::kNetworkCommunicationPublisher)] =
      MakeNetworkCommunicationPublisher;
  table[static_cast<std::size_t>(FeatureSlot::kBasesManager)] = MakeBasesManagerFeature;
  table[static_cast<std::size_t>(FeatureSlot::kNetworkConnectionNotification)] =
      [](SystemMonitorAgent& agent) -> std::unique_ptr<Feature> {
    return std::make_unique<NetworkConnectionNotificationFeature>(agent);
  };
  return table;
}

void InstallProgramFeatures() {
  SystemMonitorAgent::SetInstanceFactories(ProgramFeatureFactories());
  SystemMonitorAgent::SetDefaultAppliedPatchStoreOpener(
      [] { return std::make_unique<NelmorPatchStoreOpener>(); });
  InstallProductStartHeartbeat();
  InstallSensorApi();
  InstallOrsaServerProducer();
  InstallSyslogProducer();
  InstallJorvProducer();
  InstallKafkaProducer();
  InstallYtmProducer();
}

void InstallOrsaServerProducer() {
  SetDefaultProducerFactory("Orsa", [](const ProducerContext& context) {
    return MakeOrsaServerMessageProducer(context.agent, context.settings.OrsaServer.Get(),
                                         context.settings.Throttling.Get(), context.image_database);
  });
}

void InstallSyslogProducer() {
  SetDefaultProducerFactory("Syslog", [](const ProducerContext& context) {
    return MakeSyslogMessageProducer(context.agent, context.settings.SyslogServer.Get(),
                                     context.image_database);
  });
}

void InstallJorvProducer() {
  SetDefaultProducerFactory("Jorv", [](const ProducerContext& context) {
    return MakeJorvMessageProducer(context.agent, context.settings.JorvServer.Get(),
                                   context.image_database);
  });
}

void InstallKafkaProducer() {
  SetDefaultProducerFactory("Kafka", [](const ProducerContext& context) {
    Settings::ApplicationSettings application;
    context.agent.ReadSettings(application);
    return MakeKafkaMessageProducer(context.agent, context.settings.Kafka.Get(),
                                    context.image_database,
                                    platform::WideToAnsi(application.UserDescription.Get()));
  });
}

namespace {

// The identity of a user id on this host, as managed detection derives it;
// zero bytes when the machine part cannot be read.
QelMessageProducer::Identity DeriveIdentity(const std::string& user_id) {
  std::vector<std::uint8_t> sid;
  if (!MdrService::ReadMachineSid(&sid)) {
    VELTA_BL_LOG(200) << "QelMessageProducer: unable to get product installation id";
    return {};
  }
  return MdrService::ComputeMachineId(
      user_id, sid, winapi::get_computer_name(platform::ComputerNameDnsFullyQualified));
}

}  // namespace

void InstallYtmProducer() {
  SetDefaultProducerFactory("Ytm", [](const ProducerContext& context) {
    // The broker's user id is the Application section's user description.
    std::string user_id = context.user_id;
    QelMessageProducer::Identity identity{};
    bool flag = false;
    auto* mdr = context.mdr ? dynamic_cast<MdrIdentityView*>(
                                  context.agent.FindFeature(FeatureSlot::kMdrService).get())
                            : nullptr;
    if (mdr != nullptr && !mdr->GetUserId().empty()) {
      user_id = mdr->GetUserId();
      identity = mdr->GetMachineId();
      flag = true;
    } else {
      identity = DeriveIdentity(user_id);
      flag = mdr != nullptr;
    }
    return MakeQelMessageProducer(context.agent, context.image_database, identity, user_id, flag);
  });
}

}  // namespace VELTA::BL
