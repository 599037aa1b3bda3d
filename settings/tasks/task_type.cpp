#include "settings/tasks/task_type.h"

namespace VELTA::BL {

const wchar_t* TaskTypeToString(std::uint32_t type) {
  switch (type) {
    case TaskType::Unknown:
      return L"Unknown";
    case TaskType::RemoveFile:
      return L"RemoveFile";
    case TaskType::QuarantineAdd:
      return L"QuarantineAdd";
    case TaskType::QuarantineRestore:
      return L"QuarantineRestore";
    case TaskType::ExecuteCommand:
      return L"ExecuteCommand";
    case TaskType::TerminateProcess:
      return L"TerminateProcess";
    case TaskType::ScanIoC:
      return L"ScanIoC";
    case TaskType::ScanYara:
      return L"ScanYara";
    case TaskType::CreateMemoryDump:
      return L"CreateMemoryDump";
    case TaskType::UpdateBases:
      return L"UpdateBases";
    case TaskType::UpdateModules:
      return L"UpdateModules";
    case TaskType::QuarantineDelete:
      return L"QuarantineDelete";
    case TaskType::GetFile:
      return L"GetFile";
    case TaskType::QuarantineGet:
      return L"QuarantineGet";
    case TaskType::GetForensic:
      return L"GetForensic";
    case TaskType::AutoStartScan:
      return L"AutoStartScan";
    case TaskType::ServiceControl:
      return L"ServiceControl";
  }
  return L"Invalid Task Type";
}

}  // namespace VELTA::BL
