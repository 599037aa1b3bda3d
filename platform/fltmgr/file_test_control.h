#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fltmgr/fltkernel.h"
#include "platform/fs/path.h"

// Test control of the Filter Manager: file activity a user-mode program would
// cause, raised in its process's context so the filters' callbacks see it as
// that program's. Linked only into tests and the kernel host.
namespace platform::kernel::test {

struct FileOpen {
  ULONG processId = 4;
  std::u16string path;  // C:\..., \??\C:\... or \Device\HarddiskVolumeN\...
  ACCESS_MASK access = GENERIC_READ;
  ULONG disposition = FILE_OPEN;
  ULONG shareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  ULONG options = FILE_NON_DIRECTORY_FILE;
};

struct FileOutcome {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  bool blocked = false;         // a filter completed or cancelled the operation
  PFILE_OBJECT file = nullptr;  // the open (OpenFile)
};

FileOutcome OpenFile(const FileOpen& open);
FileOutcome WriteFile(PFILE_OBJECT file, uint64_t offset, const std::vector<uint8_t>& bytes);
// Renames the open file; the new name as a full path or a name in the same folder.
FileOutcome RenameFile(PFILE_OBJECT file, const std::u16string& newName, bool replaceIfExists);
// Marks the file for deletion; it goes when its last open closes.
FileOutcome DeleteFile(PFILE_OBJECT file);
// Sets the file's times (FileBasicInformation); 0 leaves a time unchanged.
FileOutcome SetFileTimes(PFILE_OBJECT file, LONGLONG lastWriteTime, LONGLONG creationTime = 0);
// Sets the end of the file (FileEndOfFileInformation); 0 truncates it.
FileOutcome SetEndOfFile(PFILE_OBJECT file, uint64_t size);
// A file-system control from user mode (IRP_MN_USER_FS_REQUEST) with its
// METHOD_BUFFERED input; the file system answers FSCTL_SET_ZERO_DATA and
// refuses codes it does not know with STATUS_INVALID_DEVICE_REQUEST.
FileOutcome FsControl(PFILE_OBJECT file, ULONG controlCode, const std::vector<uint8_t>& input);
// Maps the file (section synchronization with the page protection, e.g.
// PAGE_EXECUTE), asked from the mode given, with the thread's top-level IRP
// value set as a file system sets it while it calls out.
FileOutcome MapFile(PFILE_OBJECT file, ULONG pageProtection, KPROCESSOR_MODE mode = UserMode,
                    ULONG_PTR topLevelIrp = 0);
// The next operation completes at DISPATCH_LEVEL: its post callbacks run there.
void CompleteNextOperationAtDispatchLevel();
// Clean-up and close of the handle. The file object lingers while the last
// kLingeringClosedFiles closed ones do (a test may still look at the one it
// just closed), then goes unless a filter still references it.
inline constexpr size_t kLingeringClosedFiles = 64;
FileOutcome CloseFile(PFILE_OBJECT file);

// The next file-name query any filter makes fails with STATUS_FLT_INVALID_NAME_REQUEST.
void FailNextNameQuery();
// Adds a volume (before the filter starts); FAT-like volumes have no stream contexts.
void AddVolume(const std::u16string& deviceName, wchar_t drive, platform::fs::FileSystemKind kind);
// The disk below a local volume: its device flags (DO_SYSTEM_BOOT_PARTITION
// is set for C: by default), the sector size its file system reports (0 is a
// real answer of some file systems) and its GPT attributes.
void SetVolumeDisk(const std::u16string& deviceName, ULONG deviceFlags, USHORT sectorSize,
                   uint64_t gptAttributes);
// What the Filter Manager keeps for files: file objects it made, their
// states (a process's image file adds a state only), streams and section pointers.
struct FileRecords {
  size_t fileObjects = 0;
  size_t fileStates = 0;
  size_t streams = 0;
  size_t sections = 0;
};
FileRecords CountFileRecords();

// Open files and file-name records the filters still hold.
size_t OutstandingFileNames();

}  // namespace platform::kernel::test
