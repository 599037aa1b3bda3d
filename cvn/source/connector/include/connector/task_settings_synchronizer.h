// The task settings synchroniser ("QVCONN::TaskSettingsSynchronizer" and
// "QVCONN::TaskSettingsSynchronizer2"): the network agent lists the main
// service's persistent tasks, reads one, creates or updates one from the
// management server's description, deletes one and asks for new task ids.
// The synchroniser converts only a task's identity (id, type, category,
// name, description, creation date); the task's settings, schedule and
// run-as account go through converters made for each call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "connector/facade.h"
#include "connector/settings_synchronizer_base.h"
#include "connector/task_data_object_converter.h"
#include "connector/tracer_provider.h"
#include "platform/mgmtsdk/qvconn.h"
#include "settings/tasks/task_info.h"

namespace VELTA::CVN {

class TaskSettingsSynchronizer : public SettingsSynchronizerBase<QVCONN::TaskSettingsSynchronizer2>,
                                 public TracerProvider {
 public:
  TaskSettingsSynchronizer(QVSTD::QVBaseQI& owner, const TracerProvider& tracer,
                           std::shared_ptr<Facade::TasksManager> tasks,
                           std::shared_ptr<Facade::CryptoKeyProvider> keys);
  ~TaskSettingsSynchronizer() override;

  long AddRef() override { return owner_.AddRef(); }
  long Release() override { return owner_.Release(); }
  bool QueryInterface(const char* name, void** object) override {
    return owner_.QueryInterface(name, object);
  }

  void GetTasksList(wchar_t*** tasks, std::size_t* count) override;
  void GetTask(const wchar_t* szwTaskId, wchar_t** task_type, QVSCH::Task** schedule_task,
               QVPAR::Params** task_params, QVPAR::Params** task_info) override;
  void PutTask(const wchar_t* szwTaskId, const wchar_t* task_type, QVSCH::Task* schedule_task,
               QVPAR::Params* task_params, QVPAR::Params* task_info,
               QVPAR::Params** unsupported_params, QVPAR::Params** unsupported_info) override;
  bool DeleteTask(const wchar_t* szwTaskId) override;
  wchar_t* GenerateTaskId() override;
  wchar_t* GenerateTaskId(const wchar_t* reserved) override;

  // The settings converter of a task type for one task, made afresh for each
  // call; none for a type the management server has no name for.
  std::unique_ptr<Facade::TaskDataObjectConverter> CreateConverter(
      std::int32_t type, const std::wstring& task_id) const;

 private:
  QVSTD::QVBaseQI& owner_;
  std::shared_ptr<Facade::TasksManager> tasks_;
  std::shared_ptr<Facade::CryptoKeyProvider> keys_;
};

// The task information the agent receives beside a task's parameters: a
// group task carries only "PRTS_TASK_GROUPID"; any other its name,
// description and creation date, and the product's own task also
// "qvprts-TaskCannotBeDeleted". A null `out` receives nothing.
void MakeTaskInfoParams(QVPAR::Params** out, const Settings::TaskPersistentInfo& info);

}  // namespace VELTA::CVN
