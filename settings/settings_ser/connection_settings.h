// How the service reaches the network: the product's configured proxy
// (Connection, section 14, with a policy) and the proxy resolver's memory of
// the detected system proxy and the credentials typed for it (ProxyProvider,
// section 31, without a policy). Passwords are ciphertext of the service's
// crypto provider; clients decrypt them just before use.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "settings/serialization/base_settings.h"
#include "settings/serialization/conventions.h"
#include "settings/serialization/secrets.h"

namespace VELTA::Settings {

enum class ProxyUsageType : std::int32_t {
  Direct = 0,      // no proxy
  AutoDetect = 1,  // the detected system proxy
  Manual = 2,      // the server in ProxySettings
};

struct AccountCredentials {
  std::int32_t Type = 0;  // 0: no credentials; otherwise User and Password
  std::wstring User;
  ByteVector Password;
};

struct ProxyServerSettings {
  std::wstring Server;
  std::uint32_t Port = 8080;
  AccountCredentials Authentication;
  std::int32_t ProxyAuthType = 1;
};

struct ConnectionOptions {
  ProxyUsageType ProxyUsage = ProxyUsageType::Direct;
  ProxyServerSettings ProxySettings;
  bool BypassLocalAddresses = true;
  std::uint32_t CacheTimeout = 5000;
  std::uint32_t CacheErrorResolvingTimeout = 3000;
};

template <template <class> class V, class Header>
struct ConnectionFields {
  V<ConnectionOptions> Options;
  Header Base;
};
struct ConnectionSettings : ConnectionFields<LockableValue, BaseSettings> {};
struct ConnectionPolicy : ConnectionFields<PolicyValue, BasePolicy> {};

struct HostProxyInfo {
  std::wstring ProxyHost;
  std::uint32_t ProxyPort = 0;
  bool BypassLocalAddresses = false;
  bool UseAutoDetect = false;
  std::wstring AutoConfigUrl;
};

struct UserCredentials {
  std::wstring Username;
  ByteVector Password;
};

struct ActiveProxy {
  HostProxyInfo Info;
  UserCredentials Auth;
};

struct ProxyProviderSettings {
  BaseSettings Base;
  LockableValue<::VELTA::Settings::ActiveProxy> ActiveProxy;
};

// ---- key tables -----------------------------------------------------------------------------

template <>
struct Schema<AccountCredentials> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Type", 0, &AccountCredentials::Type),
                      MakeField(2, L"User", 0, &AccountCredentials::User),
                      MakeField(3, L"Password", 0, &AccountCredentials::Password)};
  }
};
template <>
struct SecretKeys<AccountCredentials> : SecretKeyList<3> {};

template <>
struct Schema<ProxyServerSettings> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    using S = ProxyServerSettings;
    return std::tuple{MakeField(1, L"Server", 0, &S::Server), MakeField(2, L"Port", 0, &S::Port),
                      MakeField(3, L"Authentication", 0, &S::Authentication),
                      MakeField(4, L"ProxyAuthType", 0, &S::ProxyAuthType)};
  }
};

// Key id 3 is not used.
template <>
struct Schema<ConnectionOptions> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    using S = ConnectionOptions;
    return std::tuple{
        MakeField(1, L"ProxyUsage", 0, &S::ProxyUsage),
        MakeField(2, L"ProxySettings", 0, &S::ProxySettings),
        MakeField(4, L"BypassLocalAddresses", 0, &S::BypassLocalAddresses),
        MakeField(5, L"CacheTimeout", 0, &S::CacheTimeout),
        MakeField(6, L"CacheErrorResolvingTimeout", 0, &S::CacheErrorResolvingTimeout)};
  }
};

template <class S, SerializerFamily Family>
struct ConnectionSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 1;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Options", 0, &S::Options),
                      MakeField(2, L"BaseSettings", 1, &S::Base)};
  }
};
template <>
struct Schema<ConnectionSettings>
    : ConnectionSchema<ConnectionSettings, SerializerFamily::Settings> {};
template <>
struct Schema<ConnectionPolicy> : ConnectionSchema<ConnectionPolicy, SerializerFamily::Policy> {};

template <>
struct Schema<HostProxyInfo> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    using S = HostProxyInfo;
    return std::tuple{MakeField(1, L"ProxyHost", 0, &S::ProxyHost),
                      MakeField(2, L"ProxyPort", 0, &S::ProxyPort),
                      MakeField(3, L"BypassLocalAddresses", 0, &S::BypassLocalAddresses),
                      MakeField(4, L"UseAutoDetect", 0, &S::UseAutoDetect),
                      MakeField(5, L"AutoConfigUrl", 0, &S::AutoConfigUrl)};
  }
};

template <>
struct Schema<UserCredentials> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Username", 0, &UserCredentials::Username),
                      MakeField(2, L"Password", 0, &UserCredentials::Password)};
  }
};
template <>
struct SecretKeys<UserCredentials> : SecretKeyList<2> {};

template <>
struct Schema<ActiveProxy> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Info", 0, &ActiveProxy::Info),
                      MakeField(2, L"Auth", 0, &ActiveProxy::Auth)};
  }
};

// "BaseSettings" comes first here and is read whatever the minor.
template <>
struct Schema<ProxyProviderSettings> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"BaseSettings", 0, &ProxyProviderSettings::Base),
                      MakeField(2, L"ActiveProxy", 0, &ProxyProviderSettings::ActiveProxy)};
  }
};

VELTA_SETTINGS_RECORD_FORMS(extern, AccountCredentials);
VELTA_SETTINGS_RECORD_FORMS(extern, ProxyServerSettings);
VELTA_SETTINGS_RECORD_FORMS(extern, ConnectionOptions);
VELTA_SETTINGS_RECORD_FORMS(extern, HostProxyInfo);
VELTA_SETTINGS_RECORD_FORMS(extern, UserCredentials);
VELTA_SETTINGS_RECORD_FORMS(extern, ActiveProxy);
VELTA_SETTINGS_SECTION_FORMS(extern, ConnectionSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, ConnectionPolicy);
VELTA_SETTINGS_SECTION_FORMS(extern, ProxyProviderSettings);

}  // namespace VELTA::Settings
