#include "settings/tasks/task_settings_holder.h"

#include <stdexcept>

#include "settings/tasks/hex_text.h"

namespace VELTA::BL::detail {

namespace {
template <class T>
std::shared_ptr<Settings::TaskSettingsHolderBase> Make() {
  return std::make_shared<Settings::TaskSettingsHolder<T>>();
}
}  // namespace

std::shared_ptr<Settings::TaskSettingsHolderBase> CreateDefaultTaskSettingsHolder(
    std::uint32_t type) {
  using namespace VELTA::Settings;
  switch (type) {
    case TaskType::RemoveFile:
      return Make<RemoveFileSettings>();
    case TaskType::QuarantineAdd:
      return Make<QuarantineAddSettings>();
    case TaskType::QuarantineRestore:
      return Make<QuarantineRestoreSettings>();
    case TaskType::ExecuteCommand:
      return Make<ExecuteCommandSettings>();
    case TaskType::TerminateProcess:
      return Make<TerminateProcessSettings>();
    case TaskType::ScanIoC:
      return Make<IocScannerSettings>();
    case TaskType::ScanYara:
      return Make<YaraScannerSettings>();
    case TaskType::UpdateBases:
      return Make<UpdateBasesSettings>();
    case TaskType::QuarantineDelete:
      return Make<QuarantineDeleteSettings>();
    case TaskType::GetFile:
      return Make<GetFileSettings>();
    case TaskType::QuarantineGet:
      return Make<QuarantineGetSettings>();
    case TaskType::GetForensic:
      return Make<GetForensicSettings>();
    case TaskType::AutoStartScan:
      return Make<AutoStartScanSettings>();
    case TaskType::ServiceControl:
      return Make<ServiceControlSettings>();
  }
  throw std::runtime_error("unable to create task settings: unknown task, type = " +
                           Settings::tasks::ShowBaseHex(type));
}

}  // namespace VELTA::BL::detail
