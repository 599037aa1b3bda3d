// Sections of general scope: Application (1) and Maintenance (12), each with
// its policy.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "settings/serialization/base_settings.h"
#include "settings/serialization/conventions.h"

namespace VELTA::Settings {

inline constexpr const wchar_t* kDefaultImageCachePath = L"%VELTAAPPDATA%\\Data\\Cache\\Images\\";
inline constexpr const wchar_t* kDefaultMessageQueuePath = L"%VELTAAPPDATA%\\Data\\Cache\\Queue\\";

struct ApplicationSettings {
  // Paths are kept unexpanded; users expand them.
  LockableValue<std::wstring> ImageCachePath{kDefaultImageCachePath};
  LockableValue<std::wstring> UserDescription{L"User Descriprion"};
  LockableValue<std::wstring> MessageQueuePath{kDefaultMessageQueuePath};
  LockableValue<std::int32_t> Mode{7};
  BaseSettings Base;
  LockableValue<bool> UseTraceRotation{false};
  LockableValue<std::uint32_t> MaxTraceFilesToRotate{5};
};

struct ApplicationPolicy {
  PolicyValue<std::wstring> ImageCachePath{kDefaultImageCachePath};
  PolicyValue<std::wstring> UserDescription{L"Project:VELTA"};
  PolicyValue<std::wstring> MessageQueuePath{kDefaultMessageQueuePath};
  PolicyValue<std::int32_t> Mode{7};
  BasePolicy Base;
  PolicyValue<bool> UseTraceRotation{false};
  PolicyValue<std::uint32_t> MaxTraceFilesToRotate{5};
};

struct MaintenanceSettings {
  LockableValue<bool> EnableTrace{false};
  LockableValue<std::wstring> TraceFolder;
  LockableValue<bool> EnableDump{false};
  LockableValue<std::wstring> DumpFolder;
  BaseSettings Base;
  LockableValue<std::uint32_t> TraceFileMaxSize{51200};
  LockableValue<std::uint32_t> MaxTraceFilesToRotate{0};
  LockableValue<bool> UseTraceRotation{false};
};

// The Maintenance section as the management server enforces it. No policy
// holder is made for this section (the section table names none), so the
// service never merges it into the settings; the connector carries it between
// the server and the service's policy procedures.
struct MaintenancePolicy {
  PolicyValue<bool> EnableTrace{false};
  PolicyValue<std::wstring> TraceFolder;
  PolicyValue<bool> EnableDump{false};
  PolicyValue<std::wstring> DumpFolder;
  BasePolicy Base;
  PolicyValue<std::uint32_t> TraceFileMaxSize{51200};
  PolicyValue<std::uint32_t> MaxTraceFilesToRotate{0};
  PolicyValue<bool> UseTraceRotation{false};
};

template <class S>
struct ApplicationSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 4;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"ImageCachePath", 0, &S::ImageCachePath),
                      MakeField(2, L"UserDescription", 0, &S::UserDescription),
                      MakeField(3, L"MessageQueuePath", 1, &S::MessageQueuePath),
                      MakeField(4, L"Mode", 2, &S::Mode),
                      MakeField(5, L"BaseSettings", 3, &S::Base),
                      MakeField(7, L"UseTraceRotation", 4, &S::UseTraceRotation),
                      MakeField(8, L"MaxTraceFilesToRotate", 4, &S::MaxTraceFilesToRotate)};
  }
};
template <>
struct Schema<ApplicationSettings> : ApplicationSchema<ApplicationSettings> {};
template <>
struct Schema<ApplicationPolicy> : ApplicationSchema<ApplicationPolicy> {
  static constexpr SerializerFamily kFamily = SerializerFamily::Policy;
};

template <class S>
struct MaintenanceSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 2;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"EnableTrace", 0, &S::EnableTrace),
                      MakeField(2, L"TraceFolder", 0, &S::TraceFolder),
                      MakeField(3, L"EnableDump", 0, &S::EnableDump),
                      MakeField(4, L"DumpFolder", 0, &S::DumpFolder),
                      MakeField(5, L"BaseSettings", 1, &S::Base),
                      MakeField(6, L"TraceFileMaxSize", 2, &S::TraceFileMaxSize),
                      MakeField(7, L"MaxTraceFilesToRotate", 2, &S::MaxTraceFilesToRotate),
                      MakeField(8, L"UseTraceRotation", 2, &S::UseTraceRotation)};
  }
};
template <>
struct Schema<MaintenanceSettings> : MaintenanceSchema<MaintenanceSettings> {};
template <>
struct Schema<MaintenancePolicy> : MaintenanceSchema<MaintenancePolicy> {
  static constexpr SerializerFamily kFamily = SerializerFamily::Policy;
};

VELTA_SETTINGS_SECTION_FORMS(extern, ApplicationSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, ApplicationPolicy);
VELTA_SETTINGS_SECTION_FORMS(extern, MaintenanceSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, MaintenancePolicy);

}  // namespace VELTA::Settings
