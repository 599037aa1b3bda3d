/*
 * Turns a task type code into a new default result holder, returned through the abstract base. One
 * switch picks the result class and a small template makes its holder; a code without a case ends
 * in an exception, so callers need no null check.
 */
#include "settings/tasks/task_result_holder.h"

#include <stdexcept>

#include "settings/tasks/hex_text.h"

namespace VELTA::BL::detail {

namespace {
// Returns the base pointer so that every case yields the same type. The holder's constructor has
// already put its class's code into the TaskType field.
template <class T>
std::shared_ptr<Settings::TaskResultHolderBase> MakeResultHolder() {
  return std::make_shared<Settings::TaskResultHolder<T>>();
}
}  // namespace

std::shared_ptr<Settings::TaskResultHolderBase> CreateDefaultTaskResultHolder(std::uint32_t type) {
  using namespace VELTA::Settings;
  // Each case must match the VELTA_TASK_RESULT_TYPE pairing in the header, or GetTaskType would
  // report another code than the one asked for.
  switch (type) {
    case TaskType::RemoveFile:
      return MakeResultHolder<RemoveFileResult>();
    case TaskType::QuarantineAdd:
      return MakeResultHolder<QuarantineAddResult>();
    case TaskType::QuarantineRestore:
      return MakeResultHolder<QuarantineRestoreResult>();
    case TaskType::ExecuteCommand:
      return MakeResultHolder<ExecuteCommandResult>();
    case TaskType::TerminateProcess:
      return MakeResultHolder<TerminateProcessResult>();
    case TaskType::ScanIoC:
      return MakeResultHolder<IocScannerResult>();
    case TaskType::ScanYara:
      return MakeResultHolder<YaraScannerResult>();
    case TaskType::UpdateBases:
      return MakeResultHolder<UpdateBasesResult>();
    case TaskType::QuarantineDelete:
      return MakeResultHolder<QuarantineDeleteResult>();
    case TaskType::GetFile:
      return MakeResultHolder<GetFileResult>();
    case TaskType::QuarantineGet:
      return MakeResultHolder<QuarantineGetResult>();
    case TaskType::GetForensic:
      return MakeResultHolder<GetForensicResult>();
    case TaskType::AutoStartScan:
      return MakeResultHolder<AutoStartScanResult>();
    case TaskType::ServiceControl:
      return MakeResultHolder<ServiceControlResult>();
  }
  throw std::runtime_error("unable to create task result: unknown task, type = " +
                           Settings::tasks::ShowBaseHex(type));
}

}  // namespace VELTA::BL::detail
