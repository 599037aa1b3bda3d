// The agent as the velta program builds it: its factory table, the order the
// program's event sources start and stop in on the real kernel session, and
// the sensor interface it hands out.
#include "velta/agent_program.h"
#include "velta/broker/agent_office_antivirus.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/etw/host.h"
#include "platform/etw/tdh.h"
#include "platform/etw/test_control.h"
#include "platform/fltmgr/fltuser.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/kernel/runtime.h"
#include "platform/kernelhost/control_client.h"
#include "platform/kernelhost/tests/driver_service.h"
#include "platform/kernelhost/tests/host_process.h"
#include "platform/registry/registry.h"
#include "platform/scm/testing/fake_service.h"
#include "platform/wfp/capture/capture_test_control.h"
#include "platform/wfp/test_control.h"
#include "settings/settings_ser/account_logon_settings.h"
#include "settings/settings_ser/autostart_settings.h"
#include "settings/settings_ser/event_log_settings.h"
#include "settings/settings_ser/file_change_settings.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "settings/settings_ser/network_isolation_settings.h"
#include "settings/settings_ser/registry_network_settings.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_results.h"
#include "settings/tasks/task_settings.h"
#include "settings/tasks/task_settings_holder.h"
#include "tavsen/tests/windows_image_setup.h"
#include "tool/etw/provider_list.h"
#include "tool/etw/tdhxp.h"
#include "tool/system/bl_log.h"
#include "velta/broker/message_broker.h"
#include "velta/detail/TaskManager/task_manager.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/storage_api.h"
#include "velta/detail/task_store.h"
#include "velta/etw/etw_kernel_logger.h"
#include "velta/etw/relogger.h"
#include "velta/etw/tests/injected_events.h"
#include "velta/handlers/agent_account_logon.h"
#include "velta/handlers/agent_autostart_entries.h"
#include "velta/handlers/agent_network_connection.h"
#include "velta/handlers/agent_process_events.h"
#include "velta/handlers/agent_queued_events.h"
#include "velta/handlers/agent_windows_event_log.h"
#include "velta/handlers/handler_support.h"
#include "velta/handlers/image_load_handler.h"
#include "velta/handlers/registry_operation_notification.h"
#include "velta/handlers/threats_notification.h"
#include "velta/handlers/wmi_activity_handler.h"
#include "velta/loaded_image_notification.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/logon_messages.h"
#include "velta/messages/network_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/recording_event_processor.h"
#include "velta/messages/threat_messages.h"
#include "velta/messages/ummon_messages.h"
#include "velta/messages/wmi_activity_messages.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/qvcomm/tests/test_sensor_driver.h"
#include "velta/sensor_api.h"
#include "velta/tests/agent_clock_test.h"
#include "velta/ummon/ummon_feature.h"
#include "velta/ummon/ummon_log.h"

// The central-server producer and the status that asks it.
#include "velta/edr_status.h"
#include "velta/orsa/orsa_server_message_producer.h"

namespace VELTA::BL::testing {
namespace {

constexpr std::size_t Slot(FeatureSlot slot) {
  return static_cast<std::size_t>(slot);
}

class BrokerProxyFeature : public Feature, public telemetry::broker::RecordingEventProcessor {};

class NullImageLoadHandler : public ImageLoadConsumer {
 public:
  void OnEvent(const EVENT_RECORD&) override {}
  void Stop() override { ++stops; }
  int stops = 0;
};

// The subscriptions of the session, by tag.
std::vector<etw::subscription> Subscriptions(EtwKernelLogger& logger) {
  std::vector<etw::subscription> out;
  logger.for_each_subscription([&](etw::subscription& s) { out.push_back(s); });
  return out;
}
std::optional<etw::subscription> Tagged(const std::vector<etw::subscription>& all,
                                        const std::string& tag) {
  auto it = std::find_if(all.begin(), all.end(), [&](const auto& s) { return s.tag == tag; });
  if (it == all.end()) return std::nullopt;
  return *it;
}

class AgentProgramTest : public AgentClockTest {
 protected:
  void SetUp() override {
    // The handlers' channel is configured when first taken, which would drop
    // a capture added before.
    detail::HandlersLog();
    VELTA::detail::UmmonLog();
    VELTA::detail::InjectLog();
    // OpenSSL's one-time set-up keeps error state on the thread that runs it:
    // run it here, not on a pool thread that is still alive at exit (the
    // central-server producer makes its client key on one).
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    AgentClockTest::SetUp();
    // As hostctl init prepares a host: logon reporting and WMI activity find
    // their providers.
    for (const char* manifest :
         {"security-auditing.man", "wmi-activity.man", "network-capture.man"}) {
      ASSERT_EQ(platform::etw::InstallManifest(std::filesystem::path(ETW_MANIFEST_DIR) / manifest),
                0u)
          << manifest;
    }
    ASSERT_EQ(platform::etw::InitHost(), 0u);
  }
  void TearDown() override {
    if (agent_ && !agent_->IsShuttingDown()) agent_->Shutdown();
    agent_.reset();
    AgentClockTest::TearDown();
  }
  // The program's table with a broker proxy that takes the events.
  FeatureFactoryTable WithBrokerProxy() {
    FeatureFactoryTable table = ProgramFeatureFactories();
    table[Slot(FeatureSlot::kMessageBrokerProxy)] = [](SystemMonitorAgent&) {
      return std::make_unique<BrokerProxyFeature>();
    };
    return table;
  }
  // Position of the first captured line holding `text`; lines().size() when none.
  std::size_t LineOf(const std::string& text) {
    const auto lines = sink_->lines();
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    return static_cast<std::size_t>(it - lines.begin());
  }

  // Sets the section's local Enable through the settings store and waits for
  // the notification's next "<line>" record.
  template <class Section>
  void SetLocalEnable(bool enable, const std::string& line) {
    const std::size_t before = sink_->Count(line);
    SettingsManager& manager = agent_->GetSettingsManager();
    Section s;
    ASSERT_TRUE(manager.GetSettings(s));
    s.Enable.Local = enable;
    ASSERT_TRUE(manager.SetSettings(s));
    ASSERT_TRUE(sink_->WaitFor(line, before + 1));
  }

  std::unique_ptr<SystemMonitorAgent> agent_;
};

TEST_F(AgentProgramTest, TheProgramTableAddsTheProcessNotification) {
  const FeatureFactoryTable table = ProgramFeatureFactories();
  for (FeatureSlot slot :
       {FeatureSlot::kKernelLogger, FeatureSlot::kSettingsManager,
        FeatureSlot::kCreateProcessNotification, FeatureSlot::kEventNotifier,
        FeatureSlot::kLoadedImageNotification, FeatureSlot::kFileChangeNotification,
        FeatureSlot::kAccountLogonNotification, FeatureSlot::kRegistryNotification,
        FeatureSlot::kWmiActivityNotification, FeatureSlot::kUserModeApiMonitor,
        FeatureSlot::kPrevention, FeatureSlot::kBasesManager}) {
    EXPECT_TRUE(table[Slot(slot)]) << FeatureName(slot);
  }
  // Every entry of the agent library's own table is kept.
  const FeatureFactoryTable base = DefaultFeatureFactories();
  for (std::size_t i = 0; i < kFeatureSlotCount; ++i) {
    if (base[i]) {
      EXPECT_TRUE(table[i]) << FeatureName(static_cast<FeatureSlot>(i));
    }
  }
}

TEST_F(AgentProgramTest, TheProgramTableBuildsTheCloudServiceFactory) {
  const FeatureFactoryTable table = ProgramFeatureFactories();
  ASSERT_TRUE(table[Slot(FeatureSlot::kQelService)]);
  agent_ = std::make_unique<SystemMonitorAgent>(WithBrokerProxy());
  const std::unique_ptr<Feature> feature = table[Slot(FeatureSlot::kQelService)](*agent_);
  EXPECT_NE(dynamic_cast<QelServiceFactory*>(feature.get()), nullptr);
}

// The program's image-track-changes database is the store the process
// handlers read and write through the agent.
TEST_F(AgentProgramTest, ProcessHandlersReachTheAgentsImageDatabase) {
  agent_ = std::make_unique<SystemMonitorAgent>(WithBrokerProxy());
  agent_->StartCriticalPart();
  AgentProcessEventContext context(
      *agent_, [this]() -> EtwKernelLogger& { return agent_->GetKernelLogger(); });
  ImageTrackChangesStore* store = context.ImageTrackChangesDatabase();
  ASSERT_NE(store, nullptr);
  system_audit::image_info record;
  record.set_image_hash(std::vector<std::uint8_t>(32, 0x17));
  record.set_file_path(L"C:\\Tools\\seen.exe");
  record.set_execution_count(3);
  store->Update(record);
  system_audit::image_info found;
  ASSERT_TRUE(store->GetImageInfo(record.image_hash(), found));
  EXPECT_EQ(found.file_path(), L"C:\\Tools\\seen.exe");
  EXPECT_EQ(found.execution_count(), 3u);
  EXPECT_FALSE(store->GetImageInfo(std::vector<std::uint8_t>(32, 0x18), found));
}

// The notification subscribes on the stopped session in the completion, the
// session starts after it, and the stop ends the session before the
// notification closes.
TEST_F(AgentProgramTest, ProcessNotificationStartsBeforeTheSessionAndStopsAfterIt) {
  agent_ = std::make_unique<SystemMonitorAgent>(WithBrokerProxy());
  agent_->StartCriticalPart();
  agent_->StartRegularPart();
  auto* feature = dynamic_cast<CreateProcessNotificationFeature*>(
      agent_->FindFeature(FeatureSlot::kCreateProcessNotification).get());
  ASSERT_NE(feature, nullptr);
  EtwKernelLogger& logger = agent_->GetKernelLogger();
  EXPECT_FALSE(Tagged(Subscriptions(logger), CreateProcessNotification::kTag));

  agent_->CompleteInitialization();
  EXPECT_TRUE(agent_->IsInitialized());
  EXPECT_TRUE(logger.is_running());
  const auto subscription = Tagged(Subscriptions(logger), CreateProcessNotification::kTag);
  ASSERT_TRUE(subscription);
  EXPECT_EQ(subscription->MatchAnyKeyword, CreateProcessNotification::kKeywords);
  EXPECT_EQ(subscription->provider, etw::provider_list::instance().find_provider_uuid(
                                        CreateProcessNotification::kProviderName));
  EXPECT_LT(LineOf("created the ETW Kernel Logger"),
            LineOf("created the Create Process Notification"));
  EXPECT_LT(LineOf("CreateProcessNotification started"), LineOf("started Kernel ETW Logger"));

  agent_->Shutdown();
  EXPECT_FALSE(logger.is_running());
  const std::size_t end = sink_->lines().size();
  EXPECT_LT(LineOf("stopped kernel etw logger"), end);
  EXPECT_LT(LineOf("stopped kernel etw logger"), LineOf("closed the Create Process Notification"));
  EXPECT_LT(LineOf("closed the Create Process Notification"), end);
}

// Without a broker proxy nothing would take the events and the notification's
// start would fail the whole completion: its entry declines instead.
TEST_F(AgentProgramTest, WithoutBrokerProxyTheProcessNotificationIsNotAvailable) {
  FeatureFactoryTable table = ProgramFeatureFactories();
  table[Slot(FeatureSlot::kMessageBrokerProxy)] = nullptr;
  agent_ = std::make_unique<SystemMonitorAgent>(table);
  agent_->StartCriticalPart();
  agent_->StartRegularPart();
  EXPECT_EQ(agent_->FindFeature(FeatureSlot::kCreateProcessNotification), nullptr);
  EXPECT_EQ(sink_->Count("Create Process Notification: not available"), 1u);
  EXPECT_EQ(sink_->Count("created the Create Process Notification"), 0u);
  agent_->CompleteInitialization();
  EXPECT_TRUE(agent_->GetKernelLogger().is_running());
  agent_->Shutdown();
}

// The kernel logger is the session view the loaded-image notification needs.
TEST_F(AgentProgramTest, KernelLoggerIsTheNotificationsSessionView) {
  FeatureFactoryTable table = WithBrokerProxy();
  auto handler = std::make_shared<NullImageLoadHandler>();
  table[Slot(FeatureSlot::kLoadedImageNotification)] = [handler](SystemMonitorAgent& agent) {
    return std::make_unique<LoadedImageNotification>(agent, handler);
  };
  agent_ = std::make_unique<SystemMonitorAgent>(std::move(table));
  agent_->StartCriticalPart();
  agent_->StartRegularPart();
  auto* view = dynamic_cast<KernelSessionView*>(&agent_->GetFeature(FeatureSlot::kKernelLogger));
  ASSERT_NE(view, nullptr);
  EXPECT_THROW(view->FindProviderUuid(L"No-Such-Provider"), std::exception);

  agent_->CompleteInitialization();
  EtwKernelLogger& logger = agent_->GetKernelLogger();
  ASSERT_TRUE(logger.is_running());
  const auto image = Tagged(Subscriptions(logger), LoadedImageNotification::kTag);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->level, LoadedImageNotification::kLevel);
  EXPECT_EQ(image->MatchAnyKeyword, LoadedImageNotification::kImageLoadKeyword);
  EXPECT_EQ(image->provider, view->FindProviderUuid(LoadedImageNotification::kProviderName));
  // Switched by tag on the running session.
  for (bool enabled : {false, true, false}) {
    view->SetProviderEnabled(LoadedImageNotification::kTag, enabled);
    const auto now = Tagged(Subscriptions(logger), LoadedImageNotification::kTag);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->active, enabled);
  }
  agent_->Shutdown();
  EXPECT_EQ(handler->stops, 1);
}

// The program's file change and loaded-image notifications subscribe their
// queued handlers on the kernel session; a server profile asks for no
// deletions.
TEST_F(AgentProgramTest, QueuedHandlersSubscribeOnTheKernelSession) {
  for (const bool server_profile : {false, true}) {
    SCOPED_TRACE(server_profile);
    if (server_profile) {
      namespace reg = platform::registry;
      HKEY key = nullptr;
      ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE,
                                    L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment", 0,
                                    reg::KEY_ALL_ACCESS, &key),
                ERROR_SUCCESS);
      reg::SetDwordValue(key, L"ServerProfile", 0);
      reg::RegCloseKey(key);
    }
    agent_ = std::make_unique<SystemMonitorAgent>(WithBrokerProxy());
    agent_->StartCriticalPart();
    agent_->StartRegularPart();
    auto* files = dynamic_cast<FileChangeNotificationFeature*>(
        agent_->FindFeature(FeatureSlot::kFileChangeNotification).get());
    ASSERT_NE(files, nullptr);
    ASSERT_NE(dynamic_cast<LoadedImageNotificationFeature*>(
                  agent_->FindFeature(FeatureSlot::kLoadedImageNotification).get()),
              nullptr);
    agent_->CompleteInitialization();
    EtwKernelLogger& logger = agent_->GetKernelLogger();
    const auto file = Tagged(Subscriptions(logger), FileChangeNotification::kTag);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->MatchAnyKeyword, server_profile ? 0x8200u : 0x18200u);
    EXPECT_EQ(file->level, FileChangeNotification::kLevel);
    EXPECT_EQ(file->provider, etw::provider_list::instance().find_provider_uuid(
                                  FileChangeNotification::kProviderName));
    EXPECT_GE(sink_->Count(server_profile ? "FileChangeNotification keywords = 0x8200"
                                          : "FileChangeNotification keywords = 0x18200"),
              1u);
    const auto image = Tagged(Subscriptions(logger), LoadedImageNotification::kTag);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->MatchAnyKeyword, LoadedImageNotification::kImageLoadKeyword);
    agent_->Shutdown();
    agent_.reset();
  }
}

// Section 19 switches the file subscription: its effective Enable value while
// the broker proxy is active; other sections leave it alone.
// Section 7 switches the network connection notification, whose real handler
// takes the capture provider's events on the kernel session; the broker's
// subscription of consumer 5 switches the handler's data collection.
TEST_F(AgentProgramTest, NetworkConnectionNotificationRunsTheHandlerOnTheKernelSession) {
  agent_ = std::make_unique<SystemMonitorAgent>(WithBrokerProxy());
  agent_->StartCriticalPart();
  agent_->StartRegularPart();
  agent_->CompleteInitialization();
  auto& feature = dynamic_cast<NetworkConnectionNotificationFeature&>(
      agent_->GetFeature(FeatureSlot::kNetworkConnectionNotification));
  auto& proxy =
      dynamic_cast<BrokerProxyFeature&>(agent_->GetFeature(FeatureSlot::kMessageBrokerProxy));
  EXPECT_NE(agent_->FindFeature(FeatureSlot::kNetworkCommunicationPublisher), nullptr);
  EtwKernelLogger& logger = agent_->GetKernelLogger();
  const auto subscription = Tagged(Subscriptions(logger), "NetworkConnectionNotification");
  ASSERT_TRUE(subscription);
  ASSERT_EQ(subscription->consumers.size(), 1u);
  EXPECT_EQ(subscription->consumers[0], feature.handler());

  SetLocalEnable<Settings::NetworkConnectionNotificationSettings>(
      true, "NetworkConnectionNotification started");
  EXPECT_TRUE(feature.sniffer().IsStarted());
  EXPECT_TRUE(Tagged(Subscriptions(logger), "NetworkConnectionNotification")->active);
  EXPECT_FALSE(feature.handler()->CollectingData());

  proxy.SetConsumers({5});
  SetLocalEnable<Settings::NetworkConnectionNotificationSettings>(
      true, "NetworkConnectionNotification started");
  EXPECT_TRUE(feature.handler()->CollectingData());

  proxy.SetConsumers({});
  SetLocalEnable<Settings::NetworkConnectionNotificationSettings>(
      false, "NetworkConnectionNotification stopped");
  EXPECT_FALSE(feature.handler()->CollectingData());
  EXPECT_FALSE(feature.sniffer().IsStarted());
  if (HasFailure())
    for (const auto& l : sink_->lines())
      if (l.find("etwork") != std::string::npos) std::cout << l.substr(0, 200) << "\n";
  agent_->Shutdown();
}

// The notification in the service with the real sniffer: section 7 starts
// the capture driver's service, a recording it replays becomes
// NetworkConnection messages at the broker proxy, and disabling the section
// stops the service and takes the filters away.
TEST_F(AgentProgramTest, AReplayedCaptureBecomesNetworkConnectionMessages) {
  namespace capture = platform::wfp::capture;
  ASSERT_EQ(capture::RegisterCaptureService(), 0u);
  auto process = [](std::uint32_t pid, const wchar_t* image) {
    return std::make_shared<system_audit::runtime_process_info>(
        pid, 0x100u + pid, image, L"S-1-5-18", std::vector<std::uint8_t>{},
        std::vector<std::uint8_t>{}, L"", 133400000000000000ull, 0, std::vector<std::uint8_t>{}, 0,
        1, 0, 2, 0, 4, 0, L"", L"", std::vector<std::uint8_t>{}, 0, 0, L"", L"",
        std::vector<std::uint8_t>{}, L"");
  };
  system_audit::runtime_process_cache& processes = system_audit::runtime_process_cache::instance();
  processes.add(process(7007, L"C:\\Tools\\Web.exe"));
  processes.add(process(7009, L"C:\\Tools\\Server.exe"));
  agent_ = std::make_unique<SystemMonitorAgent>(WithBrokerProxy());
  agent_->StartCriticalPart();
  agent_->StartRegularPart();
  agent_->CompleteInitialization();
  auto& feature = dynamic_cast<NetworkConnectionNotificationFeature&>(
      agent_->GetFeature(FeatureSlot::kNetworkConnectionNotification));
  auto& proxy =
      dynamic_cast<BrokerProxyFeature&>(agent_->GetFeature(FeatureSlot::kMessageBrokerProxy));
  SetLocalEnable<Settings::NetworkConnectionNotificationSettings>(
      true, "NetworkConnectionNotification started");
  ASSERT_TRUE(feature.sniffer().IsStarted());
  ASSERT_TRUE(platform::scm::testing::WaitForServiceState(capture::kCaptureServiceName,
                                                          platform::scm::SERVICE_RUNNING));

  auto side = [](bool listen, std::uint8_t protocol, std::uint16_t port, std::uint64_t pid,
                 const wchar_t* image) {
    capture::SideEntry entry;
    entry.listen = listen;
    entry.endpoint = {protocol, {10, 0, 0, 1}, port};
    entry.owner = {pid, 0x100 + pid, image};
    return entry;
  };
  const std::optional<capture::ReplayResult> replayed =
      capture::test::WaitForReplay(capture::test::QueueCapture(
          std::filesystem::path(CAPTURE_TEST_DATA) / "sniffer.pcapng",
          {side(false, capture::kProtocolTcp, 40000, 7007, L"\\Device\\X\\Tools\\Web.exe"),
           side(false, capture::kProtocolUdp, 50000, 7007, L"\\Device\\X\\Tools\\Web.exe"),
           side(true, capture::kProtocolTcp, 8080, 7009, L"\\Device\\X\\Tools\\Server.exe")}));
  ASSERT_TRUE(replayed);
  ASSERT_EQ(replayed->rc, 0u);
  ASSERT_TRUE(platform::etw::test::Drain());
  // Of the flows the service reported, the web flow, the UDP flow (bit 0 is
  // set by default) and the accepted connection have known processes; the
  // others' starts are skipped.
  auto connections = [&](std::int32_t action) {
    std::vector<std::shared_ptr<const VELTA::Messages::NetworkConnection>> out;
    for (const auto& m : proxy.Of<VELTA::Messages::NetworkConnection>())
      if (m->connection().action == action) out.push_back(m);
    return out;
  };
  // Every event the service wrote has been handled.
  ASSERT_TRUE(platform::testing::WaitUntil(
      [&] { return feature.handler()->Statistics().Handled() >= replayed->events; }));
  auto started = connections(VELTA::Messages::kConnectionEstablished);
  ASSERT_EQ(started.size(), 3u);
  std::sort(started.begin(), started.end(), [](const auto& a, const auto& b) {
    return a->connection().localPort < b->connection().localPort;
  });
  struct Expected {
    std::uint16_t local_port, remote_port;
    std::int32_t protocol, direction;
    std::uint64_t unique_pid;
  } expected[] = {{8080, 51000, 6, 1, 0x100 + 7009},
                  {40000, 80, 6, 2, 0x100 + 7007},
                  {50000, 5000, 17, 2, 0x100 + 7007}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& c = started[i]->connection();
    EXPECT_EQ(c.localAddress, L"10.0.0.1") << i;
    EXPECT_EQ(c.localPort, expected[i].local_port) << i;
    EXPECT_EQ(c.remotePort, expected[i].remote_port) << i;
    EXPECT_EQ(c.protocol, expected[i].protocol) << i;
    EXPECT_EQ(c.direction, expected[i].direction) << i;
    ASSERT_TRUE(started[i]->process()) << i;
    EXPECT_EQ(started[i]->process()->unique_pid(), expected[i].unique_pid) << i;
  }
  EXPECT_EQ(proxy.Of<VELTA::Messages::ListenPort>().size(), 1u);

  // An enabling update stops the sniffer, configures it again and starts it:
  // a new run of the service over a registration as full as the first.
  auto service_pid = [] {
    platform::scm::ScManager manager;
    platform::scm::ScService service;
    platform::scm::ServiceStatusProcess status;
    if (platform::scm::OpenSCManager(nullptr, nullptr, platform::scm::SC_MANAGER_CONNECT,
                                     &manager) != 0 ||
        platform::scm::OpenService(manager, capture::kCaptureServiceName,
                                   platform::scm::SERVICE_QUERY_STATUS, &service) != 0 ||
        platform::scm::QueryServiceStatusEx(service, &status) != 0) {
      return DWORD{0};
    }
    return status.dwProcessId;
  };
  const DWORD first_run = service_pid();
  const std::size_t registered = platform::wfp::test::DumpTable().size();
  SetLocalEnable<Settings::NetworkConnectionNotificationSettings>(
      true, "NetworkConnectionNotification started");
  EXPECT_TRUE(feature.sniffer().IsStarted());
  EXPECT_NE(service_pid(), first_run);
  EXPECT_NE(service_pid(), 0u);
  EXPECT_EQ(platform::wfp::test::DumpTable().size(), registered);

  SetLocalEnable<Settings::NetworkConnectionNotificationSettings>(
      false, "NetworkConnectionNotification stopped");
  EXPECT_FALSE(feature.sniffer().IsStarted());
  EXPECT_TRUE(platform::scm::testing::WaitForServiceState(capture::kCaptureServiceName,
                                                          platform::scm::SERVICE_STOPPED));
  EXPECT_TRUE(platform::wfp::test::DumpTable().empty());
  agent_->Shutdown();
  processes.remove(0x100 + 7007);
  processes.remove(0x100 + 7009);
}

TEST_F(AgentProgramTest, FileChangeNotificationFollowsItsSection) {
  agent_ = std::make_unique<SystemMonitorAgent>(WithBrokerProxy());
  agent_->StartCriticalPart();
  agent_->StartRegularPart();
  agent_->CompleteInitialization();
  EtwKernelLogger& logger = agent_->GetKernelLogger();
  auto& files = dynamic_cast<FileChangeNotificationFeature&>(
                    agent_->GetFeature(FeatureSlot::kFileChangeNotification))
                    .notification();
  auto& proxy =
      dynamic_cast<BrokerProxyFeature&>(agent_->GetFeature(FeatureSlot::kMessageBrokerProxy));
  SettingsManager& manager = agent_->GetSettingsManager();
  auto active = [&] {
    const auto now = Tagged(Subscriptions(logger), FileChangeNotification::kTag);
    return now && now->active;
  };
  auto set_local = [&](bool enable) {
    const std::size_t before = sink_->Count("FileChangeNotification st");
    Settings::FileChangeNotificationSettings s;
    ASSERT_TRUE(manager.GetSettings(s));
    s.Enable.Local = enable;
    ASSERT_TRUE(manager.SetSettings(s));
    ASSERT_TRUE(sink_->WaitFor("FileChangeNotification st", before + 1));
  };

  set_local(true);
  EXPECT_TRUE(files.IsEnabled());
  EXPECT_TRUE(active());

  // Another section does not touch it.
  const std::size_t lines = sink_->Count("FileChangeNotification st");
  Settings::LoadImageNotificationSettings image;
  ASSERT_TRUE(manager.GetSettings(image));
  ASSERT_TRUE(manager.SetSettings(image));
  ASSERT_TRUE(sink_->WaitFor("LoadedImageNotification st", 2));
  EXPECT_EQ(sink_->Count("FileChangeNotification st"), lines);

  // Locked to false by policy while the local value stays true.
  Settings::PolicyHolder<Settings::FileChangeNotificationPolicy> policy;
  policy.Get().Enable.Value = false;
  policy.Get().Enable.Mandatory = true;
  const std::size_t before = sink_->Count("FileChangeNotification stopped");
  manager.SetPolicy(policy);
  ASSERT_TRUE(sink_->WaitFor("FileChangeNotification stopped", before + 1));
  EXPECT_FALSE(files.IsEnabled());
  EXPECT_FALSE(active());

  // Unlocked, the local value holds again. The change is applied before the
  // next step, whose wait for a new line would otherwise take this one.
  policy.Get().Enable.Mandatory = false;
  const std::size_t unlocked = sink_->Count("FileChangeNotification started");
  manager.SetPolicy(policy);
  ASSERT_TRUE(sink_->WaitFor("FileChangeNotification started", unlocked + 1));
  EXPECT_TRUE(files.IsEnabled());

  // Without an active broker proxy nothing is delivered, whatever Enable says.
  proxy.SetActive(false);
  set_local(true);
  EXPECT_FALSE(files.IsEnabled());
  EXPECT_FALSE(active());
  agent_->Shutdown();
}

// Section 5 switches the registry subscription (keywords 0x7C00 on the
// sensor provider) with its effective Enable value and the broker proxy.
TEST_F(AgentProgramTest, RegistryOperationNotificationFollowsSectionFive) {
  agent_ = std::make_unique<SystemMonitorAgent>(WithBrokerProxy());
  agent_->StartCriticalPart();
  agent_->StartRegularPart();
  agent_->CompleteInitialization();
  using Notification = WindowsRegistryOperationNotification3;
  EtwKernelLogger& logger = agent_->GetKernelLogger();
  auto& registry = dynamic_cast<RegistryOperationNotificationFeature&>(
                       agent_->GetFeature(FeatureSlot::kRegistryNotification))
                       .notification();
  const auto subscription = Tagged(Subscriptions(logger), Notification::kTag);
  ASSERT_TRUE(subscription);
  EXPECT_EQ(subscription->MatchAnyKeyword, 0x7C00u);
  EXPECT_EQ(subscription->level, 5);
  EXPECT_EQ(subscription->provider,
            etw::provider_list::instance().find_provider_uuid(Notification::kProviderName));
  auto& proxy =
      dynamic_cast<BrokerProxyFeature&>(agent_->GetFeature(FeatureSlot::kMessageBrokerProxy));
  auto active = [&] {
    const auto now = Tagged(Subscriptions(logger), Notification::kTag);
    return now && now->active;
  };
  auto set_local = [&](bool enable) {
    SetLocalEnable<Settings::WindowsRegistryOperationNotificationSettings>(
        enable, "WindowsRegistryOperationNotification3 st");
  };

  set_local(true);
  EXPECT_TRUE(registry.IsActive());
  EXPECT_TRUE(active());
  set_local(false);
  EXPECT_FALSE(registry.IsActive());
  EXPECT_FALSE(active());
  EXPECT_GE(sink_->Count("WindowsRegistryOperationNotification3 stopped"), 1u);

  // An inactive broker proxy keeps it off whatever Enable says.
  proxy.SetActive(false);
  set_local(true);
  EXPECT_FALSE(registry.IsActive());
  EXPECT_FALSE(active());
  agent_->Shutdown();
}

// Section 18 switches the WMI activity subscription (the WMI-Activity provider
// with no keyword restriction); an operation started by a remote client,
// written as that provider, reaches the broker proxy as a WMIActivity message.
TEST_F(AgentProgramTest, WmiActivityNotificationFollowsSectionEighteen) {
  agent_ = std::make_unique<SystemMonitorAgent>(WithBrokerProxy());
  agent_->StartCriticalPart();
  agent_->StartRegularPart();
  EXPECT_LT(LineOf("created the Windows Registry Operation Notification"),
            LineOf("created the WMIActivity Notification"));
  EXPECT_LT(LineOf("created the WMIActivity Notification"),
            LineOf("created the FileChange Notification"));
  agent_->CompleteInitialization();
  using Notification = WMIActivityNotification;
  EtwKernelLogger& logger = agent_->GetKernelLogger();
  auto& wmi = dynamic_cast<WMIActivityNotificationFeature&>(
                  agent_->GetFeature(FeatureSlot::kWmiActivityNotification))
                  .notification();
  const auto subscription = Tagged(Subscriptions(logger), Notification::kTag);
  ASSERT_TRUE(subscription);
  EXPECT_EQ(subscription->MatchAnyKeyword, 0u);
  EXPECT_EQ(subscription->level, 5);
  const GUID provider =
      etw::provider_list::instance().find_provider_uuid(Notification::kProviderName);
  EXPECT_EQ(subscription->provider, provider);
  EXPECT_TRUE(wmi.IsActive());
  EXPECT_GE(sink_->Count("WMIActivityNotification started"), 1u);

  auto& proxy =
      dynamic_cast<BrokerProxyFeature&>(agent_->GetFeature(FeatureSlot::kMessageBrokerProxy));
  ASSERT_TRUE(platform::etw::test::WaitForConsumers(EtwKernelLogger::kSessionName));
  // Event 11 laid out as the shipped manifest declares it.
  std::vector<std::uint8_t> payload;
  auto text = [&](const std::wstring& value) {
    for (char16_t c : platform::ToUtf16(value)) {
      payload.push_back(static_cast<std::uint8_t>(c & 0xFF));
      payload.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    payload.insert(payload.end(), {0, 0});
  };
  auto number = [&](std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) payload.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  text(L"{corr}");
  number(1, 4);
  number(2, 4);
  text(L"Start IWbemServices::ExecQuery - root\\cimv2 : SELECT * FROM Win32_Process");
  text(L"REMOTE7");
  text(L"REMOTE7.example");
  text(L"DOMAIN\\user");
  number(4321, 4);
  number(0, 8);
  text(L"root\\cimv2");
  number(0, 4);  // IsLocal false
  EVENT_DESCRIPTOR descriptor{};
  descriptor.Id = WMIActivityHandler::kOperationStarted;
  descriptor.Level = 4;
  ASSERT_EQ(platform::etw::test::WriteAs(provider, 4321, 4322, descriptor, payload), 0u);
  ASSERT_TRUE(platform::etw::test::Drain());
  // Other sources may deliver too: wait for this kind.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (proxy.Of<VELTA::Messages::WMIActivity>().empty() &&
         std::chrono::steady_clock::now() < deadline) {
    proxy.WaitForCount(proxy.Count() + 1, std::chrono::milliseconds(100));
  }
  const auto sent = proxy.Of<VELTA::Messages::WMIActivity>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->info().Type, 11);
  EXPECT_FALSE(sent[0]->info().IsLocal);
  EXPECT_EQ(sent[0]->info().ClientMachine, L"REMOTE7");
  EXPECT_EQ(sent[0]->info().ClientProcessId, 4321u);
  EXPECT_EQ(sent[0]->info().Namespace, L"root\\cimv2");

  auto active = [&] {
    const auto now = Tagged(Subscriptions(logger), Notification::kTag);
    return now && now->active;
  };
  auto set_local = [&](bool enable) {
    SetLocalEnable<Settings::WMIActivitySettings>(enable, "WMIActivityNotification st");
  };
  set_local(false);
  EXPECT_FALSE(wmi.IsActive());
  EXPECT_FALSE(active());
  set_local(true);
  EXPECT_TRUE(wmi.IsActive());
  EXPECT_TRUE(active());
  // An inactive broker proxy keeps it off whatever Enable says.
  proxy.SetActive(false);
  set_local(true);
  EXPECT_FALSE(wmi.IsActive());
  EXPECT_FALSE(active());
  agent_->Shutdown();
}

// The user-mode API monitor is made in the critical part after the message
// broker and completed there: section 24 at its defaults starts the channel
// and then the endpoint; turning it off and the agent's stop end them in
// reverse. Its creation traces are the ones the process handler takes.
TEST_F(AgentProgramTest, UserModeApiMonitorFollowsSectionTwentyFourAndStopsInReverse) {
  logging::testing::ScopedCapture ummon("ummon");
  agent_ = std::make_unique<SystemMonitorAgent>(WithBrokerProxy());
  agent_->StartCriticalPart();
  auto* feature = dynamic_cast<UserModeApiMonitorFeature*>(
      agent_->FindFeature(FeatureSlot::kUserModeApiMonitor).get());
  ASSERT_NE(feature, nullptr);
  UserModeApiMonitorService& service = feature->service();
  EXPECT_EQ(sink_->Count("created the CodeInjection service"), 1u);
  EXPECT_TRUE(service.IsRunning());
  EXPECT_TRUE(service.ChannelRunning());
  const std::string endpoint = platform::WideToUtf8(feature->host().RpcEndpointName());
  EXPECT_EQ(endpoint.size(), 36u);  // its own name, not the control interface's
  auto ummon_line = [&](const std::string& text) {
    const auto lines = ummon.sink().lines();
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    return static_cast<std::size_t>(it - lines.begin());
  };
  const std::size_t listen = ummon_line("RPC server listen endpoint='" + endpoint + "'");
  EXPECT_LT(listen, ummon.sink().lines().size());
  EXPECT_LT(ummon_line("Control channel started"), listen);

  // The process handler takes the traces the monitor's channel keeps.
  CreationTrace trace;
  trace.creator_pid = 77;
  trace.creator_start_time = 1000;
  trace.child_start_time = 2000;
  trace.image = L"C:\\Tools\\child.exe";
  feature->host().CreationTraces().Add(trace);
  AgentProcessEventContext processes(
      *agent_, [this]() -> EtwKernelLogger& { return agent_->GetKernelLogger(); });
  CreationTrace taken;
  EXPECT_FALSE(processes.TakeCreationTrace(78, 1000, 2000, &taken));
  ASSERT_TRUE(processes.TakeCreationTrace(77, 1000, 2000, &taken));
  EXPECT_EQ(taken.image, L"C:\\Tools\\child.exe");

  // Section 24 off through the settings store ends the channel; on again
  // starts it.
  SettingsManager& manager = agent_->GetSettingsManager();
  Settings::UserModeApiMonitorServiceSettings s;
  ASSERT_TRUE(manager.GetSettings(s));
  s.Enable.Local = false;
  ASSERT_TRUE(manager.SetSettings(s));
  ASSERT_TRUE(ummon.sink().WaitFor("Control periodic operation closed"));
  EXPECT_FALSE(service.IsRunning());
  EXPECT_FALSE(service.ChannelRunning());
  s.Enable.Local = true;
  ASSERT_TRUE(manager.SetSettings(s));
  ASSERT_TRUE(ummon.sink().WaitFor("Control channel started", 2));
  EXPECT_TRUE(service.ChannelRunning());

  agent_->StartRegularPart();
  agent_->CompleteInitialization();
  agent_->Shutdown();
  EXPECT_FALSE(service.IsRunning());
  EXPECT_FALSE(service.ChannelRunning());
  EXPECT_EQ(ummon.sink().Count("Control periodic operation closed"), 2u);
  EXPECT_GE(sink_->Count("closed the CodeInjection service"), 1u);
  EXPECT_GE(ummon.sink().Count("User Mode API Monitor Service: shutting down..."), 1u);
}

// Logon reporting is the program's feature: it starts with the completion on
// the security-log session and follows section 17 through the settings store.
TEST_F(AgentProgramTest, AccountLogonNotificationFollowsItsSection) {
  agent_ = std::make_unique<SystemMonitorAgent>(WithBrokerProxy());
  agent_->StartCriticalPart();
  agent_->StartRegularPart();
  agent_->CompleteInitialization();
  auto& logons = dynamic_cast<AccountLogonNotificationFeature&>(
                     agent_->GetFeature(FeatureSlot::kAccountLogonNotification))
                     .notification();
  EXPECT_TRUE(logons.enabled());
  EXPECT_TRUE(logons.running());
  EXPECT_GE(sink_->Count("Logged session: luid=0x3e7"), 1u);

  SettingsManager& manager = agent_->GetSettingsManager();
  Settings::AccountLogonSettings s;
  ASSERT_TRUE(manager.GetSettings(s));
  s.Enable.Local = false;
  ASSERT_TRUE(manager.SetSettings(s));
  ASSERT_TRUE(sink_->WaitFor("AccountLogonNotification stopped"));
  EXPECT_FALSE(logons.running());
  agent_->Shutdown();
}

// The product's provider is known only where the product is installed: then
// the notification subscribes on the session and follows the broker proxy;
// without it the start is logged as failed and the agent runs on.
TEST_F(AgentProgramTest, ThreatsNotificationSubscribesWhereTheProductIsInstalled) {
  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed);
    if (installed) {
      ASSERT_EQ(platform::etw::InstallManifest(std::filesystem::path(THREATS_TEST_DATA) /
                                               "wbx-security.man"),
                0u);
      // The provider list is read once: read it again with the product.
      TdhXP::loader::reset_instance();
      etw::provider_list::reset_instance();
    }
    const std::size_t failed = sink_->Count("Threats Notification initialization failed:");
    agent_ = std::make_unique<SystemMonitorAgent>(WithBrokerProxy());
    agent_->StartCriticalPart();
    agent_->StartRegularPart();
    agent_->CompleteInitialization();
    auto& threats = dynamic_cast<ThreatsNotificationFeature&>(
                        agent_->GetFeature(FeatureSlot::kThreatsNotification))
                        .notification();
    const auto subscription =
        Tagged(Subscriptions(agent_->GetKernelLogger()), ThreatsNotificationClass::kTag);
    EXPECT_EQ(subscription.has_value(), installed);
    EXPECT_EQ(sink_->Count("Threats Notification initialization failed:"),
              failed + (installed ? 0 : 1));
    if (installed && subscription) {
      EXPECT_EQ(subscription->level, 5);
      EXPECT_EQ(subscription->MatchAnyKeyword, 0u);
      EXPECT_TRUE(subscription->active);
      EXPECT_TRUE(threats.Enabled());
      EXPECT_EQ(threats.Status(), 0u);
      EXPECT_GE(sink_->Count("Threats Notification: started, status=0x0"), 1u);
    }
    agent_->Shutdown();
    agent_.reset();
  }
}

// Event-log reading is the program's feature: it starts with the completion
// and follows section 8, whose custom include rules name the provider whose
// channels it reads; the checkpoints go to the settings store.
TEST_F(AgentProgramTest, WindowsEventLogNotificationFollowsSectionEight) {
  ASSERT_EQ(platform::etw::InstallManifest(WEL_PROVIDER_MANIFEST), 0u);
  agent_ = std::make_unique<SystemMonitorAgent>(WithBrokerProxy());
  agent_->StartCriticalPart();
  agent_->StartRegularPart();
  agent_->CompleteInitialization();
  auto& wel = dynamic_cast<WindowsEventLogNotificationFeature&>(
                  agent_->GetFeature(FeatureSlot::kWindowsEventLogNotification))
                  .notification();
  EXPECT_TRUE(wel.IsActive());
  EXPECT_TRUE(wel.CheckPoints().empty());
  // No reader of the predefined documents: the custom rules alone name channels.
  EXPECT_GE(sink_->Count("unable to load EDR filters"), 1u);

  SettingsManager& manager = agent_->GetSettingsManager();
  const std::string reloaded = "WindowsEventLogNotification include filter size = ";
  auto set_local = [&](bool enable, std::size_t rules) {
    const std::size_t before = sink_->Count(reloaded);
    Settings::WindowsEventLogNotificationSettings s;
    ASSERT_TRUE(manager.GetSettings(s));
    s.Enable.Local = enable;
    s.IncludeFilterRules.Local = {};
    for (std::size_t i = 0; i < rules; ++i) {
      auto rule = std::make_shared<Settings::WindowsEventLogMatchRule>();
      rule->EventId = static_cast<std::uint32_t>(10 + i);
      rule->ProviderName = L"velta-wel";
      s.IncludeFilterRules.Local.push_back(rule);
    }
    ASSERT_TRUE(manager.SetSettings(s));
    ASSERT_TRUE(sink_->WaitFor(reloaded + std::to_string(rules), 1));
    ASSERT_TRUE(sink_->WaitFor(reloaded, before + 1));
  };

  // The reload logs its rule count first and ends by switching the reading
  // and saving the checkpoints: wait for those.
  auto eventually = [](const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return condition();
  };
  set_local(true, 2);
  Settings::WindowsEventLogContext stored;
  EXPECT_TRUE(
      eventually([&] { return manager.GetContext(stored) && stored.CheckPoints.size() == 2u; }));
  EXPECT_TRUE(wel.IsActive());
  std::set<std::wstring> channels;
  for (const auto& checkpoint : wel.CheckPoints()) channels.insert(checkpoint.Source);
  const std::set<std::wstring> expected{L"Velta-Wel/Admin", L"Velta-Wel/Operational"};
  EXPECT_EQ(channels, expected);

  // Another section does not reload it.
  const std::size_t reloads = sink_->Count(reloaded);
  Settings::AutoStartEntriesNotificationSettings autostart;
  ASSERT_TRUE(manager.GetSettings(autostart));
  ASSERT_TRUE(manager.SetSettings(autostart));
  ASSERT_TRUE(sink_->WaitFor("AutoStartEntriesPublisher: was configured", 2));
  EXPECT_EQ(sink_->Count(reloaded), reloads);

  set_local(false, 1);
  EXPECT_TRUE(eventually([&] { return !wel.IsActive(); }));
  agent_->Shutdown();
  EXPECT_GE(sink_->Count("EventLog Reader was deactivated"), 1u);
}

// The autostart publisher is the program's feature over the broker proxy: the
// agent configures it from section 27 at the completion and on each change.
TEST_F(AgentProgramTest, AutoStartEntriesPublisherFollowsSection27) {
  agent_ = std::make_unique<SystemMonitorAgent>(WithBrokerProxy());
  agent_->StartCriticalPart();
  agent_->StartRegularPart();
  agent_->CompleteInitialization();
  ASSERT_NE(dynamic_cast<AutoStartEntriesPublisherFeature*>(
                agent_->FindFeature(FeatureSlot::kAutoStartEntriesPublisher).get()),
            nullptr);
  EXPECT_EQ(sink_->Count("AutoStartEntriesPublisher: enabled"), 1u);  // Enable is on by default

  SettingsManager& manager = agent_->GetSettingsManager();
  auto set_local = [&](bool enable, const char* line, std::size_t count) {
    Settings::AutoStartEntriesNotificationSettings s;
    ASSERT_TRUE(manager.GetSettings(s));
    s.Enable.Local = enable;
    ASSERT_TRUE(manager.SetSettings(s));
    ASSERT_TRUE(sink_->WaitFor(line, count));
  };
  set_local(false, "AutoStartEntriesPublisher: disabled", 1);
  set_local(true, "AutoStartEntriesPublisher: enabled", 2);
  agent_->Shutdown();
  EXPECT_GE(sink_->Count("System monitor agent closed the AutoStartEntries Notification"), 1u);

  // Without a broker proxy there is nothing to publish to: the slot stays empty.
  agent_.reset();
  FeatureFactoryTable without_proxy = ProgramFeatureFactories();
  without_proxy[Slot(FeatureSlot::kMessageBrokerProxy)] = nullptr;
  agent_ = std::make_unique<SystemMonitorAgent>(without_proxy);
  agent_->StartCriticalPart();
  agent_->StartRegularPart();
  EXPECT_EQ(agent_->FindFeature(FeatureSlot::kAutoStartEntriesPublisher), nullptr);
  agent_->Shutdown();
}

// The Office antivirus publisher follows section 27's Enable (not the file
// change section): the pipe is served while it is on.
TEST_F(AgentProgramTest, OfficeAntivirusPublisherServesItsPipeWhileSection27IsEnabled) {
  agent_ = std::make_unique<SystemMonitorAgent>(WithBrokerProxy());
  agent_->StartCriticalPart();
  agent_->StartRegularPart();
  agent_->CompleteInitialization();
  auto* feature = dynamic_cast<OfficeAntivirusPublisherFeature*>(
      agent_->FindFeature(FeatureSlot::kOfficeAntivirusPublisher).get());
  ASSERT_NE(feature, nullptr);
  EXPECT_GE(sink_->Count("OfficeAntivirusPublisher: was configured"), 1u);
  EXPECT_TRUE(feature->publisher().serving());  // Enable is on by default

  SettingsManager& manager = agent_->GetSettingsManager();
  auto set_local = [&](bool enable, std::size_t count) {
    Settings::AutoStartEntriesNotificationSettings s;
    ASSERT_TRUE(manager.GetSettings(s));
    s.Enable.Local = enable;
    ASSERT_TRUE(manager.SetSettings(s));
    ASSERT_TRUE(sink_->WaitFor("OfficeAntivirusPublisher: was configured", count));
  };
  const std::size_t configured = sink_->Count("OfficeAntivirusPublisher: was configured");
  set_local(false, configured + 1);
  EXPECT_FALSE(feature->publisher().serving());
  set_local(true, configured + 2);
  EXPECT_TRUE(feature->publisher().serving());
  agent_->Shutdown();
}

// The sandbox raises its verdicts on the agent's commutator: the threats
// notification connects there by default and sends a detect message of the
// analysed file per verdict, silent ones as SilentDetect, in list order.
TEST_F(AgentProgramTest, SandboxVerdictsRaisedThroughTheAgentBecomeDetectMessages) {
  ASSERT_EQ(
      platform::etw::InstallManifest(std::filesystem::path(THREATS_TEST_DATA) / "wbx-security.man"),
      0u);
  TdhXP::loader::reset_instance();
  etw::provider_list::reset_instance();
  agent_ = std::make_unique<SystemMonitorAgent>(WithBrokerProxy());
  agent_->StartCriticalPart();
  agent_->StartRegularPart();
  agent_->CompleteInitialization();
  ASSERT_EQ(sink_->Count("Threats Notification initialization failed:"), 0u);
  auto& broker =
      dynamic_cast<BrokerProxyFeature&>(agent_->GetFeature(FeatureSlot::kMessageBrokerProxy));

  auto result = std::make_shared<SandboxThreatResult>();
  result->time = L"2021-03-04T05:06:07.890Z";
  for (const std::int32_t confidence : {6, 0}) {
    auto detect = std::make_shared<SandboxThreatDetect>();
    detect->verdictName = L"Trojan.Win32.Sandboxed." + std::to_wstring(confidence);
    detect->recordId = 40 + static_cast<std::uint64_t>(confidence);
    detect->confidenceType = confidence;
    detect->md5 = L"0123456789abcdef0123456789abcdef";
    result->detects.push_back(detect);
  }
  agent_->GetSignalCommutator().Fire(
      SandboxServerThreatDetectedSignal{L"C:\\Users\\u\\Downloads\\sample.exe", result});

  std::vector<std::pair<bool, const Messages::ThreatDetectRecord*>> detects;  // silent, record
  const auto events = broker.Events();
  for (const auto& event : events) {
    if (auto silent = std::dynamic_pointer_cast<const Messages::SilentDetect>(event))
      detects.emplace_back(true, &silent->record());
    else if (auto shown = std::dynamic_pointer_cast<const Messages::ThreatDetect>(event))
      detects.emplace_back(false, &shown->record());
  }
  ASSERT_EQ(detects.size(), 2u);
  EXPECT_TRUE(detects[0].first);
  EXPECT_FALSE(detects[1].first);
  EXPECT_EQ(detects[0].second->verdictName, L"Trojan.Win32.Sandboxed.6");
  EXPECT_EQ(detects[1].second->object.recordId, 40u);
  for (const auto& [silent, record] : detects) {
    EXPECT_EQ(record->object.objectType, Messages::kThreatObjectFile);
    EXPECT_EQ(record->object.objectName, L"C:\\Users\\u\\Downloads\\sample.exe");
    EXPECT_EQ(record->object.md5, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(record->object.databaseTimestamp, 132593079670000000ull);  // 05:06:07 UTC
  }

  // The shutdown releases the features: a verdict raised afterwards must not
  // reach the released notification (the address sanitizer would see it).
  agent_->Shutdown();
  agent_->GetSignalCommutator().Fire(SandboxServerThreatDetectedSignal{L"C:\\late.exe", result});
}

// The program's "Orsa" entry: the broker builds the central-server producer,
// which loads its filters in the running service and answers the agent's
// connection and statistics questions and the EDR status.
TEST_F(AgentProgramTest, TheBrokerBuildsTheCentralServerProducerThatTheStatusAsks) {
  InstallOrsaServerProducer();
  agent_ = std::make_unique<SystemMonitorAgent>(ProgramFeatureFactories());
  agent_->StartCriticalPart();
  agent_->StartRegularPart();
  agent_->CompleteInitialization();
  SetDefaultProducerFactory("Orsa", nullptr);
  auto* broker =
      dynamic_cast<class MessageBroker*>(agent_->FindFeature(FeatureSlot::kMessageBroker).get());
  ASSERT_NE(broker, nullptr);
  EXPECT_FALSE(agent_->IsOrsaConnected());
  Settings::MessageBrokerSettings settings;
  ASSERT_TRUE(agent_->GetSettingsManager().GetSettings(settings));
  settings.EnableOrsa.Local = true;
  ASSERT_TRUE(agent_->GetSettingsManager().SetSettings(settings));
  std::shared_ptr<OrsaServerMessageProducer> producer;
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    const auto producers = broker->CopyProducers();
    const auto found = producers.find("Orsa");
    if (found != producers.end())
      producer = std::dynamic_pointer_cast<OrsaServerMessageProducer>(found->second);
    return producer != nullptr;
  }));
  // The logon filter stands without rule documents; the bases signal of the
  // running service reloads it.
  const auto logon = producer->filters().GetLogonSessionFilter();
  EXPECT_NE(logon, nullptr);
  agent_->GetSignalCommutator().Fire(ApplicationBasesChangedSignal{GetDataFolder()});
  EXPECT_NE(producer->filters().GetLogonSessionFilter(), logon);
  EXPECT_NE(producer->filters().GetLogonSessionFilter(), nullptr);
  EXPECT_GT(agent_->GetOrsaStatistics().StartTime, 0);

  auto* status =
      dynamic_cast<EdrStatusService*>(agent_->FindFeature(FeatureSlot::kEdrStatusService).get());
  ASSERT_NE(status, nullptr);
  EXPECT_FALSE(status->GetEdrStatus().connected);
  producer->connection_monitor().SetState(OrsaServerConnectionMonitor::kConnected);
  EXPECT_TRUE(agent_->IsOrsaConnected());
  EXPECT_TRUE(status->GetEdrStatus().connected);
  producer.reset();
  agent_->Shutdown();
}

// The sensor interface: made by the agent's constructor with the installed
// factory, handed out by GetSensorApi and used for the predefined exclusions.
class AgentSensorTest : public AgentClockTest {
 protected:
  void SetUp() override {
    AgentClockTest::SetUp();
    kernel_ = std::make_unique<platform::kernel::Kernel>();
    driver_ = std::make_unique<qvcomm::testing::TestSensorDriver>();
    ASSERT_EQ(QvcommInitialize(), S_OK);
  }
  void TearDown() override {
    SystemMonitorAgent::SetDefaultSensorApiFactory(nullptr);
    EXPECT_EQ(QvcommUninitialize(), S_OK);
    driver_.reset();
    kernel_.reset();
    AgentClockTest::TearDown();
  }
  std::unique_ptr<platform::kernel::Kernel> kernel_;
  std::unique_ptr<qvcomm::testing::TestSensorDriver> driver_;
};

TEST_F(AgentSensorTest, WithoutAFactoryThereIsNoSensor) {
  SystemMonitorAgent agent{FeatureFactoryTable{}};
  EXPECT_EQ(agent.GetSensorApi(), nullptr);
}

TEST_F(AgentSensorTest, TheInstalledSensorTalksToTheDriver) {
  InstallSensorApi();
  SystemMonitorAgent agent{FeatureFactoryTable{}};
  auto sensor = agent.GetSensorApi();
  ASSERT_NE(sensor, nullptr);
  EXPECT_EQ(agent.GetSensorApi(), sensor);  // one per agent
  driver_->Script(25, STATUS_SUCCESS, {0x07, 0, 0xFF, 0xFF, 0, 0, 0, 0});
  EXPECT_EQ(sensor->QueryProcessFlags(9), 0xFFFF0007u);
}

TEST_F(AgentSensorTest, TheProcessViewAddsBitsAndRaisesWhenTheDriverRefuses) {
  InstallSensorApi();
  SystemMonitorAgent agent{FeatureFactoryTable{}};
  auto view = MakeSensorProcessView(agent.GetSensorApi());
  ASSERT_NE(view, nullptr);
  // The bits join what the driver already holds for the process.
  driver_->Script(25, STATUS_SUCCESS, {0x07, 0, 0, 0, 0, 0, 0, 0});
  driver_->Script(24, STATUS_SUCCESS);
  driver_->ClearCommands();
  EXPECT_NO_THROW(view->OrProcessFlags(9, 0x1F000000));
  const auto sent = driver_->commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].code, 25u);
  EXPECT_EQ(sent[1].code, 24u);
  ASSERT_GE(sent[1].input.size(), 8u);  // the flags close the command
  std::uint64_t written = 0;
  std::memcpy(&written, sent[1].input.data() + sent[1].input.size() - 8, 8);
  EXPECT_EQ(written, 0x1F000007u);
  driver_->Script(24, STATUS_ACCESS_DENIED);
  EXPECT_THROW(view->OrProcessFlags(9, 0x1F000000), std::exception);
  EXPECT_EQ(MakeSensorProcessView(nullptr), nullptr);
}

// The critical part creates events.db under Data\killchain\ with the timeout
// of the environment; the stop stops the storage and releases it.
TEST_F(AgentProgramTest, TheCriticalPartCreatesTheKillChainEventStorage) {
  namespace reg = platform::registry;
  HKEY key = nullptr;
  ASSERT_EQ(
      reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment", 0,
                          reg::KEY_ALL_ACCESS, &key),
      ERROR_SUCCESS);
  reg::SetDwordValue(key, L"EventsExpirationTimeout", 3);
  reg::RegCloseKey(key);
  agent_ = std::make_unique<SystemMonitorAgent>(WithBrokerProxy());
  agent_->StartCriticalPart();
  EXPECT_TRUE(platform::fs::PathExists(GetDataFolder() + L"killchain\\events.db"));
  EXPECT_EQ(
      sink_->Count("System Monitor Agent: kill chain events expiration timeout set to 3 days."),
      1u);
  EXPECT_EQ(sink_->Count("System Monitor Agent: kill chain event storage created."), 1u);
  agent_->Shutdown();
  const std::size_t shut = LineOf("System Monitor Agent: kill chain event storage shut down.");
  const std::size_t released = LineOf("System Monitor Agent: kill chain event storage released.");
  EXPECT_LT(shut, released);
  EXPECT_LT(released, sink_->lines().size());
}

// The critical part puts the kill-chain engine over that storage in its slot:
// an active processor of the kill-chain consumer until the stop.
TEST_F(AgentProgramTest, TheCriticalPartStartsTheKillChainEngineOverTheStorage) {
  agent_ = std::make_unique<SystemMonitorAgent>(WithBrokerProxy());
  agent_->StartCriticalPart();
  auto* engine = dynamic_cast<telemetry::broker::EventProcessor*>(
      agent_->FindFeature(FeatureSlot::kKillchainEngine).get());
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(engine->IsActive());
  EXPECT_EQ(engine->GetConsumers(), (std::vector<std::uint32_t>{6}));
  EXPECT_EQ(sink_->Count("System Monitor Agent: kill chain engine created."), 1u);
  agent_->Shutdown();
  // The engine goes before the storage it writes to.
  const std::size_t engine_released = LineOf("System Monitor Agent: kill chain engine released.");
  EXPECT_LT(engine_released, LineOf("System Monitor Agent: kill chain event storage released."));
}

// The program's broker takes what the proxy hands it and delivers it in a
// batch to the producer of an enabled topic: one wire message per event, its
// type name; the events of each batch are kept too.
class BatchRecordingProducer : public IMessageProducer {
 public:
  WireMessages Serialize(const EventList& events) override {
    WireMessages wire;
    for (const auto& e : events) wire.push_back(e->TypeName());
    return wire;
  }
  bool SendAll(const WireMessages& messages) override {
    std::lock_guard lock(mutex_);
    batches_.push_back(messages);
    return true;
  }
  bool Send(const std::string&) override { return true; }
  std::wstring ServerUuid() override { return {}; }
  std::wstring ServerVersion() override { return {}; }
  EventList FilterMessages(const EventList& events) override {
    std::lock_guard lock(mutex_);
    events_.insert(events_.end(), events.begin(), events.end());
    return events;
  }
  std::vector<WireMessages> Batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  // The creation of the process with `pid` among the batches' events; null
  // while none came.
  std::shared_ptr<const Messages::ProcessCreation> CreationOf(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    for (const auto& event : events_) {
      auto creation = std::dynamic_pointer_cast<const Messages::ProcessCreation>(event);
      if (creation && creation->process() && creation->process()->pid() == pid) return creation;
    }
    return nullptr;
  }

 private:
  std::mutex mutex_;
  std::vector<WireMessages> batches_;
  EventList events_;
};

// The critical part started with `producer` as the program's "Orsa"
// producer, Orsa enabled and every event a batch of its own.
void StartWithOrsaProducer(std::unique_ptr<SystemMonitorAgent>& agent,
                           std::shared_ptr<IMessageProducer> producer) {
  SetDefaultProducerFactory("Orsa", [producer](const ProducerContext&) { return producer; });
  agent = std::make_unique<SystemMonitorAgent>(ProgramFeatureFactories());
  agent->StartCriticalPart();
  SetDefaultProducerFactory("Orsa", nullptr);
  auto* broker =
      dynamic_cast<class MessageBroker*>(agent->FindFeature(FeatureSlot::kMessageBroker).get());
  ASSERT_NE(broker, nullptr);
  Settings::MessageBrokerSettings settings;
  ASSERT_TRUE(agent->GetSettingsManager().GetSettings(settings));
  settings.EnableOrsa.Local = true;
  settings.MaxEventsPacket.Local = 1;
  ASSERT_TRUE(agent->GetSettingsManager().SetSettings(settings));
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return broker->IsActive(); }));
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return broker->batch_queue().threshold() == 1; }));
}

TEST_F(AgentProgramTest, EventsHandedToTheProxyReachTheOrsaProducerInABatch) {
  auto producer = std::make_shared<BatchRecordingProducer>();
  ASSERT_NO_FATAL_FAILURE(StartWithOrsaProducer(agent_, producer));

  auto process = std::make_shared<system_audit::runtime_process_info>();
  AgentBrokerProxy(*agent_).Process(std::make_shared<Messages::ProcessCreation>(process));
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return !producer->Batches().empty(); }));
  EXPECT_EQ(producer->Batches().front(), WireMessages{"VELTA::Messages::ProcessCreation"});
  agent_->Shutdown();
}

// The sensor driver runs as the "tavsen" service in tavsen-host, loaded as
// at boot before the agent. A process the host starts gives the driver's
// event 1000 on the agent's kernel session; the process notification's
// handler makes a ProcessCreation of it, which goes through the proxy and
// the broker to the "Orsa" producer in a batch.
class AgentKernelHostTest : public AgentProgramTest {
 protected:
  static constexpr const wchar_t* kImagePath = L"C:\\Tools\\app.exe";
  static constexpr const char* kImageNtPath = "\\Device\\HarddiskVolume1\\Tools\\app.exe";

  void SetUp() override {
    AgentProgramTest::SetUp();
    ASSERT_EQ(platform::etw::InstallManifest(TAVSEN_MANIFEST), 0u);
    ASSERT_NO_FATAL_FAILURE(tavsen::testing::PrepareWindowsWithTestImage({kImagePath}));
    // The driver service as hostctl init registers it, run by the service manager.
    platform::scm::testing::SetProgramDir(std::filesystem::path(TAVSEN_HOST_PATH).parent_path());
    platform::kernel::InstallFilterDriverService(L"tavsen", L"Tavsen Instance", L"328700");
    ASSERT_TRUE(platform::kernel::SetLoadDriverPrivilege(true));
    ASSERT_EQ(platform::fltuser::FilterLoad(L"tavsen"), S_OK);
  }
  void TearDown() override {
    if (agent_ && !agent_->IsShuttingDown()) agent_->Shutdown();
    agent_.reset();
    platform::fltuser::FilterUnload(L"tavsen");
    platform::kernel::SetLoadDriverPrivilege(false);
    platform::scm::testing::StopAllServices();
    platform::scm::testing::SetProgramDir({});
    AgentProgramTest::TearDown();
  }
};

TEST_F(AgentKernelHostTest, AProcessTheHostStartsReachesTheOrsaProducerAsAProcessCreation) {
  auto producer = std::make_shared<BatchRecordingProducer>();
  ASSERT_NO_FATAL_FAILURE(StartWithOrsaProducer(agent_, producer));
  agent_->StartRegularPart();
  agent_->CompleteInitialization();
  ASSERT_TRUE(agent_->GetKernelLogger().is_running());
  ASSERT_TRUE(platform::etw::test::WaitForConsumers(EtwKernelLogger::kSessionName));

  std::string started;
  ASSERT_EQ(platform::kernel::AskKernelHost(std::string("start-process\t4\t") + kImageNtPath +
                                                "\t\"" + kImageNtPath + "\" --run",
                                            &started),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(platform::kernel::FieldOf(started, "status"), "0x00000000") << started;
  const auto pid =
      static_cast<std::uint32_t>(std::stoul(platform::kernel::FieldOf(started, "pid")));
  std::shared_ptr<const Messages::ProcessCreation> created;
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    return (created = producer->CreationOf(pid)) != nullptr;
  })) << "no ProcessCreation of "
      << pid;
  EXPECT_EQ(created->process()->image_path(), kImagePath);
  EXPECT_NE(created->process()->command_line().find(L"--run"), std::wstring::npos);
  agent_->Shutdown();
}

// A terminate-process task the task manager runs reaches the agent's sensor
// interface: the host's process of the path is ended by the driver and the
// stored result holds its entry.
TEST_F(AgentKernelHostTest, ATerminateProcessTaskEndsTheHostsProcessThroughTheAgentsSensor) {
  InstallSensorApi();
  struct Uninstall {
    ~Uninstall() { SystemMonitorAgent::SetDefaultSensorApiFactory(nullptr); }
  } uninstall;
  agent_ = std::make_unique<SystemMonitorAgent>(ProgramFeatureFactories());
  agent_->StartCriticalPart();
  agent_->StartRegularPart();
  agent_->CompleteInitialization();
  std::string started;
  ASSERT_EQ(platform::kernel::AskKernelHost(std::string("start-process\t4\t") + kImageNtPath +
                                                "\t\"" + kImageNtPath + "\" --run",
                                            &started),
            static_cast<DWORD>(ERROR_SUCCESS));
  const auto pid = static_cast<DWORD>(std::stoul(platform::kernel::FieldOf(started, "pid")));
  auto sensor = agent_->GetSensorApi();
  ASSERT_TRUE(sensor);
  const auto info = sensor->QueryProcessInformation(pid);
  ASSERT_TRUE(info);

  auto settings =
      std::make_shared<Settings::TaskSettingsHolder<Settings::TerminateProcessSettings>>();
  settings->GetSettings().Path = kImagePath;
  auto& manager = TaskManagerOf(agent_->GetFeature(FeatureSlot::kTaskManager));
  const std::wstring rtid = manager.PrepareTemporaryTaskStart(0x1005, 2, L"terminate", settings, 2);
  manager.StartTask(rtid);
  // The manager saves the history at the final state, then the result.
  auto& store = agent_->GetSettingsManager().Tasks();
  std::shared_ptr<Settings::TaskResultHolderBase> holder;
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    try {
      holder = store.LoadTemporaryTaskResult(rtid);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }));
  EXPECT_EQ(store.LoadTemporaryTaskHistoricalInfo(rtid).LastFinalState, 9);
  const auto& result =
      dynamic_cast<Settings::TaskResultHolder<Settings::TerminateProcessResult>&>(*holder)
          .GetResult();
  ASSERT_EQ(result.TerminatedProcessList.size(), 1u);
  EXPECT_EQ(result.TerminatedProcessList[0]->SystemID, pid);
  EXPECT_EQ(result.TerminatedProcessList[0]->UniqueID, info->unique_pid());
  EXPECT_EQ(result.TerminatedProcessList[0]->SystemErrorCode, 0u);
  EXPECT_EQ(result.Comment, L"process terminated");
  EXPECT_FALSE(sensor->QueryProcessInformation(pid));
  agent_->Shutdown();
}

// With relogging on, the account-logon, console-input and file-change
// messages the proxy processes reach the kernel logger's recorder: queued
// until the session and its recording start, injected at once after, and
// the recording holds them as events 103, 101 and 105 in that order.
TEST_F(AgentProgramTest, WithReloggingOnTheProxyHandsItsEventsToTheRecorder) {
  namespace reg = platform::registry;
  HKEY key = nullptr;
  ASSERT_EQ(
      reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment", 0,
                          reg::KEY_ALL_ACCESS, &key, nullptr),
      ERROR_SUCCESS);
  reg::SetDwordValue(key, L"EnableRelogging", 1);
  reg::SetStringValue(key, L"ReloggingPath", L"C:\\relog");
  reg::RegCloseKey(key);
  agent_ = std::make_unique<SystemMonitorAgent>(ProgramFeatureFactories());
  agent_->StartCriticalPart();
  agent_->StartRegularPart();
  ASSERT_TRUE(agent_->GetKernelLogger().is_relogging_enabled());
  // The recorder logs through the tool libraries' sink.
  std::mutex mutex;
  std::vector<std::string> lines;
  SetLogSink([&](int, const std::string& text) {
    std::lock_guard lock(mutex);
    lines.push_back(text);
  });
  auto count = [&](const std::string& part) {
    std::lock_guard lock(mutex);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };

  Messages::AccountLogon::Data data;
  data.TargetUserName = L"alice";
  auto process = std::make_shared<system_audit::runtime_process_info>();
  Messages::ConsoleKeyboardInputInfo input;
  input.text = L"whoami";
  system_audit::image_info file;
  file.set_file_path(L"C:\\x.dll");
  struct Case {
    std::shared_ptr<telemetry::events::BaseEvent> message;
    std::uint16_t id;
    std::vector<std::uint8_t> payload;
  };
  const auto logon = std::make_shared<Messages::AccountLogon>(data);
  const auto keyboard = std::make_shared<Messages::ConsoleKeyboardInput>(process, 2, input);
  const auto change = std::make_shared<Messages::FileChanged>(0, 1, 0, 0, process, file);
  const Case cases[] = {
      {logon, EtwRelogger::kAccountLogonEvent, ReloggerPayload(*logon)},
      {keyboard, EtwRelogger::kConsoleInputEvent, ReloggerPayload(*keyboard)},
      {change, EtwRelogger::kFileChangeEvent, ReloggerPayload(*change)},
  };
  for (const Case& c : cases) AgentBrokerProxy(*agent_).Process(c.message);
  for (const Case& c : cases) {
    EXPECT_EQ(count("message was added to delayed queue: msg=" + c.message->TypeName()), 1)
        << c.message->TypeName();
  }
  // The session starts with its recording, which writes the queued ones first.
  agent_->CompleteInitialization();
  ASSERT_EQ(count("Relogger has been started successfully"), 1);
  for (const Case& c : cases) AgentBrokerProxy(*agent_).Process(c.message);
  // With the kill-chain engine consuming, the logon notification also reports
  // the host's own logged-on sessions: those come on top of the two logons here.
  const auto host_logons = count("Relogger successfully injected msg=" + logon->TypeName()) - 2;
  EXPECT_GE(host_logons, 0);
  for (const Case& c : {cases[1], cases[2]}) {
    EXPECT_EQ(count("Relogger successfully injected msg=" + c.message->TypeName()), 2)
        << c.message->TypeName();
  }
  SetLogSink(nullptr);
  const std::wstring recording = agent_->GetKernelLogger().relogger().output_path();
  ASSERT_FALSE(recording.empty());
  agent_->Shutdown();

  // The recording's thread closes the file once it has seen the stop.
  std::vector<InjectedEvent> written;
  std::ptrdiff_t host_written = 0;
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    written.clear();
    host_written = 0;
    for (const auto& e : ReadInjected(platform::fs::ToHostPath(recording))) {
      if (e.header.descriptor.Id == EtwRelogger::kEventLogEvent) continue;
      if (e.header.descriptor.Id == EtwRelogger::kAccountLogonEvent &&
          e.payload != cases[0].payload) {
        ++host_written;
        continue;
      }
      written.push_back(e);
    }
    return written.size() >= 2 * std::size(cases) && host_written >= host_logons;
  }));
  EXPECT_EQ(host_written, host_logons);
  ASSERT_EQ(written.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < written.size(); ++i) {
    const Case& c = cases[i % std::size(cases)];
    EXPECT_EQ(written[i].header.descriptor.Id, c.id) << i;
    EXPECT_EQ(written[i].payload, c.payload) << i;
  }
}

// The isolation and managed-detection services in the program's table: the
// product status reports the isolation, section 20 stored through the agent
// switches it on, and the neighbours find the host's managed-detection identity.
TEST_F(AgentProgramTest, TheProgramTableHoldsTheIsolationAndManagedDetectionServices) {
  const FeatureFactoryTable program = ProgramFeatureFactories();
  FeatureFactoryTable table;
  for (FeatureSlot slot : {FeatureSlot::kSettingsManager, FeatureSlot::kEventNotifier,
                           FeatureSlot::kNetworkIsolation, FeatureSlot::kMdrService}) {
    ASSERT_TRUE(program[Slot(slot)]) << FeatureName(slot);
    table[Slot(slot)] = program[Slot(slot)];
  }
  agent_ = std::make_unique<SystemMonitorAgent>(std::move(table));
  agent_->StartCriticalPart();
  agent_->StartRegularPart();
  agent_->CompleteInitialization();
  auto* identity =
      dynamic_cast<MdrIdentityView*>(agent_->FindFeature(FeatureSlot::kMdrService).get());
  ASSERT_NE(identity, nullptr);
  EXPECT_NE(identity->GetMachineId(), (std::array<std::uint8_t, 16>{}));
  auto* mdr = dynamic_cast<MdrServiceView*>(agent_->GetMdrService().get());
  ASSERT_NE(mdr, nullptr);
  EXPECT_FALSE(mdr->IsEnabled());
  Settings::ProductAggregatedStatus status;
  agent_->GetProductAggregatedStatus(status);
  EXPECT_TRUE(status.IsolationStatus.Installed);
  EXPECT_FALSE(status.IsolationStatus.Enabled);

  std::atomic<int> enabled{0};
  auto seen = agent_->GetSignalCommutator().Subscribe(
      [&](const signals::NetworkIsolationEnabled&) { ++enabled; });
  Settings::NetworkIsolationSettings section;
  ASSERT_TRUE(agent_->GetSettingsManager().GetSettings(section));
  section.Enable.Local = true;
  section.NotifyUser.Local = false;
  ASSERT_TRUE(agent_->GetSettingsManager().SetSettings(section));
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return enabled.load() == 1; }));
  agent_->GetProductAggregatedStatus(status);
  EXPECT_TRUE(status.IsolationStatus.Enabled);
  seen.Disconnect();
  agent_->Shutdown();
}

}  // namespace
}  // namespace VELTA::BL::testing
