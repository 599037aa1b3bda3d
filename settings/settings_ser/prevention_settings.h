// Execution prevention (section 22): on or off, report or block, and the rules
// that name the objects by digest or path pattern. A policy replaces the
// enforced rule list as a whole. The settings store keeps this section and
// its policy in files read and written through the libxml2 container
// (section_file.h), with the element layout of every other section.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "settings/serialization/base_settings.h"
#include "settings/serialization/conventions.h"

namespace VELTA::Settings {

enum class PreventionMode : std::int32_t { Unknown = 0, Audit = 1, Prevent = 2 };
// "Unknown", "Audit", "Prevent"; "Invalid Prevention Mode" otherwise.
const wchar_t* PreventionModeToString(PreventionMode mode);

enum class PreventionTarget : std::int32_t {
  Unknown = 0,
  File = 1,
  Process = 2,
  Script = 3,
  Dll = 4,
  Document = 5,
};
// The names above; "Invalid Prevention Target" otherwise.
const wchar_t* PreventionTargetToString(PreventionTarget target);

struct PreventionRule {
  PreventionTarget Target = PreventionTarget::Unknown;
  bool UseMd5 = false;
  std::wstring Md5;
  bool UseSha256 = false;
  std::wstring Sha256;
  bool UsePathPattern = false;
  std::wstring PathPattern;
  std::wstring RuleName;
  bool CaseSensitive = false;
  bool NotifyUser = false;
};

using PreventionRuleList = RecordList<PreventionRule>;

template <template <class> class V, class Header>
struct PreventionFields {
  Header Base;
  V<bool> Enable{false};
  V<PreventionMode> Mode{PreventionMode::Audit};
  V<PreventionRuleList> Rules;
  V<bool> NotifyOnPrevent{false};
  V<bool> CheckScoObjects{false};
};
struct PreventionSettings : PreventionFields<LockableValue, BaseSettings> {};
struct PreventionPolicy : PreventionFields<PolicyValue, BasePolicy> {};

template <>
struct Schema<PreventionRule> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 2;
  static constexpr auto Fields() {
    using S = PreventionRule;
    return std::tuple{MakeField(1, L"Target", 0, &S::Target),
                      MakeField(2, L"UseMd5", 0, &S::UseMd5),
                      MakeField(3, L"Md5", 0, &S::Md5),
                      MakeField(4, L"UseSha256", 0, &S::UseSha256),
                      MakeField(5, L"Sha256", 0, &S::Sha256),
                      MakeField(6, L"UsePathPattern", 0, &S::UsePathPattern),
                      MakeField(7, L"PathPattern", 0, &S::PathPattern),
                      MakeField(8, L"RuleName", 1, &S::RuleName),
                      MakeField(9, L"CaseSensitive", 1, &S::CaseSensitive),
                      MakeField(10, L"NotifyUser", 2, &S::NotifyUser)};
  }
};

template <class S, SerializerFamily Family>
struct PreventionSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 3;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Enable", 0, &S::Enable),
                      MakeField(2, L"Mode", 0, &S::Mode),
                      MakeField(3, L"Rules", 0, &S::Rules),
                      MakeField(4, L"BaseSettings", 1, &S::Base),
                      MakeField(5, L"NotifyOnPrevent", 2, &S::NotifyOnPrevent),
                      MakeField(6, L"CheckScoObjects", 3, &S::CheckScoObjects)};
  }
};
template <>
struct Schema<PreventionSettings>
    : PreventionSchema<PreventionSettings, SerializerFamily::Settings> {};
template <>
struct Schema<PreventionPolicy> : PreventionSchema<PreventionPolicy, SerializerFamily::Policy> {};

VELTA_SETTINGS_RECORD_FORMS(extern, PreventionRule);
VELTA_SETTINGS_SECTION_FORMS(extern, PreventionSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, PreventionPolicy);

}  // namespace VELTA::Settings
