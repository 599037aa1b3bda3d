// Windows event-log notification section (8) with its policy and rule
// records, and the event-log reading context kept by the store.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "settings/serialization/base_settings.h"
#include "settings/serialization/conventions.h"
#include "settings/settings_ser/exec_image_info.h"

namespace VELTA::Settings {

// A condition on a named field of an event-log record.
struct LogicOperation {
  std::wstring Field;
  std::int32_t Operand = 1;
  std::wstring Value;
};

struct WindowsEventLogMatchRule {
  std::wstring Id;
  std::uint32_t EventId = 0;
  std::wstring ProviderName;  // empty: any provider
  RecordList<LogicOperation> FieldFilters;
};

template <template <class> class V, class Header>
struct WindowsEventLogNotificationFields {
  Header Base;
  V<bool> Enable{true};
  V<EventTransferMode> TransferMode{EventTransferMode::All};
  V<bool> UseExcludeFilter{false};
  V<RecordList<WindowsEventLogMatchRule>> ExcludeFilterRules;
  V<bool> UseIncludeFilter{false};
  V<RecordList<WindowsEventLogMatchRule>> IncludeFilterRules;
};
struct WindowsEventLogNotificationSettings
    : WindowsEventLogNotificationFields<LockableValue, BaseSettings> {
  WindowsEventLogNotificationSettings() { UseIncludeFilter = LockableValue<bool>(true); }
};
struct WindowsEventLogNotificationPolicy
    : WindowsEventLogNotificationFields<PolicyValue, BasePolicy> {};

// The reading position of every event log the source reads. Plain form only;
// kept by the store as a document of its own.
struct WindowsEventLogContext {
  struct CheckPoint {
    std::wstring Source;             // the log (channel)
    std::uint64_t Time = 0;          // FILETIME
    std::uint64_t RecordNumber = 0;  // 0 in a new check point
  };
  RecordList<CheckPoint> CheckPoints;
};

template <class S, SerializerFamily Family>
struct WindowsEventLogNotificationSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"BaseSettings", 0, &S::Base),
                      MakeField(2, L"Enable", 0, &S::Enable),
                      MakeField(3, L"TransferMode", 0, &S::TransferMode),
                      MakeField(4, L"UseExcludeFilter", 0, &S::UseExcludeFilter),
                      MakeField(5, L"ExcludeFilterRules", 0, &S::ExcludeFilterRules),
                      MakeField(6, L"UseIncludeFilter", 0, &S::UseIncludeFilter),
                      MakeField(7, L"IncludeFilterRules", 0, &S::IncludeFilterRules)};
  }
};
template <>
struct Schema<WindowsEventLogNotificationSettings>
    : WindowsEventLogNotificationSchema<WindowsEventLogNotificationSettings,
                                        SerializerFamily::Settings> {};
template <>
struct Schema<WindowsEventLogNotificationPolicy>
    : WindowsEventLogNotificationSchema<WindowsEventLogNotificationPolicy,
                                        SerializerFamily::Policy> {};

template <>
struct Schema<WindowsEventLogMatchRule> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    using S = WindowsEventLogMatchRule;
    return std::tuple{MakeField(1, L"Id", 0, &S::Id), MakeField(2, L"EventId", 0, &S::EventId),
                      MakeField(3, L"ProviderName", 0, &S::ProviderName),
                      MakeField(4, L"FieldFilters", 0, &S::FieldFilters)};
  }
};

template <>
struct Schema<LogicOperation> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Field", 0, &LogicOperation::Field),
                      MakeField(2, L"Operand", 0, &LogicOperation::Operand),
                      MakeField(3, L"Value", 0, &LogicOperation::Value)};
  }
};

template <>
struct Schema<WindowsEventLogContext::CheckPoint> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    using S = WindowsEventLogContext::CheckPoint;
    return std::tuple{MakeField(1, L"Source", 0, &S::Source), MakeField(2, L"Time", 0, &S::Time),
                      MakeField(3, L"RecordNumber", 0, &S::RecordNumber)};
  }
};

template <>
struct Schema<WindowsEventLogContext> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"CheckPoints", 0, &WindowsEventLogContext::CheckPoints)};
  }
};

VELTA_SETTINGS_SECTION_FORMS(extern, WindowsEventLogNotificationSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, WindowsEventLogNotificationPolicy);
VELTA_SETTINGS_RECORD_FORMS(extern, WindowsEventLogMatchRule);
VELTA_SETTINGS_RECORD_FORMS(extern, LogicOperation);
VELTA_SETTINGS_RECORD_FORMS(extern, WindowsEventLogContext::CheckPoint);
VELTA_SETTINGS_RECORD_FORMS(extern, WindowsEventLogContext);

}  // namespace VELTA::Settings
