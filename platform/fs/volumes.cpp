/*
 * Answers volume queries from the table that ListVolumes returns; the only state kept between
 * calls is the name list a search holds behind its handle. Lookups resolve a drive letter, device
 * name, GUID path or handle to one table entry, then format what was asked from it. Volume GUIDs
 * are computed from the host root and device name, so a GUID path is resolved by computing the
 * name of each entry again and comparing. OpenFileById instead walks the drive's host folder for a
 * matching file reference and passes the path it finds to CreateFileW.
 */
#include "platform/fs/volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/path.h"
#include "platform/fs/usn_journal.h"
#include "platform/fs/usn_tracking.h"
#include "platform/fs/volume_info.h"

namespace platform::fs {

namespace {

// The namespace of our volume GUIDs: a fixed value, so a host root and a
// device always give the same GUID.
constexpr GUID kVolumeNamespace{
    0x4C8A1E7Bu, 0x93D2, 0x4F61, {0xA0, 0x5E, 0x2B, 0x7C, 0x11, 0xD9, 0x6E, 0x43}};

// Gives the bare "Volume{...}" name, without prefix or closing backslash; VolumeGuidPath adds
// both. The device name is upper-cased before hashing, so its spelling does not change the GUID.
// The object id query in NtQueryVolumeInformationFile builds the same input string, and the two
// must stay alike for the id to equal the GUID in the path.
std::wstring GuidNameOf(std::wstring_view device_name) {
  const GUID guid = NameBasedGuid(kVolumeNamespace,
                                  WideToUtf8(HostRoot().wstring() + L"|" + ToUpper(device_name)));
  return L"Volume" + FormatGuid(guid, GuidFormat::kBracesLower);
}

std::optional<VolumeEntry> EntryOfDevice(std::wstring_view device_name) {
  for (auto& v : ListVolumes())
    if (platform::EqualsNoCase(v.device_name, device_name)) return v;
  return std::nullopt;
}

std::optional<VolumeEntry> EntryOfDrive(wchar_t drive) {
  // 0 is the mark of a volume without a letter; without this test it would find the first such
  // volume.
  if (drive == 0) return std::nullopt;
  for (auto& v : ListVolumes())
    if (ToUpper(v.drive) == ToUpper(drive)) return v;
  return std::nullopt;
}

// The host folder a volume's sizes and times come from: its drive's folder, or
// the host root for a volume without a letter or whose folder is not made yet.
std::filesystem::path HostFolderOf(const VolumeEntry& v) {
  std::error_code ec;
  if (v.drive != 0 && std::filesystem::is_directory(HostDriveRoot(v.drive), ec))
    return HostDriveRoot(v.drive);
  return HostRoot();
}

// A search over the volume table: the GUID paths taken when it began.
class VolumeSearch : public KernelObject {
 public:
  // Fixed when the search starts, so later changes of the table neither skip nor repeat a name.
  std::vector<std::wstring> names;
  // Index of the name the next FindNextVolumeW call returns.
  std::size_t next = 0;
};

// `length` counts characters and includes the NUL: a name of 49 characters needs 50. A name that
// does not fit is not copied in part, and the buffer stays untouched.
BOOL CopyName(const std::wstring& name, wchar_t* out, DWORD length) {
  if (!out || name.size() + 1 > length) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  std::memcpy(out, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  SetLastError(ERROR_SUCCESS);
  return 1;
}

// Copies bytes rather than storing through a cast pointer, since the caller's buffer need not be
// aligned for the value.
void PutU32(std::uint8_t* p, std::uint32_t v) {
  std::memcpy(p, &v, 4);
}
void PutU64(std::uint8_t* p, std::uint64_t v) {
  std::memcpy(p, &v, 8);
}

// Writes `text` as UTF-16 at `at`, as much as `room` bytes hold; whether it all fit.
bool PutText(std::uint8_t* at, std::size_t room, const std::wstring& text, std::size_t* written) {
  const std::u16string units = ToUtf16(text);
  // Sizes here are bytes, and an odd `room` is rounded down so that no UTF-16 unit is split.
  // "NTFS" takes 8 bytes; with a room of 5, 4 bytes ("NT") are written and the result is false. No
  // NUL is added.
  const std::size_t bytes = units.size() * 2;
  *written = std::min(bytes, room & ~std::size_t{1});
  std::memcpy(at, units.data(), *written);
  return *written == bytes;
}

// The folder's creation time in 100-nanosecond FILETIME ticks, so 250 ns counts as 2. The result
// is 0 when the folder cannot be read or its time lies before 1970, which the unsigned arithmetic
// could not express.
std::uint64_t CreationTimeOf(const std::filesystem::path& folder) {
  struct statx st {};
  if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_BTIME | STATX_CTIME, &st) != 0) return 0;
  // statx reports in stx_mask which fields it filled; a file system that keeps no birth time falls
  // back to the time of the last status change.
  const auto& t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime;
  if (t.tv_sec < 0) return 0;
  return kFileTimeUnixEpoch + static_cast<std::uint64_t>(t.tv_sec) * kFileTimeTicksPerSecond +
         t.tv_nsec / 100;
}

// Finds the volume behind a volume handle or a file handle; empty when the handle is neither or no
// table entry matches.
std::optional<VolumeEntry> VolumeOfHandle(HANDLE handle) {
  // Looked up by device name and not by letter, because a volume without a letter can be opened
  // too.
  if (auto volume = ReferenceHandleAs<detail::VolumeObject>(handle))
    return EntryOfDevice(volume->device_name);
  auto file = FileFromHandle(handle);
  if (!file) return std::nullopt;
  if (auto tracker = file->usn_tracker()) return EntryOfDrive(tracker->drive());
  // Files on volumes without a journal: the volume whose host folder holds the file.
  char link[64];
  // The /proc link of the open descriptor leads to the file's present host path, which is mapped
  // back to a Windows path for its drive letter.
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", file->descriptor());
  std::error_code ec;
  const auto host = std::filesystem::read_symlink(link, ec);
  if (ec) return std::nullopt;
  if (auto windows = ToWindowsPath(host); windows && windows->size() >= 2 && (*windows)[1] == L':')
    return EntryOfDrive((*windows)[0]);
  return std::nullopt;
}

}  // namespace

std::wstring VolumeGuidPath(std::wstring_view device_name) {
  return L"\\\\?\\" + GuidNameOf(device_name) + L"\\";
}

// Takes the path with either prefix or none, and with or without one closing backslash. A GUID
// cannot be turned back into a device name, so the name of each volume is computed and compared
// without regard to case. Other input, such as "C:", gives an empty result.
std::optional<std::wstring> DeviceOfVolumeGuidPath(std::wstring_view path) {
  std::wstring_view name = path;
  if (name.substr(0, 4) == L"\\\\?\\" || name.substr(0, 4) == L"\\\\.\\") name.remove_prefix(4);
  if (!name.empty() && name.back() == L'\\') name.remove_suffix(1);
  if (name.size() < 6 || !platform::EqualsNoCase(name.substr(0, 6), L"Volume")) return std::nullopt;
  for (const auto& v : ListVolumes())
    if (platform::EqualsNoCase(GuidNameOf(v.device_name), name)) return v.device_name;
  return std::nullopt;
}

HANDLE FindFirstVolumeW(wchar_t* name, DWORD length) {
  auto search = std::make_shared<VolumeSearch>();
  for (const auto& v : ListVolumes()) search->names.push_back(VolumeGuidPath(v.device_name));
  if (search->names.empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  // The handle is made only once the first name has been copied, so a failed call leaves nothing
  // for the caller to close.
  if (!CopyName(search->names[0], name, length)) return INVALID_HANDLE_VALUE;
  search->next = 1;
  HANDLE handle = InsertHandle(search);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL FindNextVolumeW(HANDLE find, wchar_t* name, DWORD length) {
  auto search = ReferenceHandleAs<VolumeSearch>(find);
  if (!search) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // With three volumes, two calls succeed after FindFirstVolumeW; every later one ends here.
  if (search->next >= search->names.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return 0;
  }
  if (!CopyName(search->names[search->next], name, length)) return 0;
  // Advances only after a successful copy, so a caller whose buffer was too small can ask for the
  // same name again with a larger one.
  ++search->next;
  return 1;
}

BOOL FindVolumeClose(HANDLE find) {
  // The type is checked before closing, so a handle of another kind is refused and stays open.
  if (!ReferenceHandleAs<VolumeSearch>(find)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return CloseHandle(find) ? 1 : 0;
}

// Resolves "C:" or a volume GUID path to the device name. A null or empty name matches nothing and
// gives ERROR_FILE_NOT_FOUND.
DWORD QueryDosDeviceW(const wchar_t* device_name, wchar_t* target, DWORD max) {
  std::wstring_view name = device_name ? device_name : L"";
  std::wstring device;
  if (name.size() == 2 && name[1] == L':') {
    if (auto v = EntryOfDrive(name[0])) device = v->device_name;
  } else if (auto d = DeviceOfVolumeGuidPath(name)) {
    device = *d;
  }
  if (device.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // A multi-string: the name, its NUL and the closing NUL.
  if (!target || device.size() + 2 > max) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(target, device.c_str(), (device.size() + 1) * sizeof(wchar_t));
  target[device.size() + 1] = L'\0';
  SetLastError(ERROR_SUCCESS);
  // The count includes both NULs: a device name of 23 characters returns 25, which is also the
  // smallest `max` accepted.
  return static_cast<DWORD>(device.size() + 2);
}

std::vector<wchar_t> DriveLetters() {
  std::vector<wchar_t> letters;
  for (const auto& v : ListVolumes())
    if (v.drive != 0) letters.push_back(ToUpper(v.drive));
  std::sort(letters.begin(), letters.end());
  return letters;
}

DWORD GetLogicalDriveStringsW(DWORD length, wchar_t* buffer) {
  std::wstring roots;
  // The initializer list keeps the NUL as a fourth character, so each root ends in its own
  // terminator.
  for (wchar_t letter : DriveLetters()) roots += std::wstring{letter, L':', L'\\', L'\0'};
  // The two returns differ by one on purpose. For drives C and D the roots take 8 characters: a
  // short or null buffer returns 9, the size needed with the closing NUL, while a successful copy
  // returns 8. A result above `length` therefore means nothing was copied.
  if (buffer == nullptr || roots.size() + 1 > length) return static_cast<DWORD>(roots.size() + 1);
  std::memcpy(buffer, roots.data(), roots.size() * sizeof(wchar_t));
  buffer[roots.size()] = L'\0';
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(roots.size());
}

// Accepts a volume GUID path, or a drive as "C:" or "C:\" with or without a prefix. A longer path
// such as "C:\dir" is not a root and gives DRIVE_NO_ROOT_DIR, as does an unknown drive.
UINT GetDriveTypeW(const wchar_t* root_path) {
  std::wstring_view root = root_path ? root_path : L"";
  std::optional<VolumeEntry> v;
  if (auto d = DeviceOfVolumeGuidPath(root)) {
    v = EntryOfDevice(*d);
  } else {
    std::wstring_view path = root;
    if (path.substr(0, 4) == L"\\\\?\\" || path.substr(0, 4) == L"\\\\.\\") path.remove_prefix(4);
    if ((path.size() == 2 || (path.size() == 3 && path[2] == L'\\')) && path[1] == L':')
      v = EntryOfDrive(path[0]);
  }
  if (!v) return DRIVE_NO_ROOT_DIR;
  // rfind with position 0 tests only the start of the name. A volume whose device name does not
  // begin this way counts as fixed.
  if (ToUpper(v->device_name).rfind(L"\\DEVICE\\CDROM", 0) == 0) return DRIVE_CDROM;
  return DRIVE_FIXED;
}

// Takes a device name first, then a volume GUID path, and writes the drive as "C:" without a
// backslash. `size` counts characters and must be at least 3; a volume without a letter is
// reported as not found.
HRESULT FilterGetDosName(const wchar_t* volume_name, wchar_t* dos_name, DWORD size) {
  std::wstring_view name = volume_name ? volume_name : L"";
  std::optional<VolumeEntry> v = EntryOfDevice(name);
  if (!v) {
    if (auto d = DeviceOfVolumeGuidPath(name)) v = EntryOfDevice(*d);
  }
  if (!v || v->drive == 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (!dos_name || size < 3) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  dos_name[0] = ToUpper(v->drive);
  dos_name[1] = L':';
  dos_name[2] = L'\0';
  return 0;
}

NTSTATUS NtQueryVolumeInformationFile(HANDLE handle, IO_STATUS_BLOCK* status, void* buffer,
                                      ULONG length, ULONG information_class) {
  // Each exit goes through here so that the status block and the return value carry the same code;
  // `information` is the number of bytes written. The block may be null.
  auto finish = [status](NTSTATUS code, std::size_t information) {
    if (status) {
      status->Status = code;
      status->Information = information;
    }
    return code;
  };
  const auto volume = VolumeOfHandle(handle);
  if (!volume) return finish(STATUS_INVALID_HANDLE, 0);
  if (!buffer) return finish(STATUS_INVALID_PARAMETER, 0);
  auto* out = static_cast<std::uint8_t*>(buffer);
  const VolumeFacts facts = DescribeVolume(*volume);
  switch (information_class) {
    case FileFsVolumeInformation: {
      if (length < kFsVolumeInformationHeader) return finish(STATUS_INFO_LENGTH_MISMATCH, 0);
      // Clears the whole header first, so bytes not set below do not carry old contents of the
      // buffer to the caller.
      std::memset(out, 0, kFsVolumeInformationHeader);
      PutU64(out, CreationTimeOf(HostFolderOf(*volume)));
      PutU32(out + 8, facts.serial);
      PutU32(out + 12, 0);  // label length: our volumes carry no label
      // The flag for object id support; it has to agree with FileFsObjectIdInformation below,
      // which refuses volumes other than NTFS.
      out[16] = volume->kind == FileSystemKind::kNtfs ? 1 : 0;
      return finish(STATUS_SUCCESS, kFsVolumeInformationHeader);
    }
    case FileFsSizeInformation: {
      if (length < kFsSizeInformationSize) return finish(STATUS_INFO_LENGTH_MISMATCH, 0);
      struct statvfs st {};
      if (::statvfs(HostFolderOf(*volume).c_str(), &st) != 0) return finish(STATUS_UNSUCCESSFUL, 0);
      // statvfs counts blocks in f_frsize units, so that is the allocation unit; f_bsize stands in
      // when it is 0.
      const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
      constexpr std::uint32_t kSector = 512;
      PutU64(out, st.f_blocks);
      PutU64(out + 8, st.f_bavail);
      // A 4096-byte unit gives 8 sectors of 512 bytes. The lower bound of 1 keeps callers that
      // multiply the fields from getting 0 for units below 512 bytes.
      PutU32(out + 16, static_cast<std::uint32_t>(std::max<std::uint64_t>(1, unit / kSector)));
      PutU32(out + 20, kSector);
      return finish(STATUS_SUCCESS, kFsSizeInformationSize);
    }
    case FileFsAttributeInformation: {
      if (length < kFsAttributeInformationHeader) return finish(STATUS_INFO_LENGTH_MISMATCH, 0);
      std::size_t written = 0;
      // Only the fixed header must fit; the file-system name may be cut. The length stored at
      // offset 8 and the byte count returned both cover what was written, and
      // STATUS_BUFFER_OVERFLOW tells the caller that the name is incomplete.
      const bool whole =
          PutText(out + kFsAttributeInformationHeader, length - kFsAttributeInformationHeader,
                  facts.file_system, &written);
      PutU32(out, facts.flags);
      PutU32(out + 4, facts.max_component_length);
      PutU32(out + 8, static_cast<std::uint32_t>(written));
      return finish(whole ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW,
                    kFsAttributeInformationHeader + written);
    }
    case FileFsObjectIdInformation: {
      // The volume's object id is its GUID; the extended information is zero.
      if (length < kFsObjectIdInformationSize) return finish(STATUS_INFO_LENGTH_MISMATCH, 0);
      if (volume->kind != FileSystemKind::kNtfs) return finish(STATUS_INVALID_PARAMETER, 0);
      const GUID guid = NameBasedGuid(
          kVolumeNamespace, WideToUtf8(HostRoot().wstring() + L"|" + ToUpper(volume->device_name)));
      std::memset(out, 0, kFsObjectIdInformationSize);
      const auto bytes = GuidToBytes(guid);
      std::memcpy(out, bytes.data(), bytes.size());
      return finish(STATUS_SUCCESS, kFsObjectIdInformationSize);
    }
    default:
      return finish(STATUS_INVALID_INFO_CLASS, 0);
  }
}

// An empty result means the handle is not a volume's; a result of 0 means a volume without a
// letter. OpenFileById gives a different error for each.
std::optional<wchar_t> DriveOfVolumeHandle(HANDLE handle) {
  if (auto volume = ReferenceHandleAs<detail::VolumeObject>(handle)) return volume->drive;
  return std::nullopt;
}

// No index leads from a reference to a path, so the drive's folder tree is searched until one
// matches; the cost grows with the number of files. The match is then opened by its Windows path,
// so access, sharing and errors from there on are those of CreateFileW.
HANDLE OpenFileById(HANDLE volume_handle, const FILE_ID_DESCRIPTOR* id, DWORD access,
                    DWORD share_mode, void* security, DWORD flags) {
  const auto drive = DriveOfVolumeHandle(volume_handle);
  if (!drive) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  if (!id || id->dwSize != sizeof(FILE_ID_DESCRIPTOR) ||
      (id->Type != FileIdType && id->Type != ExtendedFileIdType) || *drive == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::uint64_t reference = 0;
  std::memcpy(&reference, id->Id, sizeof(reference));
  if (id->Type == ExtendedFileIdType) {
    // Our references are 64-bit: the high half of a 128-bit id is zero.
    std::uint64_t high = 0;
    std::memcpy(&high, id->Id + 8, sizeof(high));
    // 0 is the reference of a missing file, so it serves as "no match": the walk below is skipped
    // and the call ends with ERROR_INVALID_PARAMETER.
    if (high != 0) reference = 0;
  }
  std::optional<std::filesystem::path> found;
  const auto root = HostDriveRoot(*drive);
  // The directory iterator yields what lies below the root but not the root itself, so that
  // reference is matched here.
  if (reference == kRootFileReference) found = root;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       !found && reference != 0 && !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    // Symbolic links are passed over, so a file is found at its own place in the tree and not
    // under the name of a link to it.
    if (it->is_symlink(ec)) continue;
    if (FileReferenceOf(it->path()) == reference) found = it->path();
  }
  const auto windows = found ? ToWindowsPath(*found) : std::nullopt;
  if (!windows) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(*windows, access, share_mode, security, OPEN_EXISTING, flags, nullptr);
}

}  // namespace platform::fs
