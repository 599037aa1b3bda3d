// The cloud reputation network: its use (QelService, section 3) and its relay
// proxies with their keys (QelProxy, section 15). Section 15 is never read
// from a section file: it arrives with its policy, and the key material is a
// secret in the policy file.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "settings/serialization/base_settings.h"
#include "settings/serialization/conventions.h"
#include "settings/serialization/secrets.h"

namespace VELTA::Settings {

template <template <class> class V, class Header>
struct QelServiceFields {
  V<bool> UsePQEL{false};
  V<std::uint32_t> Timeout{10};
  V<bool> Enable{false};
  V<bool> ConfirmTermsAndConditions{false};
  V<bool> UseSizeLimit{true};
  V<std::uint32_t> SizeLimit{10};
  V<bool> SendStatistics{true};
  V<bool> UseTkvForUrls{false};
  V<bool> UseTkvForFiles{true};
  V<std::int32_t> UsageType{1};
  Header Base;
  V<bool> UseYtmService{false};
  V<bool> ConfirmYtmTermsAndConditions{false};
};
struct QelServiceSettings : QelServiceFields<LockableValue, BaseSettings> {
  // The cloud network counts as agreed to only with both flags in force.
  bool IsAgreed() const { return Enable.Get() && ConfirmTermsAndConditions.Get(); }
};
struct QelServicePolicy : QelServiceFields<PolicyValue, BasePolicy> {
  // The policy's size limit starts lower than the section's.
  QelServicePolicy() { SizeLimit.Value = 2; }
};

struct CryptoKey {
  std::uint32_t Type = 0;
  std::uint32_t Id = 0;
  std::uint32_t CreationTime = 0;
  std::uint32_t Ttl = 0;
  ByteVector Data;  // key material, any length
};

struct ProxyInfo {
  std::int32_t PortType = 0;  // 0 TCP, any other value UDP
  std::uint32_t TcpPort = 0;
  std::uint32_t UdpPort = 0;
  std::wstring Address = L"0.0.0.0";
  ::VELTA::Settings::CryptoKey CryptoKey;
  ByteVector PrivateQel;  // carried opaquely
  RecordList<::VELTA::Settings::CryptoKey> CryptoKeys;
};

template <template <class> class V, class Header>
struct QelProxyFields {
  V<::VELTA::Settings::ProxyInfo> ProxyInfo;
  V<RecordList<::VELTA::Settings::ProxyInfo>> ProxyInfoList;
  V<bool> Enable{false};
  Header Base;
};
struct QelProxySettings : QelProxyFields<LockableValue, BaseSettings> {};
struct QelProxyPolicy : QelProxyFields<PolicyValue, BasePolicy> {};

// ---- key tables -----------------------------------------------------------------------------

template <class S, SerializerFamily Family>
struct QelServiceSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 2;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple{
        MakeField(1, L"UsePQEL", 0, &S::UsePQEL),
        MakeField(2, L"Timeout", 0, &S::Timeout),
        MakeField(3, L"Enable", 0, &S::Enable),
        MakeField(4, L"ConfirmTermsAndConditions", 0, &S::ConfirmTermsAndConditions),
        MakeField(5, L"UseSizeLimit", 0, &S::UseSizeLimit),
        MakeField(6, L"SizeLimit", 0, &S::SizeLimit),
        MakeField(7, L"SendStatistics", 0, &S::SendStatistics),
        MakeField(8, L"UseTkvForUrls", 0, &S::UseTkvForUrls),
        MakeField(9, L"UseTkvForFiles", 0, &S::UseTkvForFiles),
        MakeField(10, L"UsageType", 0, &S::UsageType),
        MakeField(11, L"BaseSettings", 1, &S::Base),
        MakeField(12, L"UseYtmService", 2, &S::UseYtmService),
        MakeField(13, L"ConfirmYtmTermsAndConditions", 2, &S::ConfirmYtmTermsAndConditions)};
  }
};
template <>
struct Schema<QelServiceSettings>
    : QelServiceSchema<QelServiceSettings, SerializerFamily::Settings> {};
template <>
struct Schema<QelServicePolicy> : QelServiceSchema<QelServicePolicy, SerializerFamily::Policy> {};

template <>
struct Schema<CryptoKey> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    return std::tuple{
        MakeField(1, L"Type", 0, &CryptoKey::Type), MakeField(2, L"Id", 0, &CryptoKey::Id),
        MakeField(3, L"CreationTime", 0, &CryptoKey::CreationTime),
        MakeField(4, L"Ttl", 0, &CryptoKey::Ttl), MakeField(5, L"Data", 0, &CryptoKey::Data)};
  }
};
template <>
struct SecretKeys<CryptoKey> : SecretKeyList<5> {};

template <>
struct Schema<ProxyInfo> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    using S = ProxyInfo;
    return std::tuple{MakeField(1, L"PortType", 0, &S::PortType),
                      MakeField(2, L"TcpPort", 0, &S::TcpPort),
                      MakeField(3, L"UdpPort", 0, &S::UdpPort),
                      MakeField(4, L"Address", 0, &S::Address),
                      MakeField(5, L"CryptoKey", 0, &S::CryptoKey),
                      MakeField(6, L"PrivateQel", 0, &S::PrivateQel),
                      MakeField(7, L"CryptoKeys", 0, &S::CryptoKeys)};
  }
};

template <class S, SerializerFamily Family>
struct QelProxySchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 1;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"ProxyInfo", 0, &S::ProxyInfo),
                      MakeField(2, L"ProxyInfoList", 0, &S::ProxyInfoList),
                      MakeField(3, L"Enable", 0, &S::Enable),
                      MakeField(4, L"BaseSettings", 1, &S::Base)};
  }
};
template <>
struct Schema<QelProxySettings> : QelProxySchema<QelProxySettings, SerializerFamily::Settings> {};
template <>
struct Schema<QelProxyPolicy> : QelProxySchema<QelProxyPolicy, SerializerFamily::Policy> {};

VELTA_SETTINGS_SECTION_FORMS(extern, QelServiceSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, QelServicePolicy);
VELTA_SETTINGS_RECORD_FORMS(extern, CryptoKey);
VELTA_SETTINGS_RECORD_FORMS(extern, ProxyInfo);
VELTA_SETTINGS_SECTION_FORMS(extern, QelProxySettings);
VELTA_SETTINGS_POLICY_FORMS(extern, QelProxyPolicy);

}  // namespace VELTA::Settings
