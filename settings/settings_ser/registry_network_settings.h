// Registry-operation (5) and network-connection (7) notification sections
// with their policies and rule records.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "settings/serialization/base_settings.h"
#include "settings/serialization/conventions.h"
#include "settings/settings_ser/exec_image_info.h"
#include "settings/settings_ser/network_isolation.h"

namespace VELTA::Settings {

// Empty texts, type 0 and operation -1 put no condition on their item.
struct WinRegistryMatchRule {
  std::wstring Id;
  std::wstring KeyPath;
  std::wstring KeyName;
  std::wstring KeyValue;
  ExecImageInfo Process;
  std::wstring KeyPrevPath;
  std::wstring KeyPrevValue;
  std::uint32_t KeyType = 0;
  std::uint32_t KeyPrevType = 0;
  std::int32_t Operation = -1;
};

struct NetworkConnectionMatchRule {
  std::wstring Id;
  std::int32_t Direction = 0;
  PortRange LocalPort;
  PortRange RemotePort;
  std::vector<std::wstring> LocalAddressRange;
  std::vector<std::wstring> RemoteAddressRange;
  std::wstring HttpUrl;
  ExecImageInfo Process;
};

template <template <class> class V, class Header>
struct WindowsRegistryOperationNotificationFields {
  Header Base;
  V<bool> Enable{true};
  V<EventTransferMode> TransferMode{EventTransferMode::All};
  V<bool> UseExcludeFilter{false};
  V<RecordList<WinRegistryMatchRule>> ExcludeFilterRules;
  V<bool> UseIncludeFilter{false};
  V<RecordList<WinRegistryMatchRule>> IncludeFilterRules;
};
struct WindowsRegistryOperationNotificationSettings
    : WindowsRegistryOperationNotificationFields<LockableValue, BaseSettings> {};
struct WindowsRegistryOperationNotificationPolicy
    : WindowsRegistryOperationNotificationFields<PolicyValue, BasePolicy> {};

template <template <class> class V, class Header>
struct NetworkConnectionNotificationFields {
  Header Base;
  V<bool> Enable{true};
  V<std::uint32_t> AggregateTimeout{60000};
  V<bool> CollectActivty{false};
  V<EventTransferMode> TransferMode{EventTransferMode::All};
  V<bool> UseExcludeFilter{false};
  V<RecordList<NetworkConnectionMatchRule>> ExcludeFilterRules;
  V<bool> UseIncludeFilter{false};
  V<RecordList<NetworkConnectionMatchRule>> IncludeFilterRules;
};
struct NetworkConnectionNotificationSettings
    : NetworkConnectionNotificationFields<LockableValue, BaseSettings> {};
struct NetworkConnectionNotificationPolicy
    : NetworkConnectionNotificationFields<PolicyValue, BasePolicy> {};

template <class S, SerializerFamily Family>
struct WindowsRegistryOperationNotificationSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 1;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Enable", 0, &S::Enable),
                      MakeField(2, L"TransferMode", 0, &S::TransferMode),
                      MakeField(3, L"UseExcludeFilter", 0, &S::UseExcludeFilter),
                      MakeField(4, L"ExcludeFilterRules", 0, &S::ExcludeFilterRules),
                      MakeField(5, L"UseIncludeFilter", 0, &S::UseIncludeFilter),
                      MakeField(6, L"IncludeFilterRules", 0, &S::IncludeFilterRules),
                      MakeField(7, L"BaseSettings", 1, &S::Base)};
  }
};
template <>
struct Schema<WindowsRegistryOperationNotificationSettings>
    : WindowsRegistryOperationNotificationSchema<WindowsRegistryOperationNotificationSettings,
                                                 SerializerFamily::Settings> {};
template <>
struct Schema<WindowsRegistryOperationNotificationPolicy>
    : WindowsRegistryOperationNotificationSchema<WindowsRegistryOperationNotificationPolicy,
                                                 SerializerFamily::Policy> {};

template <class S, SerializerFamily Family>
struct NetworkConnectionNotificationSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"BaseSettings", 0, &S::Base),
                      MakeField(2, L"Enable", 0, &S::Enable),
                      MakeField(3, L"AggregateTimeout", 0, &S::AggregateTimeout),
                      MakeField(4, L"CollectActivty", 0, &S::CollectActivty),
                      MakeField(5, L"TransferMode", 0, &S::TransferMode),
                      MakeField(6, L"UseExcludeFilter", 0, &S::UseExcludeFilter),
                      MakeField(7, L"ExcludeFilterRules", 0, &S::ExcludeFilterRules),
                      MakeField(8, L"UseIncludeFilter", 0, &S::UseIncludeFilter),
                      MakeField(9, L"IncludeFilterRules", 0, &S::IncludeFilterRules)};
  }
};
template <>
struct Schema<NetworkConnectionNotificationSettings>
    : NetworkConnectionNotificationSchema<NetworkConnectionNotificationSettings,
                                          SerializerFamily::Settings> {};
template <>
struct Schema<NetworkConnectionNotificationPolicy>
    : NetworkConnectionNotificationSchema<NetworkConnectionNotificationPolicy,
                                          SerializerFamily::Policy> {};

template <>
struct Schema<WinRegistryMatchRule> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 2;
  static constexpr auto Fields() {
    using S = WinRegistryMatchRule;
    return std::tuple{MakeField(0, L"Id", 0, &S::Id),
                      MakeField(1, L"KeyPath", 0, &S::KeyPath),
                      MakeField(2, L"KeyName", 0, &S::KeyName),
                      MakeField(3, L"KeyValue", 0, &S::KeyValue),
                      MakeField(4, L"Process", 1, &S::Process),
                      MakeField(5, L"KeyPrevPath", 2, &S::KeyPrevPath),
                      MakeField(6, L"KeyPrevValue", 2, &S::KeyPrevValue),
                      MakeField(7, L"KeyType", 2, &S::KeyType),
                      MakeField(8, L"KeyPrevType", 2, &S::KeyPrevType),
                      MakeField(9, L"Operation", 2, &S::Operation)};
  }
};

template <>
struct Schema<NetworkConnectionMatchRule> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    using S = NetworkConnectionMatchRule;
    return std::tuple{MakeField(1, L"Id", 0, &S::Id),
                      MakeField(2, L"Direction", 0, &S::Direction),
                      MakeField(3, L"LocalPort", 0, &S::LocalPort),
                      MakeField(4, L"RemotePort", 0, &S::RemotePort),
                      MakeField(5, L"LocalAddressRange", 0, &S::LocalAddressRange),
                      MakeField(6, L"RemoteAddressRange", 0, &S::RemoteAddressRange),
                      MakeField(7, L"HttpUrl", 0, &S::HttpUrl),
                      MakeField(8, L"Process", 0, &S::Process)};
  }
};

VELTA_SETTINGS_SECTION_FORMS(extern, WindowsRegistryOperationNotificationSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, WindowsRegistryOperationNotificationPolicy);
VELTA_SETTINGS_SECTION_FORMS(extern, NetworkConnectionNotificationSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, NetworkConnectionNotificationPolicy);
VELTA_SETTINGS_RECORD_FORMS(extern, WinRegistryMatchRule);
VELTA_SETTINGS_RECORD_FORMS(extern, NetworkConnectionMatchRule);

}  // namespace VELTA::Settings
