// The message broker section (4) and the producer structures it holds: Kafka,
// the central analysis server, the industrial-security server, syslog, the
// server address they share and the event throttling. A producer structure
// carries no locks of its own: the section locks each one as a whole.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "settings/serialization/base_settings.h"
#include "settings/serialization/clamped_forms.h"
#include "settings/serialization/conventions.h"
#include "settings/serialization/secrets.h"

namespace VELTA::Settings {

enum class SocketPortType : std::int32_t { Tcp = 0, Udp = 1 };
// "Tcp", "Udp"; "Invalid Socket Port Type" otherwise.
const wchar_t* SocketPortTypeToString(SocketPortType type);

enum class KafkaPartitioningStrategy : std::int32_t {
  Undefined = 0,
  Automatic = 1,
  UserSpecific = 2
};
// "Undefined", "Automatic", "UserSpecific"; "Invalid Kafka Patitionig Strategy Type" otherwise.
const wchar_t* KafkaPartitioningStrategyToString(KafkaPartitioningStrategy strategy);

enum class SyslogType : std::int32_t { Unknown = 0, CEF = 1, LEEF = 2 };
// "Unknown", "CEF", "LEEF"; "Invalid Syslog Type" otherwise.
const wchar_t* SyslogTypeToString(SyslogType type);

struct ServerAddress {
  std::wstring Address;
  std::uint32_t Port = 0;
  SocketPortType PortType = SocketPortType::Tcp;
};

struct KafkaSettings {
  std::uint32_t Timeout = 100000;
  RecordList<ServerAddress> Servers;  // tried in order
  bool UseTls = false;
  std::wstring Topic;
  std::uint32_t Partition = 0xFFFFFFFFu;  // for the strategy UserSpecific
  bool UseCompression = false;
  KafkaPartitioningStrategy PartitioningStrategy = KafkaPartitioningStrategy::Automatic;
  bool UseMessageKey = true;
  // The producer replaces "@HostName" (any letter case) by the name of this host.
  std::string MessageKey = "@HostName";
  bool UseClientCertificate = false;
  std::wstring ClientCertificateSubject;
};

// The central analysis server and the industrial-security server share one layout.
struct TelemetryServerSettings {
  std::uint32_t Timeout = 10000;
  RecordList<ServerAddress> Servers;
  bool UseTls = false;
  bool UsePinnedCertificate = false;
  ByteVector PinnedCertificate;
  bool UseCompression = true;
  bool UseClientPinnedCertificate = false;
  ByteVector ClientPinnedCertificate;  // PKCS#12 blob
  std::uint32_t SynchonizaitionPeriod = 300;
  std::uint32_t FileInfoCacheTtl = 86400;
  bool UseFileInfoCache = false;
  // Ciphertext of the service's crypto provider, never the password itself.
  ByteVector ClientPKCS12Password;
  bool UseProxy = false;
};
struct OrsaServerSettings : TelemetryServerSettings {};
struct JorvServerSettings : TelemetryServerSettings {};

struct SyslogServerSettings {
  std::uint32_t Timeout = 5000;
  ServerAddress Server;
  bool UseTls = false;
  std::int32_t Severity = 5;
  std::int32_t Facility = 13;
  SyslogType Type = SyslogType::CEF;
};

struct ThrottlingSettings {
  bool Enable = true;
  std::uint32_t MaxEventsPerHour = 3000;
  std::uint32_t ExceedLimitPerHour = 15;
};

template <template <class> class V, class Header>
struct MessageBrokerFields {
  V<bool> EnableKafka{false};
  V<KafkaSettings> Kafka;
  V<bool> EnableOrsa{false};
  V<OrsaServerSettings> OrsaServer;
  V<bool> EnableSyslog{false};
  V<SyslogServerSettings> SyslogServer;
  Header Base;
  // Seconds; the broker runs its timer at this value times 1000 milliseconds.
  V<std::uint32_t> SendPacketPeriod{30};
  V<std::uint32_t> MaxEventsPacket{1024};
  V<ThrottlingSettings> Throttling;
  V<bool> EnableJorv{false};
  V<JorvServerSettings> JorvServer;
  // Milliseconds an event may wait in memory before the broker writes it to
  // its topic's persistent queue (what a kill of the service can lose);
  // kSpillNever keeps events in memory until their batch is sent.
  V<std::uint32_t> SpillPeriod{1000};
};
inline constexpr std::uint32_t kSpillNever = 0xFFFFFFFFu;
struct MessageBrokerSettings : MessageBrokerFields<LockableValue, BaseSettings> {};
struct MessageBrokerPolicy : MessageBrokerFields<PolicyValue, BasePolicy> {};

// Periods in seconds that their users turn into 32-bit millisecond counts.
inline constexpr std::uint32_t kMinPeriodSeconds = 1;
inline constexpr std::uint32_t kMaxPeriodSeconds = 0xFFFFFFFFu / 1000;

// ---- key tables -----------------------------------------------------------------------------

template <>
struct Schema<ServerAddress> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 1;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Address", 0, &ServerAddress::Address),
                      MakeField(2, L"Port", 0, &ServerAddress::Port),
                      MakeField(3, L"PortType", 1, &ServerAddress::PortType)};
  }
};

template <>
struct Schema<KafkaSettings> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 1;
  static constexpr auto Fields() {
    using S = KafkaSettings;
    return std::tuple{MakeField(1, L"Timeout", 0, &S::Timeout),
                      MakeField(2, L"Servers", 0, &S::Servers),
                      MakeField(3, L"UseTls", 0, &S::UseTls),
                      MakeField(4, L"Topic", 0, &S::Topic),
                      MakeField(5, L"Partition", 0, &S::Partition),
                      MakeField(6, L"UseCompression", 0, &S::UseCompression),
                      MakeField(7, L"PartitioningStrategy", 0, &S::PartitioningStrategy),
                      MakeField(8, L"UseMessageKey", 0, &S::UseMessageKey),
                      MakeField(9, L"MessageKey", 0, &S::MessageKey),
                      MakeField(10, L"UseClientCertificate", 1, &S::UseClientCertificate),
                      MakeField(11, L"ClientCertificateSubject", 1, &S::ClientCertificateSubject)};
  }
};

// The central server's record grew in two steps; the industrial-security
// record was introduced with all thirteen keys at once.
template <class S, std::uint16_t Minor, std::uint16_t Since1, std::uint16_t Since2>
struct TelemetryServerSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = Minor;
  static constexpr auto Fields() {
    return std::tuple{
        MakeField(1, L"Timeout", 0, &S::Timeout),
        MakeField(2, L"Servers", 0, &S::Servers),
        MakeField(3, L"UseTls", 0, &S::UseTls),
        MakeField(4, L"UsePinnedCertificate", 0, &S::UsePinnedCertificate),
        MakeField(5, L"PinnedCertificate", 0, &S::PinnedCertificate),
        MakeField(6, L"UseCompression", 0, &S::UseCompression),
        MakeField(7, L"UseClientPinnedCertificate", Since1, &S::UseClientPinnedCertificate),
        MakeField(8, L"ClientPinnedCertificate", Since1, &S::ClientPinnedCertificate),
        MakeField(9, L"SynchonizaitionPeriod", Since1, &S::SynchonizaitionPeriod),
        MakeField(10, L"FileInfoCacheTtl", Since1, &S::FileInfoCacheTtl),
        MakeField(11, L"UseFileInfoCache", Since1, &S::UseFileInfoCache),
        MakeField(12, L"ClientPKCS12Password", Since1, &S::ClientPKCS12Password),
        MakeField(13, L"UseProxy", Since2, &S::UseProxy)};
  }
};
template <>
struct Schema<OrsaServerSettings> : TelemetryServerSchema<OrsaServerSettings, 2, 1, 2> {};
template <>
struct Schema<JorvServerSettings> : TelemetryServerSchema<JorvServerSettings, 0, 0, 0> {};

template <>
struct Schema<SyslogServerSettings> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    using S = SyslogServerSettings;
    return std::tuple{
        MakeField(1, L"Timeout", 0, &S::Timeout),   MakeField(2, L"Server", 0, &S::Server),
        MakeField(3, L"UseTls", 0, &S::UseTls),     MakeField(4, L"Severity", 0, &S::Severity),
        MakeField(5, L"Facility", 0, &S::Facility), MakeField(6, L"Type", 0, &S::Type)};
  }
};

template <>
struct Schema<ThrottlingSettings> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    using S = ThrottlingSettings;
    return std::tuple{MakeField(1, L"Enable", 0, &S::Enable),
                      MakeField(2, L"MaxEventsPerHour", 0, &S::MaxEventsPerHour),
                      MakeField(3, L"ExceedLimitPerHour", 0, &S::ExceedLimitPerHour)};
  }
};

template <class S, SerializerFamily Family>
struct MessageBrokerSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 5;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"EnableKafka", 0, &S::EnableKafka),
                      MakeField(2, L"Kafka", 0, &S::Kafka),
                      MakeField(3, L"EnableOrsa", 0, &S::EnableOrsa),
                      MakeField(4, L"OrsaServer", 0, &S::OrsaServer),
                      MakeField(5, L"EnableSyslog", 0, &S::EnableSyslog),
                      MakeField(6, L"SyslogServer", 0, &S::SyslogServer),
                      MakeField(7, L"BaseSettings", 1, &S::Base),
                      MakeField(8, L"SendPacketPeriod", 2, &S::SendPacketPeriod),
                      MakeField(9, L"MaxEventsPacket", 2, &S::MaxEventsPacket),
                      MakeField(10, L"Throttling", 3, &S::Throttling),
                      MakeField(11, L"EnableJorv", 4, &S::EnableJorv),
                      MakeField(12, L"JorvServer", 4, &S::JorvServer),
                      MakeField(13, L"SpillPeriod", 5, &S::SpillPeriod)};
  }
};
template <>
struct Schema<MessageBrokerSettings>
    : MessageBrokerSchema<MessageBrokerSettings, SerializerFamily::Settings> {};
template <>
struct Schema<MessageBrokerPolicy>
    : MessageBrokerSchema<MessageBrokerPolicy, SerializerFamily::Policy> {};

template <>
struct SecretKeys<OrsaServerSettings> : SecretKeyList<12> {};
template <>
struct SecretKeys<JorvServerSettings> : SecretKeyList<12> {};

// Keeps every period of the section within [kMinPeriodSeconds,
// kMaxPeriodSeconds]: a zero period would spin the broker's timer and a
// larger one overflows the millisecond count.
void ClampPeriods(MessageBrokerSettings& settings);
void ClampPeriods(MessageBrokerPolicy& policy);

VELTA_SETTINGS_RECORD_FORMS(extern, ServerAddress);
VELTA_SETTINGS_RECORD_FORMS(extern, KafkaSettings);
VELTA_SETTINGS_RECORD_FORMS(extern, OrsaServerSettings);
VELTA_SETTINGS_RECORD_FORMS(extern, JorvServerSettings);
VELTA_SETTINGS_RECORD_FORMS(extern, SyslogServerSettings);
VELTA_SETTINGS_RECORD_FORMS(extern, ThrottlingSettings);

VELTA_SETTINGS_CLAMPED_SECTION_FORMS(MessageBrokerSettings, MessageBrokerPolicy);

}  // namespace VELTA::Settings
