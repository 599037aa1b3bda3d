// The folder option of trace and dump: expanded in the ANSI code page and
// checked for existence before the service is reached.
#pragma once

#include <string>

#include "settings/settings_ser/application_settings.h"

namespace agent {

// %VAR% references expanded.
std::string ExpandFolder(const std::string& folder);
// The empty text, or a name the file system knows (a folder or a file).
bool FolderAcceptable(const std::string& expanded);
// Whether two sections have the same effective values, base part included.
bool SameEffectiveValues(const VELTA::Settings::MaintenanceSettings& a,
                         const VELTA::Settings::MaintenanceSettings& b);

}  // namespace agent
