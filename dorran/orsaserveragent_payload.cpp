#include "dorran/orsaserveragent_payload.h"

#include <cpprest/json.h>

#include "dorran/orsaserveragent.h"
#include "dorran/task_result_json.h"
#include "settings/tasks/forensic_result.h"
#include "settings/tasks/ioc_result.h"
#include "tool/system/strconv.h"

namespace VELTA::Agents {

namespace {

template <class Groups, class AuxList>
Groups GroupByRule(const AuxList& aux,
                   const Settings::RecordList<Settings::YaraScannerResult::ScanResult>& results) {
  Groups groups;
  for (const auto& record : aux) {
    if (!record) continue;
    for (const auto& scan : results) {
      if (!scan || scan->ObjectName != record->ObjectName) continue;
      for (const auto& rule : scan->Rules) {
        if (rule) groups[rule].push_back(record);
      }
    }
  }
  return groups;
}

}  // namespace

YaraFileGroups YaraFilesByRule(const Settings::YaraScannerResult& result) {
  return GroupByRule<YaraFileGroups>(result.FilesScanAux, result.FilesScanResult);
}

YaraProcessGroups YaraProcessesByRule(const Settings::YaraScannerResult& result) {
  return GroupByRule<YaraProcessGroups>(result.MemoryScanAux, result.MemoryScanResult);
}

}  // namespace VELTA::Agents

namespace VELTA {

Agents::PayloadFiles OrsaGateAgent::WriteIocPayload(const Settings::IocScannerResult& result) {
  Agents::PayloadFiles files;
  for (const auto& ioc : result.Results) {
    if (!ioc || ioc->IndicatorIds.empty()) continue;
    files.Write(Agents::TaskResultJson::IocPayload(*ioc),
                "IoC: id = " + strconv::to_utf8(ioc->Uuid) + ", writing to file: ",
                "cannot create an IoC payload file");
  }
  return files;
}

Agents::PayloadFiles OrsaGateAgent::WriteYaraPayload(const Settings::YaraScannerResult& result) {
  Agents::PayloadFiles files;
  // All file-scan rules first, then the memory-scan ones: the report pairs
  // the files with the groupings by position.
  for (const auto& [rule, matched] : Agents::YaraFilesByRule(result)) {
    files.Write(Agents::TaskResultJson::YaraFileScanPayload(*rule, matched),
                "YARA: rule = " + strconv::to_utf8(rule->Name) + ", writing to file: ",
                "cannot create YARA [file scan] payload file");
  }
  for (const auto& [rule, matched] : Agents::YaraProcessesByRule(result)) {
    files.Write(Agents::TaskResultJson::YaraMemoryScanPayload(*rule, matched),
                "YARA: rule = " + strconv::to_utf8(rule->Name) + ", writing to file: ",
                "cannot create YARA [memory scan] payload file");
  }
  return files;
}

Agents::PayloadFiles OrsaGateAgent::WriteForensicPayload(
    const Settings::GetForensicResult& result) {
  Agents::PayloadFiles files;
  if (!result.Autoruns.empty())
    files.Write(
        Agents::TaskResultJson::ForensicAutoruns(result.Autoruns),
        "Forensic autoruns: writing to file: ", "cannot create a forensic autoruns payload file");
  if (!result.Processes.empty())
    files.Write(
        Agents::TaskResultJson::ForensicProcesses(result.Processes),
        "Forensic processes: writing to file: ", "cannot create a forensic processes payload file");
  if (!result.Files.empty())
    files.Write(Agents::TaskResultJson::ForensicFiles(result.Files),
                "Forensic files: writing to file: ", "cannot create a forensic files payload file");
  return files;
}

}  // namespace VELTA
