// What an IOC scan that found matches hands to the remediation action center:
// the matched host items, the remediation actions the scan was given, its
// threat description and whether system-critical objects are checked first.
// The scan posts it on the agent's work queue; the center connects to it on
// the application hub.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "settings/tasks/scan_task_settings.h"

namespace system_audit::ioc {
class term;
}

namespace VELTA::BL {

struct IndicatorsOfCompromiseDetectedSignal {
  // The terms of every completed match, in matching order.
  std::vector<std::shared_ptr<system_audit::ioc::term>> items;
  std::vector<std::int32_t> actions;
  Settings::IocScannerSettings::ThreatInfo threatInfo;
  bool checkScoObjects = false;

  // "IndicatorsOfCompromiseDetectedSignal[ioc detected=<items>, actions=<actions>]"
  std::string ToString() const;
};

}  // namespace VELTA::BL
