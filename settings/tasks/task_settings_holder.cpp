#include "settings/tasks/task_settings_holder.h"

#include <stdexcept>

#include "settings/tasks/hex_text.h"

namespace VELTA::BL::detail {

namespace {
template <class T>
std::shared_ptr<Settings::TaskSettingsHolderBase> MakeSettingsHolder() {
  return std::make_shared<Settings::TaskSettingsHolder<T>>();
}
}  // namespace

std::shared_ptr<Settings::TaskSettingsHolderBase> CreateDefaultTaskSettingsHolder(
    std::uint32_t type) {
  using namespace VELTA::Settings;
  switch (type) {
    case TaskType::RemoveFile:
      return MakeSettingsHolder<RemoveFileSettings>();
    case TaskType::QuarantineAdd:
      return MakeSettingsHolder<QuarantineAddSettings>();
    case TaskType::QuarantineRestore:
      return MakeSettingsHolder<QuarantineRestoreSettings>();
    case TaskType::ExecuteCommand:
      return MakeSettingsHolder<ExecuteCommandSettings>();
    case TaskType::TerminateProcess:
      return MakeSettingsHolder<TerminateProcessSettings>();
    case TaskType::ScanIoC:
      return MakeSettingsHolder<IocScannerSettings>();
    case TaskType::ScanYara:
      return MakeSettingsHolder<YaraScannerSettings>();
    case TaskType::UpdateBases:
      return MakeSettingsHolder<UpdateBasesSettings>();
    case TaskType::QuarantineDelete:
      return MakeSettingsHolder<QuarantineDeleteSettings>();
    case TaskType::GetFile:
      return MakeSettingsHolder<GetFileSettings>();
    case TaskType::QuarantineGet:
      return MakeSettingsHolder<QuarantineGetSettings>();
    case TaskType::GetForensic:
      return MakeSettingsHolder<GetForensicSettings>();
    case TaskType::AutoStartScan:
      return MakeSettingsHolder<AutoStartScanSettings>();
    case TaskType::ServiceControl:
      return MakeSettingsHolder<ServiceControlSettings>();
  }
  throw std::runtime_error("unable to create task settings: unknown task, type = " +
                           Settings::tasks::ShowBaseHex(type));
}

}  // namespace VELTA::BL::detail
