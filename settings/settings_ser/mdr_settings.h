// The managed-detection service (section 28): on or off, and the identity it
// uses with the managed-detection cloud. The two secrets are kept in clear in
// memory for the service, protected in the section and policy files and
// withheld from what the control interface serves.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "settings/serialization/base_settings.h"
#include "settings/serialization/conventions.h"
#include "settings/serialization/secrets.h"

namespace VELTA::Settings {

template <template <class> class V, class Header>
struct MdrServiceFields {
  Header Base;
  V<bool> Enable{false};
  V<std::wstring> UserId;
  V<ByteVector> PrimarySecret;
  V<ByteVector> SecondarySecret;
};
struct MdrServiceSettings : MdrServiceFields<LockableValue, BaseSettings> {};
struct MdrServicePolicy : MdrServiceFields<PolicyValue, BasePolicy> {};

// "BaseSettings" comes first and is read whatever the minor.
template <class S, SerializerFamily Family>
struct MdrServiceSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"BaseSettings", 0, &S::Base),
                      MakeField(2, L"Enable", 0, &S::Enable),
                      MakeField(3, L"UserId", 0, &S::UserId),
                      MakeField(4, L"PrimarySecret", 0, &S::PrimarySecret),
                      MakeField(5, L"SecondarySecret", 0, &S::SecondarySecret)};
  }
};
template <>
struct Schema<MdrServiceSettings>
    : MdrServiceSchema<MdrServiceSettings, SerializerFamily::Settings> {};
template <>
struct Schema<MdrServicePolicy> : MdrServiceSchema<MdrServicePolicy, SerializerFamily::Policy> {};

template <>
struct SecretKeys<MdrServiceSettings> : SecretKeyList<4, 5> {};
template <>
struct SecretKeys<MdrServicePolicy> : SecretKeyList<4, 5> {};

VELTA_SETTINGS_SECTION_FORMS(extern, MdrServiceSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, MdrServicePolicy);

}  // namespace VELTA::Settings
