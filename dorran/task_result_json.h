// The JSON documents of the task results that travel as payload files of a
// task report: IoC findings, YARA matches by rule and the forensic lists. The
// writers only build values; they do no I/O and keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "settings/tasks/forensic_result.h"
#include "settings/tasks/ioc_result.h"
#include "settings/tasks/yara_result.h"

namespace web::json {
class value;
}  // namespace web::json

namespace VELTA::Agents::TaskResultJson {

using AuxFiles = std::vector<std::shared_ptr<Settings::YaraScannerResult::AuxFile>>;
using AuxProcesses = std::vector<std::shared_ptr<Settings::YaraScannerResult::AuxMemory>>;

web::json::value IocPayload(const Settings::IocScannerResult::IocInfo& result);
web::json::value IocFoundItems(const Settings::IocScannerResult::IocInfo& result);
web::json::value FileItem(const std::wstring& full_path, std::uint64_t size,
                          const std::wstring& md5, const std::wstring& sha256);
web::json::value MemoryItem(const std::wstring& process_file_name,
                            const std::wstring& quarantine_file_id, std::uint64_t size,
                            std::uint64_t offset);
// Address + ":" + the port in decimal.
std::wstring Endpoint(const std::wstring& address, std::uint32_t port);
web::json::value YaraFileScanPayload(const Settings::YaraScannerResult::Rule& rule,
                                     const AuxFiles& files);
web::json::value YaraMemoryScanPayload(const Settings::YaraScannerResult::Rule& rule,
                                       const AuxProcesses& processes);
web::json::value ForensicAutoruns(
    const Settings::RecordList<Settings::ForensicAutorunPoint>& autoruns);
web::json::value ForensicProcesses(
    const Settings::RecordList<Settings::ForensicProcess>& processes);
web::json::value ForensicFiles(const Settings::RecordList<Settings::ForensicFile>& files);

// Lower-case hexadecimal, two digits per byte; empty for an empty digest.
std::wstring DigestText(const std::vector<std::uint8_t>& digest);
// A UTC FILETIME as YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ, the nine digits being the
// 100-ns remainder times 100; zero gives 1601-01-01T00:00:00.000000000Z.
std::wstring FileTimeText(std::uint64_t file_time);

}  // namespace VELTA::Agents::TaskResultJson
