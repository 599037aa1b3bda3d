// Version gates, defaults and limits of the service sections.
#include <gtest/gtest.h>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "settings/testing/serialization_harness.h"
#include "settings/tests/service_section_samples.h"

namespace VELTA::Settings {
namespace {

using namespace VELTA::Settings::testing;

// ---- version gates and defaults --------------------------------------------------------------

template <class T>
T Value(const ser::IContainer& c, const Tag& tag) {
  // Starts from the zero value, so if Get leaves v alone the result is 0, false or empty. T cannot
  // be deduced from the arguments and has to be named by the caller; it is the type in which the
  // key is read.
  T v{};
  c.Get(tag, v);
  return v;
}

TEST(MessageBrokerSection, OlderMinorsKeepTheNewerKeysAtTheirDefaults) {
  MessageBrokerSettings written = MessageBrokerCase::MakeSettings();
  struct Case {
    std::uint16_t minor;
    std::uint32_t period;
    bool throttling_default, jorv_default, spill_default;
  };
  // The sample differs from the defaults in each key looked at. At minor 0 the packet keys read as
  // 30 and 1024, at 2 as the sample's 10 and 64; minor 3 adds Throttling, 4 adds EnableJorv, and 5
  // adds SpillPeriod with 250 instead of 1000.
  for (const Case& k : {Case{0, 30, true, true, true}, Case{2, 10, true, true, true},
                        Case{3, 10, false, true, true}, Case{4, 10, false, false, true},
                        Case{5, 10, false, false, false}}) {
    auto c = ser::StlDTree::CreateContainer();
    Serialize(written, *c);
    // Serialize has stored the current version and all keys; this replaces just the version. The
    // newer keys are still in the container, so the reader has to skip them because of the minor
    // and not because they are absent.
    WriteVersionInfo(*c, {1, k.minor});
    MessageBrokerSettings read;
    Deserialize(read, *c);
    EXPECT_EQ(read.SendPacketPeriod.Local, k.period) << k.minor;
    EXPECT_EQ(read.MaxEventsPacket.Local, k.minor >= 2 ? 64u : 1024u);
    // 3000 is the default and the sample has 10. Both sides are bools: at minor 2 they are true,
    // at minor 3 the value 10 makes both false.
    EXPECT_EQ(read.Throttling.Local.MaxEventsPerHour == 3000, k.throttling_default);
    EXPECT_EQ(!read.EnableJorv.Local, k.jorv_default);
    EXPECT_EQ(read.SpillPeriod.Local, k.spill_default ? 1000u : 250u) << k.minor;
    EXPECT_EQ(read.Base.Revision.Local, k.minor >= 1 ? 5u : 0u);
    // The Kafka record is not gated, so its three servers arrive at each minor tried.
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
  // SampleOrsa sets this flag and UseProxy to true, the period to 60 and the cache lifetime to 99,
  // so false, 300 and 86400 can only be the reader's defaults. The server list is not gated and
  // keeps both entries.
  EXPECT_FALSE(read.UseClientPinnedCertificate);
  EXPECT_EQ(read.SynchonizaitionPeriod, 300u);
  EXPECT_EQ(read.FileInfoCacheTtl, 86400u);
  EXPECT_FALSE(read.UseProxy);
  EXPECT_EQ(read.Servers.size(), 2u);

  JorvServerSettings jorv;
  // Both records derive from TelemetryServerSettings, and the assignment copies just that shared
  // part, so the same sample serves for both.
  static_cast<TelemetryServerSettings&>(jorv) = orsa;
  auto j = ser::StlDTree::CreateContainer();
  Serialize(jorv, *j);
  EXPECT_EQ(StoredVersion(*j).minor, 0);
  JorvServerSettings jorv_read;
  Deserialize(jorv_read, *j);
  EXPECT_TRUE(jorv_read.UseProxy);
  EXPECT_EQ(jorv_read.ClientPKCS12Password, orsa.ClientPKCS12Password);

  // Udp is not the default: reading Tcp back shows that the stored port type was skipped at
  // version 1.0.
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
  // Looks at the container and not at the struct, so a changed tag number, key name, stored type
  // or default fails here. Files already stored depend on all four.
  Serialize(MessageBrokerSettings(), *c);
  EXPECT_EQ(StoredVersion(*c).minor, 5);
  EXPECT_EQ(Value<std::uint32_t>(*c, {8, L"SendPacketPeriod"}), 30u);
  EXPECT_EQ(Value<std::uint32_t>(*c, {13, L"SpillPeriod"}), 1000u);
  EXPECT_EQ(Value<std::uint32_t>(*c, {9, L"MaxEventsPacket"}), 1024u);
  auto kafka = c->GetContainer({2, L"Kafka"});
  // The largest 32-bit value, so the key has to be read as unsigned.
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
  // Local stays 30 while the lock enforces 60, so the two values can be told apart in the output.
  Lock(s.SendPacketPeriod, 60u);
  auto c = ser::StlDTree::CreateContainer();
  SerializeEffective(s, *c);
  std::uint32_t local = 0;
  // The field is stored as an array with the local value in slot 0. The effective form puts the
  // enforced 60 there, so a reader that looks at local values alone still gets the value in force.
  c->GetArray({8, L"SendPacketPeriod"})->Get(0, local);
  EXPECT_EQ(local, 60u);
}

TEST(MessageBrokerSection, PeriodsAreClampedAtLoad) {
  struct Case {
    std::uint32_t stored, loaded;
  };
  // Takes both limits and their neighbours: 0 is raised to 1, 1 and 4294967 pass unchanged,
  // 4294968 and the largest 32-bit value come down to 4294967.
  for (const Case& k : {Case{0, 1}, Case{1, 1}, Case{4294967, 4294967}, Case{4294968, 4294967},
                        Case{0xFFFFFFFFu, 4294967}}) {
    MessageBrokerSettings s;
    s.SendPacketPeriod.Local = k.stored;
    // Local and enforced get the same number, so Get(), which returns the enforced value of a
    // locked field, and Local each show whether their own copy was limited.
    Lock(s.SendPacketPeriod, k.stored);
    // This period lies inside a nested record and has to be limited there too.
    s.OrsaServer.Local.SynchonizaitionPeriod = k.stored;
    auto c = ser::StlDTree::CreateContainer();
    SerializeFull(s, *c);
    MessageBrokerSettings full;
    DeserializeFull(full, *c);
    EXPECT_EQ(full.SendPacketPeriod.Get(), k.loaded) << k.stored;
    EXPECT_EQ(full.SendPacketPeriod.Local, k.loaded);
    EXPECT_EQ(full.OrsaServer.Get().SynchonizaitionPeriod, k.loaded);

    // The full, the plain and the policy form each have their own reader, so the limit is checked
    // once for each of them.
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
  // In the plain form a field's record lies directly under its tag, without an array for local and
  // enforced values.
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
  // Builds the old layout by hand: a version and the bare options record under tag 1, the place
  // where the current plain form keeps it too.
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
  // Any number other than the expected one would do: the 2 read below must then come from
  // DeserializePolicy. The policy default of 2 differs from the settings default of 10 checked
  // above.
  policy.SizeLimit.Value = 77;
  DeserializePolicy(policy, *p);
  EXPECT_EQ(policy.SizeLimit.Value, 2u);
  EXPECT_EQ(QelServicePolicy().Timeout.Value, 10u);

  QelServiceSettings s = QelServiceCase::MakeSettings();
  auto old = ser::StlDTree::CreateContainer();
  Serialize(s, *old);
  // Both Ytm flags are true in the sample and stored, but at minor 1 they are skipped. UsageType
  // is not gated there and keeps its 4.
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
  // Makes three local entries beside the one enforced entry of the sample, so a swap of the two
  // lists changes both sizes.
  three.ProxyInfoList.Local.push_back(std::make_shared<ProxyInfo>(SampleProxyInfo(9)));
  auto full = ser::StlDTree::CreateContainer();
  SerializeFull(three, *full);
  QelProxySettings back;
  DeserializeFull(back, *full);
  ASSERT_EQ(back.ProxyInfoList.Local.size(), 3u);
  // Each entry has to get an object of its own; a reader that reused one object would leave all
  // entries showing the last record.
  EXPECT_NE(back.ProxyInfoList.Local[0].get(), back.ProxyInfoList.Local[1].get());
  // Key id 9 belongs to the entry appended last, so this checks the order of the list as well.
  EXPECT_EQ(back.ProxyInfoList.Local[2]->CryptoKey.Id, 9u);
  EXPECT_EQ(back.ProxyInfoList.Enforced.size(), 1u);
}

TEST(MdrSection, AnyMinorReadsAllKeys) {
  auto c = ser::StlDTree::CreateContainer();
  Serialize(MdrCase::MakeSettings(), *c);
  // Replaces the stored minor with 3; the three keys still load, because this section does not
  // gate them.
  WriteVersionInfo(*c, {1, 3});
  MdrServiceSettings read;
  Deserialize(read, *c);
  // The sample's local value, not the enforced {2, 2}.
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
  // This default has no trailing backslash, while the settings default above ends in one. Code
  // that appends a file name has to cope with both forms.
  EXPECT_EQ(SandBoxServerPolicy().RequestQueuePath.Value, L"%VELTAAPPDATA%\\Sandbox\\Queue");

  // The plain reader resets the enforced records to their defaults, not to empty ones.
  SandBoxServerSettings locked = SandBoxCase::MakeSettings();
  auto c = ser::StlDTree::CreateContainer();
  Serialize(locked, *c);
  auto actions = c->GetContainer({9, L"Remediation"})->GetArray({2, L"Actions"});
  ASSERT_EQ(actions->Size(), 2u);
  std::int32_t second = 0;
  actions->Get(1, second);
  // 42 has no name in the enumeration and still has to be stored as its number, so that an action
  // this build does not know is not lost.
  EXPECT_EQ(second, 42);
  // Starts as a copy of the locked object, because in a fresh one the cleared lock and the reset
  // enforced values could not be seen.
  SandBoxServerSettings read = locked;
  Deserialize(read, *c);
  EXPECT_FALSE(read.Remediation.Locked);
  // The sample enforces an empty action list, so the size of 2 comes from the default,
  // NotifyLocalUser and ScanCriticalAreas. The enforced server list goes the other way, from one
  // entry to its empty default.
  EXPECT_EQ(read.Remediation.Enforced.Actions.size(), 2u);
  EXPECT_TRUE(read.Servers.Enforced.empty());
  EXPECT_EQ(read.Additional.Local.ScanSchedule, SandboxScanSchedule::Postpone);

  // Reuses the container, in which UseProxy is stored as true; at minor 1 the reader leaves it at
  // false.
  WriteVersionInfo(*c, {1, 1});
  SandBoxServerSettings old;
  Deserialize(old, *c);
  EXPECT_FALSE(old.UseProxy.Local);
  EXPECT_STREQ(SandboxActionTypeToString(static_cast<SandboxActionType>(42)),
               L"Invalid Sandbox Action Type");
  // The text is compared exactly, with the enumerator's own spelling.
  EXPECT_STREQ(SandboxScanScheduleToString(SandboxScanSchedule::Immidiatly), L"Immidiatly");
}

TEST(QuarantineSection, DefaultsAndLimits) {
  QuarantineSettings s;
  EXPECT_EQ(s.StorePath.Local, L"%VELTAAPPDATA%\\Quarantine\\");
  EXPECT_EQ(s.RestorePath.Local, L"%VELTAAPPDATA%\\Restored\\");
  EXPECT_EQ(s.SizeLimit.Local, 200u);
  EXPECT_EQ(s.FreeSpaceThreshold.Local, 50u);
  EXPECT_TRUE(s.CheckFreeSpaceThreshold.Local);
  // 4096 times 1048576 is 2 to the power of 32, one more than 32 bits can hold, so the product has
  // to be formed in 64 bits.
  EXPECT_EQ(MebibytesToBytes(4096), 4294967296ull);

  auto c = ser::StlDTree::CreateContainer();
  Serialize(QuarantineCase::MakeSettings(), *c);
  WriteVersionInfo(*c, {1, 0});
  QuarantineSettings old;
  Deserialize(old, *c);
  // The local path; the sample's enforced E: path is not part of the plain form.
  EXPECT_EQ(old.StorePath.Local, L"D:\\Q\\");
  EXPECT_EQ(old.Base.Revision.Local, 0u);
}

TEST(NetworkIsolationSections, DefaultsGatesAndClamp) {
  auto c = ser::StlDTree::CreateContainer();
  Serialize(NetworkIsolationSettings(), *c);
  EXPECT_EQ(StoredVersion(*c).minor, 2);
  // In the plain form this tag holds the list itself; in the effective form read at the end the
  // list is one level deeper.
  EXPECT_EQ(c->GetArray({2, L"Exclusions"})->Size(), 0u);
  EXPECT_EQ(Value<std::uint32_t>(*c, {5, L"IsolationTimeout"}), 1800u);

  auto old = ser::StlDTree::CreateContainer();
  Serialize(NetworkIsolationCase::MakeSettings(), *old);
  // The sample stores false, 60 and false for the three newer keys. At minor 1 they read as true,
  // 1800 and true, which are the defaults, while the two exclusions are still loaded.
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
  // Reads into the object filled above, so the old timeout of 1800 has to be replaced by the
  // limit.
  Deserialize(read, *h);
  EXPECT_EQ(read.IsolationTimeout.Local, kMaxIsolationTimeoutSeconds);

  // A mandatory policy list replaces the effective list as a whole.
  NetworkIsolationSettings s;
  s.Exclusions.Local = SampleProfiles();
  NetworkIsolationPolicy p;
  // Takes just the second sample profile, named "empty". Were the lists merged, the effective list
  // would have more than one entry.
  Mandate(p.Exclusions, NetworkProfileList{SampleProfiles()[1]});
  ApplyPolicyField(s.Exclusions, p.Exclusions);
  auto e = ser::StlDTree::CreateContainer();
  SerializeEffective(s, *e);
  // The outer array is the field, with its local value in slot 0; the inner one is the profile
  // list.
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
  // Both flags are true in the sample. Minor 0 reads neither and minor 2 only NotifyOnPrevent;
  // CheckScoObjects needs a later minor.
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
  // Stored even though the sample has UseMd5 switched off, so turning a criterion off does not
  // lose its text.
  EXPECT_EQ(Value<std::wstring>(*rule, {3, L"Md5"}), L"d41d8cd98f00b204e9800998ecf8427e");
  // A rule carries its own version, apart from that of the section around it. At 1.0 the name and
  // the two flags stay at their defaults and the path pattern is read.
  WriteVersionInfo(*rule, {1, 0});
  PreventionRule old_rule;
  Deserialize(old_rule, *rule);
  EXPECT_EQ(old_rule.RuleName, L"");
  EXPECT_FALSE(old_rule.CaseSensitive);
  EXPECT_FALSE(old_rule.NotifyUser);
  EXPECT_EQ(old_rule.PathPattern, L"C:\\Temp\\*.exe");

  EXPECT_STREQ(PreventionTargetToString(PreventionTarget::Dll), L"Dll");
  // Numbers outside an enumeration give a fixed text, not a null pointer or an exception, so
  // callers can print the result without a check.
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
  // The lists hold shared pointers, so copying them member by member would leave both objects
  // pointing at the same records. This key is two lists deep, and its original id is 3, from
  // SampleProxyInfo(2).
  qc.ProxyInfoList.Local[0]->CryptoKeys[0]->Id = 99;
  EXPECT_NE(q.ProxyInfoList.Local[0]->CryptoKeys[0]->Id, 99u);
  PreventionSettings p = PreventionCase::MakeSettings();
  PreventionSettings pc = p;
  pc.Rules.Local[0]->RuleName = L"changed";
  EXPECT_EQ(p.Rules.Local[0]->RuleName, L"temp");
  MessageBrokerSettings m = MessageBrokerCase::MakeSettings();
  MessageBrokerSettings mc = m;
  // The list lies in a record inside a lockable field, so the copy has to go through both levels.
  mc.Kafka.Local.Servers[0]->Port = 1;
  EXPECT_EQ(m.Kafka.Local.Servers[0]->Port, 9092u);
}

}  // namespace
}  // namespace VELTA::Settings
