// The converter of a persistent task's settings for one task type: the main
// service's task settings BLOB on one side, the agent's "Settings" child of
// the task parameters on the other. Settings that cannot be read, converted or
// written are logged and raise SDK error 1186: no defaults are handed out or
// stored in their place, and "Settings" stays among the unsupported values
// of a put the service refused. The SDK's own errors pass to the caller.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "connector/data_object_converter.h"
#include "connector/facade.h"
#include "connector/params_tool.h"
#include "connector/section_bridges.h"
#include "connector/task_data_object_converter.h"
#include "connector/task_record_conversion.h"
#include "connector/tracer_provider.h"

namespace VELTA::CVN::Facade {

inline constexpr wchar_t kTaskSettingsName[] = L"Settings";

// The management task type name of a product task type code; empty when the
// type has none.
std::wstring GetTaskTypeName(std::int32_t code);
// The code of a management task type name (exact case); 0 for none.
std::int32_t GetTaskTypeByName(const wchar_t* name);

template <std::int32_t TaskType, class SettingsT>
class TaskObjectConverter : public TaskDataObjectConverter, public TracerProvider {
 public:
  TaskObjectConverter(std::shared_ptr<logging::logger> logger, std::shared_ptr<TasksManager> tasks,
                      std::wstring task_id)
      : TracerProvider(std::move(logger)), tasks_(std::move(tasks)), task_id_(std::move(task_id)) {}

  void GetFromProduct(QVPAR::Params** task_params, QVPAR::Params**) override {
    const std::optional<Blob> blob = ReadTaskBlob();
    if (!blob) RaiseConversionFailure(kTaskConverterSource, __LINE__);
    const std::optional<SettingsT> settings = TryReadFromBlob<SettingsT>(*blob);
    if (!settings) {
      Log(LogLevel::kError) << "Cant read BLOB of task: " << TaskType;
      RaiseConversionFailure(kTaskConverterSource, __LINE__);
    }
    ParamsPtr settings_params;
    if (!WriteToParams(*settings, settings_params.out())) {
      Log(LogLevel::kError) << "Can't get task settings params";
      RaiseConversionFailure(kTaskConverterSource, __LINE__);
    }
    if (task_params == nullptr) return;
    // A container the caller already holds gains the child in place.
    if (*task_params == nullptr) QVPAR_CreateParams(task_params);
    if (*task_params == nullptr) {
      Log(LogLevel::kError) << "Can't get task settings params";
      RaiseConversionFailure(kTaskConverterSource, __LINE__);
    }
    SetChildParams(settings_params.get(), *task_params, kTaskSettingsName);
  }

  void PutToProduct(QVPAR::Params* task_params, QVPAR::Params*, QVPAR::Params** unsupported_params,
                    QVPAR::Params**) override {
    const ParamsPtr settings_params =
        task_params != nullptr ? GetChildParams(task_params, kTaskSettingsName) : ParamsPtr();
    if (!settings_params) {
      Log(LogLevel::kError) << "Cant get section " << TaskType << " from Params" << TaskType;
      return;
    }
    const std::optional<SettingsT> settings = TryReadFromParams<SettingsT>(settings_params.get());
    if (!settings) {
      Log(LogLevel::kError) << "Cant read section " << TaskType << " from Params";
      RaiseConversionFailure(kTaskConverterSource, __LINE__);
    }
    const Blob blob = WriteToBlob(*settings);
    if (blob.empty() || !WriteTaskBlob(blob)) {
      RaiseConversionFailure(kTaskConverterSource, __LINE__);
    }
    Log(LogLevel::kDebug) << "Processing unsuported fields.";
    if (unsupported_params != nullptr && *unsupported_params != nullptr) {
      (*unsupported_params)->DeleteValue(kTaskSettingsName, false);
    }
  }

 private:
  static constexpr char kTaskConverterSource[] =
      "cvn\\source\\connector\\include\\connector\\task_object_converter";

  std::optional<Blob> ReadTaskBlob() {
    Blob blob;
    try {
      Log(LogLevel::kDebug) << "Try to get BLOB of task : " << TaskType;
      const std::int16_t code = tasks_->GetPersistentTaskSettings(task_id_, TaskType, blob);
      if (code != 0) {
        Log(LogLevel::kError) << "Cant get BLOB of task from BL: Error code: " << AsSigned16(code);
        return std::nullopt;
      }
      return blob;
    } catch (const std::exception& e) {
      Log(LogLevel::kError) << "Unexpected error occured: " << e.what();
      return std::nullopt;
    }
  }

  bool WriteTaskBlob(const Blob& blob) {
    try {
      Log(LogLevel::kDebug) << "Try to set BLOB of task: " << TaskType;
      const std::int16_t code = tasks_->SetPersistentTaskSettings(task_id_, TaskType, blob);
      if (code != 0) {
        Log(LogLevel::kError) << "Cant set BLOB of task to BL:  Error code: " << AsSigned16(code);
        return false;
      }
      return true;
    } catch (const std::exception& e) {
      Log(LogLevel::kError) << "Unexpected error occured: " << e.what();
      return false;
    }
  }

  std::shared_ptr<TasksManager> tasks_;
  std::wstring task_id_;
};

}  // namespace VELTA::CVN::Facade
