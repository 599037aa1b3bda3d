// What `hostctl init` seeds about the machine itself: the processor and
// firmware descriptions under HKLM\HARDWARE\DESCRIPTION\System, the Windows
// NT CurrentVersion identity, the profile list with its profile folders, and
// the system folders (C:\Windows\System32\drivers, Program Files, ...) and
// the system's environment variables.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/base/win_types.h"

namespace platform::hostctl {

// Where the host's own facts come from; tests point them at fixtures.
struct SystemSources {
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  // One value per file (bios_vendor, bios_date, ...); files that cannot be
  // read leave their values out.
  std::filesystem::path dmi = "/sys/class/dmi/id";
  // The console user whose profile is listed (a system account has none of its own).
  std::uint32_t console_uid = 0;
};

// CentralProcessor\<n> per processor of cpuinfo, BIOS from the DMI files,
// CurrentVersion from the OS identity. InstallDate and ProductId are kept
// when a value is there already, so a second init leaves the install alone.
DWORD SeedSystemInformation(const SystemSources& sources);

// Session Manager\Environment (the system's variables) and the installation's
// Program Files folders under Windows\CurrentVersion.
DWORD SeedMachineEnvironment();

// ProfileList with S-1-5-18, -19, -20 and the console user, and their folders;
// the system folders.
DWORD SeedProfilesAndFolders(const SystemSources& sources);

}  // namespace platform::hostctl
