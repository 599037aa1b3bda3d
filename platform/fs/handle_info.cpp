/*
 * Answers questions about an open handle by way of its descriptor: the link under /proc/self/fd
 * gives the host path, ToWindowsPath maps that to a drive path, and fstat gives the times. Open
 * gathers file, path and status in one step for the information and final-path queries, while
 * WindowsPathOfHandle takes the path alone and feeds NtQueryObject. GetFileTime is built on
 * GetFileInformationByHandleEx, and SetFileTime is its counterpart. No state is kept here between
 * calls.
 */
#include "platform/fs/handle_info.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/path.h"

namespace platform::fs {

namespace {

BOOL FailQuery(DWORD code) {
  SetLastError(code);
  return 0;
}

// The link is read anew on each call, which is how a rename since the open shows up. 64 bytes hold
// the prefix and the digits of any int.
std::optional<std::filesystem::path> HostPathOf(const File& file) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", file.descriptor());
  std::error_code ec;
  auto host = std::filesystem::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return host;
}

// FILETIME counts ticks of 100 ns, so what is below one tick is dropped: 250 ns adds 2 ticks.
// Signed arithmetic lets a time before 1970 subtract from the epoch.
std::int64_t Ticks(const struct timespec& t) {
  return static_cast<std::int64_t>(kFileTimeUnixEpoch) +
         static_cast<std::int64_t>(t.tv_sec) * static_cast<std::int64_t>(kFileTimeTicksPerSecond) +
         t.tv_nsec / 100;
}

// The handle's file, its host path and its status, or the error the caller answers.
struct Opened {
  std::shared_ptr<File> file;
  std::filesystem::path host;
  struct stat st {};
};

// A handle without a file returns at once and sets no error here; a failed link read or fstat sets
// ERROR_INVALID_HANDLE. The callers then just return 0.
std::optional<Opened> Open(HANDLE handle) {
  Opened o;
  o.file = FileFromHandle(handle);
  if (!o.file) return std::nullopt;
  auto host = HostPathOf(*o.file);
  if (!host || ::fstat(o.file->descriptor(), &o.st) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  o.host = std::move(*host);
  return o;
}

}  // namespace

std::optional<std::wstring> WindowsPathOfHandle(HANDLE handle) {
  auto file = FileFromHandle(handle);
  if (!file) return std::nullopt;
  auto host = HostPathOf(*file);
  if (!host) return std::nullopt;
  return ToWindowsPath(*host);
}

NTSTATUS NtQueryObject(HANDLE handle, int information_class, void* buffer, ULONG length,
                       ULONG* return_length) {
  if (information_class != ObjectNameInformation) return STATUS_INVALID_INFO_CLASS;
  const auto windows = WindowsPathOfHandle(handle);
  // The next step drops a drive letter and its colon, so a path of any other shape is refused
  // first.
  if (!windows || windows->size() < 2 || (*windows)[1] != L':') return STATUS_INVALID_HANDLE;
  const std::wstring name = DeviceNameForDrive((*windows)[0]) + windows->substr(2);
  // Room is counted in wchar_t, terminator included, and reported before the size check, so a
  // caller can ask with a null buffer and call again.
  const ULONG needed =
      static_cast<ULONG>(sizeof(UNICODE_STRING) + (name.size() + 1) * sizeof(wchar_t));
  if (return_length) *return_length = needed;
  if (buffer == nullptr || length < needed) return STATUS_BUFFER_OVERFLOW;
  auto* record = static_cast<UNICODE_STRING*>(buffer);
  auto* characters = reinterpret_cast<wchar_t*>(record + 1);
  std::memcpy(characters, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  // Lengths in bytes of UTF-16, as the object manager gives them.
  std::size_t units = 0;
  // A character above 0xFFFF takes two UTF-16 units: ten characters with one such give 11 units,
  // Length 22 and MaximumLength 24. The copied text itself stays in wchar_t.
  for (wchar_t c : name) units += static_cast<std::uint32_t>(c) > 0xFFFF ? 2 : 1;
  record->Length = static_cast<USHORT>(units * 2);
  record->MaximumLength = static_cast<USHORT>((units + 1) * 2);
  // Points into the caller's buffer, so the record must not outlive it or be moved away from it.
  record->Buffer = characters;
  return STATUS_SUCCESS;
}

BOOL GetFileInformationByHandleEx(HANDLE handle, int information_class, void* buffer, DWORD size) {
  auto opened = Open(handle);
  if (!opened) return 0;
  if (!buffer) return FailQuery(ERROR_INVALID_PARAMETER);
  switch (information_class) {
    case FileBasicInfo: {
      if (size < sizeof(FILE_BASIC_INFO)) return FailQuery(ERROR_BAD_LENGTH);
      FILE_BASIC_INFO info{};
      const auto& st = opened->st;
      info.LastWriteTime = Ticks(st.st_mtim);
      info.LastAccessTime = Ticks(st.st_atim);
      info.ChangeTime = Ticks(st.st_ctim);
      // Comes after the change and write times because both are handed to CreationTimeOf.
      info.CreationTime = static_cast<std::int64_t>(CreationTimeOf(
          opened->file->descriptor(), opened->host, static_cast<std::uint64_t>(info.ChangeTime),
          static_cast<std::uint64_t>(info.LastWriteTime)));
      const DWORD attributes = GetHostFileAttributes(opened->host);
      // Unreadable attributes become 0 and do not fail the query, so the times still reach the
      // caller.
      info.FileAttributes = attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes;
      std::memcpy(buffer, &info, sizeof(info));
      SetLastError(ERROR_SUCCESS);
      return 1;
    }
    case FileNameInfo: {
      if (size < 4) return FailQuery(ERROR_BAD_LENGTH);
      const auto windows = ToWindowsPath(opened->host);
      if (!windows || windows->size() < 2) return FailQuery(ERROR_INVALID_HANDLE);
      // The name within the volume: the path without its drive.
      std::wstring name = windows->substr(2);
      // A bare drive such as "C:" leaves nothing after the cut; its name is the root folder.
      if (name.empty()) name = L"\\";
      const std::u16string units = ToUtf16(name);
      const std::size_t bytes = units.size() * 2;
      const DWORD length = static_cast<DWORD>(bytes);
      // The full length goes out even when the name is cut, so the caller can size a second call.
      // For "\a.exe" (12 bytes) and size 13, room is 9 rounded down to 8: four whole units are
      // copied and ERROR_MORE_DATA follows.
      std::memcpy(buffer, &length, 4);
      const std::size_t room = (size - 4) & ~std::size_t{1};
      std::memcpy(static_cast<std::uint8_t*>(buffer) + 4, units.data(), std::min(bytes, room));
      if (bytes > room) return FailQuery(ERROR_MORE_DATA);
      SetLastError(ERROR_SUCCESS);
      return 1;
    }
    default:
      return FailQuery(ERROR_INVALID_PARAMETER);
  }
}

DWORD GetFinalPathNameByHandleW(HANDLE handle, wchar_t* buffer, DWORD size, DWORD flags) {
  if (flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto opened = Open(handle);
  if (!opened) return 0;
  const auto windows = ToWindowsPath(opened->host);
  if (!windows) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  const std::wstring final_path = L"\\\\?\\" + *windows;
  // The extra one is the terminator: "\\?\C:\a" has 8 characters, so size 8 answers 9, and size 9
  // succeeds and answers 8.
  if (!buffer || final_path.size() + 1 > size) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return static_cast<DWORD>(final_path.size() + 1);
  }
  std::memcpy(buffer, final_path.c_str(), (final_path.size() + 1) * sizeof(wchar_t));
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(final_path.size());
}

BOOL GetFileTime(HANDLE handle, FILETIME* creation, FILETIME* last_access, FILETIME* last_write) {
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof(info))) return 0;
  if (creation) *creation = ToFileTime(static_cast<std::uint64_t>(info.CreationTime));
  if (last_access) *last_access = ToFileTime(static_cast<std::uint64_t>(info.LastAccessTime));
  if (last_write) *last_write = ToFileTime(static_cast<std::uint64_t>(info.LastWriteTime));
  return 1;
}

BOOL SetFileTime(HANDLE handle, const FILETIME* creation, const FILETIME* last_access,
                 const FILETIME* last_write) {
  auto file = FileFromHandle(handle);
  if (!file) return FailQuery(ERROR_INVALID_HANDLE);
  const int fd = file->descriptor();
  auto to_timespec = [](const FILETIME* time) {
    struct timespec t {
      0, UTIME_OMIT
    };
    const std::uint64_t ticks = time ? ToUint64(*time) : 0;
    // Null or zero leaves the time as it is, as on Windows.
    if (ticks == 0) return t;
    const std::int64_t since_epoch =
        static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kFileTimeUnixEpoch);
    std::int64_t seconds = since_epoch / static_cast<std::int64_t>(kFileTimeTicksPerSecond);
    std::int64_t rest = since_epoch % static_cast<std::int64_t>(kFileTimeTicksPerSecond);
    // Division rounds toward zero, but tv_nsec may not be negative. One tick before 1970 gives 0
    // seconds and rest -1, which becomes -1 second and 999,999,900 ns.
    if (rest < 0) {
      --seconds;
      rest += static_cast<std::int64_t>(kFileTimeTicksPerSecond);
    }
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>(rest * 100);
    return t;
  };
  // futimens takes the access time first, then the write time; UTIME_OMIT tells it to leave that
  // one alone.
  const struct timespec times[2] = {to_timespec(last_access), to_timespec(last_write)};
  if (::futimens(fd, times) != 0) return FailQuery(Win32FromErrno(errno));
  if (creation && ToUint64(*creation) != 0) {
    std::uint8_t bytes[8];
    std::uint64_t value = ToUint64(*creation);
    // Stored low byte first by shifting, so the attribute's layout does not depend on the host's
    // byte order.
    for (auto& byte : bytes) {
      byte = static_cast<std::uint8_t>(value & 0xFF);
      value >>= 8;
    }
    if (::fsetxattr(fd, kCreationTimeAttribute, bytes, sizeof bytes, 0) != 0)
      return FailQuery(Win32FromErrno(errno));
  }
  SetLastError(ERROR_SUCCESS);
  return 1;
}

DWORD GetFileSize(HANDLE handle, DWORD* high) {
  std::int64_t size = 0;
  if (!GetFileSizeEx(handle, &size)) return INVALID_FILE_SIZE;
  if (high) *high = static_cast<DWORD>(static_cast<std::uint64_t>(size) >> 32);
  // A size whose low half is 0xFFFFFFFF looks like INVALID_FILE_SIZE; the cleared last error tells
  // the two apart.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

}  // namespace platform::fs
