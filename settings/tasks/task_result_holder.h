// Task result holders: the task manager, the result file store and the
// control interface handle every result through the abstract holder, and a
// factory makes the default holder of a task type code.
#pragma once

#include <cstdint>
#include <memory>

#include "settings/tasks/forensic_result.h"
#include "settings/tasks/ioc_result.h"
#include "settings/tasks/task_result.h"
#include "settings/tasks/task_results.h"
#include "settings/tasks/task_type.h"
#include "settings/tasks/yara_result.h"

namespace VELTA::Settings {

class TaskResultHolderBase {
 public:
  virtual ~TaskResultHolderBase() = default;
  virtual std::shared_ptr<TaskResultHolderBase> Clone() const = 0;
  virtual std::uint32_t GetTaskType() const = 0;
  virtual const TaskResult& GetResult() const = 0;
  // Where a task commits its error code and comment.
  virtual TaskResult& GetResult() = 0;
  virtual void Serialize(IContainer& container) const = 0;
  virtual void Deserialize(const IContainer& container) = 0;
  // The entries of the result file store; the same single form.
  virtual void SerializeStored(IContainer& container) const = 0;
  virtual void DeserializeStored(const IContainer& container) = 0;

 protected:
  TaskResultHolderBase() = default;
  TaskResultHolderBase(const TaskResultHolderBase&) = default;
  TaskResultHolderBase& operator=(const TaskResultHolderBase&) = default;
};

template <class T>
struct TaskResultType;
#define VELTA_TASK_RESULT_TYPE(T, CODE)          \
  template <>                                    \
  struct TaskResultType<T> {                     \
    static constexpr std::uint32_t kCode = CODE; \
  }
VELTA_TASK_RESULT_TYPE(RemoveFileResult, BL::TaskType::RemoveFile);
VELTA_TASK_RESULT_TYPE(QuarantineAddResult, BL::TaskType::QuarantineAdd);
VELTA_TASK_RESULT_TYPE(QuarantineRestoreResult, BL::TaskType::QuarantineRestore);
VELTA_TASK_RESULT_TYPE(ExecuteCommandResult, BL::TaskType::ExecuteCommand);
VELTA_TASK_RESULT_TYPE(TerminateProcessResult, BL::TaskType::TerminateProcess);
VELTA_TASK_RESULT_TYPE(IocScannerResult, BL::TaskType::ScanIoC);
VELTA_TASK_RESULT_TYPE(YaraScannerResult, BL::TaskType::ScanYara);
VELTA_TASK_RESULT_TYPE(UpdateBasesResult, BL::TaskType::UpdateBases);
VELTA_TASK_RESULT_TYPE(QuarantineDeleteResult, BL::TaskType::QuarantineDelete);
VELTA_TASK_RESULT_TYPE(GetFileResult, BL::TaskType::GetFile);
VELTA_TASK_RESULT_TYPE(QuarantineGetResult, BL::TaskType::QuarantineGet);
VELTA_TASK_RESULT_TYPE(GetForensicResult, BL::TaskType::GetForensic);
VELTA_TASK_RESULT_TYPE(AutoStartScanResult, BL::TaskType::AutoStartScan);
VELTA_TASK_RESULT_TYPE(ServiceControlResult, BL::TaskType::ServiceControl);
#undef VELTA_TASK_RESULT_TYPE

template <class T>
class TaskResultHolder final : public TaskResultHolderBase {
 public:
  static constexpr std::uint32_t kTaskType = TaskResultType<T>::kCode;

  TaskResultHolder() { result_.TaskType = kTaskType; }
  TaskResultHolder(const TaskResultHolder&) = default;  // T copies every item
  TaskResultHolder& operator=(const TaskResultHolder&) = delete;

  std::shared_ptr<TaskResultHolderBase> Clone() const override {
    return std::make_shared<TaskResultHolder>(*this);
  }
  // The class's code, whatever the TaskType field holds after a read.
  std::uint32_t GetTaskType() const override { return kTaskType; }
  const T& GetResult() const override { return result_; }
  T& GetResult() override { return result_; }
  void Serialize(IContainer& container) const override { Settings::Serialize(result_, container); }
  void Deserialize(const IContainer& container) override {
    Settings::Deserialize(result_, container);
  }
  void SerializeStored(IContainer& container) const override { Serialize(container); }
  void DeserializeStored(const IContainer& container) override { Deserialize(container); }

 private:
  T result_;
};

}  // namespace VELTA::Settings

namespace VELTA::BL::detail {

// The default holder of a task type; a code without a result class raises
// std::runtime_error "unable to create task result: unknown task, type = 0x...".
std::shared_ptr<Settings::TaskResultHolderBase> CreateDefaultTaskResultHolder(std::uint32_t type);

}  // namespace VELTA::BL::detail
