// Task-settings record of the update task (0x1009). Its task-settings header
// sits one level down, inside "CommonSettings".
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "settings/serialization/base_settings.h"
#include "settings/serialization/conventions.h"
#include "settings/tasks/task_settings.h"

namespace VELTA::Settings {

enum class UpdateSourceType : std::int32_t { ManagementServer = 1, UpdateServers = 2, Custom = 3 };

struct UpdateCustomSource {
  std::wstring Url;
  bool Enabled = true;
};

struct UpdateSourceOptions {
  UpdateSourceType SourceType = UpdateSourceType::UpdateServers;
  RecordList<UpdateCustomSource> CustomSources;
  bool UseQVServersWhenUnavailable = true;
};

struct UpdateConnectionOptions {
  bool UseProxyForQVServers = false;
  bool UseProxyForCustomSources = false;
  std::wstring PreferredCountry = L"default";
};

struct UpdateCommonSettings {
  TaskBaseSettings BaseSettings;
  UpdateSourceOptions SourceOptions;
  UpdateConnectionOptions ConnectionOptions;
  bool UseInternalConnectionOptions = false;
};

struct UpdateModulesSettings {
  bool CheckModulesUpdates = true;
  bool InstallCriticalUpdates = true;
  bool InstallApprovedUpdates = false;
  bool DownloadPlannedUpdatesInfo = true;
};

struct UpdateBasesSettings : TaskSettingsRecord {
  UpdateCommonSettings CommonSettings;
  UpdateModulesSettings ModulesSettings;
};

template <>
struct Schema<UpdateCustomSource> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Url", 0, &UpdateCustomSource::Url),
                      MakeField(2, L"Enabled", 0, &UpdateCustomSource::Enabled)};
  }
};

template <>
struct Schema<UpdateSourceOptions> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    using S = UpdateSourceOptions;
    return std::tuple{
        MakeField(1, L"SourceType", 0, &S::SourceType),
        MakeField(2, L"CustomSources", 0, &S::CustomSources),
        MakeField(3, L"UseQVServersWhenUnavailable", 0, &S::UseQVServersWhenUnavailable)};
  }
};

template <>
struct Schema<UpdateConnectionOptions> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    using S = UpdateConnectionOptions;
    return std::tuple{MakeField(1, L"UseProxyForQVServers", 0, &S::UseProxyForQVServers),
                      MakeField(2, L"UseProxyForCustomSources", 0, &S::UseProxyForCustomSources),
                      MakeField(3, L"PreferredCountry", 0, &S::PreferredCountry)};
  }
};

template <>
struct Schema<UpdateCommonSettings> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    using S = UpdateCommonSettings;
    return std::tuple{
        MakeField(1, L"BaseSettings", 0, &S::BaseSettings),
        MakeField(2, L"SourceOptions", 0, &S::SourceOptions),
        MakeField(3, L"ConnectionOptions", 0, &S::ConnectionOptions),
        // The stored files spell it "Optinos".
        MakeField(4, L"UseInternalConnectionOptinos", 0, &S::UseInternalConnectionOptions)};
  }
};

template <>
struct Schema<UpdateModulesSettings> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    using S = UpdateModulesSettings;
    return std::tuple{
        MakeField(1, L"CheckModulesUpdates", 0, &S::CheckModulesUpdates),
        MakeField(2, L"InstallCriticalUpdates", 0, &S::InstallCriticalUpdates),
        MakeField(3, L"InstallApprovedUpdates", 0, &S::InstallApprovedUpdates),
        MakeField(4, L"DownloadPlannedUpdatesInfo", 0, &S::DownloadPlannedUpdatesInfo)};
  }
};

template <>
struct Schema<UpdateBasesSettings> : TaskSettingsSchema<1> {
  static constexpr auto Fields() {
    using S = UpdateBasesSettings;
    return std::tuple{MakeField(1, L"CommonSettings", 0, &S::CommonSettings),
                      MakeField(2, L"UpdateModulesSettings", 1, &S::ModulesSettings)};
  }
};

VELTA_TASK_RECORD_FORMS(extern, UpdateCustomSource);
VELTA_TASK_RECORD_FORMS(extern, UpdateSourceOptions);
VELTA_TASK_RECORD_FORMS(extern, UpdateConnectionOptions);
VELTA_TASK_RECORD_FORMS(extern, UpdateCommonSettings);
VELTA_TASK_RECORD_FORMS(extern, UpdateModulesSettings);
VELTA_TASK_RECORD_FORMS(extern, UpdateBasesSettings);

}  // namespace VELTA::Settings
