// Firmware tables and the processor's identification, as GetSystemFirmwareTable
// and CPUID give them. The raw SMBIOS table ('RSMB') comes from the kernel's
// export under /sys/firmware/dmi/tables (entry point and structure table);
// tests point the reader at a folder of their own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/base/win_types.h"

namespace platform {

inline constexpr DWORD kFirmwareProviderRsmb = 0x52534D42;  // 'RSMB'

// GetSystemFirmwareTable: the table's size; the bytes too when the buffer is
// large enough. For 'RSMB' table 0 the answer is the RawSMBIOSData layout:
// calling method, major and minor version, DMI revision, the table's length
// (u32 little-endian) and the structure table. 0 with the last error
// ERROR_NOT_FOUND when the firmware exports no table, ERROR_INVALID_PARAMETER
// for another provider.
UINT GetSystemFirmwareTable(DWORD provider, DWORD table_id, void* buffer, DWORD size);

// CPUID of a leaf: EAX, EBX, ECX, EDX; nullopt on a processor without it.
std::optional<std::array<std::uint32_t, 4>> Cpuid(std::uint32_t leaf);

namespace testing {
// The folder holding smbios_entry_point and DMI; nullopt restores the kernel's.
void SetFirmwareTablesFolder(std::optional<std::filesystem::path> folder);
}  // namespace testing

}  // namespace platform
