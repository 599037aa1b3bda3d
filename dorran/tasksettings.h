// The settings parsers of the central server's tasks: each reads the
// server's JSON settings object of one task kind and returns the main
// service's task settings record, or throws; never a partly filled record.
//
// Required members are read with the JSON library's throwing access (a
// missing member or one of another type throws web::json::json_exception);
// optional ones only when present. The parsers' own refusals are
// VELTA::ProductError 5/111 with the texts below; the service-control name
// tables throw std::invalid_argument.
#pragma once

#include <cstdint>
#include <string>

#include "dorran/taskcreate.h"
#include "settings/tasks/scan_task_settings.h"
#include "settings/tasks/task_settings.h"

namespace web::json {
class value;
}  // namespace web::json

namespace tasksettings {

// Quarantine a file: "filePath", "disableDelete" (the file is removed unless
// it is true), the hash pair.
VELTA::Settings::QuarantineAddSettings ParseFileObjectSettings(const web::json::value& settings);
// Delete a file: one source record of "filePath" and the hash pair.
VELTA::Settings::RemoveFileSettings ParseRemoveFileSettings(const web::json::value& settings);
// "quarantineFileId" into the UUID of QuarantineGetSettings,
// QuarantineDeleteSettings or QuarantineRestoreSettings.
template <class T>
T ParseQuarantineFileId(const web::json::value& settings);
// Run a process: "execCommand", "cmdLineParameters", "workingDirectory".
VELTA::Settings::ExecuteCommandSettings ParseExecuteCommandSettings(
    const web::json::value& settings);
// Terminate a process: "path" and/or "uniqueProcessId" (which empties the
// path), the hash pair and "caseSensitive". Neither: "neither 'path' nor
// 'UPID' specified".
VELTA::Settings::TerminateProcessSettings ParseTerminateProcessSettings(
    const web::json::value& settings);
// Get a file: "filePath", the hash pair and "maxFileSize".
VELTA::Settings::GetFileSettings ParseGetFileSettings(const web::json::value& settings);
// Collect forensic data from the "autoruns", "processes" and "files" objects;
// none of them: "neither 'processes' nor 'files' nor 'autoruns' specified".
VELTA::Settings::GetForensicSettings ParseGetForensicSettings(const web::json::value& settings);

// "Start" 0, "Stop" 1, "Pause" 2, "Resume" 3, "Delete" 4, "ChangeStartupType"
// 5, matched exactly; else "unknown/unsupported [change_service/v1] operation type".
std::uint32_t ParseServiceOperation(const std::wstring& text);
// "Boot" 0, "System" 1, "Auto" 2, "Manual" 3, "Disabled" 4, matched exactly;
// else "unknown/unsupported service start type".
std::uint32_t ParseServiceStartType(const std::wstring& text);
// Service control: "serviceName", "operationType", "startupType" (read only
// for ChangeStartupType), "md5" and "sha256" as hexadecimal text. Without a
// name and both hashes: "neither 'name' nor 'MD5' nor 'SHA256' specified".
VELTA::Settings::ServiceControlSettings ParseServiceControlSettings(
    const web::json::value& settings);

// The two forms of an IoC scan's file list.
enum class IocFileList {
  kFileIds,   // "fileIds": file ids as strings
  kIocFiles,  // "iocFiles": records {"fileType": "ioc", "fileId": id}
};

// An IoC scan: every listed file is fetched, checked, inspected and packed
// into the zip archive of IocData; the inspection sets the item switches and
// hints. A file that fails is logged at 300 "IoC: settings processing failed:
// " and left out. Throws "file list contains invalid [not 'ioc'] records" and
// "IoC container is empty" (no file packed).
VELTA::Settings::IocScannerSettings ParseIocFiles(const taskcreate::FileFetcher& fetch,
                                                  const web::json::value& settings,
                                                  IocFileList form);
// A YARA scan: the "yara" object, fixed values, and the "iocFiles" records
// of type "yara" packed into YaraRules. Throws "neither 'processes' nor
// 'files' nor 'memory' specified" before fetching when neither files nor
// memory are scanned, "file list contains invalid [not 'yara'] records" and
// "YARA container is empty".
VELTA::Settings::YaraScannerSettings ParseYaraSettings(const taskcreate::FileFetcher& fetch,
                                                       const web::json::value& settings);

// Validates one written IoC document against the indicator schemas (their
// cache built on first use, once per process) and sets the scan's item
// switches and hints for what it uses. Switches are only ever set.
void InspectIocFile(const std::wstring& path, VELTA::Settings::IocScannerSettings& settings);

// A fresh name for a temporary file: the performance counter's name, the
// process id and a sequence number of the process. The counter moves in
// 100 ns steps, so two parsers of this or another process can read the same
// value; the rest makes the name theirs alone.
std::wstring TemporaryName();

namespace testing {
// The folder the indicator schemas are read from (ending with a backslash)
// in place of the running program's; it counts only before the first
// inspection of the process builds their cache.
void SetSchemaFolder(const std::wstring& folder);
}  // namespace testing

// Whether a file id may name a file in the tasks folder: 1 to 128 ASCII
// letters, digits, '-', '_' and '.', not "." or "..", and no device name.
bool IsSafeFileId(const std::wstring& id);

}  // namespace tasksettings
