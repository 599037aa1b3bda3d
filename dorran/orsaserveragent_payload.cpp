#include "dorran/orsaserveragent_payload.h"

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
