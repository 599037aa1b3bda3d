// Files opened by Windows path with the CreateFile dispositions and access
// modes product code relies on. Errors come back as Win32 codes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::fs {

namespace detail {
class UsnTracker;
struct NtOpenState;
}  // namespace detail

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
inline constexpr DWORD GENERIC_ALL = 0x10000000u;
inline constexpr DWORD FILE_READ_DATA = 0x00000001u;
inline constexpr DWORD FILE_WRITE_DATA = 0x00000002u;
inline constexpr DWORD FILE_APPEND_DATA = 0x00000004u;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x00000080u;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x00000100u;
inline constexpr DWORD DELETE = 0x00010000u;

inline constexpr DWORD FILE_SHARE_READ = 0x00000001u;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002u;
inline constexpr DWORD FILE_SHARE_DELETE = 0x00000004u;
inline constexpr DWORD FILE_SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

// An open file. Move-only; closes on destruction.
// Splits "name:stream[:$DATA]" into the file's path and the stream's name (empty
// for the file's own data, "name::$DATA"). The colon of a drive ("C:") is no
// stream separator. False for a stream part Windows rejects: a type other
// than $DATA, a separator or NUL in the name, a name above 255 characters.
bool SplitStreamPath(std::wstring_view path, std::wstring_view* file, std::wstring* stream);

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens by Windows path. On failure returns an invalid File and sets *error
  // (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_FILE_EXISTS, ERROR_ACCESS_DENIED, ...).
  // This form shares read, write and delete with every other open.
  static File Open(std::wstring_view windows_path, DWORD access, DWORD disposition,
                   DWORD* error = nullptr);
  // CreateFileW: the share mode is checked against every other open of the file,
  // in this process and in others (ERROR_SHARING_VIOLATION). Flags: FILE_FLAG_*
  // and FILE_ATTRIBUTE_* for a new file (read-only, hidden, system, ...).
  // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS, for reading
  // (ERROR_ACCESS_DENIED otherwise). `host_flags` are added to the host open
  // (O_NONBLOCK makes an open that would break another open's lease fail with
  // ERROR_CANNOT_BREAK_OPLOCK instead of waiting).
  static File Open(std::wstring_view windows_path, DWORD access, DWORD share_mode,
                   DWORD disposition, DWORD flags_and_attributes, DWORD* error = nullptr,
                   int host_flags = 0);
  // "name:stream" and "name:stream:$DATA" open a named data stream of the file
  // or folder "name" (kept in the xattr "user.velta.stream.<stream>", matched
  // without regard to case); "name::$DATA" is the file itself. Creating a
  // stream creates a missing file. A stream open reads, writes, seeks and
  // sizes the stream's bytes; it takes no part in the file's share modes, and
  // the journal records its changes with the named-data reasons. A stream
  // holds what one host attribute can (at most 64 KiB; one file-system block
  // on ext4): writing more fails with ERROR_DISK_FULL. Its name may take 237
  // UTF-8 bytes (ERROR_INVALID_NAME beyond).
  //
  // Same on a host path (for files the platform itself keeps below the host root).
  // Whether Open with this access and share mode would open the existing
  // file now: ERROR_SUCCESS, or the error it would give. For a check that
  // would close the file at once without using it: an open of a plain file
  // then holds none of the share modes (an open closed unused is, for every
  // other open, one made and closed before it), and its descriptor's status
  // flags are left as opened.
  static DWORD CheckOpen(std::wstring_view windows_path, DWORD access, DWORD share_mode,
                         DWORD flags_and_attributes = 0, int host_flags = 0);

  static File OpenHost(const std::filesystem::path& host_path, DWORD access, DWORD disposition,
                       DWORD* error = nullptr);
  static File OpenHost(const std::filesystem::path& host_path, DWORD access, DWORD share_mode,
                       DWORD disposition, DWORD flags_and_attributes, DWORD* error = nullptr,
                       int host_flags = 0);

  bool valid() const { return fd_ >= 0; }
  // The host descriptor for metadata calls (extended attributes, fstat); the
  // readable one when the file was opened write-only.
  int descriptor() const { return lock_fd_ >= 0 ? lock_fd_ : fd_; }
  // The descriptor reads and writes go through (write-only for a file opened
  // for writing alone): what a started program gets as a standard stream.
  int io_descriptor() const { return fd_; }
  explicit operator bool() const { return valid(); }

  // Each returns ERROR_SUCCESS or the Win32 code of the failure.
  DWORD Read(void* buffer, std::size_t size, std::size_t* read);
  // Reads at a position without moving the file pointer (positioned reads, as
  // an overlapped ReadFile does).
  DWORD ReadAt(std::uint64_t offset, void* buffer, std::size_t size, std::size_t* read);
  DWORD Write(const void* buffer, std::size_t size, std::size_t* written = nullptr);
  DWORD Seek(std::int64_t offset, DWORD method, std::uint64_t* new_position = nullptr);
  DWORD Size(std::uint64_t* size) const;
  DWORD SetEndOfFile();
  DWORD Flush();
  void Close();

  // Whether opening created the file (CREATE_ALWAYS/OPEN_ALWAYS report an
  // existing file with ERROR_ALREADY_EXISTS as last error, like Windows).
  bool created() const { return created_; }

  // The change-journal state of an open by Windows path on a journaled volume
  // (null otherwise). An open that has changed nothing yet starts following
  // the journal here, at its first change or at its first journal request, so
  // opens that only read never reach the journal.
  std::shared_ptr<detail::UsnTracker> usn_tracker() const;

  // Whether the open is a folder (FILE_FLAG_BACKUP_SEMANTICS).
  bool is_directory() const { return directory_; }
  // Whether the open is a named stream of its file.
  bool is_stream() const { return !stream_.empty(); }

  // The native-API state of an open made through NtOpenFile (open options,
  // an oplock request, a folder scan); null for other opens.
  const std::shared_ptr<detail::NtOpenState>& nt_state() const { return nt_; }
  void set_nt_state(std::shared_ptr<detail::NtOpenState> state) { nt_ = std::move(state); }

 private:
  int fd_ = -1;
  int lock_fd_ = -1;  // a readable descriptor holding the share locks when fd_ is write-only
  bool created_ = false;
  bool directory_ = false;
  bool append_ = false;  // opened for appending only (O_APPEND)
  // False for an open of CheckOpen, which took none of the share bytes.
  bool holds_share_bytes_ = true;
  std::filesystem::path delete_on_close_;
  // Set by the open when the journal is to be followed later: the Windows
  // path the open named (the file's own, without a stream) and its host path.
  std::wstring usn_windows_path_;
  std::filesystem::path usn_host_path_;
  mutable bool usn_deferred_ = false;  // usn_ not yet looked for (under a lock)
  mutable std::shared_ptr<detail::UsnTracker> usn_;
  std::shared_ptr<detail::NtOpenState> nt_;
  std::string stream_;  // the xattr of a named-stream open
  std::uint64_t stream_position_ = 0;
  bool delete_stream_on_close_ = false;

  DWORD OpenStream(const std::wstring& name, DWORD disposition, DWORD* reasons);
  // Records where the journal is followed; `reasons` already gathered by the
  // open start the tracker at once.
  void FollowJournal(std::wstring_view windows_path, const std::filesystem::path& host_path,
                     DWORD reasons);
  DWORD StreamBytes(std::vector<std::uint8_t>* bytes) const;
  DWORD StoreStream(const std::vector<std::uint8_t>& bytes);
};

// A `host_flags` bit of File::Open: the open follows no symbolic link in any
// component below the host root, the file itself included, and fails with
// ERROR_INVALID_NAME where one stands (a link swapped in while the open runs
// included). For writes that must land where they were asked to.
inline constexpr int kHostNoLinks = 0x40000000;
// A `host_flags` bit of File::Open: a file the open creates is its owner's
// alone from the start (mode 0600, whatever the umask), as a DACL granting
// only the creator would make it. An existing file keeps its mode. For files
// of one account in a folder others share.
inline constexpr int kHostOwnerOnly = 0x20000000;

// Error of an open that would have to break another open's lease (the open
// was asked not to wait).
inline constexpr DWORD ERROR_CANNOT_BREAK_OPLOCK = 802;

// Whether an open with this access and share mode would conflict with the opens
// of the file now held (ERROR_SHARING_VIOLATION), or ERROR_SUCCESS. A missing or
// unreadable file conflicts with nothing.
DWORD CheckShareAccess(const std::filesystem::path& host_path, DWORD access, DWORD share_mode);

// Whole-file helpers.
DWORD ReadFileBytes(std::wstring_view windows_path, std::vector<std::uint8_t>* out);
// For outside files read whole: a file over `max_bytes` gives
// ERROR_FILE_TOO_LARGE before anything is allocated.
DWORD ReadFileBytes(std::wstring_view windows_path, std::vector<std::uint8_t>* out,
                    std::size_t max_bytes);
DWORD WriteFileBytes(std::wstring_view windows_path, const void* data, std::size_t size);

// Creates every missing folder of a Windows path, like SHCreateDirectoryEx.
DWORD CreateDirectories(std::wstring_view windows_path);
bool PathExists(std::wstring_view windows_path);

namespace file_testing {
// Called after each completed write to a file on disk (null: none), so a test
// can stop a process between two writes of one record.
void SetAfterWrite(void (*hook)());
void (*AfterWriteHook())();
}  // namespace file_testing

}  // namespace platform::fs
