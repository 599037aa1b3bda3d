// The host root: the folder below which all machine state that Windows would
// keep lives (registry, drive C:, event logs, service database, RPC endpoints).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

// The override set by SetHostRoot, else $VELTA_HOST_ROOT, else ".run/host" under
// the current directory. Always absolute.
std::filesystem::path HostRoot();
// nullopt returns to the environment variable.
void SetHostRoot(std::optional<std::filesystem::path> root);

// The account (uid) that owns the host root folder; nullopt when it cannot be read.
std::optional<std::uint32_t> HostRootOwner();

// Drive C: and the runtime folder of the root.
std::filesystem::path HostDriveRoot(wchar_t drive_letter = L'C');
std::filesystem::path HostRunDir();

}  // namespace platform
