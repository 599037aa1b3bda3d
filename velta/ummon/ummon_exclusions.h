// The processes the API monitor leaves alone: the exclusion rules of settings
// section 24 and the built-in ones, and the description of a section value
// the service logs when its settings change.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "settings/settings_ser/autostart_settings.h"
#include "settings/settings_ser/process_notification_settings.h"

namespace VELTA::BL {

// The image path of an installed service; empty when there is no such service.
using ServiceImageLookup = std::function<std::wstring(const std::wstring& service_name)>;

// The effective rules of a value, in order: nothing unless the effective
// Enable and UseExcludeFilter are true; a rule whose Path holds "service://"
// names a service and applies to its image path with only its
// TelemetryFilters, and is left out when the service does not exist.
std::vector<Settings::ExecImageMatchRule> CollectEffectiveRules(
    const Settings::UserModeApiMonitorServiceSettings& value, const ServiceImageLookup& lookup);

// The built-in value, built anew each time (rules without a fixed Id get a
// new one): the product's and the system's own processes, known test tools.
Settings::UserModeApiMonitorServiceSettings BuildPredefinedExclusions(
    const ServiceImageLookup& lookup, bool windows_64bit);

// "codeinjection.enable=...", one line per field and per rule.
std::wstring DescribeSettings(const Settings::UserModeApiMonitorServiceSettings& value);

}  // namespace VELTA::BL
