// The commands that run temporary tasks in the main service: quarantine,
// scan-ioc, scan-yara, scan-autostart and update. Each has the group of its
// options and its handler, which takes the parsed command line and returns
// the exit code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/options.h"
#include "settings/tasks/scan_task_settings.h"

namespace agent {

po::options_description QuarantineOptions();
int QuarantineCommand(po::variables_map& vm);

po::options_description ScanIocOptions();
int ScanIocCommand(po::variables_map& vm);
// The same with the indicator schemas of another folder (ending with a separator).
int ScanIocCommand(po::variables_map& vm, const std::wstring& schema_folder);

po::options_description ScanYaraOptions();
int ScanYaraCommand(po::variables_map& vm);

po::options_description ScanAutostartOptions();
int ScanAutostartCommand(po::variables_map& vm);

po::options_description UpdateOptions();
int UpdateCommand(po::variables_map& vm);

// The indicator documents of "input-params" and of the folder "path", each
// checked against the indicator schemas of `schema_folder` (ending with a
// separator); the accepted ones switch their areas on in `settings` and are
// packed into one archive, whose bytes are returned (none when nothing was
// accepted).
std::vector<std::uint8_t> PackIocFiles(const po::variables_map& vm,
                                       VELTA::Settings::IocScannerSettings& settings,
                                       const std::wstring& schema_folder);
// Switches on the areas and details that one document's types and search
// paths need; never switches anything off.
void ApplyIocHints(const std::vector<std::wstring>& documents,
                   const std::vector<std::wstring>& searches,
                   VELTA::Settings::IocScannerSettings& settings);

// The rule files of the list and those of `folder` (the current directory
// when empty) whose extension is one of `extensions`, packed into one
// archive: its bytes, none when nothing was packed.
std::vector<std::uint8_t> PackRuleFiles(const std::vector<std::wstring>& files,
                                        const std::wstring& folder,
                                        const std::vector<std::wstring>& extensions);

// The exit code of an update's result code.
int UpdateExitCode(std::uint32_t update_code);

}  // namespace agent
