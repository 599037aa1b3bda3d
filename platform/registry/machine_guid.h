// Windows keeps the machine's identity in HKLM\SOFTWARE\Microsoft\Cryptography
// "MachineGuid", written once at setup. A host root takes it from the host's
// own machine id (/etc/machine-id: 32 hex digits), so it is stable per host.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace platform::registry {

// "0f8fad5bd9cb469fa16570867728950e" -> "0f8fad5b-d9cb-469f-a165-70867728950e";
// empty for anything but 32 hex digits (a final newline allowed).
std::wstring MachineGuidFromMachineId(std::string_view machine_id);

// Writes MachineGuid (REG_SZ, 64-bit view) from the file unless it is there
// already. ERROR_FILE_NOT_FOUND when the file is missing, ERROR_INVALID_DATA
// when it holds no machine id.
LONG SeedMachineGuid(const std::filesystem::path& machine_id_file = "/etc/machine-id");

}  // namespace platform::registry
