// File-change (19), interactive-input (29) and threat-detect (30)
// notification sections with their policies and rule records.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "settings/serialization/base_settings.h"
#include "settings/serialization/conventions.h"
#include "settings/settings_ser/exec_image_info.h"

namespace VELTA::Settings {

struct FileChangeMatchRule {
  std::wstring Id;
  std::wstring FilePath;
  std::wstring FileHeader;
  ExecImageInfo Process;
  std::wstring PrevFilePath;
  std::uint32_t OperationType = 0;
  bool DeleteAfterReboot = false;
  std::uint32_t OpenFlagsMask = 0xFFFFFFFFu;
};

// Element names of the two text-size bounds. Older writers named both
// "TextSizeAbove", so an XML file gave the upper bound the lower bound's
// value; the upper bound now has a name of its own and the reader falls back
// to the old name when the new one is absent (see legacy_xml.h for files that
// hold two "TextSizeAbove" elements).
inline constexpr const wchar_t* kTextSizeAboveName = L"TextSizeAbove";
inline constexpr const wchar_t* kTextSizeBelowName = L"TextSizeBelow";

struct InteractiveInputMatchRule {
  std::wstring Id;
  ExecImageInfo Process;
  std::int32_t Source = 0;
  std::wstring Text;
  std::wstring RxText;
  std::uint32_t TextSizeAbove = 1;            // lower bound
  std::uint32_t TextSizeBelow = 0xFFFFFFFFu;  // upper bound
};

struct ThreatDetectMatchRule {
  std::wstring Id;
  ExecImageInfo Process;
  std::uint32_t ObjectContentSize = 0;
  std::uint32_t ObjectContentType = 0;
  std::wstring ObjectContent;
};

// Shape shared by sections 19, 29 and 30 (and 8); BaseSettings comes first.
template <template <class> class V, class Header, class Rule>
struct NotificationFields {
  Header Base;
  V<bool> Enable{true};
  V<EventTransferMode> TransferMode{EventTransferMode::All};
  V<bool> UseExcludeFilter{false};
  V<RecordList<Rule>> ExcludeFilterRules;
  V<bool> UseIncludeFilter{false};
  V<RecordList<Rule>> IncludeFilterRules;
};

struct FileChangeNotificationSettings
    : NotificationFields<LockableValue, BaseSettings, FileChangeMatchRule> {
  FileChangeNotificationSettings() { UseIncludeFilter = LockableValue<bool>(true); }
};
struct FileChangeNotificationPolicy
    : NotificationFields<PolicyValue, BasePolicy, FileChangeMatchRule> {};
struct InteractiveInputNotificationSettings
    : NotificationFields<LockableValue, BaseSettings, InteractiveInputMatchRule> {};
struct InteractiveInputNotificationPolicy
    : NotificationFields<PolicyValue, BasePolicy, InteractiveInputMatchRule> {};
struct ThreatDetectNotificationSettings
    : NotificationFields<LockableValue, BaseSettings, ThreatDetectMatchRule> {};
struct ThreatDetectNotificationPolicy
    : NotificationFields<PolicyValue, BasePolicy, ThreatDetectMatchRule> {};

template <class S, SerializerFamily Family>
struct NotificationSchema : SchemaDefaults {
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
struct Schema<FileChangeNotificationSettings>
    : NotificationSchema<FileChangeNotificationSettings, SerializerFamily::Settings> {};
template <>
struct Schema<FileChangeNotificationPolicy>
    : NotificationSchema<FileChangeNotificationPolicy, SerializerFamily::Policy> {};
template <>
struct Schema<InteractiveInputNotificationSettings>
    : NotificationSchema<InteractiveInputNotificationSettings, SerializerFamily::Settings> {};
template <>
struct Schema<InteractiveInputNotificationPolicy>
    : NotificationSchema<InteractiveInputNotificationPolicy, SerializerFamily::Policy> {};
template <>
struct Schema<ThreatDetectNotificationSettings>
    : NotificationSchema<ThreatDetectNotificationSettings, SerializerFamily::Settings> {};
template <>
struct Schema<ThreatDetectNotificationPolicy>
    : NotificationSchema<ThreatDetectNotificationPolicy, SerializerFamily::Policy> {};

template <>
struct Schema<FileChangeMatchRule> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 1;
  static constexpr auto Fields() {
    using S = FileChangeMatchRule;
    return std::tuple{MakeField(1, L"Id", 0, &S::Id),
                      MakeField(2, L"FilePath", 0, &S::FilePath),
                      MakeField(3, L"FileHeader", 0, &S::FileHeader),
                      MakeField(4, L"Process", 0, &S::Process),
                      MakeField(5, L"PrevFilePath", 1, &S::PrevFilePath),
                      MakeField(6, L"OperationType", 1, &S::OperationType),
                      MakeField(7, L"DeleteAfterReboot", 1, &S::DeleteAfterReboot),
                      MakeField(8, L"OpenFlagsMask", 1, &S::OpenFlagsMask)};
  }
};

template <>
struct Schema<InteractiveInputMatchRule> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 1;
  static constexpr auto Fields() {
    using S = InteractiveInputMatchRule;
    return std::tuple{MakeField(1, L"Id", 0, &S::Id),
                      MakeField(2, L"Process", 0, &S::Process),
                      MakeField(3, L"Source", 1, &S::Source),
                      MakeField(4, L"Text", 1, &S::Text),
                      MakeField(5, L"RxText", 1, &S::RxText),
                      MakeField(6, kTextSizeAboveName, 1, &S::TextSizeAbove),
                      MakeField(7, kTextSizeBelowName, 1, &S::TextSizeBelow, kTextSizeAboveName)};
  }
};

template <>
struct Schema<ThreatDetectMatchRule> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    using S = ThreatDetectMatchRule;
    return std::tuple{MakeField(1, L"Id", 0, &S::Id), MakeField(2, L"Process", 0, &S::Process),
                      MakeField(3, L"ObjectContentSize", 0, &S::ObjectContentSize),
                      MakeField(4, L"ObjectContentType", 0, &S::ObjectContentType),
                      MakeField(5, L"ObjectContent", 0, &S::ObjectContent)};
  }
};

VELTA_SETTINGS_SECTION_FORMS(extern, FileChangeNotificationSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, FileChangeNotificationPolicy);
VELTA_SETTINGS_SECTION_FORMS(extern, InteractiveInputNotificationSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, InteractiveInputNotificationPolicy);
VELTA_SETTINGS_SECTION_FORMS(extern, ThreatDetectNotificationSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, ThreatDetectNotificationPolicy);
VELTA_SETTINGS_RECORD_FORMS(extern, FileChangeMatchRule);
VELTA_SETTINGS_RECORD_FORMS(extern, InteractiveInputMatchRule);
VELTA_SETTINGS_RECORD_FORMS(extern, ThreatDetectMatchRule);

}  // namespace VELTA::Settings
