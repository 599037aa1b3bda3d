#include "settings/tasks/task_result_holder.h"

#include <stdexcept>

#include "settings/tasks/hex_text.h"

namespace VELTA::BL::detail {

namespace {
template <class T>
std::shared_ptr<Settings::TaskResultHolderBase> Make() {
  return std::make_shared<Settings::TaskResultHolder<T>>();
}
}  // namespace

std::shared_ptr<Settings::TaskResultHolderBase> CreateDefaultTaskResultHolder(std::uint32_t type) {
  using namespace VELTA::Settings;
  switch (type) {
    case TaskType::RemoveFile:
      return Make<RemoveFileResult>();
    case TaskType::QuarantineAdd:
      return Make<QuarantineAddResult>();
    case TaskType::QuarantineRestore:
      return Make<QuarantineRestoreResult>();
    case TaskType::ExecuteCommand:
      return Make<ExecuteCommandResult>();
    case TaskType::TerminateProcess:
      return Make<TerminateProcessResult>();
    case TaskType::ScanIoC:
      return Make<IocScannerResult>();
    case TaskType::ScanYara:
      return Make<YaraScannerResult>();
    case TaskType::UpdateBases:
      return Make<UpdateBasesResult>();
    case TaskType::QuarantineDelete:
      return Make<QuarantineDeleteResult>();
    case TaskType::GetFile:
      return Make<GetFileResult>();
    case TaskType::QuarantineGet:
      return Make<QuarantineGetResult>();
    case TaskType::GetForensic:
      return Make<GetForensicResult>();
    case TaskType::AutoStartScan:
      return Make<AutoStartScanResult>();
    case TaskType::ServiceControl:
      return Make<ServiceControlResult>();
  }
  throw std::runtime_error("unable to create task result: unknown task, type = " +
                           Settings::tasks::ShowBaseHex(type));
}

}  // namespace VELTA::BL::detail
