/*
 * Wraps an open File in a reference-counted kernel object, so that code holding a HANDLE can read,
 * seek and size it and learn failures from the last error. CreateFileW sorts out volume paths
 * first, then opens the file and inserts the object; the read, size, type and seek calls turn the
 * handle back into a File through FileFromHandle. Overlapped reads do their I/O at once and leave
 * the outcome in the caller's OVERLAPPED, which GetOverlappedResult decodes. Process-wide atomics
 * let tests inject failures or make finished reads look pending.
 */
#include "platform/fs/file_handle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <limits>

#include "platform/base/error.h"
#include "platform/fs/creation_security.h"
#include "platform/fs/path.h"
#include "platform/fs/usn_tracking.h"
#include "platform/fs/volumes.h"
#include "platform/threading/sync.h"

namespace platform::fs {

namespace {

class FileObject : public KernelObject {
 public:
  explicit FileObject(File file) : file(std::move(file)) {}
  File file;
};

// Test controls shared by all handles and threads; a zero code means no injected failure.
std::atomic<DWORD> g_read_error{0};
std::atomic<bool> g_reads_pend{false};
std::atomic<DWORD> g_size_error{0};
std::atomic<DWORD> g_seek_error{0};
std::atomic<std::uint64_t> g_read_count{0};

// Status values an OVERLAPPED carries in Internal.
constexpr std::uintptr_t kStatusSuccess = 0;
constexpr std::uintptr_t kStatusPending = 0x103;

void Signal(HANDLE event) {
  if (event != nullptr) threading::SetEvent(event);
}

}  // namespace

std::shared_ptr<File> FileFromHandle(HANDLE handle) {
  auto object = ReferenceHandleAs<FileObject>(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The returned pointer aliases the File but shares ownership of the whole FileObject, so a
  // handle closed during a call does not close the descriptor under it.
  return std::shared_ptr<File>(object, &object->file);
}

HANDLE InsertFileHandle(File file) {
  return InsertHandle(std::make_shared<FileObject>(std::move(file)));
}

HANDLE CreateFileW(std::wstring_view path, DWORD access, DWORD share_mode, void* security,
                   DWORD disposition, DWORD flags_and_attributes, HANDLE /*template_file*/) {
  if (const auto drive = detail::VolumeDriveOfPath(path)) {
    // The volume itself: only its control codes are served.
    if (disposition != OPEN_EXISTING) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = detail::OpenVolumeHandle(*drive);
    SetLastError(ERROR_SUCCESS);
    return handle;
  }
  // With a trailing backslash the same path names the volume's root folder, so it is left to the
  // ordinary open below.
  if (path.size() > 4 && path.substr(0, 4) == L"\\\\?\\" && path.back() != L'\\') {
    // A volume by its GUID path ("\\?\Volume{...}" without the backslash).
    if (const auto device = DeviceOfVolumeGuidPath(path)) {
      if (disposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      // A volume without a drive letter is opened with L'\0' as its letter; the device name
      // identifies it.
      HANDLE handle =
          detail::OpenVolumeHandle(DriveForDeviceName(*device).value_or(L'\0'), *device);
      SetLastError(ERROR_SUCCESS);
      return handle;
    }
  }
  // A descriptor that does not parse fails the call before anything is made.
  detail::CreationSecurity wanted;
  DWORD error = detail::ReadCreationSecurity(static_cast<const SECURITY_ATTRIBUTES*>(security),
                                             false, &wanted);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  File file;
  {
    // The block limits the creation mode to this one open, so the guard is gone before anything
    // else runs.
    const detail::ScopedCreationMode mode(wanted.mode);
    file = File::Open(path, access, share_mode, disposition, flags_and_attributes, &error);
  }
  if (!file) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // Only a file this call made gets the requested owner; an existing one must keep its own.
  if (file.created()) {
    error = detail::ApplyCreationOwner(file.descriptor(), wanted);
    if (error != ERROR_SUCCESS) {
      // What could not be made as asked is not left behind.
      file.Close();
      if (const auto resolved = TryToHostPath(path)) ::unlink(resolved->c_str());
      // Set after the close and unlink, so that the cleanup cannot replace the code the caller
      // sees.
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
  }
  const DWORD last = GetLastError();  // ERROR_ALREADY_EXISTS for an opened existing file
  HANDLE handle = InsertHandle(std::make_shared<FileObject>(std::move(file)));
  SetLastError(last);
  return handle;
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD count, DWORD* read, OVERLAPPED* overlapped) {
  if (read) *read = 0;
  auto file = FileFromHandle(handle);
  if (!file) return 0;
  // Counted before the injected failure is checked, so ReadCount includes reads that fail on
  // purpose but not calls with a bad handle.
  ++g_read_count;
  if (const DWORD injected = g_read_error.load()) return FailCall(injected);
  std::size_t got = 0;
  if (overlapped == nullptr) {
    const DWORD code = file->Read(buffer, count, &got);
    if (code != ERROR_SUCCESS) return FailCall(code);
    if (read) *read = static_cast<DWORD>(got);
    return 1;
  }
  // The two halves form one 64-bit position: OffsetHigh 1 and Offset 0x10 give 0x100000010.
  const std::uint64_t offset =
      (std::uint64_t{overlapped->OffsetHigh} << 32) | std::uint64_t{overlapped->Offset};
  const DWORD code = file->ReadAt(offset, buffer, count, &got);
  if (code != ERROR_SUCCESS) return FailCall(code);
  // A request for zero bytes also gets nothing, but that is a success and not the end of the file.
  const bool eof = got == 0 && count != 0;
  overlapped->Internal = eof ? 0xC0000011u /* STATUS_END_OF_FILE */ : kStatusSuccess;
  overlapped->InternalHigh = got;
  // The data is already in the buffer here. The top bit of Internal only marks the result as
  // uncollected, and the real status stays below it: with 64-bit pointers, end of file becomes
  // 0x80000000C0000011. The event stays unsignalled and *read stays 0 until the caller collects
  // the result.
  if (g_reads_pend.load()) {
    // The outcome waits in the OVERLAPPED for GetOverlappedResult.
    overlapped->Internal |= std::uintptr_t{1} << (std::numeric_limits<std::uintptr_t>::digits - 1);
    return FailCall(ERROR_IO_PENDING);
  }
  // Signalled before the end-of-file return, because a read that hits the end has completed too.
  Signal(overlapped->hEvent);
  if (eof) return FailCall(ERROR_HANDLE_EOF);
  if (read) *read = static_cast<DWORD>(got);
  return 1;
}

BOOL GetOverlappedResult(HANDLE handle, OVERLAPPED* overlapped, DWORD* transferred, BOOL /*wait*/) {
  if (transferred) *transferred = 0;
  if (!FileFromHandle(handle)) return 0;
  if (overlapped == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  constexpr std::uintptr_t kPendingBit = std::uintptr_t{1}
                                         << (std::numeric_limits<std::uintptr_t>::digits - 1);
  const bool was_pending = (overlapped->Internal & kPendingBit) != 0;
  // Clearing the mark restores the plain status for the tests below and keeps a second call from
  // signalling the event again.
  overlapped->Internal &= ~kPendingBit;
  if (was_pending) Signal(overlapped->hEvent);
  if (overlapped->Internal == kStatusPending) return FailCall(ERROR_IO_INCOMPLETE);
  // End of file is the one failure status ReadFile stores, so any other nonzero value is reported
  // as that.
  if (overlapped->Internal != kStatusSuccess) return FailCall(ERROR_HANDLE_EOF);
  if (transferred) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
  return 1;
}

BOOL GetFileSizeEx(HANDLE handle, std::int64_t* size) {
  auto file = FileFromHandle(handle);
  if (!file) return 0;
  if (const DWORD injected = g_size_error.load()) return FailCall(injected);
  if (size == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  std::uint64_t value = 0;
  const DWORD code = file->Size(&value);
  if (code != ERROR_SUCCESS) return FailCall(code);
  *size = static_cast<std::int64_t>(value);
  return 1;
}

DWORD GetFileType(HANDLE handle) {
  auto file = FileFromHandle(handle);
  if (!file) return FILE_TYPE_UNKNOWN;
  struct stat st {};
  // The kind comes from the host's mode bits, so folders count as disk files, while a block device
  // matches no test and ends up unknown.
  if (::fstat(file->descriptor(), &st) != 0) return FILE_TYPE_UNKNOWN;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

DWORD SetFilePointer(HANDLE handle, LONG distance, LONG* distance_high, DWORD method) {
  auto file = FileFromHandle(handle);
  if (!file) return INVALID_SET_FILE_POINTER;
  if (const DWORD injected = g_seek_error.load()) {
    SetLastError(injected);
    return INVALID_SET_FILE_POINTER;
  }
  // Without a high part the distance is a signed 32-bit value, so -10 moves back ten bytes. With
  // one, the low part must be widened unsigned, or a low half of 0x80000000 would overwrite the
  // high half with ones; high -1 and low -10 still combine to -10.
  std::int64_t offset = distance;
  if (distance_high)
    offset = static_cast<std::int64_t>((static_cast<std::uint64_t>(*distance_high) << 32) |
                                       static_cast<std::uint32_t>(distance));
  std::uint64_t position = 0;
  const DWORD code = file->Seek(offset, method, &position);
  if (code != ERROR_SUCCESS) {
    SetLastError(code);
    return INVALID_SET_FILE_POINTER;
  }
  if (distance_high) *distance_high = static_cast<LONG>(position >> 32);
  // A valid position can have the low part 0xFFFFFFFF, which equals INVALID_SET_FILE_POINTER; the
  // cleared last error is how a caller tells the two apart.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(position);
}

namespace file_handle_testing {
void SetReadError(DWORD code) {
  g_read_error = code;
}
void SetReadsPend(bool pend) {
  g_reads_pend = pend;
}
void SetSizeError(DWORD code) {
  g_size_error = code;
}
void SetSeekError(DWORD code) {
  g_seek_error = code;
}
std::uint64_t ReadCount() {
  return g_read_count.load();
}
// The read count is left running, so a test should compare ReadCount before and after instead of
// expecting zero.
void Reset() {
  g_read_error = 0;
  g_reads_pend = false;
  g_size_error = 0;
  g_seek_error = 0;
}
}  // namespace file_handle_testing

}  // namespace platform::fs
