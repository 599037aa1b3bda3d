// Process-creation (2) and image-load (6) notification sections with their
// policies and rule records.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "settings/serialization/base_settings.h"
#include "settings/serialization/conventions.h"
#include "settings/settings_ser/exec_image_info.h"

namespace VELTA::Settings {

struct ExecImageMatchRule {
  ExecImageInfo Inclusion;
  ExecImageInfo Exclusion;
  ExecImageInfo Process;
  ExecImageInfo ParentProcess;
};

// A module and the process that loads it.
struct LoadImageInfo {
  ExecImageInfo Module;
  ExecImageInfo Process;
};

struct LoadImageMatchRule {
  std::wstring Id;
  LoadImageInfo Inclusion;
  LoadImageInfo Exclusion;
  RecordList<LoadImageInfo> Exclusions;
};

// Shape shared by sections 2 and 6 and their policies; BaseSettings comes last.
template <template <class> class V, class Header, class Rule>
struct ProcessNotificationFields {
  V<bool> Enable{true};
  V<bool> UseQel{false};
  V<EventTransferMode> TransferMode{EventTransferMode::All};
  V<bool> UseExcludeFilter{false};
  V<RecordList<Rule>> ExcludeFilterRules;
  V<bool> UseIncludeFilter{false};
  V<RecordList<Rule>> IncludeFilterRules;
  Header Base;
};

struct CreateProcessNotificationSettings
    : ProcessNotificationFields<LockableValue, BaseSettings, ExecImageMatchRule> {};

struct CreateProcessNotificationPolicy
    : ProcessNotificationFields<PolicyValue, BasePolicy, ExecImageMatchRule> {
  CreateProcessNotificationPolicy() { UseQel = PolicyValue<bool>(true); }
};

struct LoadImageNotificationSettings
    : ProcessNotificationFields<LockableValue, BaseSettings, LoadImageMatchRule> {
  LoadImageNotificationSettings() {
    UseQel = LockableValue<bool>(true);
    UseIncludeFilter = LockableValue<bool>(true);
  }
};

struct LoadImageNotificationPolicy
    : ProcessNotificationFields<PolicyValue, BasePolicy, LoadImageMatchRule> {
  LoadImageNotificationPolicy() { UseQel = PolicyValue<bool>(true); }
};

template <class S, SerializerFamily Family>
struct ProcessNotificationSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 1;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Enable", 0, &S::Enable),
                      MakeField(2, L"UseQel", 0, &S::UseQel),
                      MakeField(3, L"TransferMode", 0, &S::TransferMode),
                      MakeField(4, L"UseExcludeFilter", 0, &S::UseExcludeFilter),
                      MakeField(5, L"ExcludeFilterRules", 0, &S::ExcludeFilterRules),
                      MakeField(6, L"UseIncludeFilter", 0, &S::UseIncludeFilter),
                      MakeField(7, L"IncludeFilterRules", 0, &S::IncludeFilterRules),
                      MakeField(8, L"BaseSettings", 1, &S::Base)};
  }
};
template <>
struct Schema<CreateProcessNotificationSettings>
    : ProcessNotificationSchema<CreateProcessNotificationSettings, SerializerFamily::Settings> {};
template <>
struct Schema<CreateProcessNotificationPolicy>
    : ProcessNotificationSchema<CreateProcessNotificationPolicy, SerializerFamily::Policy> {};
template <>
struct Schema<LoadImageNotificationSettings>
    : ProcessNotificationSchema<LoadImageNotificationSettings, SerializerFamily::Settings> {};
template <>
struct Schema<LoadImageNotificationPolicy>
    : ProcessNotificationSchema<LoadImageNotificationPolicy, SerializerFamily::Policy> {};

template <>
struct Schema<ExecImageMatchRule> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 1;
  static constexpr auto Fields() {
    using S = ExecImageMatchRule;
    return std::tuple{MakeField(1, L"Inclusion", 0, &S::Inclusion),
                      MakeField(2, L"Exclusion", 0, &S::Exclusion),
                      MakeField(3, L"Process", 1, &S::Process),
                      MakeField(4, L"ParentProcess", 1, &S::ParentProcess)};
  }
};

template <>
struct Schema<LoadImageInfo> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Module", 0, &LoadImageInfo::Module),
                      MakeField(2, L"Process", 0, &LoadImageInfo::Process)};
  }
};

template <>
struct Schema<LoadImageMatchRule> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 1;
  static constexpr auto Fields() {
    using S = LoadImageMatchRule;
    return std::tuple{MakeField(1, L"Id", 0, &S::Id), MakeField(2, L"Inclusion", 0, &S::Inclusion),
                      MakeField(3, L"Exclusion", 0, &S::Exclusion),
                      MakeField(4, L"Exclusions", 1, &S::Exclusions)};
  }
};

VELTA_SETTINGS_SECTION_FORMS(extern, CreateProcessNotificationSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, CreateProcessNotificationPolicy);
VELTA_SETTINGS_SECTION_FORMS(extern, LoadImageNotificationSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, LoadImageNotificationPolicy);
VELTA_SETTINGS_RECORD_FORMS(extern, ExecImageMatchRule);
VELTA_SETTINGS_RECORD_FORMS(extern, LoadImageInfo);
VELTA_SETTINGS_RECORD_FORMS(extern, LoadImageMatchRule);

}  // namespace VELTA::Settings
