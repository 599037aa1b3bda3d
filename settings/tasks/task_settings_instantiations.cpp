// Defines the serializers of the task-settings records once for the program.
#include "settings/tasks/scan_task_settings.h"
#include "settings/tasks/task_settings.h"
#include "settings/tasks/update_task_settings.h"

#include "platform/base/time.h"

namespace VELTA::Settings {

TimeRange::TimeRange() {
  const std::int64_t now = CurrentUnixSeconds();
  StartTime = now - 86400;
  EndTime = now;
}

std::vector<std::wstring> DefaultIocPredefinedKeyPaths() {
  return {
      L"HKEY_CLASSES_ROOT\\htafile",
      L"HKEY_CLASSES_ROOT\\batfile",
      L"HKEY_CLASSES_ROOT\\exefile",
      L"HKEY_CLASSES_ROOT\\comfile",
      L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Lsa",
      L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors",
      L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\NetworkProvider",
      L"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Class",
      L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\SecurityProviders",
      L"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Terminal Server",
      L"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Session Manager",
      L"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services",
      L"HKEY_LOCAL_MACHINE\\Software\\Classes\\piffile",
      L"HKEY_LOCAL_MACHINE\\Software\\Classes\\htafile",
      L"HKEY_LOCAL_MACHINE\\Software\\Classes\\exefile",
      L"HKEY_LOCAL_MACHINE\\Software\\Classes\\comfile",
      L"HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID",
      L"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
      L"HKEY_LOCAL_"
      L"MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\ShellServiceObjectDelayLoad",
      L"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer",
      L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run",
      L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Active Setup\\Installed Components",
      L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows",
      L"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution "
      L"Options",
      L"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Aedebug",
      L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
  };
}

VELTA_TASK_RECORD_FORMS(, RemoveFileSource);
VELTA_TASK_RECORD_FORMS(, RemoveFileSettings);
VELTA_TASK_RECORD_FORMS(, QuarantineAddSettings);
VELTA_TASK_RECORD_FORMS(, QuarantineRestoreSettings);
VELTA_TASK_RECORD_FORMS(, QuarantineDeleteSettings);
VELTA_TASK_RECORD_FORMS(, QuarantineGetSettings);
VELTA_TASK_RECORD_FORMS(, GetFileSettings);
VELTA_TASK_RECORD_FORMS(, ExecuteCommandSettings);
VELTA_TASK_RECORD_FORMS(, TerminateProcessSettings);
VELTA_TASK_RECORD_FORMS(, ServiceControlSettings);
VELTA_TASK_RECORD_FORMS(, AutoStartScanSettings);
VELTA_TASK_RECORD_FORMS(, ForensicFilesOptions);
VELTA_TASK_RECORD_FORMS(, ForensicCollectOption);
VELTA_TASK_RECORD_FORMS(, GetForensicSettings);
VELTA_TASK_RECORD_FORMS(, TimeRange);
VELTA_TASK_RECORD_FORMS(, IocScannerSettings::ProcessItemOptions);
VELTA_TASK_RECORD_FORMS(, IocScannerSettings::FileItemOptions);
VELTA_TASK_RECORD_FORMS(, IocScannerSettings::RegistryItemOptions);
VELTA_TASK_RECORD_FORMS(, IocScannerSettings::EventLogItemOptions);
VELTA_TASK_RECORD_FORMS(, IocScannerSettings::RemediationOptions);
VELTA_TASK_RECORD_FORMS(, IocScannerSettings::ThreatInfo);
VELTA_TASK_RECORD_FORMS(, IocScannerSettings::HistoricalScanOptions);
VELTA_TASK_RECORD_FORMS(, IocScannerSettings);
VELTA_TASK_RECORD_FORMS(, YaraScannerSettings);
VELTA_TASK_RECORD_FORMS(, UpdateCustomSource);
VELTA_TASK_RECORD_FORMS(, UpdateSourceOptions);
VELTA_TASK_RECORD_FORMS(, UpdateConnectionOptions);
VELTA_TASK_RECORD_FORMS(, UpdateCommonSettings);
VELTA_TASK_RECORD_FORMS(, UpdateModulesSettings);
VELTA_TASK_RECORD_FORMS(, UpdateBasesSettings);

}  // namespace VELTA::Settings
