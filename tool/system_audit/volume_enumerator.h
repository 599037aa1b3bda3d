// The machine's volumes with their device and DOS names, drive types, labels,
// serial numbers, file systems and sizes, for the IOC terms and forensic tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

// One volume in enumeration order. Fields a failed query could not fill keep
// their defaults (empty texts, zeros, recognized true).
struct volume_info {
  std::wstring volume_name;  // "\\?\Volume{...}\" as FindFirstVolumeW gives it
  std::wstring device_name;  // "\Device\HarddiskVolume1"
  std::wstring dos_name;     // "C" (no colon), a mount path, or empty
  UINT drive_type = 0;       // GetDriveTypeW of the DOS name; 0 without one
  std::wstring label;
  DWORD serial_number = 0;
  DWORD file_system_flags = 0;
  std::wstring file_system_name;
  std::uint64_t available_allocation_units = 0;
  std::uint64_t total_allocation_units = 0;
  DWORD bytes_per_sector = 0;
  DWORD sectors_per_allocation_unit = 0;
  std::uint64_t creation_time = 0;  // FILETIME ticks
  bool recognized = true;           // false for a "RAW" file system
};

class volume_enumerator {
 public:
  // Every volume; never raises. A set cancel flag ends the walk before the
  // next volume, with the list so far.
  static std::vector<volume_info> enumerate();
  static std::vector<volume_info> enumerate(const std::atomic<bool>& cancel);

  // The names of the set flags in their fixed order, joined by single spaces.
  static std::wstring file_system_flags_text(DWORD flags);
  // "DRIVE_FIXED" and the other names; anything unknown "DRIVE_UNKNOWN".
  static std::wstring drive_type_text(UINT type);
};
