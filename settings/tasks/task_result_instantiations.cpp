// Defines the serializers of the task result records once for the program.
#include "settings/tasks/forensic_result.h"
#include "settings/tasks/ioc_result.h"
#include "settings/tasks/task_result.h"
#include "settings/tasks/task_results.h"
#include "settings/tasks/yara_result.h"

namespace VELTA::Settings {

VELTA_TASK_RECORD_FORMS(, TaskResult);
VELTA_TASK_RECORD_FORMS(, IocScannerResult::FileItem);
VELTA_TASK_RECORD_FORMS(, IocScannerResult::ProcessItem);
VELTA_TASK_RECORD_FORMS(, IocScannerResult::RegistryItem);
VELTA_TASK_RECORD_FORMS(, IocScannerResult::EventLogItem);
VELTA_TASK_RECORD_FORMS(, IocScannerResult::DnsItem);
VELTA_TASK_RECORD_FORMS(, IocScannerResult::ArpItem);
VELTA_TASK_RECORD_FORMS(, IocScannerResult::PortItem);
VELTA_TASK_RECORD_FORMS(, IocScannerResult::ServiceItem);
VELTA_TASK_RECORD_FORMS(, IocScannerResult::UserItem);
VELTA_TASK_RECORD_FORMS(, IocScannerResult::VolumeItem);
VELTA_TASK_RECORD_FORMS(, IocScannerResult::NetworkItem);
VELTA_TASK_RECORD_FORMS(, IocScannerResult::UrlHistoryItem);
VELTA_TASK_RECORD_FORMS(, IocScannerResult::SystemInfoItem);
VELTA_TASK_RECORD_FORMS(, IocScannerResult::IocInfo);
VELTA_TASK_RECORD_FORMS(, IocScannerResult);
VELTA_TASK_RECORD_FORMS(, ForensicFile);
VELTA_TASK_RECORD_FORMS(, ForensicProcess);
VELTA_TASK_RECORD_FORMS(, ForensicAutorunFile);
VELTA_TASK_RECORD_FORMS(, ForensicAutorunPoint);
VELTA_TASK_RECORD_FORMS(, GetForensicResult);
VELTA_TASK_RECORD_FORMS(, AutoStartScanResult);
VELTA_TASK_RECORD_FORMS(, YaraScannerResult::Meta);
VELTA_TASK_RECORD_FORMS(, YaraScannerResult::Match);
VELTA_TASK_RECORD_FORMS(, YaraScannerResult::Rule);
VELTA_TASK_RECORD_FORMS(, YaraScannerResult::ScanResult);
VELTA_TASK_RECORD_FORMS(, YaraScannerResult::SkippedRule);
VELTA_TASK_RECORD_FORMS(, YaraScannerResult::AuxFile);
VELTA_TASK_RECORD_FORMS(, YaraScannerResult::AuxMemory);
VELTA_TASK_RECORD_FORMS(, YaraScannerResult);
VELTA_TASK_RECORD_FORMS(, RemoveFileResult::Result);
VELTA_TASK_RECORD_FORMS(, TerminateProcessResult::ProcessInfo);
VELTA_TASK_RECORD_FORMS(, ServiceControlResult::ProcessedService);
VELTA_TASK_RECORD_FORMS(, RemoveFileResult);
VELTA_TASK_RECORD_FORMS(, TerminateProcessResult);
VELTA_TASK_RECORD_FORMS(, ServiceControlResult);
VELTA_TASK_RECORD_FORMS(, QuarantineAddResult);
VELTA_TASK_RECORD_FORMS(, QuarantineRestoreResult);
VELTA_TASK_RECORD_FORMS(, QuarantineDeleteResult);
VELTA_TASK_RECORD_FORMS(, QuarantineGetResult);
VELTA_TASK_RECORD_FORMS(, UpdateBasesResult);
VELTA_TASK_RECORD_FORMS(, ExecuteCommandResult);
VELTA_TASK_RECORD_FORMS(, GetFileResult);

}  // namespace VELTA::Settings
