// Text names of the settings sections.
#pragma once

#include <cstdint>

namespace VELTA::Settings {

// Text name of a section id: file names, root elements and logs. "Unknown"
// for 0, "ThreatsNotification" for 21, "Invalid Policy Section" otherwise.
const char* SectionName(std::uint32_t id);

// Whether the id has a settings structure in the section table.
bool IsSettingsSection(std::uint32_t id);

}  // namespace VELTA::Settings
