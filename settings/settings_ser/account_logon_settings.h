// Account-logon (17) and WMI-activity (18) sections with their policies and
// condition records.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "settings/serialization/base_settings.h"
#include "settings/serialization/conventions.h"

namespace VELTA::Settings {

// A condition on a named event field.
struct ArithmeticExpression {
  std::wstring Field;
  std::int32_t Operand = 1;
  std::wstring Value;
};

// A named group of conditions that must all hold.
struct ConjunctionExpression {
  std::wstring Id;
  std::wstring Name;
  RecordList<ArithmeticExpression> Conjunctions;
};

template <template <class> class V, class Header>
struct WMIActivityFields {
  Header Base;
  V<bool> Enable{true};
  V<bool> UseFilter{false};
  V<RecordList<ArithmeticExpression>> Include;
  V<RecordList<ArithmeticExpression>> Exclude;
  V<RecordList<ArithmeticExpression>> ExcludeConjunction;
};

template <template <class> class V, class Header>
struct AccountLogonFields : WMIActivityFields<V, Header> {
  V<RecordList<ConjunctionExpression>> IncludeFilter;
  V<RecordList<ConjunctionExpression>> ExcludeFilter;
};

struct AccountLogonSettings : AccountLogonFields<LockableValue, BaseSettings> {};
struct AccountLogonPolicy : AccountLogonFields<PolicyValue, BasePolicy> {};
struct WMIActivitySettings : WMIActivityFields<LockableValue, BaseSettings> {};
struct WMIActivityPolicy : WMIActivityFields<PolicyValue, BasePolicy> {};

template <class S, SerializerFamily Family>
struct WMIActivitySchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 1;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Enable", 0, &S::Enable),
                      MakeField(2, L"UseFilter", 0, &S::UseFilter),
                      MakeField(3, L"Include", 0, &S::Include),
                      MakeField(4, L"Exclude", 0, &S::Exclude),
                      MakeField(5, L"ExcludeConjunction", 0, &S::ExcludeConjunction),
                      MakeField(6, L"BaseSettings", 1, &S::Base)};
  }
};

template <class S, SerializerFamily Family>
struct AccountLogonSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 2;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple_cat(WMIActivitySchema<S, Family>::Fields(),
                          std::tuple{MakeField(7, L"IncludeFilter", 2, &S::IncludeFilter),
                                     MakeField(8, L"ExcludeFilter", 2, &S::ExcludeFilter)});
  }
};

template <>
struct Schema<AccountLogonSettings>
    : AccountLogonSchema<AccountLogonSettings, SerializerFamily::Settings> {};
template <>
struct Schema<AccountLogonPolicy>
    : AccountLogonSchema<AccountLogonPolicy, SerializerFamily::Policy> {};
template <>
struct Schema<WMIActivitySettings>
    : WMIActivitySchema<WMIActivitySettings, SerializerFamily::Settings> {};
template <>
struct Schema<WMIActivityPolicy> : WMIActivitySchema<WMIActivityPolicy, SerializerFamily::Policy> {
};

template <>
struct Schema<ArithmeticExpression> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Field", 0, &ArithmeticExpression::Field),
                      MakeField(2, L"Operand", 0, &ArithmeticExpression::Operand),
                      MakeField(3, L"Value", 0, &ArithmeticExpression::Value)};
  }
};

template <>
struct Schema<ConjunctionExpression> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Id", 0, &ConjunctionExpression::Id),
                      MakeField(2, L"Name", 0, &ConjunctionExpression::Name),
                      MakeField(3, L"Conjunctions", 0, &ConjunctionExpression::Conjunctions)};
  }
};

VELTA_SETTINGS_SECTION_FORMS(extern, AccountLogonSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, AccountLogonPolicy);
VELTA_SETTINGS_SECTION_FORMS(extern, WMIActivitySettings);
VELTA_SETTINGS_POLICY_FORMS(extern, WMIActivityPolicy);
VELTA_SETTINGS_RECORD_FORMS(extern, ArithmeticExpression);
VELTA_SETTINGS_RECORD_FORMS(extern, ConjunctionExpression);

}  // namespace VELTA::Settings
