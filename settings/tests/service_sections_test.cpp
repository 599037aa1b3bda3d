#include <gtest/gtest.h>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "settings/settings_ser/connection_settings.h"
#include "settings/settings_ser/mdr_settings.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "settings/settings_ser/network_isolation_settings.h"
#include "settings/settings_ser/prevention_settings.h"
#include "settings/settings_ser/qel_settings.h"
#include "settings/settings_ser/quarantine_settings.h"
#include "settings/settings_ser/sandbox_settings.h"
#include "settings/tests/round_trip.h"

namespace VELTA::Settings {
namespace {

using namespace VELTA::Settings::testing;

ByteVector Bytes(std::initializer_list<std::uint8_t> b) {
  return ByteVector(b);
}

template <class T>
void Lock(LockableValue<T>& field, T enforced) {
  field.Enforced = std::move(enforced);
  field.Locked = true;
}

template <class T>
void Mandate(PolicyValue<T>& field, T value, bool keep_local = false) {
  field.Value = std::move(value);
  field.Mandatory = true;
  field.KeepLocal = keep_local;
}

std::shared_ptr<ServerAddress> Server(const wchar_t* address, std::uint32_t port,
                                      SocketPortType type = SocketPortType::Tcp) {
  return std::make_shared<ServerAddress>(ServerAddress{address, port, type});
}

// ---- samples: every field away from its default, locked fields with another enforced value --

OrsaServerSettings SampleOrsa() {
  OrsaServerSettings s;
  s.Timeout = 7;
  s.Servers = {Server(L"orsa-1", 443), Server(L"orsa-2", 8443, SocketPortType::Udp)};
  s.UseTls = true;
  s.UsePinnedCertificate = true;
  s.PinnedCertificate = Bytes({0x30, 0x82, 0x00});
  s.UseCompression = false;
  s.UseClientPinnedCertificate = true;
  s.ClientPinnedCertificate = Bytes({1, 2, 3, 4});
  s.SynchonizaitionPeriod = 60;
  s.FileInfoCacheTtl = 99;
  s.UseFileInfoCache = true;
  s.ClientPKCS12Password = Bytes({9, 8, 7});
  s.UseProxy = true;
  return s;
}

KafkaSettings SampleKafka() {
  KafkaSettings k;
  k.Timeout = 5;
  k.Servers = {Server(L"k1", 9092), Server(L"k2", 9093), Server(L"k3", 9094)};
  k.UseTls = true;
  k.Topic = L"events";
  k.Partition = 3;
  k.UseCompression = true;
  k.PartitioningStrategy = KafkaPartitioningStrategy::UserSpecific;
  k.UseMessageKey = false;
  k.MessageKey = "host-key";
  k.UseClientCertificate = true;
  k.ClientCertificateSubject = L"CN=agent";
  return k;
}

struct MessageBrokerCase {
  using Settings = MessageBrokerSettings;
  using Policy = MessageBrokerPolicy;
  static constexpr bool kXmlCross = false;
  static Settings MakeSettings() {
    Settings s;
    s.EnableKafka.Local = true;
    s.Kafka.Local = SampleKafka();
    s.EnableOrsa.Local = true;
    s.OrsaServer.Local = SampleOrsa();
    Lock(s.OrsaServer, OrsaServerSettings());
    s.EnableSyslog.Local = true;
    s.SyslogServer.Local.Server = {L"syslog", 514, SocketPortType::Udp};
    s.SyslogServer.Local.Type = SyslogType::LEEF;
    s.Base.Revision.Local = 5;
    s.SendPacketPeriod.Local = 10;
    Lock(s.SendPacketPeriod, 60u);
    s.MaxEventsPacket.Local = 64;
    s.Throttling.Local.MaxEventsPerHour = 10;
    s.EnableJorv.Local = true;
    static_cast<TelemetryServerSettings&>(s.JorvServer.Local) = SampleOrsa();
    return s;
  }
  static Policy MakePolicy() {
    Policy p;
    Mandate(p.EnableKafka, true);
    Mandate(p.Kafka, SampleKafka(), true);
    Mandate(p.SendPacketPeriod, 120u);
    static_cast<TelemetryServerSettings&>(p.JorvServer.Value) = SampleOrsa();
    p.Base.Revision.Value = 3;
    return p;
  }
};

struct ConnectionCase {
  using Settings = ConnectionSettings;
  using Policy = ConnectionPolicy;
  static constexpr bool kXmlCross = false;
  static ConnectionOptions Options() {
    ConnectionOptions o;
    o.ProxyUsage = ProxyUsageType::Manual;
    o.ProxySettings.Server = L"proxy.local";
    o.ProxySettings.Port = 3128;
    o.ProxySettings.Authentication = {1, L"user", Bytes({0xAA, 0xBB})};
    o.ProxySettings.ProxyAuthType = 2;
    o.BypassLocalAddresses = false;
    o.CacheTimeout = 1;
    o.CacheErrorResolvingTimeout = 2;
    return o;
  }
  static Settings MakeSettings() {
    Settings s;
    s.Options.Local = Options();
    Lock(s.Options, ConnectionOptions());
    s.Base.Revision.Local = 2;
    return s;
  }
  static Policy MakePolicy() {
    Policy p;
    Mandate(p.Options, Options());
    return p;
  }
};

struct QelServiceCase {
  using Settings = QelServiceSettings;
  using Policy = QelServicePolicy;
  static constexpr bool kXmlCross = true;
  static Settings MakeSettings() {
    Settings s;
    s.UsePQEL.Local = true;
    s.Timeout.Local = 20;
    s.Enable.Local = true;
    Lock(s.ConfirmTermsAndConditions, true);
    s.SizeLimit.Local = 30;
    s.UsageType.Local = 4;
    s.UseYtmService.Local = true;
    s.ConfirmYtmTermsAndConditions.Local = true;
    return s;
  }
  static Policy MakePolicy() {
    Policy p;
    Mandate(p.Enable, true);
    Mandate(p.UsageType, 7, true);
    return p;
  }
};

ProxyInfo SampleProxyInfo(std::uint32_t key_id) {
  ProxyInfo info;
  info.PortType = 1;
  info.TcpPort = 443;
  info.UdpPort = 53;
  info.Address = L"10.0.0.1";
  info.CryptoKey = {1, key_id, 100, 200, Bytes({1, 2, 3})};
  info.PrivateQel = Bytes({4, 5});
  info.CryptoKeys = {std::make_shared<CryptoKey>(CryptoKey{2, key_id + 1, 0, 0, Bytes({6})})};
  return info;
}

struct QelProxyCase {
  using Settings = QelProxySettings;
  using Policy = QelProxyPolicy;
  static constexpr bool kXmlCross = false;
  static Settings MakeSettings() {
    Settings s;
    s.ProxyInfo.Local = SampleProxyInfo(1);
    s.ProxyInfoList.Local = {std::make_shared<ProxyInfo>(SampleProxyInfo(2)),
                             std::make_shared<ProxyInfo>(SampleProxyInfo(3))};
    Lock(s.ProxyInfoList, RecordList<ProxyInfo>{std::make_shared<ProxyInfo>(SampleProxyInfo(4))});
    s.Enable.Local = true;
    return s;
  }
  static Policy MakePolicy() {
    Policy p;
    Mandate(p.ProxyInfoList,
            RecordList<ProxyInfo>{std::make_shared<ProxyInfo>(SampleProxyInfo(5))});
    Mandate(p.Enable, true);
    return p;
  }
};

struct MdrCase {
  using Settings = MdrServiceSettings;
  using Policy = MdrServicePolicy;
  static constexpr bool kXmlCross = false;
  static Settings MakeSettings() {
    Settings s;
    s.Enable.Local = true;
    s.UserId.Local = L"client-7";
    s.PrimarySecret.Local = Bytes({1, 1, 1});
    Lock(s.PrimarySecret, Bytes({2, 2}));
    s.SecondarySecret.Local = Bytes({3});
    return s;
  }
  static Policy MakePolicy() {
    Policy p;
    Mandate(p.PrimarySecret, Bytes({5, 5}));
    Mandate(p.UserId, std::wstring(L"mdr"));
    return p;
  }
};

struct SandBoxCase {
  using Settings = SandBoxServerSettings;
  using Policy = SandBoxServerPolicy;
  static constexpr bool kXmlCross = false;
  static Settings MakeSettings() {
    Settings s;
    s.Enable.Local = true;
    s.Timeout.Local = 1;
    s.Servers.Local = {Server(L"sb", 443)};
    Lock(s.Servers, RecordList<ServerAddress>{Server(L"enforced", 8443)});
    s.UseTls.Local = true;
    s.PinnedCertificate.Local = Bytes({0xDE, 0xAD});
    s.RequestQueuePath.Local = L"C:\\Queue\\";
    s.MaxRequestQueueSize.Local = 5;
    s.Remediation.Local = {
        false, {SandboxActionType::IsolateCompromisedHost, static_cast<SandboxActionType>(42)}};
    Lock(s.Remediation, RemediationSettings{true, {}});
    s.CvnAuth.Local = {L"admin", Bytes({7, 7})};
    s.Additional.Local = {1, SandboxScanSchedule::Postpone, 3600, 7200, true};
    s.UseProxy.Local = true;
    return s;
  }
  static Policy MakePolicy() {
    Policy p;
    Mandate(p.Remediation, RemediationSettings{true, {SandboxActionType::QuarantineObject}});
    Mandate(p.Servers, RecordList<ServerAddress>{Server(L"p", 1)});
    Mandate(p.CvnAuth, CvnAuthSettings{L"login", Bytes({1})});
    return p;
  }
};

struct QuarantineCase {
  using Settings = QuarantineSettings;
  using Policy = QuarantinePolicy;
  static constexpr bool kXmlCross = true;
  static Settings MakeSettings() {
    Settings s;
    s.StorePath.Local = L"D:\\Q\\";
    Lock(s.StorePath, std::wstring(L"E:\\Enforced\\"));
    s.CheckSizeLimit.Local = true;
    s.SizeLimit.Local = 4096;
    s.RestorePath.Local = L"D:\\R\\";
    return s;
  }
  static Policy MakePolicy() {
    Policy p;
    Mandate(p.SizeLimit, 1u);
    return p;
  }
};

NetworkProfileList SampleProfiles() {
  auto rule = std::make_shared<NetworkRule>(L"r", NetworkDirection::Both, true, 6, true,
                                            PortRange(1, 2), true, PortRange(3, 4));
  rule->UseRemoteAddress = true;
  rule->RemoteAddress = L"10.0.0.0/8";
  rule->UseApplications = true;
  rule->Applications = {L"SYSTEM", L"%systemroot%\\x.exe"};
  rule->Enable = false;
  return {std::make_shared<NetworkProfile>(L"p", L"d", RecordList<NetworkRule>{rule}),
          std::make_shared<NetworkProfile>(L"empty", L"", RecordList<NetworkRule>{})};
}

struct NetworkIsolationCase {
  using Settings = NetworkIsolationSettings;
  using Policy = NetworkIsolationPolicy;
  static constexpr bool kXmlCross = true;
  static Settings MakeSettings() {
    Settings s;
    s.Enable.Local = true;
    s.Exclusions.Local = SampleProfiles();
    Lock(s.Exclusions, NetworkProfileList{});
    s.UseIsolationTimeout.Local = false;
    s.IsolationTimeout.Local = 60;
    s.NotifyUser.Local = false;
    return s;
  }
  static Policy MakePolicy() {
    Policy p;
    Mandate(p.Exclusions, SampleProfiles());
    return p;
  }
};

struct NetworkIsolationProfilesCase {
  using Settings = NetworkIsolationProfilesSettings;
  using Policy = NetworkIsolationProfilesPolicy;
  static constexpr bool kXmlCross = true;
  static Settings MakeSettings() {
    Settings s = CreateInitialNetworkIsolationProfiles();
    Lock(s.IsolationTimeout, 10u);
    return s;
  }
  static Policy MakePolicy() {
    Policy p;
    Mandate(p.Exclusions, SampleProfiles(), true);
    return p;
  }
};

PreventionRuleList SampleRules() {
  PreventionRule a;
  a.Target = PreventionTarget::Dll;
  a.UseMd5 = false;
  a.Md5 = L"d41d8cd98f00b204e9800998ecf8427e";
  a.UsePathPattern = true;
  a.PathPattern = L"C:\\Temp\\*.exe";
  a.RuleName = L"temp";
  a.CaseSensitive = true;
  a.NotifyUser = true;
  PreventionRule b;
  b.Target = static_cast<PreventionTarget>(9);
  b.UseSha256 = true;
  b.Sha256 = L"E3B0";
  return {std::make_shared<PreventionRule>(a), std::make_shared<PreventionRule>(b)};
}

struct PreventionCase {
  using Settings = PreventionSettings;
  using Policy = PreventionPolicy;
  static constexpr bool kXmlCross = true;
  static Settings MakeSettings() {
    Settings s;
    s.Enable.Local = true;
    s.Mode.Local = PreventionMode::Prevent;
    s.Rules.Local = SampleRules();
    Lock(s.Rules, PreventionRuleList{SampleRules()[1]});
    s.NotifyOnPrevent.Local = true;
    s.CheckScoObjects.Local = true;
    return s;
  }
  static Policy MakePolicy() {
    Policy p;
    Mandate(p.Rules, SampleRules());
    Mandate(p.Mode, PreventionMode::Prevent);
    return p;
  }
};

// ---- every section, every form, every back end ----------------------------------------------

template <class Case>
class SectionRoundTrip : public ::testing::Test {};

using Cases = ::testing::Types<MessageBrokerCase, ConnectionCase, QelServiceCase, QelProxyCase,
                               MdrCase, SandBoxCase, QuarantineCase, NetworkIsolationCase,
                               NetworkIsolationProfilesCase, PreventionCase>;
TYPED_TEST_SUITE(SectionRoundTrip, Cases);

TYPED_TEST(SectionRoundTrip, SampleSurvivesEveryFormAndBackEnd) {
  const auto settings = TypeParam::MakeSettings();
  const auto policy = TypeParam::MakePolicy();
  for (BackEnd back_end : AllBackEnds(TypeParam::kXmlCross)) {
    CheckSectionForms(settings, back_end);
    CheckPolicyForm(policy, back_end);
  }
}

TYPED_TEST(SectionRoundTrip, DefaultsSurviveEveryFormAndBackEnd) {
  for (BackEnd back_end : AllBackEnds(TypeParam::kXmlCross)) {
    CheckSectionForms(typename TypeParam::Settings(), back_end);
    CheckPolicyForm(typename TypeParam::Policy(), back_end);
  }
}

TYPED_TEST(SectionRoundTrip, PlainFormDropsLocks) {
  auto settings = TypeParam::MakeSettings();
  auto c = ser::StlDTree::CreateContainer();
  Serialize(settings, *c);
  typename TypeParam::Settings read = TypeParam::MakeSettings();
  Deserialize(read, *c);
  // The full image of what was read equals the one of a section holding the
  // sample's local values with no locks at all.
  typename TypeParam::Settings unlocked;
  Deserialize(unlocked, *c);
  EXPECT_EQ(FullImage(read), FullImage(unlocked));
  EXPECT_EQ(PlainImage(read), PlainImage(settings));
}

TYPED_TEST(SectionRoundTrip, MajorsOtherThanOneAreRefused) {
  for (std::uint16_t major : {0, 2}) {
    auto c = ser::StlDTree::CreateContainer();
    Serialize(TypeParam::MakeSettings(), *c);
    WriteVersionInfo(*c, {major, 0});
    typename TypeParam::Settings s;
    EXPECT_THROW(Deserialize(s, *c), ser::IncompatibleVersionError) << major;
    auto p = ser::StlDTree::CreateContainer();
    SerializePolicy(TypeParam::MakePolicy(), *p);
    WritePolicyVersionInfo(*p, {major, 0});
    typename TypeParam::Policy policy;
    EXPECT_THROW(DeserializePolicy(policy, *p), ser::IncompatibleVersionError) << major;
  }
}

TEST(ProxyProviderSection, RoundTripsAndReadsAnyMinor) {
  ProxyProviderSettings s;
  s.Base.Revision.Local = 4;
  s.ActiveProxy.Local.Info = {L"proxy", 8080, true, true, L"http://wpad/wpad.dat"};
  s.ActiveProxy.Local.Auth = {L"typed", Bytes({1, 2})};
  Lock(s.ActiveProxy, ActiveProxy{});
  for (BackEnd back_end : AllBackEnds(false)) CheckSectionForms(s, back_end);

  auto c = ser::StlDTree::CreateContainer();
  Serialize(s, *c);
  WriteVersionInfo(*c, {1, 5});
  ProxyProviderSettings read;
  Deserialize(read, *c);
  EXPECT_EQ(read.ActiveProxy.Local.Info.ProxyHost, L"proxy");
  auto again = ser::StlDTree::CreateContainer();
  Serialize(read, *again);
  EXPECT_EQ(StoredVersion(*again).minor, 0);
}

// ---- version gates and defaults --------------------------------------------------------------

template <class T>
T Value(const ser::IContainer& c, const Tag& tag) {
  T v{};
  c.Get(tag, v);
  return v;
}

TEST(MessageBrokerSection, OlderMinorsKeepTheNewerKeysAtTheirDefaults) {
  MessageBrokerSettings written = MessageBrokerCase::MakeSettings();
  struct Case {
    std::uint16_t minor;
    std::uint32_t period;
    bool throttling_default, jorv_default;
  };
  for (const Case& k : {Case{0, 30, true, true}, Case{2, 10, true, true}, Case{3, 10, false, true},
                        Case{4, 10, false, false}}) {
    auto c = ser::StlDTree::CreateContainer();
    Serialize(written, *c);
    WriteVersionInfo(*c, {1, k.minor});
    MessageBrokerSettings read;
    Deserialize(read, *c);
    EXPECT_EQ(read.SendPacketPeriod.Local, k.period) << k.minor;
    EXPECT_EQ(read.MaxEventsPacket.Local, k.minor >= 2 ? 64u : 1024u);
    EXPECT_EQ(read.Throttling.Local.MaxEventsPerHour == 3000, k.throttling_default);
    EXPECT_EQ(!read.EnableJorv.Local, k.jorv_default);
    EXPECT_EQ(read.Base.Revision.Local, k.minor >= 1 ? 5u : 0u);
    EXPECT_EQ(read.Kafka.Local.Servers.size(), 3u);
  }
}

TEST(MessageBrokerSection, ProducerRecordsGateTheirOwnKeys) {
  // A central-server record of version 1.0 keeps the later keys' defaults;
  // the industrial-security record reads all keys at minor 0.
  OrsaServerSettings orsa = SampleOrsa();
  auto c = ser::StlDTree::CreateContainer();
  Serialize(orsa, *c);
  WriteVersionInfo(*c, {1, 0});
  OrsaServerSettings read;
  Deserialize(read, *c);
  EXPECT_FALSE(read.UseClientPinnedCertificate);
  EXPECT_EQ(read.SynchonizaitionPeriod, 300u);
  EXPECT_EQ(read.FileInfoCacheTtl, 86400u);
  EXPECT_FALSE(read.UseProxy);
  EXPECT_EQ(read.Servers.size(), 2u);

  JorvServerSettings jorv;
  static_cast<TelemetryServerSettings&>(jorv) = orsa;
  auto j = ser::StlDTree::CreateContainer();
  Serialize(jorv, *j);
  EXPECT_EQ(StoredVersion(*j).minor, 0);
  JorvServerSettings jorv_read;
  Deserialize(jorv_read, *j);
  EXPECT_TRUE(jorv_read.UseProxy);
  EXPECT_EQ(jorv_read.ClientPKCS12Password, orsa.ClientPKCS12Password);

  ServerAddress address{L"a", 1, SocketPortType::Udp};
  auto a = ser::StlDTree::CreateContainer();
  Serialize(address, *a);
  WriteVersionInfo(*a, {1, 0});
  ServerAddress address_read;
  Deserialize(address_read, *a);
  EXPECT_EQ(address_read.PortType, SocketPortType::Tcp);
}

TEST(MessageBrokerSection, DefaultsAsStored) {
  auto c = ser::StlDTree::CreateContainer();
  Serialize(MessageBrokerSettings(), *c);
  EXPECT_EQ(StoredVersion(*c).minor, 4);
  EXPECT_EQ(Value<std::uint32_t>(*c, {8, L"SendPacketPeriod"}), 30u);
  EXPECT_EQ(Value<std::uint32_t>(*c, {9, L"MaxEventsPacket"}), 1024u);
  auto kafka = c->GetContainer({2, L"Kafka"});
  EXPECT_EQ(Value<std::uint32_t>(*kafka, {5, L"Partition"}), 4294967295u);
  EXPECT_EQ(Value<std::string>(*kafka, {9, L"MessageKey"}), "@HostName");
  EXPECT_EQ(Value<std::int32_t>(*kafka, {7, L"PartitioningStrategy"}), 1);
  auto syslog = c->GetContainer({6, L"SyslogServer"});
  EXPECT_EQ(Value<std::int32_t>(*syslog, {4, L"Severity"}), 5);
  EXPECT_EQ(Value<std::int32_t>(*syslog, {5, L"Facility"}), 13);
  EXPECT_EQ(
      Value<std::uint32_t>(*c->GetContainer({4, L"OrsaServer"}), {9, L"SynchonizaitionPeriod"}),
      300u);
}

TEST(MessageBrokerSection, EffectiveFormCarriesTheEnforcedPeriod) {
  MessageBrokerSettings s;
  s.SendPacketPeriod.Local = 30;
  Lock(s.SendPacketPeriod, 60u);
  auto c = ser::StlDTree::CreateContainer();
  SerializeEffective(s, *c);
  std::uint32_t local = 0;
  c->GetArray({8, L"SendPacketPeriod"})->Get(0, local);
  EXPECT_EQ(local, 60u);
}

TEST(MessageBrokerSection, PeriodsAreClampedAtLoad) {
  struct Case {
    std::uint32_t stored, loaded;
  };
  for (const Case& k : {Case{0, 1}, Case{1, 1}, Case{4294967, 4294967}, Case{4294968, 4294967},
                        Case{0xFFFFFFFFu, 4294967}}) {
    MessageBrokerSettings s;
    s.SendPacketPeriod.Local = k.stored;
    Lock(s.SendPacketPeriod, k.stored);
    s.OrsaServer.Local.SynchonizaitionPeriod = k.stored;
    auto c = ser::StlDTree::CreateContainer();
    SerializeFull(s, *c);
    MessageBrokerSettings full;
    DeserializeFull(full, *c);
    EXPECT_EQ(full.SendPacketPeriod.Get(), k.loaded) << k.stored;
    EXPECT_EQ(full.SendPacketPeriod.Local, k.loaded);
    EXPECT_EQ(full.OrsaServer.Get().SynchonizaitionPeriod, k.loaded);

    auto plain = ser::StlDTree::CreateContainer();
    Serialize(s, *plain);
    MessageBrokerSettings read;
    Deserialize(read, *plain);
    EXPECT_EQ(read.SendPacketPeriod.Local, k.loaded);

    MessageBrokerPolicy p;
    Mandate(p.SendPacketPeriod, k.stored);
    auto pc = ser::StlDTree::CreateContainer();
    SerializePolicy(p, *pc);
    MessageBrokerPolicy policy;
    DeserializePolicy(policy, *pc);
    EXPECT_EQ(policy.SendPacketPeriod.Value, k.loaded);
  }
}

TEST(ConnectionSection, DefaultPlainFormAndOldVersion) {
  auto c = ser::StlDTree::CreateContainer();
  Serialize(ConnectionSettings(), *c);
  auto options = c->GetContainer({1, L"Options"});
  EXPECT_EQ(Value<std::int32_t>(*options, {1, L"ProxyUsage"}), 0);
  EXPECT_TRUE(Value<bool>(*options, {4, L"BypassLocalAddresses"}));
  EXPECT_EQ(Value<std::uint32_t>(*options, {5, L"CacheTimeout"}), 5000u);
  EXPECT_EQ(Value<std::uint32_t>(*options, {6, L"CacheErrorResolvingTimeout"}), 3000u);
  EXPECT_FALSE(options->Contains({3, L""}));
  auto proxy = options->GetContainer({2, L"ProxySettings"});
  EXPECT_EQ(Value<std::wstring>(*proxy, {1, L"Server"}), L"");
  EXPECT_EQ(Value<std::uint32_t>(*proxy, {2, L"Port"}), 8080u);
  EXPECT_EQ(Value<std::int32_t>(*proxy, {4, L"ProxyAuthType"}), 1);
  auto auth = proxy->GetContainer({3, L"Authentication"});
  EXPECT_EQ(Value<std::int32_t>(*auth, {1, L"Type"}), 0);
  EXPECT_TRUE(Value<ByteVector>(*auth, {3, L"Password"}).empty());

  // A version 1.0 file has no header; writing it back gives 1.1 with one.
  auto old = ser::StlDTree::CreateContainer();
  WriteVersionInfo(*old, {1, 0});
  Serialize(ConnectionCase::Options(), *old->CreateContainer({1, L"Options"}));
  ConnectionSettings read;
  Deserialize(read, *old);
  EXPECT_EQ(read.Options.Local.ProxySettings.Server, L"proxy.local");
  auto again = ser::StlDTree::CreateContainer();
  Serialize(read, *again);
  EXPECT_EQ(StoredVersion(*again).minor, 1);
  EXPECT_TRUE(again->Contains({2, L"BaseSettings"}));
}

TEST(QelSections, DefaultsAndGates) {
  auto c = ser::StlDTree::CreateContainer();
  Serialize(QelServiceSettings(), *c);
  EXPECT_EQ(Value<std::uint32_t>(*c, {6, L"SizeLimit"}), 10u);
  auto p = ser::StlDTree::CreateContainer();
  SerializePolicy(QelServicePolicy(), *p);
  QelServicePolicy policy;
  policy.SizeLimit.Value = 77;
  DeserializePolicy(policy, *p);
  EXPECT_EQ(policy.SizeLimit.Value, 2u);
  EXPECT_EQ(QelServicePolicy().Timeout.Value, 10u);

  QelServiceSettings s = QelServiceCase::MakeSettings();
  auto old = ser::StlDTree::CreateContainer();
  Serialize(s, *old);
  WriteVersionInfo(*old, {1, 1});
  QelServiceSettings read;
  Deserialize(read, *old);
  EXPECT_FALSE(read.UseYtmService.Local);
  EXPECT_FALSE(read.ConfirmYtmTermsAndConditions.Local);
  EXPECT_EQ(read.UsageType.Local, 4);
  EXPECT_FALSE(read.IsAgreed());  // the confirmation was locked; the plain read unlocks it
  EXPECT_TRUE(s.IsAgreed());

  QelProxySettings proxy;
  EXPECT_EQ(proxy.ProxyInfo.Local.Address, L"0.0.0.0");
  QelProxySettings three = QelProxyCase::MakeSettings();
  three.ProxyInfoList.Local.push_back(std::make_shared<ProxyInfo>(SampleProxyInfo(9)));
  auto full = ser::StlDTree::CreateContainer();
  SerializeFull(three, *full);
  QelProxySettings back;
  DeserializeFull(back, *full);
  ASSERT_EQ(back.ProxyInfoList.Local.size(), 3u);
  EXPECT_NE(back.ProxyInfoList.Local[0].get(), back.ProxyInfoList.Local[1].get());
  EXPECT_EQ(back.ProxyInfoList.Local[2]->CryptoKey.Id, 9u);
  EXPECT_EQ(back.ProxyInfoList.Enforced.size(), 1u);
}

TEST(MdrSection, AnyMinorReadsAllKeys) {
  auto c = ser::StlDTree::CreateContainer();
  Serialize(MdrCase::MakeSettings(), *c);
  WriteVersionInfo(*c, {1, 3});
  MdrServiceSettings read;
  Deserialize(read, *c);
  EXPECT_EQ(read.PrimarySecret.Local, Bytes({1, 1, 1}));
  EXPECT_EQ(read.SecondarySecret.Local, Bytes({3}));
  EXPECT_EQ(read.UserId.Local, L"client-7");
}

TEST(SandBoxSection, DefaultsGatesAndPolicyPath) {
  SandBoxServerSettings s;
  EXPECT_EQ(s.Timeout.Local, 5000u);
  EXPECT_EQ(s.RequestQueuePath.Local, L"%VELTAAPPDATA%\\Sandbox\\Queue\\");
  EXPECT_EQ(s.MaxRequestQueueSize.Local, 104857600u);
  EXPECT_EQ(s.Remediation.Local.Actions, (SandboxActionList{SandboxActionType::NotifyLocalUser,
                                                            SandboxActionType::ScanCriticalAreas}));
  EXPECT_EQ(SandBoxServerPolicy().RequestQueuePath.Value, L"%VELTAAPPDATA%\\Sandbox\\Queue");

  // The plain reader resets the enforced records to their defaults, not to empty ones.
  SandBoxServerSettings locked = SandBoxCase::MakeSettings();
  auto c = ser::StlDTree::CreateContainer();
  Serialize(locked, *c);
  auto actions = c->GetContainer({9, L"Remediation"})->GetArray({2, L"Actions"});
  ASSERT_EQ(actions->Size(), 2u);
  std::int32_t second = 0;
  actions->Get(1, second);
  EXPECT_EQ(second, 42);
  SandBoxServerSettings read = locked;
  Deserialize(read, *c);
  EXPECT_FALSE(read.Remediation.Locked);
  EXPECT_EQ(read.Remediation.Enforced.Actions.size(), 2u);
  EXPECT_TRUE(read.Servers.Enforced.empty());
  EXPECT_EQ(read.Additional.Local.ScanSchedule, SandboxScanSchedule::Postpone);

  WriteVersionInfo(*c, {1, 1});
  SandBoxServerSettings old;
  Deserialize(old, *c);
  EXPECT_FALSE(old.UseProxy.Local);
  EXPECT_STREQ(SandboxActionTypeToString(static_cast<SandboxActionType>(42)),
               L"Invalid Sandbox Action Type");
  EXPECT_STREQ(SandboxScanScheduleToString(SandboxScanSchedule::Immidiatly), L"Immidiatly");
}

TEST(QuarantineSection, DefaultsAndLimits) {
  QuarantineSettings s;
  EXPECT_EQ(s.StorePath.Local, L"%VELTAAPPDATA%\\Quarantine\\");
  EXPECT_EQ(s.RestorePath.Local, L"%VELTAAPPDATA%\\Restored\\");
  EXPECT_EQ(s.SizeLimit.Local, 200u);
  EXPECT_EQ(s.FreeSpaceThreshold.Local, 50u);
  EXPECT_TRUE(s.CheckFreeSpaceThreshold.Local);
  EXPECT_EQ(MebibytesToBytes(4096), 4294967296ull);

  auto c = ser::StlDTree::CreateContainer();
  Serialize(QuarantineCase::MakeSettings(), *c);
  WriteVersionInfo(*c, {1, 0});
  QuarantineSettings old;
  Deserialize(old, *c);
  EXPECT_EQ(old.StorePath.Local, L"D:\\Q\\");
  EXPECT_EQ(old.Base.Revision.Local, 0u);
}

TEST(NetworkIsolationSections, DefaultsGatesAndClamp) {
  auto c = ser::StlDTree::CreateContainer();
  Serialize(NetworkIsolationSettings(), *c);
  EXPECT_EQ(StoredVersion(*c).minor, 2);
  EXPECT_EQ(c->GetArray({2, L"Exclusions"})->Size(), 0u);
  EXPECT_EQ(Value<std::uint32_t>(*c, {5, L"IsolationTimeout"}), 1800u);

  auto old = ser::StlDTree::CreateContainer();
  Serialize(NetworkIsolationCase::MakeSettings(), *old);
  WriteVersionInfo(*old, {1, 1});
  NetworkIsolationSettings read;
  Deserialize(read, *old);
  EXPECT_TRUE(read.UseIsolationTimeout.Local);
  EXPECT_EQ(read.IsolationTimeout.Local, 1800u);
  EXPECT_TRUE(read.NotifyUser.Local);
  EXPECT_EQ(read.Exclusions.Local.size(), 2u);
  EXPECT_TRUE(read.Exclusions.Enforced.empty());
  EXPECT_FALSE(read.Exclusions.Locked);

  NetworkIsolationSettings huge;
  huge.IsolationTimeout.Local = 0xFFFFFFFFu;
  auto h = ser::StlDTree::CreateContainer();
  Serialize(huge, *h);
  Deserialize(read, *h);
  EXPECT_EQ(read.IsolationTimeout.Local, kMaxIsolationTimeoutSeconds);

  // A mandatory policy list replaces the effective list as a whole.
  NetworkIsolationSettings s;
  s.Exclusions.Local = SampleProfiles();
  NetworkIsolationPolicy p;
  Mandate(p.Exclusions, NetworkProfileList{SampleProfiles()[1]});
  ApplyPolicyField(s.Exclusions, p.Exclusions);
  auto e = ser::StlDTree::CreateContainer();
  SerializeEffective(s, *e);
  auto local = e->GetArray({2, L"Exclusions"})->GetArray(0);
  ASSERT_EQ(local->Size(), 1u);
  EXPECT_EQ(Value<std::wstring>(*local->GetContainer(0), {1, L"Name"}), L"empty");
}

TEST(PreventionSection, DefaultsGatesAndNames) {
  auto c = ser::StlDTree::CreateContainer();
  Serialize(PreventionSettings(), *c);
  EXPECT_EQ(StoredVersion(*c).minor, 3);
  EXPECT_EQ(Value<std::int32_t>(*c, {2, L"Mode"}), 1);
  EXPECT_EQ(c->GetArray({3, L"Rules"})->Size(), 0u);

  PreventionSettings s = PreventionCase::MakeSettings();
  struct Case {
    std::uint16_t minor;
    bool notify, sco, header;
  };
  for (const Case& k : {Case{0, false, false, false}, Case{2, true, false, true}}) {
    auto old = ser::StlDTree::CreateContainer();
    Serialize(s, *old);
    WriteVersionInfo(*old, {1, k.minor});
    PreventionSettings read;
    Deserialize(read, *old);
    EXPECT_EQ(read.NotifyOnPrevent.Local, k.notify);
    EXPECT_EQ(read.CheckScoObjects.Local, k.sco);
  }

  auto rule = ser::StlDTree::CreateContainer();
  Serialize(*SampleRules()[0], *rule);
  EXPECT_EQ(Value<std::wstring>(*rule, {3, L"Md5"}), L"d41d8cd98f00b204e9800998ecf8427e");
  WriteVersionInfo(*rule, {1, 0});
  PreventionRule old_rule;
  Deserialize(old_rule, *rule);
  EXPECT_EQ(old_rule.RuleName, L"");
  EXPECT_FALSE(old_rule.CaseSensitive);
  EXPECT_FALSE(old_rule.NotifyUser);
  EXPECT_EQ(old_rule.PathPattern, L"C:\\Temp\\*.exe");

  EXPECT_STREQ(PreventionTargetToString(PreventionTarget::Dll), L"Dll");
  EXPECT_STREQ(PreventionTargetToString(static_cast<PreventionTarget>(9)),
               L"Invalid Prevention Target");
  EXPECT_STREQ(PreventionModeToString(static_cast<PreventionMode>(3)), L"Invalid Prevention Mode");
  EXPECT_STREQ(SocketPortTypeToString(static_cast<SocketPortType>(2)), L"Invalid Socket Port Type");
  EXPECT_STREQ(KafkaPartitioningStrategyToString(static_cast<KafkaPartitioningStrategy>(5)),
               L"Invalid Kafka Patitionig Strategy Type");
  EXPECT_STREQ(SyslogTypeToString(SyslogType::LEEF), L"LEEF");
}

TEST(SectionCopies, AreDeep) {
  QelProxySettings q = QelProxyCase::MakeSettings();
  QelProxySettings qc = q;
  qc.ProxyInfoList.Local[0]->CryptoKeys[0]->Id = 99;
  EXPECT_NE(q.ProxyInfoList.Local[0]->CryptoKeys[0]->Id, 99u);
  PreventionSettings p = PreventionCase::MakeSettings();
  PreventionSettings pc = p;
  pc.Rules.Local[0]->RuleName = L"changed";
  EXPECT_EQ(p.Rules.Local[0]->RuleName, L"temp");
  MessageBrokerSettings m = MessageBrokerCase::MakeSettings();
  MessageBrokerSettings mc = m;
  mc.Kafka.Local.Servers[0]->Port = 1;
  EXPECT_EQ(m.Kafka.Local.Servers[0]->Port, 9092u);
}

}  // namespace
}  // namespace VELTA::Settings
