// One XML file per settings section in the settings folder and one per policy
// in the policy folder, each named after its section.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "settings/store/holders.h"

namespace VELTA::BL::detail {

// Settings\ + section name + ".xml".
std::wstring SectionFilePath(std::uint32_t id);
// Policy\ + section name + ".xml".
std::wstring PolicyFilePath(std::uint32_t id);

// The section as stored (no policy merged). A missing file is written with
// the section's defaults, which are returned. Any other failure throws and
// leaves the file as it is: error::win32exception (line 807) for an empty or
// damaged document, std::runtime_error "invalid section name: X, expected: Y"
// for a root of another section, the reader's errors for bad content.
std::shared_ptr<Settings::SettingsHolderBase> LoadSettingsFast(std::uint32_t id);
// Write the holder to its section file through a temporary file; return the path.
std::wstring SaveSettings(const Settings::SettingsHolderBase& holder);
std::wstring SaveSettingsFast(const Settings::SettingsHolderBase& holder);

// The stored policy of a section: error::win32exception code 2 "Policy was not
// found: path=..." when there is none.
std::shared_ptr<Settings::PolicyHolderBase> LoadPolicy(std::uint32_t id);
// The same, null when the section has no policy file (the usual case, which
// costs no exception); other errors as LoadPolicy.
std::shared_ptr<Settings::PolicyHolderBase> FindPolicy(std::uint32_t id);
// The error LoadPolicy raises for a section without a policy file.
[[noreturn]] void ThrowPolicyNotFound(std::uint32_t id);
void SavePolicyFast(const Settings::PolicyHolderBase& holder);
// Deletes the policy file. existed tells whether there was one; false when
// the deletion failed (logged).
bool RemovePolicy(std::uint32_t id, bool& existed);

}  // namespace VELTA::BL::detail
