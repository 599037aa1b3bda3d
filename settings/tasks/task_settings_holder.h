// Task-settings holders: the task store, the task manager and the control
// interface handle every task's settings record through the abstract holder,
// and a factory makes the default holder of a task type code.
#pragma once

#include <cstdint>
#include <memory>

#include "settings/serialization/conventions.h"
#include "settings/tasks/scan_task_settings.h"
#include "settings/tasks/task_settings.h"
#include "settings/tasks/task_type.h"
#include "settings/tasks/update_task_settings.h"

namespace VELTA::Settings {

class TaskSettingsHolderBase {
 public:
  virtual ~TaskSettingsHolderBase() = default;
  virtual std::shared_ptr<TaskSettingsHolderBase> Clone() const = 0;
  virtual std::uint32_t GetTaskType() const = 0;
  // The held record, seen as the settings of any task (tasks cast the holder
  // to their own TaskSettingsHolder<T> to reach the fields).
  virtual const TaskSettingsRecord& GetSettings() const = 0;
  virtual TaskSettingsRecord& GetSettings() = 0;
  // The Timestamp of the record's BaseSettings: the revision of the task's settings.
  virtual std::int64_t GetRevision() const = 0;
  virtual void SetRevision(std::int64_t revision) = 0;
  virtual void Serialize(IContainer& container) const = 0;
  virtual void Deserialize(const IContainer& container) = 0;
  // The entries of the task store's settings files; the same single form.
  virtual void SerializeStored(IContainer& container) const = 0;
  virtual void DeserializeStored(const IContainer& container) = 0;

 protected:
  TaskSettingsHolderBase() = default;
  TaskSettingsHolderBase(const TaskSettingsHolderBase&) = default;
  TaskSettingsHolderBase& operator=(const TaskSettingsHolderBase&) = default;
};

// Task type code of each settings class.
template <class T>
struct TaskSettingsType;
#define VELTA_TASK_SETTINGS_TYPE(T, CODE)        \
  template <>                                    \
  struct TaskSettingsType<T> {                   \
    static constexpr std::uint32_t kCode = CODE; \
  }
VELTA_TASK_SETTINGS_TYPE(RemoveFileSettings, BL::TaskType::RemoveFile);
VELTA_TASK_SETTINGS_TYPE(QuarantineAddSettings, BL::TaskType::QuarantineAdd);
VELTA_TASK_SETTINGS_TYPE(QuarantineRestoreSettings, BL::TaskType::QuarantineRestore);
VELTA_TASK_SETTINGS_TYPE(ExecuteCommandSettings, BL::TaskType::ExecuteCommand);
VELTA_TASK_SETTINGS_TYPE(TerminateProcessSettings, BL::TaskType::TerminateProcess);
VELTA_TASK_SETTINGS_TYPE(IocScannerSettings, BL::TaskType::ScanIoC);
VELTA_TASK_SETTINGS_TYPE(YaraScannerSettings, BL::TaskType::ScanYara);
VELTA_TASK_SETTINGS_TYPE(UpdateBasesSettings, BL::TaskType::UpdateBases);
VELTA_TASK_SETTINGS_TYPE(QuarantineDeleteSettings, BL::TaskType::QuarantineDelete);
VELTA_TASK_SETTINGS_TYPE(GetFileSettings, BL::TaskType::GetFile);
VELTA_TASK_SETTINGS_TYPE(QuarantineGetSettings, BL::TaskType::QuarantineGet);
VELTA_TASK_SETTINGS_TYPE(GetForensicSettings, BL::TaskType::GetForensic);
VELTA_TASK_SETTINGS_TYPE(AutoStartScanSettings, BL::TaskType::AutoStartScan);
VELTA_TASK_SETTINGS_TYPE(ServiceControlSettings, BL::TaskType::ServiceControl);
#undef VELTA_TASK_SETTINGS_TYPE

template <class T>
class TaskSettingsHolder final : public TaskSettingsHolderBase {
 public:
  static constexpr std::uint32_t kTaskType = TaskSettingsType<T>::kCode;

  TaskSettingsHolder() = default;
  TaskSettingsHolder(const TaskSettingsHolder&) = default;  // T copies deeply
  TaskSettingsHolder& operator=(const TaskSettingsHolder&) = delete;

  std::shared_ptr<TaskSettingsHolderBase> Clone() const override {
    return std::make_shared<TaskSettingsHolder>(*this);
  }
  std::uint32_t GetTaskType() const override { return kTaskType; }
  const T& GetSettings() const override { return settings_; }
  T& GetSettings() override { return settings_; }
  std::int64_t GetRevision() const override { return RevisionOf(settings_); }
  void SetRevision(std::int64_t revision) override { RevisionOf(settings_) = revision; }
  void Serialize(IContainer& container) const override {
    Settings::Serialize(settings_, container);
  }
  void Deserialize(const IContainer& container) override {
    Settings::Deserialize(settings_, container);
  }
  void SerializeStored(IContainer& container) const override { Serialize(container); }
  void DeserializeStored(const IContainer& container) override { Deserialize(container); }

 private:
  // The Timestamp of the record's BaseSettings (the update task keeps it in
  // its CommonSettings).
  template <typename Record>
  static auto& RevisionOf(Record& settings) {
    if constexpr (requires { settings.BaseSettings; })
      return settings.BaseSettings.Timestamp;
    else
      return settings.CommonSettings.BaseSettings.Timestamp;
  }

  T settings_;
};

}  // namespace VELTA::Settings

namespace VELTA::BL::detail {

// The default holder of a task type; a code without a settings class raises
// std::runtime_error "unable to create task settings: unknown task, type = 0x...".
std::shared_ptr<Settings::TaskSettingsHolderBase> CreateDefaultTaskSettingsHolder(
    std::uint32_t type);

}  // namespace VELTA::BL::detail
