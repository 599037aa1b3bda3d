// The task actions of the central server as the gate agent hands them to the
// main-service proxy: a task to create or to update, built from the server's
// settings, and the ids of tasks to delete, start or stop; and the settings
// sections its rules replace. Copies share the settings, schedule and run-as
// records their pointers hold; an empty schedule or run-as pointer means
// nothing is written for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "settings/tasks/task_info.h"

namespace VELTA::Settings {
class SettingsHolderBase;
class TaskSettingsHolderBase;
}  // namespace VELTA::Settings

namespace VELTA::Agents::TaskActions {

struct CreateTask {
  std::wstring ptid;  // the central server's task id, kept by the main service
  std::wstring name;  // type word, "@at=" and the creation time in seconds since 1970
  std::shared_ptr<Settings::TaskRunAsInfo> runAs;
  std::shared_ptr<Settings::TaskSchedule> schedule;
  // Never empty in a built record; its task type tells the main service
  // which task to create.
  std::shared_ptr<Settings::TaskSettingsHolderBase> settings;
  bool startNow = false;
};

struct UpdateTask {
  std::wstring ptid;
  std::shared_ptr<Settings::TaskRunAsInfo> runAs;
  std::shared_ptr<Settings::TaskSchedule> schedule;
  std::shared_ptr<Settings::TaskSettingsHolderBase> settings;
};

struct DeleteTask {
  std::wstring ptid;
};

struct StartTask {
  std::wstring ptid;
};

struct StopTask {
  std::wstring ptid;
};

}  // namespace VELTA::Agents::TaskActions

namespace VELTA::Agents::SettingActions {

struct UpdateSettings {
  std::uint32_t section = 0;  // settings section id
  // Never empty in a built record.
  std::shared_ptr<const Settings::SettingsHolderBase> settings;
};

}  // namespace VELTA::Agents::SettingActions
