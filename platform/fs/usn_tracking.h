// What the file operations of this library tell the change journal: each open
// by Windows path gathers its reasons and writes a record when a new reason
// appears, and a close record when it ends, as NTFS does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace platform::fs::detail {

class UsnTracker {
 public:
  UsnTracker(wchar_t drive, std::filesystem::path host_path, std::uint64_t reference);
  // Adds a reason; a reason not seen before by this open writes a record.
  void Note(DWORD reason);
  // Adds a reason that only the close record shows (a delete at close).
  void Add(DWORD reason) { reasons_ |= reason; }
  // Whether this open has gathered every one of `reasons` already.
  bool Holds(DWORD reasons) const { return (reasons_ & reasons) == reasons; }
  // Writes the close record with the reasons gathered (none gathered: nothing,
  // unless `always`); returns its USN, or 0.
  std::int64_t Close(bool always);

  wchar_t drive() const { return drive_; }
  const std::filesystem::path& host_path() const { return host_path_; }
  std::uint64_t reference() const { return reference_; }

 private:
  wchar_t drive_;
  std::filesystem::path host_path_;
  std::uint64_t reference_;
  std::uint64_t parent_ = 0;  // the folder's reference, once a record has named it
  DWORD reasons_ = 0;
};

// A tracker for an open of this Windows path, or null when its volume keeps no
// journal. With the open's descriptor the file's reference is taken from it,
// so a file renamed since it was opened is still the one recorded.
std::shared_ptr<UsnTracker> StartUsnTracking(std::wstring_view windows_path,
                                             const std::filesystem::path& host_path,
                                             int descriptor = -1);

// One record for a path that is about to change by name (delete, rename),
// written before or after the change by the caller.
void JournalPathChange(std::wstring_view windows_path, const std::filesystem::path& host_path,
                       std::uint64_t reference, DWORD reason);
// Two records of one change, written together: the second follows the first
// with no other record between them.
void JournalPathChange(std::wstring_view windows_path, const std::filesystem::path& host_path,
                       std::uint64_t reference, DWORD reason, DWORD then_reason);

// The drive of a volume path ("\\?\C:" or "\\.\C:") of a known volume.
std::optional<wchar_t> VolumeDriveOfPath(std::wstring_view path);
// A handle of a volume itself (CreateFileW of "\\?\C:" or of its GUID
// path): the journal's control codes and the volume queries. `drive` is 0 for
// a volume without a letter.
class VolumeObject : public KernelObject {
 public:
  VolumeObject(wchar_t drive, std::wstring device_name)
      : drive(drive), device_name(std::move(device_name)) {}
  wchar_t drive;
  std::wstring device_name;
};
HANDLE OpenVolumeHandle(wchar_t drive);
HANDLE OpenVolumeHandle(wchar_t drive, std::wstring device_name);

}  // namespace platform::fs::detail
