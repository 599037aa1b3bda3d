// The converters of a persistent task's schedule (the agent's "Schedule"
// child) and of the account it runs under ("qvprts-TaskAccountUser" and
// "qvprts-TaskAccountPassword"). Built for one call with the task id of that
// call; neither raises anything to its caller, every failure is logged.
#pragma once

#include <memory>
#include <string>

#include "connector/facade.h"
#include "connector/secure_data.h"
#include "connector/task_data_object_converter.h"
#include "connector/tracer_provider.h"
#include "settings/tasks/task_info.h"

namespace VELTA::CVN::Facade {

inline constexpr wchar_t kTaskScheduleName[] = L"Schedule";
inline constexpr wchar_t kTaskAccountUserName[] = L"qvprts-TaskAccountUser";
inline constexpr wchar_t kTaskAccountPasswordName[] = L"qvprts-TaskAccountPassword";

class TaskScheduleObjectConverter : public TaskDataObjectConverter, public TracerProvider {
 public:
  TaskScheduleObjectConverter(std::shared_ptr<logging::logger> logger,
                              std::shared_ptr<TasksManager> tasks, std::wstring task_id);

  void GetFromProduct(QVPAR::Params** task_params, QVPAR::Params** task_info) override;
  void PutToProduct(QVPAR::Params* task_params, QVPAR::Params* task_info,
                    QVPAR::Params** unsupported_params, QVPAR::Params** unsupported_info) override;

 private:
  Settings::TaskSchedule ReadProductSchedule();

  std::shared_ptr<TasksManager> tasks_;
  std::wstring task_id_;
};

class TaskRunasInfoObjectConverter : public TaskDataObjectConverter, public TracerProvider {
 public:
  TaskRunasInfoObjectConverter(std::shared_ptr<logging::logger> logger,
                               std::shared_ptr<CryptoKeyProvider> keys,
                               std::shared_ptr<TasksManager> tasks, std::wstring task_id);

  // The account is not reported to the agent.
  void GetFromProduct(QVPAR::Params** task_params, QVPAR::Params** task_info) override;
  void PutToProduct(QVPAR::Params* task_params, QVPAR::Params* task_info,
                    QVPAR::Params** unsupported_params, QVPAR::Params** unsupported_info) override;

 private:
  Settings::TaskRunAsInfo ReadProductRunAs();
  void WriteProductRunAs(const Settings::TaskRunAsInfo& run_as);

  std::shared_ptr<TasksManager> tasks_;
  std::wstring task_id_;
  SecureData secure_data_;
};

}  // namespace VELTA::CVN::Facade
