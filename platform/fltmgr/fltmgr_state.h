#pragma once

// The Filter Manager's state, shared by its source files (not for drivers).

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/fltmgr/fltkernel.h"
#include "platform/fs/file.h"

namespace platform::kernel {

struct FLT_VOLUME {
  std::u16string deviceName;  // \Device\HarddiskVolumeN or \Device\Mup
  wchar_t drive = 0;          // 0 for the network redirector
  FLT_FILESYSTEM_TYPE fileSystem = FLT_FSTYPE_NTFS;
  bool remote = false;
  bool writable = true;
  ULONG serial = 0;
  USHORT sectorSize = 512;
  uint64_t gptAttributes = 0;
  DEVICE_OBJECT disk{};  // local volumes only
  bool diskInserted = false;
  bool SupportsStreamContexts() const {
    return fileSystem == FLT_FSTYPE_NTFS || fileSystem == FLT_FSTYPE_REFS;
  }
};

struct FLT_INSTANCE {
  FLT_FILTER* filter = nullptr;
  FLT_VOLUME* volume = nullptr;
  PFLT_CONTEXT context = nullptr;
  bool tornDown = false;
};

struct FLT_FILTER {
  FLT_REGISTRATION registration{};
  std::vector<FLT_OPERATION_REGISTRATION> operations;
  std::vector<FLT_CONTEXT_REGISTRATION> contexts;
  bool started = false;
  bool unregistered = false;
  std::vector<FLT_INSTANCE*> instances;
  const FLT_OPERATION_REGISTRATION* Operation(UCHAR major) const {
    for (const auto& op : operations) {
      if (op.MajorFunction == major) return &op;
    }
    return nullptr;
  }
  const FLT_CONTEXT_REGISTRATION* ContextType(FLT_CONTEXT_TYPE type) const {
    for (const auto& c : contexts) {
      if (c.ContextType == type) return &c;
    }
    return nullptr;
  }
};

// A stream: the same file (volume, file id, stream name) whatever handle opens
// it, so stream contexts set through one handle are seen through another.
struct StreamKey {
  const FLT_VOLUME* volume;
  uint64_t fileId;
  std::u16string streamName;  // upper-cased; empty for the default stream
  bool operator<(const StreamKey& o) const {
    return std::tie(volume, fileId, streamName) < std::tie(o.volume, o.fileId, o.streamName);
  }
};

struct Stream {
  StreamKey key;
  int opens = 0;
  std::map<FLT_INSTANCE*, PFLT_CONTEXT> contexts;
};

// What an open holds; the file object's FsContext2 points at it.
struct FileState {
  FLT_VOLUME* volume = nullptr;
  Stream* stream = nullptr;
  std::u16string openedPath;      // volume-relative, as the caller gave it
  std::u16string normalizedPath;  // volume-relative, long names as stored
  std::wstring windowsPath;       // C:\... for platform/fs
  platform::fs::File file;
  bool directory = false;
  bool filterIo = false;  // the filter's own open: no callbacks run for it
  bool deletePending = false;
  bool cleanedUp = false;
  bool closed = false;
  bool cancelled = false;
  // A process's image file object: cleaned up, but the section keeps its
  // stream; queries still work on it, reads fail with STATUS_FILE_CLOSED.
  bool mappedImage = false;
  // The opener handed the file object out (to a handle, or a test open let go):
  // from then on it goes with its last handle and reference once closed.
  bool handedOut = false;
  ACCESS_MASK access = 0;
  ULONG processId = 0;
  uint64_t position = 0;
  std::map<FLT_INSTANCE*, PFLT_CONTEXT> handleContexts;
};

struct FltManager {
  std::recursive_mutex mutex;
  uint64_t kernelGeneration = 0;
  std::vector<std::unique_ptr<FLT_VOLUME>> volumes;
  std::vector<std::unique_ptr<FLT_FILTER>> filters;
  std::vector<std::unique_ptr<FLT_INSTANCE>> instances;
  std::map<StreamKey, std::unique_ptr<Stream>> streams;
  // A stream's sections: made when a process maps the file or an open joins
  // the stream, and freed with the stream (a mapped image holds an open of
  // its stream for as long as the image is mapped).
  std::map<StreamKey, std::unique_ptr<SECTION_OBJECT_POINTERS>> sections;
  std::vector<std::unique_ptr<FILE_OBJECT>> fileObjects;
  std::vector<std::unique_ptr<FileState>> fileStates;
  // Test opens closed most recently, kept while a test may still look at them.
  std::deque<PFILE_OBJECT> lingeringClosedFiles;
  std::map<HANDLE, FILE_OBJECT*> handles;
  ULONG_PTR nextHandle = 0;
  std::map<PFLT_FILE_NAME_INFORMATION, LONG> names;
  bool failNextNameQuery = false;
  // The next operation's post callbacks run at DISPATCH_LEVEL (test control).
  bool completeNextAtDispatch = false;

  FLT_VOLUME* VolumeForDrive(wchar_t drive);
  // The stream's section pointers, made on first use (mutex held).
  PSECTION_OBJECT_POINTERS SectionsFor(const StreamKey& key);
  FLT_VOLUME* VolumeByName(std::u16string_view deviceName);
};

// The manager of the running kernel (made afresh for each machine).
FltManager& Manager();

FileState* StateOf(PFILE_OBJECT fileObject);

// A Windows or NT path resolved to its volume and names.
struct ResolvedPath {
  NTSTATUS status = STATUS_SUCCESS;
  FLT_VOLUME* volume = nullptr;
  std::wstring windowsPath;       // C:\dir\a.txt
  std::u16string openedPath;      // \dir\a.txt as given
  std::u16string normalizedPath;  // \dir\a.txt as stored (final part as given when new)
  std::u16string streamName;
};
// Accepts C:\..., \??\C:\..., \DosDevices\C:\... and \Device\HarddiskVolumeN\...
ResolvedPath ResolvePath(std::u16string_view path);

// Runs every instance's callbacks around an operation on a file object.
struct Operation {
  FLT_CALLBACK_DATA data{};
  FLT_IO_PARAMETER_BLOCK iopb{};
  IO_SECURITY_CONTEXT security{};
};
// Pre callbacks; true when one completed the operation (status in IoStatus).
// The post callbacks to run are recorded in the returned list.
struct PendingPost {
  FLT_INSTANCE* instance;
  PFLT_POST_OPERATION_CALLBACK callback;
  PVOID completionContext;
};
bool RunPreCallbacks(Operation& op, FLT_VOLUME* volume, PFILE_OBJECT fileObject,
                     std::vector<PendingPost>* posts);
void RunPostCallbacks(Operation& op, FLT_VOLUME* volume, PFILE_OBJECT fileObject,
                      const std::vector<PendingPost>& posts);

// Makes a file object for an open (before the file system opens it).
PFILE_OBJECT NewFileObject(FLT_VOLUME* volume, const ResolvedPath& path);
// Opens the file on the volume for the file object; IoStatus as the file system gives it.
NTSTATUS OpenOnVolume(PFILE_OBJECT fileObject, ULONG disposition, ACCESS_MASK access,
                      ULONG shareAccess, ULONG createOptions, ULONG_PTR* information);
// Ends an open: stream-handle contexts go; the stream's go with its last open.
void CloseOnVolume(PFILE_OBJECT fileObject);
// Frees a closed file object and its state once it was handed out and no
// handle or reference holds it any more, as the I/O manager frees a file
// object with its last reference.
void ReleaseFileIfDone(PFILE_OBJECT fileObject);
// A failed open's file object (its open on the volume ended or never began):
// closed, and freed unless a filter still references it.
void EndFailedOpen(PFILE_OBJECT fileObject);

NTSTATUS NtStatusFromWin32(DWORD error);
std::u16string ToU16(std::wstring_view text);
std::wstring ToWide(std::u16string_view text);

// Unlinks and releases every context the instance holds (teardown).
void DeleteInstanceContexts(FLT_INSTANCE* instance);
void DeleteStreamContexts(Stream* stream);
void DeleteHandleContexts(FileState* state);

}  // namespace platform::kernel
