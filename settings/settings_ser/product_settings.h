// Sections that guard the product: ProductPermission (10), Password (11) and
// SelfDefence (23), each with a policy of the same shape.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "settings/serialization/base_settings.h"
#include "settings/serialization/conventions.h"

namespace VELTA::Settings {

// Service object: full control for LocalSystem and Administrators; query,
// enumerate dependents, interrogate, user control and read for interactive
// and service logon users.
inline constexpr const wchar_t* kDefaultServiceRights =
    L"O:SYG:SYD:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
    L"(A;;CCLCSWLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";
// Product access rights of the control interface for LocalSystem and Administrators.
inline constexpr const wchar_t* kDefaultProductRights =
    L"O:SYG:BAD:(A;;0xf07fe;;;SY)(A;;0xf07fe;;;BA)";

template <template <class> class V, class Header>
struct ProductPermissionFields {
  V<std::wstring> ServiceRights{kDefaultServiceRights};
  V<std::wstring> ProductRights{kDefaultProductRights};
  Header Base;
};
struct ProductPermissionSettings : ProductPermissionFields<LockableValue, BaseSettings> {};
struct ProductPermissionPolicy : ProductPermissionFields<PolicyValue, BasePolicy> {};

// The hash is computed by the access manager from the password and the salt;
// this section only keeps both.
template <template <class> class V, class Header>
struct PasswordFields {
  V<bool> UsePassword{false};
  V<std::wstring> PasswordHash;
  V<std::wstring> PasswordSalt;
  Header Base;
};
struct PasswordSettings : PasswordFields<LockableValue, BaseSettings> {};
struct PasswordPolicy : PasswordFields<PolicyValue, BasePolicy> {};

template <template <class> class V, class Header>
struct SelfDefenceFields {
  V<bool> ProtectProcess{true};
  V<bool> ProtectFolders{false};
  V<bool> ProtectRegistry{false};
  Header Base;
};
struct SelfDefenceSettings : SelfDefenceFields<LockableValue, BaseSettings> {};
struct SelfDefencePolicy : SelfDefenceFields<PolicyValue, BasePolicy> {};

template <class S, SerializerFamily Family>
struct ProductPermissionSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 1;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"ServiceRights", 0, &S::ServiceRights),
                      MakeField(2, L"ProductRights", 0, &S::ProductRights),
                      MakeField(3, L"BaseSettings", 1, &S::Base)};
  }
};
template <>
struct Schema<ProductPermissionSettings>
    : ProductPermissionSchema<ProductPermissionSettings, SerializerFamily::Settings> {};
template <>
struct Schema<ProductPermissionPolicy>
    : ProductPermissionSchema<ProductPermissionPolicy, SerializerFamily::Policy> {};

template <class S, SerializerFamily Family>
struct PasswordSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 1;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"UsePassword", 0, &S::UsePassword),
                      MakeField(2, L"PasswordHash", 0, &S::PasswordHash),
                      MakeField(3, L"PasswordSalt", 0, &S::PasswordSalt),
                      MakeField(4, L"BaseSettings", 1, &S::Base)};
  }
};
template <>
struct Schema<PasswordSettings> : PasswordSchema<PasswordSettings, SerializerFamily::Settings> {};
template <>
struct Schema<PasswordPolicy> : PasswordSchema<PasswordPolicy, SerializerFamily::Policy> {};

template <class S, SerializerFamily Family>
struct SelfDefenceSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 1;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"ProtectProcess", 0, &S::ProtectProcess),
                      MakeField(2, L"ProtectFolders", 0, &S::ProtectFolders),
                      MakeField(3, L"ProtectRegistry", 0, &S::ProtectRegistry),
                      MakeField(4, L"BaseSettings", 1, &S::Base)};
  }
};
template <>
struct Schema<SelfDefenceSettings>
    : SelfDefenceSchema<SelfDefenceSettings, SerializerFamily::Settings> {};
template <>
struct Schema<SelfDefencePolicy> : SelfDefenceSchema<SelfDefencePolicy, SerializerFamily::Policy> {
};

VELTA_SETTINGS_SECTION_FORMS(extern, ProductPermissionSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, ProductPermissionPolicy);
VELTA_SETTINGS_SECTION_FORMS(extern, PasswordSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, PasswordPolicy);
VELTA_SETTINGS_SECTION_FORMS(extern, SelfDefenceSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, SelfDefencePolicy);

}  // namespace VELTA::Settings
