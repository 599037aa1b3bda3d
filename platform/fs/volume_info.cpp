/*
 * Turns a volume of the table into the facts Windows would report of it. DescribeVolume derives
 * flags, file-system name and serial number from the entry and the host root, keeping nothing
 * between calls. GetVolumeInformationW checks the form of a root path, finds the entry by its
 * letter and hands out those same facts.
 */
#include "platform/fs/volume_info.h"

#include "platform/base/error.h"
#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"

namespace platform::fs {

namespace {

constexpr DWORD kNtfsFlags = 0x00000001 | 0x00000002 | 0x00000004 | 0x00000008 | 0x00000010 |
                             0x00000020 | 0x00000040 | 0x00000080 | 0x00010000 | 0x00020000 |
                             0x00040000 | 0x00400000 | 0x00800000 | 0x01000000 |
                             FILE_SUPPORTS_USN_JOURNAL;
constexpr DWORD kRefsFlags = 0x00000001 | 0x00000002 | 0x00000004 | 0x00000008 | 0x00000040 |
                             0x00000080 | 0x00040000 | 0x00400000 | 0x01000000 |
                             FILE_SUPPORTS_USN_JOURNAL | 0x04000000 | 0x08000000;
// No FILE_SUPPORTS_USN_JOURNAL here, so callers that test for a journal get no on FAT32. RAW
// volumes keep the default flags of 0.
constexpr DWORD kFatFlags = 0x00000002 | 0x00000004;
constexpr DWORD ERROR_DIR_NOT_ROOT = 144;

}  // namespace

VolumeFacts DescribeVolume(const VolumeEntry& volume) {
  VolumeFacts facts;
  switch (volume.kind) {
    case FileSystemKind::kNtfs:
      facts.flags = kNtfsFlags, facts.file_system = L"NTFS";
      break;
    case FileSystemKind::kRefs:
      facts.flags = kRefsFlags, facts.file_system = L"ReFS";
      break;
    case FileSystemKind::kFat32:
      facts.flags = kFatFlags, facts.file_system = L"FAT32";
      break;
    case FileSystemKind::kRaw:
      facts.file_system = L"RAW";
      break;
  }
  // FNV-1a of the host root and the device name: stable for this host's volume.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : WideToUtf8(HostRoot().wstring() + volume.device_name))
    h = (h ^ c) * 16777619u;
  facts.serial = h;
  return facts;
}

BOOL GetVolumeInformationW(std::wstring_view root_path, std::wstring* volume_name, DWORD* serial,
                           DWORD* max_component_length, DWORD* flags, std::wstring* file_system) {
  std::wstring_view path = root_path;
  if (path.substr(0, 4) == L"\\\\?\\" || path.substr(0, 4) == L"\\\\.\\") path.remove_prefix(4);
  if (path.size() < 2 || path[1] != L':') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  // "\\?\C:\" is down to the three characters "C:\" here; "C:" and "C:\dir" both end as
  // ERROR_DIR_NOT_ROOT.
  if (path.size() != 3 || path[2] != L'\\') {
    SetLastError(ERROR_DIR_NOT_ROOT);
    return 0;
  }
  const wchar_t drive = ToUpper(path[0]);
  for (const auto& volume : ListVolumes()) {
    // A volume without a letter has drive 0, so a NUL before the colon must not match it. The
    // outputs are written only after a match; on failure they keep their old values.
    if (drive == 0 || ToUpper(volume.drive) != drive) continue;
    const VolumeFacts facts = DescribeVolume(volume);
    if (volume_name) volume_name->clear();
    if (serial) *serial = facts.serial;
    if (max_component_length) *max_component_length = facts.max_component_length;
    if (flags) *flags = facts.flags;
    if (file_system) *file_system = facts.file_system;
    SetLastError(ERROR_SUCCESS);
    return 1;
  }
  SetLastError(ERROR_PATH_NOT_FOUND);
  return 0;
}

}  // namespace platform::fs
