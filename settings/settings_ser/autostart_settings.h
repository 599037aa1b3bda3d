// Autostart-entries (27) and code-injection (24) sections with their policies.
#pragma once

#include <cstdint>
#include <tuple>

#include "settings/serialization/base_settings.h"
#include "settings/serialization/conventions.h"
#include "settings/settings_ser/exec_image_info.h"

namespace VELTA::Settings {

template <template <class> class V, class Header>
struct AutoStartEntriesNotificationFields {
  Header Base;
  V<bool> Enable{true};
};
struct AutoStartEntriesNotificationSettings
    : AutoStartEntriesNotificationFields<LockableValue, BaseSettings> {};
struct AutoStartEntriesNotificationPolicy
    : AutoStartEntriesNotificationFields<PolicyValue, BasePolicy> {};

// The section "CodeInjection": the user-mode API monitor and the processes it leaves alone.
template <template <class> class V, class Header>
struct UserModeApiMonitorServiceFields {
  Header Base;
  V<bool> Enable{true};
  V<bool> UseExcludeFilter{false};
  V<RecordList<ExecImageInfo>> ExcludeFilterRules;
};
struct UserModeApiMonitorServiceSettings
    : UserModeApiMonitorServiceFields<LockableValue, BaseSettings> {};
struct UserModeApiMonitorServicePolicy : UserModeApiMonitorServiceFields<PolicyValue, BasePolicy> {
};

template <class S, SerializerFamily Family>
struct AutoStartEntriesNotificationSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"BaseSettings", 0, &S::Base),
                      MakeField(2, L"Enable", 0, &S::Enable)};
  }
};
template <>
struct Schema<AutoStartEntriesNotificationSettings>
    : AutoStartEntriesNotificationSchema<AutoStartEntriesNotificationSettings,
                                         SerializerFamily::Settings> {};
template <>
struct Schema<AutoStartEntriesNotificationPolicy>
    : AutoStartEntriesNotificationSchema<AutoStartEntriesNotificationPolicy,
                                         SerializerFamily::Policy> {};

template <class S, SerializerFamily Family>
struct UserModeApiMonitorServiceSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"BaseSettings", 0, &S::Base),
                      MakeField(2, L"Enable", 0, &S::Enable),
                      MakeField(3, L"UseExcludeFilter", 0, &S::UseExcludeFilter),
                      MakeField(4, L"ExcludeFilterRules", 0, &S::ExcludeFilterRules)};
  }
};
template <>
struct Schema<UserModeApiMonitorServiceSettings>
    : UserModeApiMonitorServiceSchema<UserModeApiMonitorServiceSettings,
                                      SerializerFamily::Settings> {};
template <>
struct Schema<UserModeApiMonitorServicePolicy>
    : UserModeApiMonitorServiceSchema<UserModeApiMonitorServicePolicy, SerializerFamily::Policy> {};

VELTA_SETTINGS_SECTION_FORMS(extern, AutoStartEntriesNotificationSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, AutoStartEntriesNotificationPolicy);
VELTA_SETTINGS_SECTION_FORMS(extern, UserModeApiMonitorServiceSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, UserModeApiMonitorServicePolicy);

}  // namespace VELTA::Settings
