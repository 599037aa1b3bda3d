/*
 * Raises file operations as if a process had asked for them, so the filters' callbacks run around
 * each one. OpenFile resolves the path, makes the file object and stores the process id in its
 * FileState. The later operations fill an Operation and pass it to Run with a lambda holding the
 * file system's own part. Run enters the process's thread, calls the pre callbacks, runs the
 * lambda unless a filter completed the operation, then calls the post callbacks. A file must come
 * from OpenFile and ends with CloseFile. The remaining functions set or read FltManager state
 * under its mutex.
 */
#include "platform/fltmgr/file_test_control.h"

#include <algorithm>
#include <cstring>

#include "platform/fltmgr/fltmgr_state.h"
#include "platform/fs/operations.h"
#include "platform/kernel/kernel_state.h"

namespace platform::kernel::test {
namespace {

// The first running thread of the process, the one the activity comes from.
PETHREAD ActingThread(ULONG processId) {
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  auto it = s.liveProcesses.find(processId);
  if (it == s.liveProcesses.end()) return nullptr;
  for (ETHREAD* t : it->second->threads) {
    if (!t->terminating) return t;
  }
  // The system process may have no running thread of its own in the list, so the current context's
  // thread stands in for it. For other processes null makes the callers fail with
  // STATUS_INVALID_CID.
  return it->second == s.system ? CurrentContext().thread : nullptr;
}

// GENERIC_* rights in the terms of files (the file object type's generic mapping).
ACCESS_MASK MapFileGenericAccess(ACCESS_MASK access) {
  constexpr ACCESS_MASK kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u,
                        kGenericExecute = 0x20000000u, kGenericAll = 0x10000000u;
  // The mask drops the four generic bits and keeps specific and standard rights. GENERIC_READ with
  // 0x00010000 becomes 0x00010000 | 0x120089 = 0x130089, so a filter that tests specific bits
  // finds them.
  ACCESS_MASK mapped = access & 0x0FFFFFFFu;
  if (access & kGenericRead) mapped |= 0x120089;
  if (access & kGenericWrite) mapped |= 0x120116;
  if (access & kGenericExecute) mapped |= 0x1200A0;
  if (access & kGenericAll) mapped |= 0x1F01FF;
  return mapped;
}

// One operation on an open file, run in the opening process's context.
template <class Perform>
FileOutcome Run(PFILE_OBJECT file, UCHAR major, Operation& op, Perform perform,
                KPROCESSOR_MODE mode = UserMode, ULONG_PTR topLevelIrp = 0) {
  FileOutcome outcome;
  FileState* state = StateOf(file);
  // A closed file stops here before any callback runs. CloseFile relies on this status to
  // recognise a second close.
  if (!state || state->closed) {
    outcome.status = STATUS_INVALID_HANDLE;
    return outcome;
  }
  PETHREAD thread = ActingThread(state->processId);
  if (!thread) {
    outcome.status = STATUS_INVALID_CID;
    return outcome;
  }
  // The thread must be entered first: the top-level IRP belongs to the current thread, so the
  // lines below have to save, set and restore it on the acting thread.
  KsimScopedContext context(thread, mode);
  // The top-level IRP value lives with the thread only while the operation runs.
  PVOID previousTopLevel = IoGetTopLevelIrp();
  IoSetTopLevelIrp(reinterpret_cast<PVOID>(topLevelIrp));
  op.iopb.MajorFunction = major;
  // Section synchronization reaches filters as a file-system filter callback rather than an IRP,
  // and filters tell the two apart by this flag.
  op.data.Flags = major == IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION
                      ? FLTFL_CALLBACK_DATA_FS_FILTER_OPERATION
                      : FLTFL_CALLBACK_DATA_IRP_OPERATION;
  op.data.Thread = thread;
  op.data.RequestorMode = mode;
  std::vector<PendingPost> posts;
  // True means a filter completed the operation, so perform is skipped and IoStatus stays as the
  // filter left it. The post callbacks collected in posts run in both cases.
  if (RunPreCallbacks(op, state->volume, file, &posts)) {
    outcome.blocked = true;
  } else {
    op.data.IoStatus.Status = perform(state);
  }
  RunPostCallbacks(op, state->volume, file, posts);
  IoSetTopLevelIrp(previousTopLevel);
  // Read only after the post callbacks, because they may still change the status or the
  // information.
  outcome.status = op.data.IoStatus.Status;
  outcome.information = op.data.IoStatus.Information;
  return outcome;
}

}  // namespace

FileOutcome OpenFile(const FileOpen& open) {
  FileOutcome outcome;
  // A path that does not resolve ends the open before any file object exists or any callback runs.
  ResolvedPath path = ResolvePath(open.path);
  if (!NT_SUCCESS(path.status)) {
    outcome.status = path.status;
    return outcome;
  }
  PETHREAD thread = ActingThread(open.processId);
  if (!thread) {
    outcome.status = STATUS_INVALID_CID;
    return outcome;
  }
  // The create does by hand what Run does for open files, since its file object is only made here
  // and the volume open follows the pre callbacks.
  KsimScopedContext context(thread, UserMode);
  PFILE_OBJECT file = NewFileObject(path.volume, path);
  FileState* state = StateOf(file);
  // Run finds the acting thread through this id in every later operation on the file.
  state->processId = open.processId;
  Operation op;
  op.iopb.MajorFunction = IRP_MJ_CREATE;
  op.data.Flags = FLTFL_CALLBACK_DATA_IRP_OPERATION;
  op.data.Thread = thread;
  op.data.RequestorMode = UserMode;
  // The I/O manager hands filters the access with its generic rights mapped.
  op.security.DesiredAccess = MapFileGenericAccess(open.access);
  op.security.FullCreateOptions = open.options;
  op.iopb.Parameters.Create.SecurityContext = &op.security;
  // The disposition takes the top 8 bits and the options the low 24. FILE_OPEN (1) with
  // FILE_NON_DIRECTORY_FILE (0x40) gives 0x01000040.
  op.iopb.Parameters.Create.Options = (open.disposition << 24) | (open.options & 0x00FFFFFF);
  op.iopb.Parameters.Create.ShareAccess = static_cast<USHORT>(open.shareAccess);
  std::vector<PendingPost> posts;
  if (RunPreCallbacks(op, path.volume, file, &posts)) {
    outcome.blocked = true;
  } else {
    ULONG_PTR information = 0;
    // The volume gets the access as the caller wrote it, generic bits included, while filters see
    // the mapped form.
    op.data.IoStatus.Status = OpenOnVolume(file, open.disposition, open.access, open.shareAccess,
                                           open.options, &information);
    op.data.IoStatus.Information = information;
  }
  RunPostCallbacks(op, path.volume, file, posts);
  outcome.information = op.data.IoStatus.Information;
  outcome.status = op.data.IoStatus.Status;
  // A cancelled open counts as blocked even if the volume opened the file. A success status is
  // turned into STATUS_CANCELLED so that the failure branch below undoes the open.
  if (state->cancelled) {
    outcome.blocked = true;
    if (NT_SUCCESS(outcome.status)) outcome.status = STATUS_CANCELLED;
  }
  // After a failure the volume's side is closed before the file object is ended, and outcome.file
  // stays null, so the caller has nothing to close.
  if (!NT_SUCCESS(outcome.status)) {
    CloseOnVolume(file);
    EndFailedOpen(file);
    return outcome;
  }
  outcome.file = file;
  return outcome;
}

FileOutcome WriteFile(PFILE_OBJECT file, uint64_t offset, const std::vector<uint8_t>& bytes) {
  Operation op;
  // Filters receive a writable pointer to this copy, and the write below takes its bytes from it.
  // An edit in place therefore reaches the file but not the caller's vector.
  std::vector<uint8_t> buffer = bytes;
  op.iopb.Parameters.Write.Length = static_cast<ULONG>(buffer.size());
  op.iopb.Parameters.Write.ByteOffset.QuadPart = static_cast<LONGLONG>(offset);
  op.iopb.Parameters.Write.WriteBuffer = buffer.data();
  return Run(file, IRP_MJ_WRITE, op, [&](FileState* state) -> NTSTATUS {
    if (state->directory) return STATUS_INVALID_DEVICE_REQUEST;
    // Each write seeks to its own offset, so the position left by an earlier operation does not
    // matter.
    if (DWORD error = state->file.Seek(static_cast<int64_t>(offset), platform::fs::FILE_BEGIN)) {
      return NtStatusFromWin32(error);
    }
    size_t written = 0;
    if (DWORD error = state->file.Write(buffer.data(), buffer.size(), &written)) {
      return NtStatusFromWin32(error);
    }
    op.data.IoStatus.Information = written;
    return STATUS_SUCCESS;
  });
}

FileOutcome RenameFile(PFILE_OBJECT file, const std::u16string& newName, bool replaceIfExists) {
  Operation op;
  // Two bytes per character plus two for a terminator, which is already zero as the vector starts
  // zeroed. FileNameLength leaves the terminator out: "b.txt" gives length 10 and a buffer of the
  // fixed part plus 12.
  std::vector<uint8_t> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + newName.size() * 2 + 2);
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = replaceIfExists;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<ULONG>(newName.size() * 2);
  std::memcpy(info->FileName, newName.data(), newName.size() * 2);
  op.iopb.Parameters.SetFileInformation.Length = static_cast<ULONG>(buffer.size());
  op.iopb.Parameters.SetFileInformation.FileInformationClass = FileRenameInformation;
  op.iopb.Parameters.SetFileInformation.ReplaceIfExists = replaceIfExists;
  op.iopb.Parameters.SetFileInformation.InfoBuffer = info;
  return Run(file, IRP_MJ_SET_INFORMATION, op, [&](FileState* state) -> NTSTATUS {
    std::u16string target = newName;
    if (target.empty() || target[0] != u'\\') {
      const size_t slash = state->openedPath.find_last_of(u'\\');
      target = state->volume->deviceName + state->openedPath.substr(0, slash + 1) + target;
    }
    ResolvedPath to = ResolvePath(target);
    if (!NT_SUCCESS(to.status)) return to.status;
    // A rename stays within one volume; moving to another is refused before the host file is
    // touched.
    if (to.volume != state->volume) return static_cast<NTSTATUS>(0xC00000D4u);  // NOT_SAME_DEVICE
    const DWORD flags = replaceIfExists ? 0x1u : 0u;  // MOVEFILE_REPLACE_EXISTING
    if (DWORD error = platform::fs::MoveFileEx(state->windowsPath, to.windowsPath, flags)) {
      return NtStatusFromWin32(error);
    }
    // The stored names change only once the move has succeeded, so a failed rename leaves the
    // state describing the old place. The normalized path is resolved again because the first
    // resolution ran before the file was there.
    state->windowsPath = to.windowsPath;
    state->openedPath = to.openedPath;
    state->normalizedPath = ResolvePath(target).normalizedPath;
    return STATUS_SUCCESS;
  });
}

FileOutcome DeleteFile(PFILE_OBJECT file) {
  Operation op;
  FILE_DISPOSITION_INFORMATION info{TRUE};
  op.iopb.Parameters.SetFileInformation.Length = sizeof info;
  op.iopb.Parameters.SetFileInformation.FileInformationClass = FileDispositionInformation;
  op.iopb.Parameters.SetFileInformation.InfoBuffer = &info;
  return Run(file, IRP_MJ_SET_INFORMATION, op, [&](FileState* state) -> NTSTATUS {
    // The handle itself must have been opened with DELETE. Nothing is removed here; the request
    // only sets the pending marks.
    if (!(state->access & DELETE)) return STATUS_ACCESS_DENIED;
    // Read back from info, which filters can reach through InfoBuffer. The FileState and the
    // FILE_OBJECT carry the same mark and must agree.
    state->deletePending = info.DeleteFile != 0;
    file->DeletePending = info.DeleteFile;
    return STATUS_SUCCESS;
  });
}

FileOutcome SetFileTimes(PFILE_OBJECT file, LONGLONG lastWriteTime, LONGLONG creationTime) {
  Operation op;
  // The members not set below stay 0, which in FILE_BASIC_INFORMATION means leave unchanged.
  FILE_BASIC_INFORMATION info{};
  info.LastWriteTime.QuadPart = lastWriteTime;
  info.CreationTime.QuadPart = creationTime;
  op.iopb.Parameters.SetFileInformation.Length = sizeof info;
  op.iopb.Parameters.SetFileInformation.FileInformationClass = FileBasicInformation;
  op.iopb.Parameters.SetFileInformation.InfoBuffer = &info;
  return Run(file, IRP_MJ_SET_INFORMATION, op, [&](FileState* state) -> NTSTATUS {
    if (!(state->access & (FILE_WRITE_ATTRIBUTES | GENERIC_WRITE))) return STATUS_ACCESS_DENIED;
    // The host keeps modification times in its own form; the request is what filters see.
    return STATUS_SUCCESS;
  });
}

FileOutcome SetEndOfFile(PFILE_OBJECT file, uint64_t size) {
  Operation op;
  FILE_END_OF_FILE_INFORMATION info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  op.iopb.Parameters.SetFileInformation.Length = sizeof info;
  op.iopb.Parameters.SetFileInformation.FileInformationClass = FileEndOfFileInformation;
  op.iopb.Parameters.SetFileInformation.InfoBuffer = &info;
  return Run(file, IRP_MJ_SET_INFORMATION, op, [&](FileState* state) -> NTSTATUS {
    if (state->directory || !state->file) return STATUS_INVALID_PARAMETER;
    if (!(state->access & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL)))
      return STATUS_ACCESS_DENIED;
    // SetEndOfFile cuts or extends the file at the current position, so the seek decides the new
    // size. Size 0 empties the file.
    if (DWORD error = state->file.Seek(static_cast<int64_t>(size), platform::fs::FILE_BEGIN)) {
      return NtStatusFromWin32(error);
    }
    return NtStatusFromWin32(state->file.SetEndOfFile());
  });
}

FileOutcome FsControl(PFILE_OBJECT file, ULONG controlCode, const std::vector<uint8_t>& input) {
  Operation op;
  // The system buffer of a METHOD_BUFFERED request, aligned as the I/O manager allocates it.
  std::vector<uint64_t> system((input.size() + 7) / 8 + 1, 0);
  // The buffer is sized in 8-byte words with one to spare: 10 input bytes give (10 + 7) / 8 + 1 =
  // 3 words, 24 bytes. Empty input still has a word, but filters are handed a null pointer for it.
  if (!input.empty()) std::memcpy(system.data(), input.data(), input.size());
  op.iopb.MinorFunction = IRP_MN_USER_FS_REQUEST;
  op.iopb.Parameters.FileSystemControl.FsControlCode = controlCode;
  op.iopb.Parameters.FileSystemControl.InputBufferLength = static_cast<ULONG>(input.size());
  op.iopb.Parameters.FileSystemControl.InputBuffer = input.empty() ? nullptr : system.data();
  return Run(file, IRP_MJ_FILE_SYSTEM_CONTROL, op, [&](FileState* state) -> NTSTATUS {
    if (controlCode != FSCTL_SET_ZERO_DATA) return STATUS_INVALID_DEVICE_REQUEST;
    if (input.size() < sizeof(FILE_ZERO_DATA_INFORMATION)) return STATUS_INVALID_PARAMETER;
    if (state->directory || !state->file) return STATUS_INVALID_PARAMETER;
    FILE_ZERO_DATA_INFORMATION range{};
    std::memcpy(&range, input.data(), sizeof range);
    const LONGLONG from = range.FileOffset.QuadPart;
    const LONGLONG to = range.BeyondFinalZero.QuadPart;
    // The range runs up to but not including BeyondFinalZero: 4096 to 8192 writes 4096 zeros at
    // offset 4096. Equal ends are valid and write nothing; a negative start or reversed range is
    // refused.
    if (from < 0 || to < from) return STATUS_INVALID_PARAMETER;
    const std::vector<uint8_t> zeros(static_cast<size_t>(std::min<LONGLONG>(to - from, 1 << 20)));
    if (DWORD error = state->file.Seek(from, platform::fs::FILE_BEGIN)) {
      return NtStatusFromWin32(error);
    }
    size_t written = 0;
    return NtStatusFromWin32(state->file.Write(zeros.data(), zeros.size(), &written));
  });
}

FileOutcome MapFile(PFILE_OBJECT file, ULONG pageProtection, KPROCESSOR_MODE mode,
                    ULONG_PTR topLevelIrp) {
  Operation op;
  op.iopb.Parameters.AcquireForSectionSynchronization.SyncType = SyncTypeCreateSection;
  op.iopb.Parameters.AcquireForSectionSynchronization.PageProtection = pageProtection;
  // The lambda only reports success, as the callbacks are the whole effect. This is the one
  // operation that passes its own mode and top-level IRP; the others run as UserMode with 0.
  return Run(
      file, IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION, op,
      [&](FileState*) -> NTSTATUS { return STATUS_SUCCESS; }, mode, topLevelIrp);
}

void CompleteNextOperationAtDispatchLevel() {
  FltManager& m = Manager();
  std::lock_guard lock(m.mutex);
  // Stays set until an operation uses it or Manager() resets it for a new machine.
  m.completeNextAtDispatch = true;
}

FileOutcome CloseFile(PFILE_OBJECT file) {
  Operation op;
  FileOutcome outcome = Run(file, IRP_MJ_CLEANUP, op, [](FileState* state) -> NTSTATUS {
    state->cleanedUp = true;
    return STATUS_SUCCESS;
  });
  // The file was closed before; going on would close it on the volume twice and queue it twice.
  // Other failures continue, so a process with no running thread skips the callbacks but its file
  // is still closed.
  if (outcome.status == STATUS_INVALID_HANDLE) return outcome;
  CloseOnVolume(file);
  // The program's handle is gone; the oldest lingering file object is handed
  // out and goes unless a filter holds it.
  PFILE_OBJECT oldest = nullptr;
  {
    FltManager& m = Manager();
    std::lock_guard lock(m.mutex);
    m.lingeringClosedFiles.push_back(file);
    // With a limit of 64, the 65th close pushes out the first file closed. The release itself
    // waits until the lock's scope has ended.
    if (m.lingeringClosedFiles.size() > kLingeringClosedFiles) {
      oldest = m.lingeringClosedFiles.front();
      m.lingeringClosedFiles.pop_front();
      StateOf(oldest)->handedOut = true;
    }
  }
  if (oldest) ReleaseFileIfDone(oldest);
  return outcome;
}

void FailNextNameQuery() {
  FltManager& m = Manager();
  std::lock_guard lock(m.mutex);
  m.failNextNameQuery = true;
}

void AddVolume(const std::u16string& deviceName, wchar_t drive, platform::fs::FileSystemKind kind) {
  // Runs before the duplicate check, so a known name has its drive mapping set again while its
  // FLT_VOLUME stays as it was.
  platform::fs::MapVolume(ToWide(deviceName), drive, kind);
  FltManager& m = Manager();
  std::lock_guard lock(m.mutex);
  // FltStartFiltering copies the volume list once, so a volume added later gets no instance from
  // it.
  if (m.VolumeByName(deviceName)) return;
  auto volume = std::make_unique<FLT_VOLUME>();
  volume->deviceName = deviceName;
  volume->drive = drive;
  volume->fileSystem = kind == platform::fs::FileSystemKind::kFat32  ? FLT_FSTYPE_FAT
                       : kind == platform::fs::FileSystemKind::kRefs ? FLT_FSTYPE_REFS
                       : kind == platform::fs::FileSystemKind::kRaw  ? FLT_FSTYPE_RAW
                                                                     : FLT_FSTYPE_NTFS;
  // The count includes the redirector: two local volumes plus it give 0x1A2B4003. Manager()
  // numbers its own volumes from 0x1A2B3C01, which keeps the two ranges 0x400 apart.
  volume->serial = 0x1A2B4000 + static_cast<ULONG>(m.volumes.size());
  // Before the network redirector, which stays last.
  m.volumes.insert(m.volumes.end() - 1, std::move(volume));
}

void SetVolumeDisk(const std::u16string& deviceName, ULONG deviceFlags, USHORT sectorSize,
                   uint64_t gptAttributes) {
  FltManager& m = Manager();
  std::lock_guard lock(m.mutex);
  FLT_VOLUME* volume = m.VolumeByName(deviceName);
  // An unknown name is ignored without a sign to the caller, so the volume must exist first.
  if (!volume) return;
  // Replaces the flags rather than adding to them; DO_SYSTEM_BOOT_PARTITION must be passed again
  // to survive.
  volume->disk.Flags = deviceFlags;
  volume->sectorSize = sectorSize;
  volume->gptAttributes = gptAttributes;
}

FileRecords CountFileRecords() {
  FltManager& m = Manager();
  std::lock_guard lock(m.mutex);
  // All four sizes are read under one lock, so they describe the same moment.
  return FileRecords{m.fileObjects.size(), m.fileStates.size(), m.streams.size(),
                     m.sections.size()};
}

size_t OutstandingFileNames() {
  FltManager& m = Manager();
  std::lock_guard lock(m.mutex);
  return m.names.size();
}

}  // namespace platform::kernel::test
