#include "velta/handlers/network_connection_notification.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "platform/registry/registry.h"
#include "settings/settings_ser/autostart_settings.h"
#include "settings/settings_ser/qel_settings.h"
#include "settings/settings_ser/registry_network_settings.h"
#include "platform/wfp/test_control.h"
#include "tool/system_audit/sniffer.h"
#include "velta/handlers/audit_network_sniffer.h"
#include "velta/handlers/handler_support.h"
#include "velta/loaded_image_notification.h"
#include "velta/registry_const_provider.h"

namespace VELTA::BL {
namespace {

namespace reg = platform::registry;
// The section enumerator of component_id.h has the class's name.
using Notification = class NetworkConnectionNotification;

// Records every call in order; conditions offered while started are an error,
// as the sniffer refuses them then.
class RecordingSniffer : public NetworkSniffer {
 public:
  explicit RecordingSniffer(std::vector<std::string>& log) : log_(log) {}
  bool IsStarted() const override { return started_; }
  void Start() override {
    started_ = true;
    log_.push_back("start");
  }
  void Stop() override {
    started_ = false;
    log_.push_back("stop");
  }
  void AddExcludedProgram(const std::wstring& path) override {
    Configure();
    programs.push_back(path);
  }
  void AddCaptureCondition(const SnifferCondition& condition) override {
    Configure();
    capture.push_back(condition);
  }
  void AddPortExclusion(const SnifferCondition& condition) override {
    Configure();
    ports.push_back(condition);
  }
  void AddCombinedExclusion(const std::vector<SnifferCondition>& conditions) override {
    Configure();
    combined.push_back(conditions);
  }
  void ClearPortExclusions() override {
    Configure();
    ports.clear();
    combined.clear();
  }
  void SetProviderContextFlags(std::uint32_t value) override {
    Configure();
    flags |= value;
  }
  void Reset() {
    programs.clear();
    capture.clear();
    ports.clear();
    combined.clear();
    flags = 0;
  }

  std::vector<std::wstring> programs;
  std::vector<SnifferCondition> capture;
  std::vector<SnifferCondition> ports;
  std::vector<std::vector<SnifferCondition>> combined;
  std::uint32_t flags = 0;
  int refused = 0;

 private:
  void Configure() {
    if (started_) ++refused;
    if (log_.empty() || log_.back() != "configure") log_.push_back("configure");
  }
  std::vector<std::string>& log_;
  bool started_ = false;
};

class RecordingNetworkHandler : public NetworkConnectionConsumer {
 public:
  void OnEvent(const EVENT_RECORD&) override {}
  void SetCollectActivity(bool on) override { activity = on; }
  void SetCollectingData(bool on) override { data = on; }
  void Stop() override { ++stops; }
  std::optional<bool> activity;
  std::optional<bool> data;
  int stops = 0;
};

class RecordingSession : public KernelSessionView {
 public:
  explicit RecordingSession(std::vector<std::string>& log) : log_(log) {}
  GUID FindProviderUuid(const std::wstring& name) override {
    if (missing || name != Notification::kProviderName) {
      throw std::runtime_error("provider not found");
    }
    return provider;
  }
  void Subscribe(const etw::subscription& subscription) override {
    subscriptions.push_back(subscription);
  }
  void SetProviderEnabled(const std::string& tag, bool on) override {
    log_.push_back(tag + (on ? " on" : " off"));
  }
  GUID provider = {0xF411FE5C, 0xE638, 0x4980, {0xAB, 0xC1, 0xE5, 0x69, 0xA2, 0xEA, 0x9F, 0x6C}};
  std::vector<etw::subscription> subscriptions;
  bool missing = false;

 private:
  std::vector<std::string>& log_;
};

class FakeNetworkHost : public NetworkConnectionHost {
 public:
  explicit FakeNetworkHost(std::vector<std::string>& log) : session(log) {}
  SettingsSignalCommutator& SignalCommutator() override { return commutator; }
  KernelSessionView& KernelSession() override { return session; }
  bool GetSettings(Settings::NetworkConnectionNotificationSettings& n,
                   Settings::QelServiceSettings& q,
                   Settings::UserModeApiMonitorServiceSettings& c) override {
    if (!readable) return false;
    n = network;
    q = qel;
    c = code_injection;
    return true;
  }
  bool IsBrokerActive() override { return broker_active; }
  bool IsBrokerSubscribed(std::uint32_t consumer) override { return consumer == subscribed; }
  bool IsMdrEnabled() override { return mdr; }
  std::wstring ServiceBinaryPath(const std::wstring& name) override {
    if (name == L"Dfs") throw std::runtime_error("access denied");
    auto found = services.find(name);
    return found == services.end() ? std::wstring() : found->second;
  }
  std::wstring OwnProgramPath() override { return L"C:\\Program Files\\Velta\\velta.exe"; }

  SettingsSignalCommutator commutator;
  RecordingSession session;
  bool readable = true;
  bool broker_active = true;
  std::uint32_t subscribed = 0;
  bool mdr = false;
  std::map<std::wstring, std::wstring> services;
  Settings::NetworkConnectionNotificationSettings network;
  Settings::QelServiceSettings qel;
  Settings::UserModeApiMonitorServiceSettings code_injection;
};

constexpr wchar_t kEnvironment[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment";

void SetEnvironmentDword(const wchar_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kEnvironment, 0, reg::KEY_ALL_ACCESS, &key,
                                nullptr),
            ERROR_SUCCESS);
  reg::SetDwordValue(key, name, value);
  reg::RegCloseKey(key);
}

void Touch(const std::wstring& path) {
  const auto folder = path.substr(0, path.find_last_of(L'\\'));
  ASSERT_EQ(platform::fs::CreateDirectories(folder), 0u);
  ASSERT_EQ(platform::fs::WriteFileBytes(path, "MZ", 2), 0u);
}

std::shared_ptr<Settings::ExecImageInfo> ExclusionRule(std::wstring path, std::uint64_t filters) {
  auto rule = std::make_shared<Settings::ExecImageInfo>();
  rule->Path = std::move(path);
  rule->TelemetryFilters = filters;
  return rule;
}

class NetworkConnectionNotificationTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    (void)detail::HandlersLog();
    capture_.emplace("bl");
    handler_ = std::make_shared<RecordingNetworkHandler>();
    auto sniffer = std::make_unique<RecordingSniffer>(log_);
    sniffer_ = sniffer.get();
    notification_ =
        std::make_unique<Notification>(host_, handler_, std::move(sniffer));
  }
  void TearDown() override {
    notification_.reset();
    capture_.reset();
    HostRootTest::TearDown();
  }
  void Fire(std::uint32_t section) {
    ApplicationSettingsChangedSignal signal;
    signal.section = section;
    host_.commutator.Fire(signal);
  }

  std::vector<std::string> log_;
  FakeNetworkHost host_{log_};
  std::shared_ptr<RecordingNetworkHandler> handler_;
  RecordingSniffer* sniffer_ = nullptr;
  std::unique_ptr<Notification> notification_;
  std::optional<logging::testing::ScopedCapture> capture_;
};

TEST_F(NetworkConnectionNotificationTest, SubscribesWithTheProfilesKeywords) {
  notification_->InitComplete();
  ASSERT_EQ(host_.session.subscriptions.size(), 1u);
  const etw::subscription& subscription = host_.session.subscriptions[0];
  EXPECT_EQ(subscription.tag, "NetworkConnectionNotification");
  EXPECT_EQ(subscription.MatchAnyKeyword, 0xCFu);
  EXPECT_EQ(subscription.MatchAllKeyword, 0u);
  EXPECT_EQ(subscription.level, 5);
  ASSERT_EQ(subscription.consumers.size(), 1u);
  EXPECT_EQ(subscription.consumers[0], handler_);
  EXPECT_EQ((*capture_)->Count("NetworkConnectionNotification keywords = 0xcf"), 1u);

  SetEnvironmentDword(L"ServerProfile", 0);  // only its presence counts
  Notification server(host_, handler_, std::make_unique<RecordingSniffer>(log_));
  server.InitComplete();
  ASSERT_EQ(host_.session.subscriptions.size(), 2u);
  EXPECT_EQ(host_.session.subscriptions[1].MatchAnyKeyword, 0xF3u);
  server.Shutdown();
}

TEST_F(NetworkConnectionNotificationTest, AMissingProviderIsLoggedAndNothingStarts) {
  host_.session.missing = true;
  notification_->InitComplete();
  EXPECT_EQ((*capture_)->Count("Cannot init NetworkConnectionNotification: provider not found"),
            1u);
  EXPECT_TRUE(host_.session.subscriptions.empty());
  EXPECT_TRUE(log_.empty());
  Fire(7);
  EXPECT_TRUE(log_.empty()) << "not connected to the settings";
}

TEST_F(NetworkConnectionNotificationTest, EnablingConfiguresTheStoppedSnifferInOrder) {
  SetEnvironmentDword(L"EnablePorts", 1);
  notification_->InitComplete();
  EXPECT_TRUE(notification_->enabled());
  EXPECT_EQ(log_, (std::vector<std::string>{"stop", "configure", "NetworkConnectionNotification on",
                                            "start"}));
  EXPECT_EQ(sniffer_->refused, 0);
  EXPECT_TRUE(sniffer_->IsStarted());
  ASSERT_EQ(sniffer_->capture.size(), 2u);
  EXPECT_EQ(sniffer_->capture[0].field, kConditionIpProtocol);
  EXPECT_EQ(sniffer_->capture[0].type, SnifferCondition::Type::kUInt8);
  EXPECT_EQ(sniffer_->capture[0].value, 6u);
  EXPECT_EQ(sniffer_->capture[1].value, 17u);

  // The port table in order: remote or local port, single port or range.
  struct Row {
    const GUID* field;
    std::uint32_t low, high;
  };
  const Row rows[] = {{&kConditionIpRemotePort, 5985, 5986}, {&kConditionIpRemotePort, 67, 68},
                      {&kConditionIpLocalPort, 67, 68},      {&kConditionIpRemotePort, 53, 53},
                      {&kConditionIpLocalPort, 53, 53},      {&kConditionIpRemotePort, 1900, 1900},
                      {&kConditionIpRemotePort, 5353, 5353}, {&kConditionIpRemotePort, 5355, 5355},
                      {&kConditionIpRemotePort, 135, 139},   {&kConditionIpLocalPort, 135, 139},
                      {&kConditionIpRemotePort, 389, 389},   {&kConditionIpLocalPort, 389, 389},
                      {&kConditionIpRemotePort, 88, 88},     {&kConditionIpRemotePort, 5672, 5672},
                      {&kConditionIpRemotePort, 7680, 7680}, {&kConditionIpRemotePort, 1433, 1434}};
  ASSERT_EQ(sniffer_->ports.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const SnifferCondition& port = sniffer_->ports[i];
    EXPECT_EQ(port.field, *rows[i].field) << i;
    EXPECT_EQ(port.value, rows[i].low) << i;
    if (rows[i].low == rows[i].high) {
      EXPECT_EQ(port.type, SnifferCondition::Type::kUInt16) << i;
    } else {
      EXPECT_EQ(port.type, SnifferCondition::Type::kRange16) << i;
      EXPECT_EQ(port.high, rows[i].high) << i;
    }
  }
  ASSERT_EQ(sniffer_->combined.size(), 1u);
  ASSERT_EQ(sniffer_->combined[0].size(), 2u);
  EXPECT_EQ(sniffer_->combined[0][0].field, kConditionIpRemotePort);
  EXPECT_EQ(sniffer_->combined[0][0].type, SnifferCondition::Type::kRange16);
  EXPECT_EQ(sniffer_->combined[0][0].value, 49152u);
  EXPECT_EQ(sniffer_->combined[0][0].high, 65535u);
  EXPECT_EQ(sniffer_->combined[0][1].field, kConditionDirection);
  EXPECT_EQ(sniffer_->combined[0][1].type, SnifferCondition::Type::kUInt32);
  EXPECT_EQ(sniffer_->combined[0][1].value, 0u);
  EXPECT_EQ(sniffer_->flags, 1u) << "UDP traffic is reported unless switched off";
  EXPECT_EQ((*capture_)->Count("NetworkConnectionNotification started"), 1u);

  // Every enabling update restarts the capture; a change of another section
  // changes nothing.
  log_.clear();
  sniffer_->Reset();
  Fire(24);
  EXPECT_EQ(log_, (std::vector<std::string>{"stop", "configure", "NetworkConnectionNotification on",
                                            "start"}));
  log_.clear();
  Fire(5);
  EXPECT_TRUE(log_.empty());
  notification_->Shutdown();
  EXPECT_FALSE(sniffer_->IsStarted());
  EXPECT_EQ(handler_->stops, 1);
  Fire(7);
  EXPECT_EQ(log_, (std::vector<std::string>{"stop"})) << "disconnected at shutdown";
}

TEST_F(NetworkConnectionNotificationTest, WithoutEnablePortsOnlyCaptureAndPathsRemain) {
  SetEnvironmentDword(L"DisableUdpTransferTelemetry", 1);
  notification_->InitComplete();
  EXPECT_TRUE(sniffer_->IsStarted());
  EXPECT_EQ(sniffer_->capture.size(), 2u);
  EXPECT_TRUE(sniffer_->ports.empty());
  EXPECT_TRUE(sniffer_->combined.empty());
  EXPECT_FALSE(sniffer_->programs.empty());
  EXPECT_EQ(sniffer_->flags, 0u);
  EXPECT_EQ((*capture_)->Count("Current Predefined Ports mode=disabled"), 1u);
  EXPECT_EQ((*capture_)->Count("NetworkConnectionNotification: notifyUdpTraffic = disabled"), 1u);
}

TEST_F(NetworkConnectionNotificationTest, ExcludedProgramsComeFromRulesTheProductAndServices) {
  Touch(L"C:\\Tools\\agent.exe");
  Touch(L"C:\\Program Files\\Velta\\velta.exe");
  Touch(L"C:\\Windows\\System32\\spoolsv.exe");
  Touch(L"C:\\Windows\\explorer.exe");
  host_.services = {{L"Spooler", L"C:\\Windows\\System32\\spoolsv.exe"},
                    {L"qvnodrel", L"C:\\Qv\\nodrel.exe"},
                    {L"SynTPEnhService", L"C:\\Syn\\tp.exe"}};
  auto& injection = host_.code_injection;
  injection.UseExcludeFilter = true;
  injection.ExcludeFilterRules.Local = {
      ExclusionRule(L"C:\\Tools\\agent.exe", 0x200),
      ExclusionRule(L"C:\\Tools\\other.exe", 0x100),        // no network bit
      ExclusionRule(L"service://Spooler", 0x1F000200),
      ExclusionRule(L"service://NoSuchService", 0x200),      // no program
      ExclusionRule(L"C:\\Tools\\missing.exe", 0x200),       // does not exist
  };
  notification_->InitComplete();
  EXPECT_EQ(sniffer_->programs,
            (std::vector<std::wstring>{L"C:\\Tools\\agent.exe",
                                       L"C:\\Windows\\System32\\spoolsv.exe",
                                       L"C:\\Program Files\\Velta\\velta.exe", L"C:\\Qv\\nodrel.exe",
                                       L"C:\\Syn\\tp.exe", L"C:\\Windows\\explorer.exe", L"System"}));
  EXPECT_EQ((*capture_)->Count("Network Sniffer: not found service 'Dfs': access denied"), 1u);
  EXPECT_EQ((*capture_)->Count("Network Sniffer: ADWS not found"), 1u);
  EXPECT_EQ((*capture_)->Count("Network Sniffer: excluded by path=C:\\Tools\\agent.exe"), 1u);

  // Without UseExcludeFilter the rules contribute nothing.
  sniffer_->Reset();
  injection.UseExcludeFilter = false;
  notification_->OnSettingsChanged();
  EXPECT_EQ(sniffer_->programs.front(), L"C:\\Program Files\\Velta\\velta.exe");
  EXPECT_EQ(NetworkSnifferExcludedServices().size(), 67u);
  EXPECT_EQ(std::wstring(NetworkSnifferExcludedServices()[8]), L"zanfs");
}

TEST_F(NetworkConnectionNotificationTest, DisabledOrInactiveBrokerStopsBoth) {
  struct Case {
    const char* what;
    bool enable;
    bool broker_active;
  };
  for (const Case& c : {Case{"Enable false", false, true}, Case{"inactive broker", true, false}}) {
    log_.clear();
    host_.network.Enable = c.enable;
    host_.broker_active = c.broker_active;
    notification_->OnSettingsChanged();
    EXPECT_FALSE(notification_->enabled()) << c.what;
    EXPECT_EQ(log_, (std::vector<std::string>{"stop", "NetworkConnectionNotification off"}))
        << c.what;
    EXPECT_FALSE(sniffer_->IsStarted()) << c.what;
  }
  EXPECT_EQ((*capture_)->Count("NetworkConnectionNotification stopped"), 2u);

  // A settings read that fails keeps the state as it was.
  host_.network.Enable = true;
  host_.broker_active = true;
  notification_->OnSettingsChanged();
  ASSERT_TRUE(notification_->enabled());
  log_.clear();
  host_.readable = false;
  notification_->OnSettingsChanged();
  EXPECT_TRUE(notification_->enabled());
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ((*capture_)->Count("NetworkConnectionNotification settings changed failed: "
                               "NetworkConnectionNotification reload settings was failed"),
            1u);
}

TEST_F(NetworkConnectionNotificationTest, ActivityAndDataCollectionFlags) {
  struct Case {
    const char* what;
    bool qel_all;      // Enable, terms and Ytm
    bool qel_no_ytm;   // Enable and terms only
    bool collect;      // CollectActivty
    bool mdr;
    bool enable;
    std::uint32_t subscribed;
    bool own_telemetry;
    bool activity;
    bool data;
  };
  const Case cases[] = {
      {"nothing", false, false, false, false, true, 0, false, false, false},
      {"managed protection in use", true, false, false, false, true, 0, false, true, false},
      {"cloud without the channel", false, true, false, false, true, 0, false, false, false},
      {"CollectActivty", false, false, true, false, true, 0, false, true, false},
      {"MDR enabled", false, false, false, true, true, 0, false, true, false},
      {"industrial server subscribed and enabled", false, false, false, false, true, 5, false,
       false, true},
      {"another consumer subscribed", false, false, false, false, true, 4, false, false, false},
      {"subscribed but disabled", false, false, false, false, false, 5, false, false, false},
      {"subscribed, disabled, own telemetry", false, false, false, false, false, 5, true, false,
       true},
  };
  for (const Case& c : cases) {
    host_.qel.Enable = c.qel_all || c.qel_no_ytm;
    host_.qel.ConfirmTermsAndConditions = c.qel_all || c.qel_no_ytm;
    host_.qel.UseYtmService = c.qel_all;
    host_.network.CollectActivty = c.collect;
    host_.mdr = c.mdr;
    host_.network.Enable = c.enable;
    host_.subscribed = c.subscribed;
    SetEnvironmentDword(L"EnableCollectTelemetry", c.own_telemetry ? 1 : 0);
    notification_->OnSettingsChanged();
    EXPECT_EQ(handler_->activity, c.activity) << c.what;
    EXPECT_EQ(handler_->data, c.data) << c.what;
  }
}

// The notification over the system audit library's sniffer: the filtering
// platform table holds what the section asks, and a disabling update removes it.
TEST_F(NetworkConnectionNotificationTest, TheRealSnifferRegistersTheConfiguredFilters) {
  SetEnvironmentDword(L"EnablePorts", 1);
  Notification notification(host_, handler_, std::make_unique<AuditNetworkSniffer>());
  notification.InitComplete();
  ASSERT_TRUE(notification.enabled());
  std::map<std::string, int> filters;
  std::string context;
  for (const std::string& line : platform::wfp::test::DumpTable()) {
    const auto name_end = line.find('|', line.find('|') + 1);
    const std::string kind_and_name = line.substr(0, name_end);
    ++filters[kind_and_name];
    if (line.rfind("context|", 0) == 0) context = line;
    if (line.rfind("filter|Qvncap flow v4|", 0) == 0) {
      EXPECT_NE(line.find("|{3971EF2B-623E-4F9A-8CB1-6E79B806B9A7}=0:1:6,"
                          "{3971EF2B-623E-4F9A-8CB1-6E79B806B9A7}=0:1:17|"),
                std::string::npos)
          << line;
    }
  }
  EXPECT_NE(context.find("|01000000|"), std::string::npos) << "datagram traffic is reported";
  EXPECT_EQ(filters["callout|QVNCAP Stream IPv6 Packet Callout"], 1);
  EXPECT_EQ(filters["filter|Qvncap exclusion filter"], 6);
  EXPECT_EQ(filters["filter|Qvncap exclusion filter 1"], 16 * 4);
  // The combined exclusion names the direction, which the connect layers lack.
  EXPECT_EQ(filters["filter|Qvncap exclusion filter 2"], 2);

  host_.network.Enable = false;
  Fire(7);
  EXPECT_TRUE(platform::wfp::test::DumpTable().empty());
}

TEST(AuditNetworkSnifferTest, ConditionsBecomeFilterConditions) {
  struct Case {
    SnifferCondition::Type type;
    std::uint32_t value, high;
    platform::wfp::FWP_DATA_TYPE data;
    platform::wfp::FWP_MATCH_TYPE match;
  };
  using namespace platform::wfp;
  const Case cases[] = {
      {SnifferCondition::Type::kUInt8, 6, 0, FWP_UINT8, FWP_MATCH_EQUAL},
      {SnifferCondition::Type::kUInt16, 53, 0, FWP_UINT16, FWP_MATCH_EQUAL},
      {SnifferCondition::Type::kUInt32, 1, 0, FWP_UINT32, FWP_MATCH_EQUAL},
      {SnifferCondition::Type::kRange16, 135, 139, FWP_RANGE_TYPE, FWP_MATCH_RANGE},
  };
  for (const Case& c : cases) {
    SnifferCondition condition;
    condition.field = kConditionIpRemotePort;
    condition.type = c.type;
    condition.value = c.value;
    condition.high = c.high;
    const system_audit::filter_condition converted = ToFilterCondition(condition);
    const FWPM_FILTER_CONDITION0& raw = converted.get();
    EXPECT_EQ(raw.fieldKey, kConditionIpRemotePort);
    EXPECT_EQ(raw.matchType, c.match);
    ASSERT_EQ(raw.conditionValue.type, c.data);
    switch (c.data) {
      case FWP_UINT8:
        EXPECT_EQ(raw.conditionValue.uint8, c.value);
        break;
      case FWP_UINT16:
        EXPECT_EQ(raw.conditionValue.uint16, c.value);
        break;
      case FWP_UINT32:
        EXPECT_EQ(raw.conditionValue.uint32, c.value);
        break;
      default:
        EXPECT_EQ(raw.conditionValue.rangeValue->valueLow.uint16, c.value);
        EXPECT_EQ(raw.conditionValue.rangeValue->valueHigh.uint16, c.high);
    }
  }
}

}  // namespace
}  // namespace VELTA::BL
