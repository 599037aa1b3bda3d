#include "connector/task_schedule_converters.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "connector/params_tool.h"
#include "connector/section_bridges.h"
#include "connector/task_record_conversion.h"

namespace VELTA::CVN::Facade {

namespace {

// Drops a value from an output container; a missing output is left alone.
void DeleteUnsupported(QVPAR::Params** unsupported, const wchar_t* name) {
  if (unsupported != nullptr && *unsupported != nullptr) (*unsupported)->DeleteValue(name, true);
}

}  // namespace

TaskScheduleObjectConverter::TaskScheduleObjectConverter(std::shared_ptr<logging::logger> logger,
                                                         std::shared_ptr<TasksManager> tasks,
                                                         std::wstring task_id)
    : TracerProvider(std::move(logger)), tasks_(std::move(tasks)), task_id_(std::move(task_id)) {}

Settings::TaskSchedule TaskScheduleObjectConverter::ReadProductSchedule() {
  Blob blob;
  try {
    Log(LogLevel::kDebug) << "Try to get BLOB of task schedule : " << task_id_;
    const std::int16_t code = tasks_->GetPersistentTaskSchedule(task_id_, blob);
    if (code != 0) {
      Log(LogLevel::kError) << "Cant get BLOB of task from BL: Error code: " << AsSigned16(code);
      blob.clear();
    }
  } catch (const std::exception& e) {
    Log(LogLevel::kError) << "Unexpected error occured: " << e.what();
    blob.clear();
  }
  return ReadFromBlob<Settings::TaskSchedule>(blob);
}

void TaskScheduleObjectConverter::GetFromProduct(QVPAR::Params** task_params, QVPAR::Params**) {
  if (task_params == nullptr) return;
  const Settings::TaskSchedule schedule = ReadProductSchedule();
  if (*task_params == nullptr) QVPAR_CreateParams(task_params);
  ParamsPtr child;
  WriteToParams(schedule, child.out());
  SetChildParams(child.get(), *task_params, kTaskScheduleName);
}

void TaskScheduleObjectConverter::PutToProduct(QVPAR::Params* task_params, QVPAR::Params*,
                                               QVPAR::Params** unsupported_params,
                                               QVPAR::Params**) {
  const ParamsPtr child =
      task_params != nullptr ? GetChildParams(task_params, kTaskScheduleName) : ParamsPtr();
  if (!child) {
    Log(LogLevel::kError) << "Cant get section " << kTaskScheduleName << " from Params" << task_id_;
    return;
  }
  const auto schedule = ReadFromParams<Settings::TaskSchedule>(child.get());
  Log(LogLevel::kDebug) << "Processing unsuported fields.";
  DeleteUnsupported(unsupported_params, kTaskScheduleName);
  const Blob blob = WriteToBlob(schedule);
  try {
    Log(LogLevel::kDebug) << "Try to set BLOB of task: " << task_id_;
    const std::int16_t code = tasks_->SetPersistentTaskSchedule(task_id_, blob);
    if (code != 0) {
      Log(LogLevel::kError) << "Cant set BLOB of task to BL:  Error code: " << AsSigned16(code);
    }
  } catch (const std::exception& e) {
    Log(LogLevel::kError) << "Unexpected error occured: " << e.what();
  }
}

TaskRunasInfoObjectConverter::TaskRunasInfoObjectConverter(std::shared_ptr<logging::logger> logger,
                                                           std::shared_ptr<CryptoKeyProvider> keys,
                                                           std::shared_ptr<TasksManager> tasks,
                                                           std::wstring task_id)
    : TracerProvider(std::move(logger)),
      tasks_(std::move(tasks)),
      task_id_(std::move(task_id)),
      secure_data_(*this, std::move(keys)) {}

void TaskRunasInfoObjectConverter::GetFromProduct(QVPAR::Params**, QVPAR::Params**) {
  Log(LogLevel::kDebug) << "Unable to synchronize User Account: not implemented";
}

Settings::TaskRunAsInfo TaskRunasInfoObjectConverter::ReadProductRunAs() {
  Blob blob;
  try {
    Log(LogLevel::kDebug) << "Try to get BLOB of task runas : " << task_id_;
    const std::int16_t code = tasks_->GetPersistentTaskRunAsInfo(task_id_, blob);
    if (code != 0) {
      Log(LogLevel::kError) << "Cant get BLOB of task from BL: Error code: " << AsSigned16(code);
      blob.clear();
    }
  } catch (const std::exception& e) {
    Log(LogLevel::kError) << "Unexpected error occured: " << e.what();
    blob.clear();
  }
  return ReadFromBlob<Settings::TaskRunAsInfo>(blob);
}

void TaskRunasInfoObjectConverter::WriteProductRunAs(const Settings::TaskRunAsInfo& run_as) {
  const Blob blob = WriteToBlob(run_as);
  try {
    Log(LogLevel::kDebug) << "Try to set BLOB of task runas: " << task_id_;
    const std::int16_t code = tasks_->SetPersistentTaskRunAsInfo(task_id_, blob);
    if (code != 0) {
      Log(LogLevel::kError) << "Cant set BLOB of task to BL:  Error code: " << AsSigned16(code);
    }
  } catch (const std::exception& e) {
    Log(LogLevel::kError) << "Unexpected error occured: " << e.what();
  }
}

void TaskRunasInfoObjectConverter::PutToProduct(QVPAR::Params* task_params, QVPAR::Params*,
                                                QVPAR::Params** unsupported_params,
                                                QVPAR::Params**) {
  Log(LogLevel::kDebug) << "Processing unsuported fields.";
  DeleteUnsupported(unsupported_params, kTaskAccountPasswordName);
  DeleteUnsupported(unsupported_params, kTaskAccountUserName);

  Settings::TaskRunAsInfo run_as = ReadProductRunAs();
  run_as.Enable = true;
  std::wstring user;
  SecureData::Bytes password;
  try {
    if (task_params == nullptr) {
      throw std::out_of_range("Container params does not contain requested value.");
    }
    const ParamsPtr params = ParamsPtr::Share(task_params);
    user = GetParamValue<std::wstring>(params, kTaskAccountUserName);
    password = GetParamValue<std::vector<std::uint8_t>>(params, kTaskAccountPasswordName);
  } catch (const std::exception& e) {
    Log(LogLevel::kWarning) << "User Account is empty and will be disabled: " << e.what();
    run_as.Enable = false;
  }

  if (run_as.Enable && user.empty()) {
    Log(LogLevel::kInfo) << "RunAs is reseted";
    run_as.Enable = false;
    WriteProductRunAs(run_as);
    return;
  }
  // The open password lives only between these two calls, and is wiped
  // whatever happens to it.
  const OpenPassword wipe_password(password);
  if (!secure_data_.UnprotectLocally(password)) return;
  if (!secure_data_.EncryptByProductKey(password)) return;
  run_as.ImpersonationLogin = user;
  run_as.ImpersonationPassword = password;  // encrypted by now
  WriteProductRunAs(run_as);
}

}  // namespace VELTA::CVN::Facade
