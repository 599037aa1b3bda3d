// The network isolation in force (NetworkIsolation, section 20) and the
// isolation prepared for automatic response (NetworkIsolationProfiles,
// section 26), with their policies. A policy locks or enforces the
// "Exclusions" list as a whole; lists are never merged.
#pragma once

#include <cstdint>
#include <tuple>

#include "settings/serialization/base_settings.h"
#include "settings/serialization/clamped_forms.h"
#include "settings/serialization/conventions.h"
#include "settings/settings_ser/network_isolation.h"

namespace VELTA::Settings {

template <template <class> class V, class Header>
struct NetworkIsolationFields {
  Header Base;
  V<bool> Enable{false};
  V<NetworkProfileList> Exclusions;
  V<bool> UseIsolationTimeout{true};
  V<std::uint32_t> IsolationTimeout{1800};  // seconds
  V<bool> NotifyUser{true};
};
struct NetworkIsolationSettings : NetworkIsolationFields<LockableValue, BaseSettings> {};
struct NetworkIsolationPolicy : NetworkIsolationFields<PolicyValue, BasePolicy> {};

// Section 26 has no Enable of its own: the remediation that applies it copies
// its values into section 20.
template <template <class> class V, class Header>
struct NetworkIsolationProfilesFields {
  Header Base;
  V<NetworkProfileList> Exclusions;
  V<bool> UseIsolationTimeout{true};
  V<std::uint32_t> IsolationTimeout{1800};
  V<bool> NotifyUser{true};
};
struct NetworkIsolationProfilesSettings
    : NetworkIsolationProfilesFields<LockableValue, BaseSettings> {};
struct NetworkIsolationProfilesPolicy : NetworkIsolationProfilesFields<PolicyValue, BasePolicy> {};

// The section 26 the store creates when it has no file yet: the defaults with
// the built-in "DNS Server" and "DHCP" profiles in the local exclusions.
NetworkIsolationProfilesSettings CreateInitialNetworkIsolationProfiles();

// An isolation time-out in seconds is run as a millisecond timer: keep it
// within 32-bit milliseconds.
inline constexpr std::uint32_t kMaxIsolationTimeoutSeconds = 0xFFFFFFFFu / 1000;
void ClampPeriods(NetworkIsolationSettings& settings);
void ClampPeriods(NetworkIsolationPolicy& policy);
void ClampPeriods(NetworkIsolationProfilesSettings& settings);
void ClampPeriods(NetworkIsolationProfilesPolicy& policy);

// Section 20 writes "BaseSettings" third, after the two keys older than minor 1.
template <class S, SerializerFamily Family>
struct NetworkIsolationSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 2;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Enable", 0, &S::Enable),
                      MakeField(2, L"Exclusions", 0, &S::Exclusions),
                      MakeField(3, L"BaseSettings", 1, &S::Base),
                      MakeField(4, L"UseIsolationTimeout", 2, &S::UseIsolationTimeout),
                      MakeField(5, L"IsolationTimeout", 2, &S::IsolationTimeout),
                      MakeField(6, L"NotifyUser", 2, &S::NotifyUser)};
  }
};
template <>
struct Schema<NetworkIsolationSettings>
    : NetworkIsolationSchema<NetworkIsolationSettings, SerializerFamily::Settings> {};
template <>
struct Schema<NetworkIsolationPolicy>
    : NetworkIsolationSchema<NetworkIsolationPolicy, SerializerFamily::Policy> {};

template <class S, SerializerFamily Family>
struct NetworkIsolationProfilesSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"BaseSettings", 0, &S::Base),
                      MakeField(2, L"Exclusions", 0, &S::Exclusions),
                      MakeField(3, L"UseIsolationTimeout", 0, &S::UseIsolationTimeout),
                      MakeField(4, L"IsolationTimeout", 0, &S::IsolationTimeout),
                      MakeField(5, L"NotifyUser", 0, &S::NotifyUser)};
  }
};
template <>
struct Schema<NetworkIsolationProfilesSettings>
    : NetworkIsolationProfilesSchema<NetworkIsolationProfilesSettings, SerializerFamily::Settings> {
};
template <>
struct Schema<NetworkIsolationProfilesPolicy>
    : NetworkIsolationProfilesSchema<NetworkIsolationProfilesPolicy, SerializerFamily::Policy> {};

VELTA_SETTINGS_CLAMPED_SECTION_FORMS(NetworkIsolationSettings, NetworkIsolationPolicy);
VELTA_SETTINGS_CLAMPED_SECTION_FORMS(NetworkIsolationProfilesSettings,
                                     NetworkIsolationProfilesPolicy);

}  // namespace VELTA::Settings
