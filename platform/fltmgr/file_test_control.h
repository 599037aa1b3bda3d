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
FileOutcome SetFileTimes(PFILE_OBJECT file, LONGLONG lastWriteTime);
// Maps the file (section synchronization with the page protection, e.g. PAGE_EXECUTE).
FileOutcome MapFile(PFILE_OBJECT file, ULONG pageProtection);
// Clean-up and close of the handle.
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
// Open files and file-name records the filters still hold.
size_t OutstandingFileNames();

}  // namespace platform::kernel::test
