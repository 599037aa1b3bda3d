// Samples of the service sections for their tests: every field away from its
// default, locked fields with another enforced value, one case per section
// with its settings, its policy and what its back ends can carry.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "settings/settings_ser/connection_settings.h"
#include "settings/settings_ser/mdr_settings.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "settings/settings_ser/network_isolation_settings.h"
#include "settings/settings_ser/prevention_settings.h"
#include "settings/settings_ser/qel_settings.h"
#include "settings/settings_ser/quarantine_settings.h"
#include "settings/settings_ser/sandbox_settings.h"
#include "settings/testing/serialization_harness.h"

namespace VELTA::Settings::testing {

// Takes a list of values, not a size: Bytes({3}) is one byte with the value 3.
inline ByteVector Bytes(std::initializer_list<std::uint8_t> b) {
  return ByteVector(b);
}

// Leaves Local alone, so a locked field holds two values and a test can tell which one it got. T
// is deduced from both arguments, which therefore have to agree exactly: 60u for an unsigned
// field, std::wstring(L"x") and not a bare literal for a text.
template <class T>
inline void Lock(LockableValue<T>& field, T enforced) {
  field.Enforced = std::move(enforced);
  field.Locked = true;
}

// Counterpart of Lock for policy fields, with the same rule for the type of the value. keep_local
// stays false unless a sample asks for it, so the samples cover both states of the flag.
template <class T>
inline void Mandate(PolicyValue<T>& field, T value, bool keep_local = false) {
  field.Value = std::move(value);
  field.Mandatory = true;
  field.KeepLocal = keep_local;
}

// Makes a new object on each call, so no two samples share a server record and a test may change
// one freely.
inline std::shared_ptr<ServerAddress> Server(const wchar_t* address, std::uint32_t port,
                                             SocketPortType type = SocketPortType::Tcp) {
  return std::make_shared<ServerAddress>(ServerAddress{address, port, type});
}

// ---- samples: every field away from its default, locked fields with another enforced value --

inline OrsaServerSettings SampleOrsa() {
  OrsaServerSettings s;
  s.Timeout = 7;
  s.Servers = {Server(L"orsa-1", 443), Server(L"orsa-2", 8443, SocketPortType::Udp)};
  s.UseTls = true;
  s.UsePinnedCertificate = true;
  s.PinnedCertificate = Bytes({0x30, 0x82, 0x00});
  s.UseCompression = false;
  s.UseClientPinnedCertificate = true;
  s.ClientPinnedCertificate = Bytes({1, 2, 3, 4});
  // This 60 and the 99 below stand against defaults of 300 and 86400, which is how the version
  // gate tests tell a loaded value from one left at its default.
  s.SynchonizaitionPeriod = 60;
  s.FileInfoCacheTtl = 99;
  s.UseFileInfoCache = true;
  s.ClientPKCS12Password = Bytes({9, 8, 7});
  s.UseProxy = true;
  return s;
}

inline KafkaSettings SampleKafka() {
  KafkaSettings k;
  k.Timeout = 5;
  // Tests count these three entries and look at the first port, 9092.
  k.Servers = {Server(L"k1", 9092), Server(L"k2", 9093), Server(L"k3", 9094)};
  k.UseTls = true;
  k.Topic = L"events";
  k.Partition = 3;
  k.UseCompression = true;
  k.PartitioningStrategy = KafkaPartitioningStrategy::UserSpecific;
  // The flag is off but the key below is set, so the key's text has to be carried whatever the
  // flag says.
  k.UseMessageKey = false;
  k.MessageKey = "host-key";
  k.UseClientCertificate = true;
  k.ClientCertificateSubject = L"CN=agent";
  return k;
}

struct MessageBrokerCase {
  using Settings = MessageBrokerSettings;
  using Policy = MessageBrokerPolicy;
  // False in the five cases here whose samples fill ByteVector fields, true in the five others.
  static constexpr bool kXmlCross = false;
  static Settings MakeSettings() {
    Settings s;
    s.EnableKafka.Local = true;
    s.Kafka.Local = SampleKafka();
    s.EnableOrsa.Local = true;
    s.OrsaServer.Local = SampleOrsa();
    // Local holds the sample and the enforced side a default record, so mixing them up changes
    // nearly every field.
    Lock(s.OrsaServer, OrsaServerSettings());
    s.EnableSyslog.Local = true;
    s.SyslogServer.Local.Server = {L"syslog", 514, SocketPortType::Udp};
    s.SyslogServer.Local.Type = SyslogType::LEEF;
    // The gate test expects this 5 from minor 1 on and 0 before.
    s.Base.Revision.Local = 5;
    s.SendPacketPeriod.Local = 10;
    Lock(s.SendPacketPeriod, 60u);
    s.MaxEventsPacket.Local = 64;
    s.Throttling.Local.MaxEventsPerHour = 10;
    s.EnableJorv.Local = true;
    // Copies the part shared with the Orsa record; the rest of the Jorv record keeps its defaults.
    static_cast<TelemetryServerSettings&>(s.JorvServer.Local) = SampleOrsa();
    s.SpillPeriod.Local = 250;
    return s;
  }
  static Policy MakePolicy() {
    Policy p;
    Mandate(p.EnableKafka, true);
    // Mandatory with the local value kept, next to fields that are mandatory without it.
    Mandate(p.Kafka, SampleKafka(), true);
    Mandate(p.SendPacketPeriod, 120u);
    // Sets a value without making it mandatory, so the policy also has a field whose content must
    // survive on its own.
    static_cast<TelemetryServerSettings&>(p.JorvServer.Value) = SampleOrsa();
    p.Base.Revision.Value = 3;
    return p;
  }
};

struct ConnectionCase {
  using Settings = ConnectionSettings;
  using Policy = ConnectionPolicy;
  static constexpr bool kXmlCross = false;
  // Apart from the two samples below, the test for version 1.0 files uses this record to build the
  // old layout by hand.
  static ConnectionOptions Options() {
    ConnectionOptions o;
    o.ProxyUsage = ProxyUsageType::Manual;
    o.ProxySettings.Server = L"proxy.local";
    o.ProxySettings.Port = 3128;
    // Filled by position: the type, the user and the password bytes. Reordering the members would
    // change the sample without a compile error wherever the types still fit.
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
    // The enforced side is the default record, so none of the values set above can be taken for
    // the enforced ones.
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
    // Only the enforced value is set. The agreement therefore rests on the lock alone and goes
    // away when a plain read clears it, which QelSections relies on.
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
    // The second policy field is kept local as well, so the two fields differ in that flag.
    Mandate(p.UsageType, 7, true);
    return p;
  }
};

inline ProxyInfo SampleProxyInfo(std::uint32_t key_id) {
  ProxyInfo info;
  info.PortType = 1;
  info.TcpPort = 443;
  info.UdpPort = 53;
  info.Address = L"10.0.0.1";
  // The id is the second member. With key_id 2 this key gets id 2 and the one in the list below
  // gets 3, so both can be recognised after loading.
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
    // Local entries are built from 2 and 3 and the enforced one from 4, so the ids show which list
    // an entry came from and in which order.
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
    // Enforced and local secret differ in length as well as in content, so a mix-up cannot go
    // unnoticed.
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
    // 42 is a number the enumeration has no name for; it checks that unknown actions are carried
    // through storage.
    s.Remediation.Local = {
        false, {SandboxActionType::IsolateCompromisedHost, static_cast<SandboxActionType>(42)}};
    // The enforced action list is empty while the default has two entries, so a test can tell a
    // reset to the default from a value left behind.
    Lock(s.Remediation, RemediationSettings{true, {}});
    s.CvnAuth.Local = {L"admin", Bytes({7, 7})};
    // Filled by position, with the scan schedule second.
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
    // The explicit std::wstring is needed: a bare literal would deduce another T than the field
    // does, and the call would not compile.
    Lock(s.StorePath, std::wstring(L"E:\\Enforced\\"));
    s.CheckSizeLimit.Local = true;
    // The default is 200, and the policy below mandates 1, so the three sources stay distinct.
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

inline NetworkProfileList SampleProfiles() {
  // The two port ranges have no number in common, so exchanging them would show.
  auto rule = std::make_shared<NetworkRule>(L"r", NetworkDirection::Both, true, 6, true,
                                            PortRange(1, 2), true, PortRange(3, 4));
  rule->UseRemoteAddress = true;
  rule->RemoteAddress = L"10.0.0.0/8";
  rule->UseApplications = true;
  rule->Applications = {L"SYSTEM", L"%systemroot%\\x.exe"};
  rule->Enable = false;
  // The first profile has one fully set rule, the second neither description nor rules, which
  // covers the empty list inside a record. Tests pick the second by its index and expect the name
  // "empty".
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
    // Two local profiles against an enforced list with none: an empty enforced list is still a
    // value and has to stay distinct from an unlocked field.
    Lock(s.Exclusions, NetworkProfileList{});
    s.UseIsolationTimeout.Local = false;
    // The default is 1800, and the flags above and below default to true, so all three differ from
    // what a gated read leaves behind.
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
    // Starts from the initial profiles the product code creates and not from SampleProfiles, so
    // those go through the same checks; the lock on the timeout is the one change.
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

inline PreventionRuleList SampleRules() {
  PreventionRule a;
  a.Target = PreventionTarget::Dll;
  // The hash below is set while its switch is off, so a writer that dropped unused criteria would
  // be noticed.
  a.UseMd5 = false;
  a.Md5 = L"d41d8cd98f00b204e9800998ecf8427e";
  a.UsePathPattern = true;
  a.PathPattern = L"C:\\Temp\\*.exe";
  a.RuleName = L"temp";
  a.CaseSensitive = true;
  a.NotifyUser = true;
  PreventionRule b;
  // A number without a name in the enumeration, for which PreventionTargetToString gives its fixed
  // text. This rule leaves its name and its flags unset, so the list holds one full and one sparse
  // record.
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
    // Calls SampleRules again, so the enforced rule is a separate object from the second local
    // one, though equal in content.
    Lock(s.Rules, PreventionRuleList{SampleRules()[1]});
    s.NotifyOnPrevent.Local = true;
    s.CheckScoObjects.Local = true;
    return s;
  }
  static Policy MakePolicy() {
    Policy p;
    // The policy mandates both rules, where the settings sample enforces just the second.
    Mandate(p.Rules, SampleRules());
    Mandate(p.Mode, PreventionMode::Prevent);
    return p;
  }
};

}  // namespace VELTA::Settings::testing
