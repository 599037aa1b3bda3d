// File objects over platform/fs, the callbacks around each operation, names,
// and the filter's own I/O below it.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/base/error.h"
#include "platform/fltmgr/fltmgr_state.h"
#include "platform/fs/attributes.h"
#include "platform/fs/nt_file.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "platform/fs/usn_journal.h"
#include "platform/kernel/kernel_state.h"
#include "platform/pe/pe_image.h"
#include "platform/security/file_security.h"
#include "platform/security/security_descriptor.h"

namespace platform::kernel {
namespace {

// Pool tag for name blocks. NewNameInformation allocates with it and FltReleaseFileNameInformation
// frees with it, so the two uses have to stay the same.
constexpr ULONG kNameTag = PoolTag("FMfn");

// Post-operation work a filter asked to run once the completion is below
// DISPATCH_LEVEL (FltDoCompletionProcessingWhenSafe).
struct DeferredCompletion {
  // Held by pointer, while the related objects below are copied by value. The callback data must
  // therefore stay alive until RunPostCallbacks has drained the list.
  PFLT_CALLBACK_DATA data;
  FLT_RELATED_OBJECTS objects;
  PVOID completionContext;
  FLT_POST_OPERATION_FLAGS flags;
  PFLT_POST_OPERATION_CALLBACK callback;
};
// Filled by FltDoCompletionProcessingWhenSafe and drained by RunPostCallbacks on the same thread,
// so it needs no lock.
thread_local std::vector<DeferredCompletion> t_deferred;

// Compares without regard to case. It says nothing about what follows the prefix, so callers that
// match whole path components check the next character themselves.
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() &&
         UpperCase(text.substr(0, prefix.size())) == UpperCase(prefix);
}

// The volume-relative part of a Windows path ("C:\a\b" gives "\a\b").
std::u16string VolumeRelative(const std::wstring& windowsPath) {
  // Drops the drive letter and the colon. A bare "C:" leaves nothing and becomes the root "\".
  std::u16string rest = ToU16(windowsPath.size() > 2 ? windowsPath.substr(2) : L"");
  return rest.empty() ? u"\\" : rest;
}

// Long names as stored: the existing part of the path in the case the volume
// keeps, the part still to be created as given.
std::u16string StoredForm(const std::wstring& windowsPath) {
  namespace sfs = std::filesystem;
  // Tries the whole path first, then its parent folder, then gives up and keeps the spelling it
  // was given. For "C:\Dir\new.txt" where only the folder exists, and is stored as "dir", the
  // result is "\dir\new.txt".
  auto host = platform::fs::TryToHostPath(windowsPath);
  std::error_code ec;
  if (host && sfs::exists(*host, ec)) {
    if (auto stored = platform::fs::ToWindowsPath(*host)) return VolumeRelative(*stored);
  }
  const size_t slash = windowsPath.find_last_of(L'\\');
  // A file directly in the root has its last backslash at index 2 and skips this step. Its parent
  // would come back as "\", and joining "\new.txt" to that would double the backslash.
  if (slash != std::wstring::npos && slash > 2) {
    auto parent = platform::fs::TryToHostPath(windowsPath.substr(0, slash));
    if (parent && sfs::exists(*parent, ec)) {
      if (auto stored = platform::fs::ToWindowsPath(*parent)) {
        return VolumeRelative(*stored) + ToU16(windowsPath.substr(slash));
      }
    }
  }
  return VolumeRelative(windowsPath);
}

// The file reference NTFS gives a file, the same number its change-journal
// records carry, so the two can be matched.
uint64_t FileIdOf(const std::wstring& windowsPath) {
  // Zero means that the path has no host form. ImageSectionOf and BindImageFile take a zero as "no
  // such file" and stop.
  auto host = platform::fs::TryToHostPath(windowsPath);
  if (!host) return 0;
  return platform::fs::FileReferenceOf(*host);
}

// Builds a reference-counted name block. The caller gets it with one reference and gives it back
// through FltReleaseFileNameInformation; null means that the pool had no room.
PFLT_FILE_NAME_INFORMATION NewNameInformation(const std::u16string& name, const FLT_VOLUME* volume,
                                              ULONG format) {
  // One allocation holds the structure, the text right behind it and a terminating zero. A name of
  // 20 characters takes 40 bytes of text plus 2, giving Length 40 and MaximumLength 42.
  const size_t bytes = name.size() * 2;
  void* block =
      ExAllocatePoolWithTag(PagedPool, sizeof(FLT_FILE_NAME_INFORMATION) + bytes + 2, kNameTag);
  if (!block) return nullptr;
  // Constructed in place inside the pool block, which is why the release calls the destructor by
  // hand before it frees the pool.
  auto* info = new (block) FLT_FILE_NAME_INFORMATION{};
  auto* text = reinterpret_cast<char16_t*>(info + 1);
  std::memcpy(text, name.data(), bytes);
  text[name.size()] = 0;
  info->Size = sizeof(FLT_FILE_NAME_INFORMATION);
  info->Format = format;
  info->Name = UNICODE_STRING{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes + 2), text};
  // The volume part is a view of the first characters of the same text, so the name has to begin
  // with the volume's device name. The minimum keeps the view inside a shorter name.
  const size_t volumeLength = std::min(volume->deviceName.size(), name.size());
  info->Volume = UNICODE_STRING{static_cast<USHORT>(volumeLength * 2),
                                static_cast<USHORT>(volumeLength * 2), text};
  FltManager& m = Manager();
  std::lock_guard lock(m.mutex);
  // The count lives in this table and not in the block. A pointer that is missing from the table
  // is treated as a bad reference and stops the machine.
  m.names[info] = 1;
  return info;
}

// Joins device name, path and stream suffix. Every format other than "opened" gets the normalized
// path, so QueryFileName checks the format before it calls this.
std::u16string NameOf(const FileState* state, ULONG format) {
  std::u16string path =
      (format & 0xFF) == FLT_FILE_NAME_OPENED ? state->openedPath : state->normalizedPath;
  std::u16string name = state->volume->deviceName + path;
  // The suffix comes from the stream's key, which holds the name in upper case. Before the open
  // has joined a stream there is no suffix here, and QueryFileName adds the one from the file
  // object's name.
  if (state->stream && !state->stream->key.streamName.empty()) {
    name += u":" + state->stream->key.streamName;
  }
  return name;
}

// Takes a one-shot request to fail a name query. Test and reset happen under one lock, so a single
// request fails a single query even when several threads ask at once.
bool ConsumeNameFailure() {
  FltManager& m = Manager();
  std::lock_guard lock(m.mutex);
  if (!m.failNextNameQuery) return false;
  m.failNextNameQuery = false;
  return true;
}

// A process's image file: the sections of the stream its NT path names.
PSECTION_OBJECT_POINTERS ImageSectionOf(std::u16string_view ntPath) {
  // Gives null when there is no kernel, the path does not resolve, the volume has no drive behind
  // it or the file has no number.
  if (!Kernel::CurrentOrNull()) return nullptr;
  ResolvedPath path = ResolvePath(ntPath);
  if (!NT_SUCCESS(path.status) || !path.volume || path.volume->drive == 0) return nullptr;
  const uint64_t id = FileIdOf(path.windowsPath);
  if (id == 0) return nullptr;
  FltManager& m = Manager();
  std::lock_guard lock(m.mutex);
  // Uses the same key form as JoinStream: volume, file number and upper-case stream name. An image
  // and an ordinary open of the same file therefore share one set of section pointers.
  return m.SectionsFor(StreamKey{path.volume, id, UpperCase(path.streamName)});
}

// One more open of the stream (made on its first open), held by the state;
// the caller holds the manager's lock.
void JoinStream(FltManager& m, PFILE_OBJECT fileObject, FileState* state, const StreamKey& key) {
  // The lookup creates an empty entry for a stream not seen before, which the next lines fill.
  // Later opens find the existing stream and only raise its count.
  auto& stream = m.streams[key];
  if (!stream) {
    stream = std::make_unique<Stream>();
    stream->key = key;
  }
  ++stream->opens;
  state->stream = stream.get();
  // Opens of one stream get the same FsContext value, while FsContext2 holds the state that
  // belongs to the single open.
  fileObject->FsContext = stream.get();
  fileObject->SectionObjectPointer = m.SectionsFor(key);
}

// The stream's last open went: the stream and its section pointers go (the
// caller deleted its contexts and holds the manager's lock).
void DropStreamLocked(FltManager& m, Stream* stream) {
  // The callers let go of the lock between counting down to zero and coming here. An open that
  // joined in between has raised the count again, and the stream then has to stay.
  if (stream->opens != 0) return;
  // Copied on purpose: erasing the entry destroys the stream that holds the key, and the second
  // erase still needs it.
  const StreamKey key = stream->key;
  m.streams.erase(key);
  m.sections.erase(key);
}

// A process's image file object joins the files kept here: the image section
// holds one open of its stream until the process is freed (as the system's
// cache keeps a mapped image's stream), so its stream contexts outlive every
// handle to the file.
void BindImageFile(PFILE_OBJECT fileObject) {
  // A file object that already has a state is left alone, so binding twice does not count a second
  // open.
  if (!Kernel::CurrentOrNull() || StateOf(fileObject)) return;
  ResolvedPath path = ResolvePath(fileObject->KsimName);
  if (!NT_SUCCESS(path.status) || !path.volume || path.volume->drive == 0) return;
  const uint64_t id = FileIdOf(path.windowsPath);
  if (id == 0) return;
  auto state = std::make_unique<FileState>();
  state->volume = path.volume;
  state->openedPath = path.openedPath;
  state->normalizedPath = path.normalizedPath;
  state->windowsPath = path.windowsPath;
  // No handle stands behind this object, so it starts out closed. FltReadFile then refuses it,
  // while the mappedImage mark below lets information queries and controls through.
  state->cleanedUp = true;
  state->closed = true;
  state->mappedImage = true;
  FltManager& m = Manager();
  std::lock_guard lock(m.mutex);
  JoinStream(m, fileObject, state.get(), StreamKey{path.volume, id, UpperCase(path.streamName)});
  fileObject->FsContext2 = state.get();
  // Just the state is stored here. The file object itself is not added to m.fileObjects, and
  // ReleaseFileIfDone leaves mapped images alone.
  m.fileStates.push_back(std::move(state));
}

// The machine freed a process: its image's hold on the stream ends, and the
// stream with its contexts goes when nothing else opens it.
void ReleaseImageFile(PFILE_OBJECT fileObject) {
  if (!Kernel::CurrentOrNull()) return;
  FileState* state = StateOf(fileObject);
  // Files opened by handle go through CloseOnVolume and ReleaseFileIfDone instead; this path ends
  // the hold taken by BindImageFile.
  if (!state || !state->mappedImage) return;
  Stream* last = nullptr;
  FltManager& m = Manager();
  {
    std::lock_guard lock(m.mutex);
    // Remembers the stream if this was its last open. The contexts are deleted after the lock is
    // released, and DropStreamLocked checks the count again under a new lock.
    if (state->stream && --state->stream->opens == 0) last = state->stream;
  }
  if (last) DeleteStreamContexts(last);
  std::lock_guard lock(m.mutex);
  if (last) DropStreamLocked(m, last);
  for (auto it = m.fileStates.begin(); it != m.fileStates.end(); ++it) {
    if (it->get() == state) {
      // Erasing frees the state and invalidates the iterator, so the loop has to stop here.
      m.fileStates.erase(it);
      break;
    }
  }
}

// The loader's view of an image file: its headers and each section's file
// data at the section's relative address, SizeOfImage bytes in all. Views
// beyond kMaxImageView are not made (the process then has no readable image).
constexpr uint32_t kMaxImageView = 256u << 20;

// Fills the view with the image as it would lie in memory. After a false return the view may
// already be resized and partly filled, so its content counts only when the result is true.
bool BuildImageView(std::u16string_view ntPath, std::vector<uint8_t>* view) {
  if (!Kernel::CurrentOrNull()) return false;
  ResolvedPath path = ResolvePath(ntPath);
  if (!NT_SUCCESS(path.status) || !path.volume || path.volume->drive == 0) return false;
  DWORD error = 0;
  platform::fs::File file = platform::fs::File::Open(path.windowsPath, platform::fs::GENERIC_READ,
                                                     7, platform::fs::OPEN_EXISTING, 0, &error);
  if (!file) return false;
  // Lets the PE parser read from the open file. It borrows the file by pointer and so must not
  // outlive it.
  struct FileReader : platform::pe::ImageReader {
    platform::fs::File* file;
    uint64_t bytes;
    uint64_t size() const override { return bytes; }
    bool Read(uint64_t offset, void* out, size_t n) const override {
      // The first test keeps the subtraction in the second from wrapping. With a file of 100
      // bytes, offset 90 and 20 bytes wanted, 20 is more than the 10 left and the read is refused.
      if (offset > bytes || n > bytes - offset) return false;
      size_t read = 0;
      // A short read counts as a failure, so the parser does not work on bytes that were not
      // filled.
      return file->ReadAt(offset, out, n, &read) == ERROR_SUCCESS && read == n;
    }
  } reader;
  reader.file = &file;
  uint64_t size = 0;
  if (file.Size(&size) != ERROR_SUCCESS) return false;
  // Has to be set before ReadHeaders, because the bounds check in Read depends on it.
  reader.bytes = size;
  const auto headers = platform::pe::ReadHeaders(reader);
  if (!headers) return false;
  // SizeOfImage and SizeOfHeaders stand at the same offsets in both optional headers.
  uint32_t peOffset = 0;
  uint32_t sizes[2] = {};
  // The new header's offset stands at 0x3C. From there, 4 bytes of signature and 20 of file header
  // lead to the optional header, where SizeOfImage is at 56 and SizeOfHeaders follows at 60, so
  // one read of 8 bytes gets both. With an offset of 0x80 that is 128 + 80 = 208. The 64-bit sum
  // cannot wrap for a large offset.
  if (!reader.Read(0x3C, &peOffset, 4) || !reader.Read(uint64_t{peOffset} + 24 + 56, sizes, 8)) {
    return false;
  }
  const uint32_t imageSize = sizes[0];
  // Limited to the image size, so that copying the headers cannot run past the end of the view.
  const uint32_t headerSize = std::min(sizes[1], imageSize);
  // Checked before the view is allocated, since the size comes from the file. Exactly 256 MiB is
  // still accepted.
  if (imageSize == 0 || imageSize > kMaxImageView) return false;
  // Zero-filled first, so gaps between sections and the tail beyond a section's file data read as
  // zero.
  view->assign(imageSize, 0);
  if (!reader.Read(0, view->data(), std::min<uint64_t>(headerSize, size))) return false;
  for (const platform::pe::Section& section : headers->sections) {
    // Skips sections that start beyond the image. This also keeps the subtraction on the next line
    // above zero.
    if (section.virtual_address >= imageSize) continue;
    const uint32_t room = imageSize - section.virtual_address;
    // A section that gives no virtual size is taken to be as long as its file data.
    const uint32_t wanted = section.virtual_size ? section.virtual_size : section.raw_size;
    // The smallest of the file data, the room left in the view and the wanted length. With raw
    // size 0x600, virtual size 0x450 and 0x3000 bytes of room, 0x450 bytes are copied.
    uint64_t count = std::min<uint64_t>({section.raw_size, room, wanted});
    if (section.raw_offset >= size) continue;
    // In a file that ends early, the part that exists is copied and the rest of the section stays
    // zero.
    count = std::min<uint64_t>(count, size - section.raw_offset);
    if (count && !reader.Read(section.raw_offset, view->data() + section.virtual_address, count)) {
      return false;
    }
  }
  return true;
}

// A control on a mapped image's file object goes through a new read open of
// the file, as the file system still knows the file behind it.
platform::fs::File* ControlFile(FileState* state, platform::fs::File* temporary) {
  // The result points either into the state or at the caller's temporary, so the temporary must
  // live as long as the pointer is used. Null means that the file could not be opened again.
  if (!state->mappedImage) return &state->file;
  DWORD error = 0;
  *temporary = platform::fs::File::Open(state->windowsPath, platform::fs::GENERIC_READ, 7,
                                        platform::fs::OPEN_EXISTING, 0, &error);
  return *temporary ? temporary : nullptr;
}

// Runs when a file handle is closed through the kernel's handle table. The closed test keeps a
// file that FltCancelFileOpen already closed from being closed again; the object is then freed if
// nothing else uses it.
void CloseFileHandle(PVOID object) {
  auto* fileObject = static_cast<PFILE_OBJECT>(object);
  if (FileState* state = StateOf(fileObject); state && !state->closed) CloseOnVolume(fileObject);
  ReleaseFileIfDone(fileObject);
}

// Does not close anything: ReleaseFileIfDone frees the object only if its open has already been
// closed.
void ReleaseFileObject(PVOID object) {
  ReleaseFileIfDone(static_cast<PFILE_OBJECT>(object));
}

}  // namespace

// The state hangs off FsContext2, and null means that the object has none. The pointer does not
// own the state; m.fileStates does.
FileState* StateOf(PFILE_OBJECT fileObject) {
  return fileObject ? static_cast<FileState*>(fileObject->FsContext2) : nullptr;
}

// Errors not listed here become STATUS_UNSUCCESSFUL. A caller that needs to tell another error
// apart has to test for it first, as FltFsControlFile does for an inactive journal.
NTSTATUS NtStatusFromWin32(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return STATUS_OBJECT_NAME_COLLISION;
    case ERROR_ACCESS_DENIED:
      return STATUS_ACCESS_DENIED;
    case ERROR_SHARING_VIOLATION:
      return STATUS_SHARING_VIOLATION;
    case ERROR_INVALID_NAME:
      return STATUS_OBJECT_NAME_INVALID;
    case ERROR_DISK_FULL:
      return STATUS_DISK_FULL;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// Turns a kernel path into a volume, a stream name and three spellings of the path: as opened, as
// stored on the volume, and as a Windows path. Failure is reported in the status field. The file
// need not exist, so names about to be created resolve as well.
ResolvedPath ResolvePath(std::u16string_view input) {
  ResolvedPath r;
  std::u16string path(input);
  if (StartsWithNoCase(path, u"\\DosDevices\\")) path = u"\\??\\" + path.substr(12);
  // The object manager's link to the system folder.
  if (StartsWithNoCase(path, u"\\SystemRoot") && (path.size() == 11 || path[11] == u'\\')) {
    path = u"\\??\\C:\\Windows" + path.substr(11);
  }
  FltManager& m = Manager();
  std::u16string rest;
  {
    // Covers the volume lookup alone; the file system work further down runs without the lock.
    std::lock_guard lock(m.mutex);
    for (auto& v : m.volumes) {
      const auto& device = v->deviceName;
      // The prefix must end at a component boundary. Otherwise "\Device\HarddiskVolume10\a" would
      // match a volume named "\Device\HarddiskVolume1".
      if (StartsWithNoCase(path, device) &&
          (path.size() == device.size() || path[device.size()] == u'\\')) {
        r.volume = v.get();
        rest = path.substr(device.size());
        break;
      }
    }
    if (!r.volume) {
      std::u16string dos = StartsWithNoCase(path, u"\\??\\") ? path.substr(4) : path;
      if (dos.size() >= 2 && dos[1] == u':') {
        r.volume = m.VolumeForDrive(static_cast<wchar_t>(dos[0]));
        rest = dos.substr(2);
      }
    }
  }
  if (!r.volume) {
    r.status = STATUS_OBJECT_PATH_NOT_FOUND;
    return r;
  }
  // A path that names just the volume means its root folder.
  if (rest.empty()) rest = u"\\";
  // A stream name follows the final component after a colon.
  const size_t slash = rest.find_last_of(u'\\');
  // Starts at the last backslash, so a colon in an earlier component is not taken for a stream
  // separator.
  const size_t colon = rest.find(u':', slash == std::u16string::npos ? 0 : slash);
  if (colon != std::u16string::npos) {
    r.streamName = rest.substr(colon + 1);
    rest.resize(colon);
    // The unnamed data stream can be spelled out, and is then the same as no stream name:
    // "a.txt::$DATA" leaves ":$DATA" here, which is cleared. A named stream just loses its type,
    // so "a.txt:s:$DATA" gives "s".
    if (StartsWithNoCase(r.streamName, u":$DATA") || UpperCase(r.streamName) == u"$DATA") {
      r.streamName.clear();
    } else if (r.streamName.size() > 6 &&
               UpperCase(r.streamName.substr(r.streamName.size() - 6)) == u":$DATA") {
      r.streamName.resize(r.streamName.size() - 6);
    }
  }
  // Keeps the caller's spelling and case, without the stream name.
  r.openedPath = rest;
  if (r.volume->drive == 0) {
    // The network redirector: names only, no files behind them here.
    r.normalizedPath = rest;
    return r;
  }
  // Joins drive letter, colon and rest, so "\a\b" on drive C becomes "C:\a\b" before it is
  // normalized.
  std::wstring windows = std::wstring(1, r.volume->drive) + L":" + ToWide(rest);
  DWORD error = 0;
  auto normalized = platform::fs::NormalizeWindowsPath(windows, &error);
  if (!normalized) {
    r.status = STATUS_OBJECT_NAME_INVALID;
    return r;
  }
  r.windowsPath = *normalized;
  r.normalizedPath = StoredForm(r.windowsPath);
  return r;
}

// Makes a file object and its state without opening anything; OpenOnVolume does that next. Both
// are owned by the manager's lists, and the returned pointer is valid until ReleaseFileIfDone
// removes them.
PFILE_OBJECT NewFileObject(FLT_VOLUME* volume, const ResolvedPath& path) {
  FltManager& m = Manager();
  auto fileObject = std::make_unique<FILE_OBJECT>();
  auto state = std::make_unique<FileState>();
  state->volume = volume;
  state->openedPath = path.openedPath;
  state->normalizedPath = path.normalizedPath;
  state->windowsPath = path.windowsPath;
  state->processId = KsimHandleToId(PsGetCurrentProcessId());
  // The name carries the stream name after a colon. OpenOnVolume and QueryFileName read it back
  // from there, as the state has no stream yet.
  fileObject->KsimName = path.openedPath;
  if (!path.streamName.empty()) fileObject->KsimName += u":" + path.streamName;
  // FileName points into the buffer of KsimName, so KsimName must not be changed after this line.
  RtlInitUnicodeString(&fileObject->FileName, fileObject->KsimName.c_str());
  fileObject->FsContext2 = state.get();
  // Taken before the unique pointer is moved into the list, which leaves that pointer empty.
  PFILE_OBJECT raw = fileObject.get();
  {
    std::lock_guard lock(m.mutex);
    // The stream name rides with the state until the open finds the stream.
    state->stream = nullptr;
    m.fileObjects.push_back(std::move(fileObject));
    m.fileStates.push_back(std::move(state));
  }
  KsimInsertObject(raw, IoFileObjectType);
  return raw;
}

NTSTATUS OpenOnVolume(PFILE_OBJECT fileObject, ULONG disposition, ACCESS_MASK access,
                      ULONG shareAccess, ULONG createOptions, ULONG_PTR* information) {
  namespace sfs = std::filesystem;
  // Used without a null test: the object must come from NewFileObject.
  FileState* state = StateOf(fileObject);
  *information = 0;
  // A volume without a drive letter has names but no files, so nothing on it can be opened.
  if (state->volume->drive == 0) return STATUS_OBJECT_PATH_NOT_FOUND;
  const std::u16string name = fileObject->KsimName;
  const size_t colon = name.find(u':');
  const std::u16string streamName = colon == std::u16string::npos ? u"" : name.substr(colon + 1);
  auto host = platform::fs::TryToHostPath(state->windowsPath);
  if (!host) return STATUS_OBJECT_NAME_INVALID;
  std::error_code ec;
  // Looked up before the open, because the folder branches depend on whether the path was already
  // there.
  const bool existed = sfs::exists(*host, ec);
  if (existed && sfs::is_directory(*host, ec)) {
    if (createOptions & FILE_NON_DIRECTORY_FILE) return STATUS_FILE_IS_A_DIRECTORY;
    if (disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
    // An opened folder has no file handle in the state, just this mark. FltReadFile and the
    // journal controls test it before they use the file.
    state->directory = true;
    *information = FILE_OPENED;
  } else if (createOptions & FILE_DIRECTORY_FILE) {
    if (existed) return STATUS_INVALID_PARAMETER;  // STATUS_NOT_A_DIRECTORY on the real system
    // Of the dispositions, these two may make a folder that is missing; the others need an
    // existing one.
    if (disposition != FILE_CREATE && disposition != FILE_OPEN_IF) {
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (DWORD error = platform::fs::CreateDirectory(state->windowsPath)) {
      return NtStatusFromWin32(error);
    }
    state->directory = true;
    *information = FILE_CREATED;
  } else {
    DWORD fsDisposition = platform::fs::OPEN_EXISTING;
    // Maps the kernel's dispositions to those of the Win32 layer. Supersede and overwrite-if both
    // become CREATE_ALWAYS, and the information value set after the open tells them apart again.
    switch (disposition) {
      case FILE_SUPERSEDE:
      case FILE_OVERWRITE_IF:
        fsDisposition = platform::fs::CREATE_ALWAYS;
        break;
      case FILE_OPEN:
        fsDisposition = platform::fs::OPEN_EXISTING;
        break;
      case FILE_CREATE:
        fsDisposition = platform::fs::CREATE_NEW;
        break;
      case FILE_OPEN_IF:
        fsDisposition = platform::fs::OPEN_ALWAYS;
        break;
      case FILE_OVERWRITE:
        fsDisposition = platform::fs::TRUNCATE_EXISTING;
        break;
      default:
        return STATUS_INVALID_PARAMETER;
    }
    const bool wantsWrite =
        (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | 0x10000000u)) != 0;
    // Every open can be read by the filter's own I/O, whatever access the caller asked.
    DWORD fsAccess = platform::fs::GENERIC_READ | (wantsWrite ? platform::fs::GENERIC_WRITE : 0);
    if (access & DELETE) fsAccess |= platform::fs::DELETE;
    DWORD error = 0;
    // A named stream is opened by its file's path and the stream's name.
    const std::wstring openPath =
        streamName.empty() ? state->windowsPath : state->windowsPath + L":" + ToWide(streamName);
    // The mask passes on just the three sharing bits. The file opens with the access worked out
    // above, which can be wider than the caller asked for.
    state->file =
        platform::fs::File::Open(openPath, fsAccess, shareAccess & 7, fsDisposition, 0, &error);
    // Nothing has been counted or joined yet, so a failed open leaves no stream behind and the
    // caller can clean up with EndFailedOpen.
    if (!state->file) return NtStatusFromWin32(error);
    // Whether the file is new is asked of the file and not derived from the disposition.
    // FILE_OVERWRITE_IF reports FILE_CREATED for a missing file and FILE_OVERWRITTEN for one that
    // was there.
    if (state->file.created()) {
      *information = FILE_CREATED;
    } else if (disposition == FILE_SUPERSEDE) {
      *information = FILE_SUPERSEDED;
    } else if (disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF) {
      *information = FILE_OVERWRITTEN;
    } else {
      *information = FILE_OPENED;
    }
  }
  state->access = access;
  constexpr ACCESS_MASK kReadAccess = FILE_READ_DATA | FILE_EXECUTE | GENERIC_READ | GENERIC_ALL;
  constexpr ACCESS_MASK kWriteAccess =
      FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;
  fileObject->ReadAccess = (access & kReadAccess) ? TRUE : FALSE;
  fileObject->WriteAccess = (access & kWriteAccess) ? TRUE : FALSE;
  fileObject->DeleteAccess = (access & (DELETE | MAXIMUM_ALLOWED | GENERIC_ALL)) ? TRUE : FALSE;
  // Worked out again because the file now exists. Before a create, StoredForm could give just the
  // caller's spelling for the last component.
  state->normalizedPath = StoredForm(state->windowsPath);
  // Only noted here; CloseOnVolume deletes the path when the open ends.
  if (createOptions & FILE_DELETE_ON_CLOSE) state->deletePending = true;
  FltManager& m = Manager();
  std::lock_guard lock(m.mutex);
  // Comes last, so that every failure above returns without an open to take back. The file number
  // can also be read only now, since a new file did not have one earlier.
  JoinStream(m, fileObject, state,
             StreamKey{state->volume, FileIdOf(state->windowsPath), UpperCase(streamName)});
  return STATUS_SUCCESS;
}

// Ends the open: contexts, host file, pending deletion and the hold on the stream, in that order.
// The objects themselves stay until ReleaseFileIfDone.
void CloseOnVolume(PFILE_OBJECT fileObject) {
  FileState* state = StateOf(fileObject);
  // A second call does nothing, so a cancelled open can later have its handle closed without the
  // stream being counted down twice.
  if (!state || state->closed) return;
  state->closed = true;
  fileObject->Flags |= FO_CLEANUP_COMPLETE;
  // Runs while the state still points at its stream.
  DeleteHandleContexts(state);
  state->file.Close();
  // The path is removed after the file's own handle is closed. The result of the deletion is not
  // looked at, so the close goes on either way.
  if (state->deletePending && !state->windowsPath.empty()) {
    if (state->directory) {
      platform::fs::RemoveDirectory(state->windowsPath);
    } else {
      platform::fs::DeleteFile(state->windowsPath);
    }
  }
  Stream* last = nullptr;
  {
    FltManager& m = Manager();
    std::lock_guard lock(m.mutex);
    // Each open counted by JoinStream is taken back once here. The open that reaches zero does the
    // rest of the cleanup.
    if (state->stream && --state->stream->opens == 0) last = state->stream;
  }
  if (last) {
    // The file system lets go of the stream with its last open; its contexts go too.
    DeleteStreamContexts(last);
    FltManager& m = Manager();
    std::lock_guard lock(m.mutex);
    DropStreamLocked(m, last);
  }
  // From here on, name queries take the stream suffix from the file object's name again.
  state->stream = nullptr;
}

// Frees the file object and its state once the open was handed out, has been closed and is not in
// use any more. It can be called at any of these points, and does nothing until all of them hold.
void ReleaseFileIfDone(PFILE_OBJECT fileObject) {
  FltManager& m = Manager();
  {
    std::lock_guard lock(m.mutex);
    const FileState* state = StateOf(fileObject);
    if (!state || !state->handedOut || !state->closed || state->mappedImage) return;
  }
  // A false result means that the object has to stay. The lists are then left as they are, and a
  // later call can try again.
  if (!KsimRemoveUnusedFileObject(fileObject)) return;
  // Declared outside the locked block, so both objects are destroyed after the lock is released.
  // Being declared second, the state goes first.
  std::unique_ptr<FILE_OBJECT> object;
  std::unique_ptr<FileState> state;
  {
    std::lock_guard lock(m.mutex);
    auto o = std::find_if(m.fileObjects.begin(), m.fileObjects.end(),
                          [&](const auto& f) { return f.get() == fileObject; });
    // Not in the list means that the object is not owned here, so there is nothing to free.
    if (o == m.fileObjects.end()) return;
    object = std::move(*o);
    m.fileObjects.erase(o);
    // Reads the state pointer from the file object, which is still alive because the local pointer
    // above now owns it.
    auto st = std::find_if(m.fileStates.begin(), m.fileStates.end(),
                           [&](const auto& f) { return f.get() == StateOf(fileObject); });
    if (st != m.fileStates.end()) {
      state = std::move(*st);
      m.fileStates.erase(st);
    }
  }
}

// For an open that OpenOnVolume refused. No stream was joined, so CloseOnVolume is not needed;
// setting the two marks is enough for ReleaseFileIfDone to accept the object.
void EndFailedOpen(PFILE_OBJECT fileObject) {
  FileState* state = StateOf(fileObject);
  state->closed = true;
  state->handedOut = true;
  ReleaseFileIfDone(fileObject);
}

// ---- Callbacks ---------------------------------------------------------------

bool RunPreCallbacks(Operation& op, FLT_VOLUME* volume, PFILE_OBJECT fileObject,
                     std::vector<PendingPost>* posts) {
  FileState* state = StateOf(fileObject);
  // I/O that a filter or driver started itself passes below the filters. Without this, a filter
  // that opens a file in its own create callback would call itself again.
  if (state && state->filterIo) return false;
  // The instances are copied under the lock and called without it, because the callbacks use
  // functions such as FltGetFileNameInformation that take the same lock.
  std::vector<FLT_INSTANCE*> instances;
  {
    FltManager& m = Manager();
    std::lock_guard lock(m.mutex);
    for (auto& i : m.instances) {
      if (i->volume == volume && !i->tornDown && i->filter->started && !i->filter->unregistered) {
        instances.push_back(i.get());
      }
    }
  }
  op.data.Iopb = &op.iopb;
  op.iopb.TargetFileObject = fileObject;
  for (FLT_INSTANCE* instance : instances) {
    const FLT_OPERATION_REGISTRATION* reg = instance->filter->Operation(op.iopb.MajorFunction);
    if (!reg || !reg->PreOperation) {
      // A filter that registered just a post-operation callback still gets it, with a null
      // completion context.
      if (reg && reg->PostOperation) posts->push_back({instance, reg->PostOperation, nullptr});
      continue;
    }
    // The filter asked not to see paging I/O. Skipping here leaves out its post-operation callback
    // too.
    if ((reg->Flags & FLTFL_OPERATION_REGISTRATION_SKIP_PAGING_IO) &&
        (op.iopb.IrpFlags & IRP_PAGING_IO)) {
      continue;
    }
    // Set again for each instance, since the callbacks share one parameter block.
    op.iopb.TargetInstance = instance;
    FLT_RELATED_OBJECTS objects{
        sizeof(FLT_RELATED_OBJECTS), 0, instance->filter, volume, instance, fileObject, nullptr};
    PVOID completionContext = nullptr;
    const FLT_PREOP_CALLBACK_STATUS result =
        reg->PreOperation(&op.data, &objects, &completionContext);
    switch (result) {
      case FLT_PREOP_SUCCESS_WITH_CALLBACK:
      case FLT_PREOP_SYNCHRONIZE:
        // The completion context that the filter set is kept next to its callback and handed back
        // to it unchanged. Both statuses are treated alike here.
        if (reg->PostOperation) posts->push_back({instance, reg->PostOperation, completionContext});
        break;
      case FLT_PREOP_SUCCESS_NO_CALLBACK:
      case FLT_PREOP_DISALLOW_FASTIO:
        break;
      case FLT_PREOP_COMPLETE:
        // Filters later in the list do not see the operation, and the one that completed it gets
        // no post-operation callback. Those called earlier are already in posts and can still be
        // told the result.
        return true;
      case FLT_PREOP_PENDING:
      default:
        // Pended operations are not simulated: a filter that pends would hang the caller.
        KeBugCheckEx(0xF5, 0x20, static_cast<ULONG_PTR>(result), 0, 0);
    }
  }
  return false;
}

void RunPostCallbacks(Operation& op, FLT_VOLUME* volume, PFILE_OBJECT fileObject,
                      const std::vector<PendingPost>& posts) {
  bool atDispatch = false;
  {
    FltManager& m = Manager();
    std::lock_guard lock(m.mutex);
    // A one-shot request to run the completion at raised level. It is used up only by an operation
    // that has callbacks to run, so an unwatched operation does not waste it.
    atDispatch = m.completeNextAtDispatch && !posts.empty();
    if (atDispatch) m.completeNextAtDispatch = false;
  }
  // Runs in reverse, so the filter that saw the operation last sees its completion first.
  for (auto it = posts.rbegin(); it != posts.rend(); ++it) {
    op.iopb.TargetInstance = it->instance;
    FLT_RELATED_OBJECTS objects{sizeof(FLT_RELATED_OBJECTS),
                                0,
                                it->instance->filter,
                                volume,
                                it->instance,
                                fileObject,
                                nullptr};
    KIRQL previous = PASSIVE_LEVEL;
    if (atDispatch) KeRaiseIrql(DISPATCH_LEVEL, &previous);
    it->callback(&op.data, &objects, it->completionContext, 0);
    // The level goes back down before the deferred work runs, as that work was put off because the
    // level was too high.
    if (atDispatch) KeLowerIrql(previous);
    // Completion work a filter deferred until it is safe runs on return to passive level.
    std::vector<DeferredCompletion> deferred;
    // Takes the list over before running it. An operation started from one of these callbacks then
    // finds an empty list and does not run the same entries again.
    deferred.swap(t_deferred);
    for (DeferredCompletion& d : deferred) {
      // Runs before the next filter's post-operation callback, so the order of completion holds
      // even when a filter deferred its work.
      d.callback(d.data, &d.objects, d.completionContext, d.flags);
    }
  }
}

void FltSetCallbackDataDirty(PFLT_CALLBACK_DATA data) {
  data->Flags |= FLTFL_CALLBACK_DATA_DIRTY;
}

BOOLEAN FltIsCallbackDataDirty(PFLT_CALLBACK_DATA data) {
  return (data->Flags & FLTFL_CALLBACK_DATA_DIRTY) ? TRUE : FALSE;
}

void FltCancelFileOpen(PFLT_INSTANCE, PFILE_OBJECT fileObject) {
  FileState* state = StateOf(fileObject);
  if (!state) return;
  // Set before the close. The file object stays valid afterwards and is freed later through
  // ReleaseFileIfDone.
  state->cancelled = true;
  // A file the create made goes again only if the caller asked to delete it; the
  // filter decides that (delete on close), as on the real system.
  CloseOnVolume(fileObject);
}

PEPROCESS FltGetRequestorProcess(PFLT_CALLBACK_DATA data) {
  return data->Thread ? PsGetThreadProcess(data->Thread) : nullptr;
}

// Gives 0 when the operation has no thread to take a process from.
ULONG FltGetRequestorProcessId(PFLT_CALLBACK_DATA data) {
  PEPROCESS process = FltGetRequestorProcess(data);
  return process ? KsimHandleToId(PsGetProcessId(process)) : 0;
}

BOOLEAN FltDoCompletionProcessingWhenSafe(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                          PVOID completionContext, FLT_POST_OPERATION_FLAGS flags,
                                          PFLT_POST_OPERATION_CALLBACK safeCallback,
                                          FLT_POSTOP_CALLBACK_STATUS* status) {
  // Only IRP operations can be posted to a worker.
  if (!FLT_IS_IRP_OPERATION(data)) return FALSE;
  // At this level the work can run at once, and the status is the one that the filter's callback
  // returns.
  if (KeGetCurrentIrql() <= APC_LEVEL) {
    *status = safeCallback(data, objects, completionContext, flags);
    return TRUE;
  }
  // Too high to run now. RunPostCallbacks picks the entry up on this thread after it has lowered
  // the level, and the status tells that the completion is not finished yet.
  t_deferred.push_back({data, *objects, completionContext, flags, safeCallback});
  *status = FLT_POSTOP_MORE_PROCESSING_REQUIRED;
  return TRUE;
}

// ---- Names -----------------------------------------------------------------

namespace {
NTSTATUS QueryFileName(PFILE_OBJECT fileObject, FLT_FILE_NAME_OPTIONS options,
                       PFLT_FILE_NAME_INFORMATION* info);
}  // namespace

NTSTATUS FltGetFileNameInformation(PFLT_CALLBACK_DATA data, FLT_FILE_NAME_OPTIONS options,
                                   PFLT_FILE_NAME_INFORMATION* info) {
  *info = nullptr;
  // A status other than zero stands for a failure asked for under this function's name. The output
  // was cleared before, so callers see null on every failure.
  if (NTSTATUS injected = InjectedFailure("FltGetFileNameInformation")) return injected;
  return QueryFileName(data->Iopb->TargetFileObject, options, info);
}

NTSTATUS FltGetFileNameInformationUnsafe(PFILE_OBJECT fileObject, PFLT_INSTANCE,
                                         FLT_FILE_NAME_OPTIONS options,
                                         PFLT_FILE_NAME_INFORMATION* info) {
  *info = nullptr;
  // Has a failure name of its own, so this function and the one above can be made to fail
  // separately.
  if (NTSTATUS injected = InjectedFailure("FltGetFileNameInformationUnsafe")) return injected;
  return QueryFileName(fileObject, options, info);
}

namespace {
// Shared by both public queries. On success the caller owns one reference to the result.
NTSTATUS QueryFileName(PFILE_OBJECT fileObject, FLT_FILE_NAME_OPTIONS options,
                       PFLT_FILE_NAME_INFORMATION* info) {
  FileState* state = StateOf(fileObject);
  if (!state) return STATUS_INVALID_PARAMETER;
  // Comes after the state check, so a call with an unusable file object does not use up the
  // requested failure.
  if (ConsumeNameFailure()) return STATUS_FLT_INVALID_NAME_REQUEST;
  // The low byte holds the format; the remaining option bits are ignored here.
  const ULONG format = options & 0xFF;
  if (format != FLT_FILE_NAME_NORMALIZED && format != FLT_FILE_NAME_OPENED) {
    return STATUS_NOT_SUPPORTED;
  }
  std::u16string name = NameOf(state, format);
  if (!state->stream) {
    // Before the open: the name being opened, with its stream as given.
    const size_t colon = fileObject->KsimName.find(u':');
    if (colon != std::u16string::npos) name += fileObject->KsimName.substr(colon);
  }
  *info = NewNameInformation(name, state->volume, format);
  return *info ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
}  // namespace

NTSTATUS FltGetDestinationFileNameInformation(PFLT_INSTANCE, PFILE_OBJECT fileObject, HANDLE,
                                              const char16_t* fileName, ULONG fileNameLength,
                                              FLT_FILE_NAME_OPTIONS options,
                                              PFLT_FILE_NAME_INFORMATION* info) {
  *info = nullptr;
  if (NTSTATUS injected = InjectedFailure("FltGetDestinationFileNameInformation")) return injected;
  FileState* state = StateOf(fileObject);
  if (!state || !fileName) return STATUS_INVALID_PARAMETER;
  if (ConsumeNameFailure()) return STATUS_FLT_INVALID_NAME_REQUEST;
  // The length is given in bytes, so half of it is the number of characters.
  std::u16string target(fileName, fileNameLength / 2);
  // A target that does not start with a backslash is put into the folder of the current file.
  // Renaming "\a\b.txt" to "c.txt" gives the device name followed by "\a\c.txt".
  if (target.empty() || target[0] != u'\\') {
    // A bare name renames within the same folder.
    const size_t slash = state->openedPath.find_last_of(u'\\');
    target = state->volume->deviceName + state->openedPath.substr(0, slash + 1) + target;
  }
  // The target usually does not exist yet. Its folder then appears as stored on the volume and its
  // last component as given.
  ResolvedPath resolved = ResolvePath(target);
  if (!NT_SUCCESS(resolved.status)) return resolved.status;
  const ULONG format = options & 0xFF;
  std::u16string name =
      resolved.volume->deviceName +
      (format == FLT_FILE_NAME_OPENED ? resolved.openedPath : resolved.normalizedPath);
  *info = NewNameInformation(name, resolved.volume, format);
  return *info ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Cuts the name into its parts. For "\dir\a.tar.gz:S" after the volume, the parent is "\dir\", the
// final component "a.tar.gz:S", the extension "gz" and the stream ":S".
NTSTATUS FltParseFileNameInformation(PFLT_FILE_NAME_INFORMATION info) {
  if (NTSTATUS injected = InjectedFailure("FltParseFileNameInformation")) return injected;
  const std::u16string_view name(info->Name.Buffer, info->Name.Length / 2);
  char16_t* base = info->Name.Buffer;
  // Makes a view into the name's own buffer from two character positions. The parts are not copied
  // and not terminated, and stay valid as long as the name block does.
  auto span = [base](size_t from, size_t to) {
    return UNICODE_STRING{static_cast<USHORT>((to - from) * 2),
                          static_cast<USHORT>((to - from) * 2), base + from};
  };
  size_t position = info->Volume.Length / 2;
  if (StartsWithNoCase(name, u"\\Device\\Mup")) {
    // \Device\Mup\server\share\...: the share is the next two components.
    size_t end = position;
    // For "\Device\Mup\server\share\dir\f.txt" with the volume ending at 11, the first round finds
    // the backslash at 18 and the second the one at 24. The share is "\server\share" and the rest
    // is parsed from 24. A name that ends early stops at its end.
    for (int i = 0; i < 2 && end < name.size(); ++i) {
      end = name.find(u'\\', end + 1);
      if (end == std::u16string_view::npos) end = name.size();
    }
    info->Share = span(position, end);
    position = end;
  }
  const size_t lastSlash = name.find_last_of(u'\\');
  // Nothing follows the volume or share, so both parts are empty.
  if (lastSlash == std::u16string_view::npos || lastSlash < position) {
    info->ParentDir = span(position, position);
    info->FinalComponent = span(position, position);
  } else {
    // The parent keeps its backslash at both ends.
    info->ParentDir = span(position, lastSlash + 1);
    info->FinalComponent = span(lastSlash + 1, name.size());
  }
  const size_t finalStart = lastSlash == std::u16string_view::npos ? position : lastSlash + 1;
  const size_t colon = name.find(u':', finalStart);
  const size_t nameEnd = colon == std::u16string_view::npos ? name.size() : colon;
  // Includes the colon. Without a stream this is an empty view at the end of the name.
  info->Stream = span(nameEnd, name.size());
  // Looks only at the text before the stream, so a dot in a stream name does not count.
  const size_t dot = name.substr(0, nameEnd).find_last_of(u'.');
  // A dot before the final component belongs to a folder: "\v1.0\readme" has no extension.
  info->Extension = dot == std::u16string_view::npos || dot < finalStart ? span(nameEnd, nameEnd)
                                                                         : span(dot + 1, nameEnd);
  info->NamesParsed = FLTFL_FILE_NAME_PARSED_FINAL_COMPONENT | FLTFL_FILE_NAME_PARSED_EXTENSION |
                      FLTFL_FILE_NAME_PARSED_STREAM | FLTFL_FILE_NAME_PARSED_PARENT_DIR;
  return STATUS_SUCCESS;
}

void FltReferenceFileNameInformation(PFLT_FILE_NAME_INFORMATION info) {
  FltManager& m = Manager();
  std::lock_guard lock(m.mutex);
  auto it = m.names.find(info);
  // A pointer not in the table was never handed out or is already released, and stops the machine
  // instead of being counted.
  if (it == m.names.end()) KeBugCheckEx(0xF5, 0x30, reinterpret_cast<ULONG_PTR>(info), 0, 0);
  ++it->second;
}

void FltReleaseFileNameInformation(PFLT_FILE_NAME_INFORMATION info) {
  FltManager& m = Manager();
  {
    std::lock_guard lock(m.mutex);
    auto it = m.names.find(info);
    if (it == m.names.end()) KeBugCheckEx(0xF5, 0x31, reinterpret_cast<ULONG_PTR>(info), 0, 0);
    // Other holders remain, so the block stays. The entry of the last one is removed under the
    // lock, and the memory is freed after it.
    if (--it->second > 0) return;
    m.names.erase(it);
  }
  // Pairs with the construction in place in NewNameInformation; freeing the pool does not run a
  // destructor.
  info->~FLT_FILE_NAME_INFORMATION();
  ExFreePoolWithTag(info, kNameTag);
}

// ---- Filter I/O ----------------------------------------------------------------

NTSTATUS FltCreateFileEx(PFLT_FILTER, PFLT_INSTANCE instance, PHANDLE fileHandle,
                         PFILE_OBJECT* fileObject, ACCESS_MASK access,
                         POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER,
                         ULONG, ULONG shareAccess, ULONG disposition, ULONG createOptions, PVOID,
                         ULONG, ULONG flags) {
  *fileHandle = nullptr;
  // Both outputs are cleared before anything can fail, so a failed call leaves no stale handle or
  // object behind.
  if (fileObject) *fileObject = nullptr;
  if (!attributes || !attributes->ObjectName) return STATUS_INVALID_PARAMETER;
  if (NTSTATUS injected = InjectedFailure("FltCreateFile"); injected != STATUS_SUCCESS) {
    return ioStatus->Status = injected;
  }
  ResolvedPath path = ResolvePath(KsimToText(attributes->ObjectName));
  if (!NT_SUCCESS(path.status)) return ioStatus->Status = path.status;
  // With an instance given, the path has to lie on that instance's volume. A null instance, as
  // ZwCreateFile passes, accepts every volume.
  if (instance && instance->volume != path.volume)
    return ioStatus->Status = STATUS_INVALID_PARAMETER;
  PFILE_OBJECT created = NewFileObject(path.volume, path);
  // Marks the open so that RunPreCallbacks leaves it alone. It is set before the file is opened.
  StateOf(created)->filterIo = true;
  if (flags & IO_IGNORE_SHARE_ACCESS_CHECK) shareAccess = 7;
  ULONG_PTR information = 0;
  NTSTATUS status =
      OpenOnVolume(created, disposition, access, shareAccess, createOptions, &information);
  ioStatus->Status = status;
  ioStatus->Information = information;
  if (!NT_SUCCESS(status)) {
    // The object was already put into the manager's lists, so it has to be taken out again on
    // failure.
    EndFailedOpen(created);
    return status;
  }
  // Until this is set, ReleaseFileIfDone refuses the object, which protects it while the open is
  // still under way.
  StateOf(created)->handedOut = true;
  *fileHandle = KsimInsertHandle(created, IoFileObjectType, access,
                                 (attributes->Attributes & OBJ_KERNEL_HANDLE) != 0);
  if (fileObject) {
    // The object pointer is a reference of its own next to the handle. The caller has to give it
    // back as well as close the handle.
    ObReferenceObject(created);
    *fileObject = created;
  }
  return STATUS_SUCCESS;
}

NTSTATUS FltCreateFile(PFLT_FILTER filter, PFLT_INSTANCE instance, PHANDLE fileHandle,
                       ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK ioStatus,
                       PLARGE_INTEGER allocationSize, ULONG fileAttributes, ULONG shareAccess,
                       ULONG disposition, ULONG createOptions, PVOID eaBuffer, ULONG eaLength,
                       ULONG flags) {
  // Same as above without the object pointer: the caller gets just the handle.
  return FltCreateFileEx(filter, instance, fileHandle, nullptr, access, attributes, ioStatus,
                         allocationSize, fileAttributes, shareAccess, disposition, createOptions,
                         eaBuffer, eaLength, flags);
}

NTSTATUS FltReadFile(PFLT_INSTANCE, PFILE_OBJECT fileObject, PLARGE_INTEGER byteOffset,
                     ULONG length, PVOID buffer, ULONG flags, ULONG* bytesRead, PVOID, PVOID) {
  if (bytesRead) *bytesRead = 0;
  if (NTSTATUS injected = InjectedFailure("FltReadFile")) return injected;
  FileState* state = StateOf(fileObject);
  if (!state) return STATUS_INVALID_HANDLE;
  if (state->closed) return STATUS_FILE_CLOSED;
  if (state->directory) return STATUS_INVALID_DEVICE_REQUEST;
  // Without an offset the read goes on where the last one ended.
  const uint64_t offset =
      byteOffset ? static_cast<uint64_t>(byteOffset->QuadPart) : state->position;
  if (DWORD error = state->file.Seek(static_cast<int64_t>(offset), platform::fs::FILE_BEGIN)) {
    return NtStatusFromWin32(error);
  }
  size_t read = 0;
  if (DWORD error = state->file.Read(buffer, length, &read)) return NtStatusFromWin32(error);
  if (bytesRead) *bytesRead = static_cast<ULONG>(read);
  // Moves on even when an offset was given: reading 512 bytes at 4096 leaves the position at 4608,
  // unless the flag asks to keep it.
  if (!(flags & FLTFL_IO_OPERATION_DO_NOT_UPDATE_BYTE_OFFSET)) state->position = offset + read;
  // Reading nothing means the end of the file, except when nothing was asked for.
  return read == 0 && length > 0 ? STATUS_END_OF_FILE : STATUS_SUCCESS;
}

NTSTATUS FltQueryInformationFile(PFLT_INSTANCE, PFILE_OBJECT fileObject, PVOID info, ULONG length,
                                 FILE_INFORMATION_CLASS infoClass, ULONG* lengthReturned) {
  if (lengthReturned) *lengthReturned = 0;
  if (NTSTATUS injected = InjectedFailure("FltQueryInformationFile")) return injected;
  FileState* state = StateOf(fileObject);
  // A mapped image counts as closed but can still be queried, since most of the answers below come
  // from the path and not from an open handle.
  if (!state || (state->closed && !state->mappedImage)) return STATUS_INVALID_HANDLE;
  platform::fs::FileBasicInfo basic;
  auto host = platform::fs::TryToHostPath(state->windowsPath);
  if (!host) return STATUS_OBJECT_NAME_INVALID;
  // A buffer that is too small does not enter this shortcut and gets its error from the switch
  // below.
  if (infoClass == FileInternalInformation && length >= sizeof(FILE_INTERNAL_INFORMATION)) {
    // The stream's key is the number of the file it was opened on: while the
    // path still names that file, it is the answer, without the file's
    // attributes and times.
    struct stat st {};
    if (::lstat(host->c_str(), &st) != 0)
      return NtStatusFromWin32(platform::Win32FromErrno(errno, platform::ErrnoContext::kFile));
    // The low 48 bits of an NTFS file reference are the record number and the high 16 a sequence
    // number. Only the record part is compared with the host's inode number.
    constexpr uint64_t kRecordBits = 0xFFFFFFFFFFFFull;
    if (state->stream && S_ISREG(st.st_mode) && state->stream->key.fileId != 0 &&
        (state->stream->key.fileId & kRecordBits) == (static_cast<uint64_t>(st.st_ino) & kRecordBits)) {
      // Returns the whole number from the stream's key, sequence bits included. If the path now
      // names another file, the test above fails and the number is looked up again below.
      static_cast<FILE_INTERNAL_INFORMATION*>(info)->IndexNumber.QuadPart =
          static_cast<LONGLONG>(state->stream->key.fileId);
      if (lengthReturned) *lengthReturned = sizeof(FILE_INTERNAL_INFORMATION);
      return STATUS_SUCCESS;
    }
  }
  if (DWORD error = platform::fs::GetHostFileInfo(*host, &basic)) return NtStatusFromWin32(error);
  switch (infoClass) {
    case FileBasicInformation: {
      if (length < sizeof(FILE_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      auto* out = static_cast<FILE_BASIC_INFORMATION*>(info);
      out->CreationTime.QuadPart = static_cast<LONGLONG>(basic.creation_time);
      out->LastAccessTime.QuadPart = static_cast<LONGLONG>(basic.last_access_time);
      out->LastWriteTime.QuadPart = static_cast<LONGLONG>(basic.last_write_time);
      out->ChangeTime.QuadPart = static_cast<LONGLONG>(basic.last_write_time);
      out->FileAttributes = basic.attributes;
      if (lengthReturned) *lengthReturned = sizeof(FILE_BASIC_INFORMATION);
      return STATUS_SUCCESS;
    }
    case FileStandardInformation: {
      if (length < sizeof(FILE_STANDARD_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      auto* out = static_cast<FILE_STANDARD_INFORMATION*>(info);
      // Rounds up to whole clusters of 4096 bytes: 5000 bytes give 8192, 4096 stay 4096 and an
      // empty file stays 0.
      out->AllocationSize.QuadPart = static_cast<LONGLONG>((basic.size + 4095) / 4096 * 4096);
      out->EndOfFile.QuadPart = static_cast<LONGLONG>(basic.size);
      out->NumberOfLinks = 1;
      out->DeletePending = state->deletePending;
      out->Directory = state->directory;
      if (lengthReturned) *lengthReturned = sizeof(FILE_STANDARD_INFORMATION);
      return STATUS_SUCCESS;
    }
    case FileNetworkOpenInformation: {
      // Only the file systems that answer it on their own; the FAT driver of
      // older systems does not, and callers fall back to basic + standard.
      if (!state->volume->SupportsStreamContexts()) return STATUS_INVALID_PARAMETER;
      if (length < sizeof(FILE_NETWORK_OPEN_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      auto* out = static_cast<FILE_NETWORK_OPEN_INFORMATION*>(info);
      out->CreationTime.QuadPart = static_cast<LONGLONG>(basic.creation_time);
      out->LastAccessTime.QuadPart = static_cast<LONGLONG>(basic.last_access_time);
      out->LastWriteTime.QuadPart = static_cast<LONGLONG>(basic.last_write_time);
      out->ChangeTime.QuadPart = static_cast<LONGLONG>(basic.last_write_time);
      out->AllocationSize.QuadPart = static_cast<LONGLONG>((basic.size + 4095) / 4096 * 4096);
      out->EndOfFile.QuadPart = static_cast<LONGLONG>(basic.size);
      out->FileAttributes = basic.attributes;
      if (lengthReturned) *lengthReturned = sizeof(FILE_NETWORK_OPEN_INFORMATION);
      return STATUS_SUCCESS;
    }
    case FileStreamInformation: {
      // The unnamed stream and the named ones the file system keeps for the file.
      if (state->directory) return STATUS_SUCCESS;
      // Must stay in scope until the query is done, as the file pointer may refer to it.
      platform::fs::File temporary;
      platform::fs::File* file = ControlFile(state, &temporary);
      if (!file || !*file) return STATUS_INVALID_HANDLE;
      platform::fs::IO_STATUS_BLOCK io;
      const NTSTATUS status =
          platform::fs::QueryStreamInformation(file->descriptor(), &io, info, length);
      // The length is reported on success alone; after an error it keeps the zero set at the
      // start.
      if (lengthReturned && NT_SUCCESS(status))
        *lengthReturned = static_cast<ULONG>(io.Information);
      return status;
    }
    case FileInternalInformation: {
      if (length < sizeof(FILE_INTERNAL_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      // Reached when the shortcut above did not apply, for example for folders or files opened
      // without a known number.
      static_cast<FILE_INTERNAL_INFORMATION*>(info)->IndexNumber.QuadPart =
          static_cast<LONGLONG>(FileIdOf(state->windowsPath));
      if (lengthReturned) *lengthReturned = sizeof(FILE_INTERNAL_INFORMATION);
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_INFO_CLASS;
  }
}

NTSTATUS FltFsControlFile(PFLT_INSTANCE, PFILE_OBJECT fileObject, ULONG controlCode,
                          PVOID inputBuffer, ULONG inputLength, PVOID outputBuffer,
                          ULONG outputLength, ULONG* lengthReturned) {
  if (lengthReturned) *lengthReturned = 0;
  if (NTSTATUS injected = InjectedFailure("FltFsControlFile")) return injected;
  FileState* state = StateOf(fileObject);
  if (!state || (state->closed && !state->mappedImage)) return STATUS_INVALID_HANDLE;
  // Lives until the function returns, so a file reopened for a mapped image closes by itself on
  // every path.
  platform::fs::File temporary;
  if (controlCode == FSCTL_WRITE_USN_CLOSE_RECORD) {
    if (!outputBuffer || outputLength < sizeof(platform::fs::USN)) return STATUS_BUFFER_TOO_SMALL;
    platform::fs::USN usn = 0;
    // Folders have no open file in their state, so they take the failure path below.
    platform::fs::File* file = state->directory ? nullptr : ControlFile(state, &temporary);
    if (!file || !*file || platform::fs::WriteUsnCloseRecord(*file, &usn) != ERROR_SUCCESS)
      return static_cast<NTSTATUS>(0xC00002B8u);  // STATUS_JOURNAL_NOT_ACTIVE
    // Copied as bytes, because the caller's buffer need not be aligned for the value.
    std::memcpy(outputBuffer, &usn, sizeof(usn));
    if (lengthReturned) *lengthReturned = sizeof(usn);
    return STATUS_SUCCESS;
  }
  if (controlCode == FSCTL_READ_FILE_USN_DATA) {
    platform::fs::File* file = state->directory ? nullptr : ControlFile(state, &temporary);
    if (!file || !*file) return STATUS_INVALID_PARAMETER;
    DWORD done = 0;
    const DWORD error = platform::fs::ReadFileUsnData(*file, inputBuffer, inputLength, outputBuffer,
                                                      outputLength, &done);
    // Tested before the general mapping, which does not know this error and would turn it into
    // STATUS_UNSUCCESSFUL.
    if (error == platform::fs::ERROR_JOURNAL_NOT_ACTIVE)
      return static_cast<NTSTATUS>(0xC00002B8u);  // STATUS_JOURNAL_NOT_ACTIVE
    if (error != ERROR_SUCCESS) return NtStatusFromWin32(error);
    if (lengthReturned) *lengthReturned = done;
    return STATUS_SUCCESS;
  }
  if (controlCode == FSCTL_QUERY_USN_JOURNAL) {
    // The volume's journal, through the volume or any file on it.
    if (!outputBuffer || outputLength < sizeof(platform::fs::USN_JOURNAL_DATA_V0))
      return STATUS_BUFFER_TOO_SMALL;
    if (state->volume->remote || !state->volume->drive) return STATUS_INVALID_DEVICE_REQUEST;
    platform::fs::USN_JOURNAL_DATA_V0 data{};
    // Asks by drive letter and does not touch the state's file, so this also works on a folder's
    // file object.
    const DWORD error = platform::fs::QueryUsnJournal(state->volume->drive, &data);
    if (error == platform::fs::ERROR_JOURNAL_NOT_ACTIVE)
      return static_cast<NTSTATUS>(0xC00002B8u);  // STATUS_JOURNAL_NOT_ACTIVE
    if (error != ERROR_SUCCESS) return STATUS_INVALID_DEVICE_REQUEST;
    std::memcpy(outputBuffer, &data, sizeof(data));
    if (lengthReturned) *lengthReturned = sizeof(data);
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS FltQuerySecurityObject(PFLT_INSTANCE, PFILE_OBJECT fileObject,
                                SECURITY_INFORMATION securityInformation, PVOID securityDescriptor,
                                ULONG length, ULONG* lengthNeeded) {
  namespace sec = platform::security;
  if (lengthNeeded) *lengthNeeded = 0;
  if (NTSTATUS injected = InjectedFailure("FltQuerySecurityObject")) return injected;
  FileState* state = StateOf(fileObject);
  if (!state) return STATUS_INVALID_HANDLE;
  if (state->closed) return STATUS_FILE_CLOSED;
  auto host = platform::fs::TryToHostPath(state->windowsPath);
  struct stat st {};
  if (!host || ::stat(host->c_str(), &st) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The descriptor is derived from the host file's owner, group and mode bits at the time of the
  // call.
  const sec::SecurityDescriptor host_descriptor =
      sec::HostFileDescriptor(st.st_uid, st.st_gid, st.st_mode);
  // Starts empty and takes over just the parts that were asked for.
  sec::SecurityDescriptor descriptor;
  if (securityInformation & sec::OWNER_SECURITY_INFORMATION)
    descriptor.owner = host_descriptor.owner;
  if (securityInformation & sec::GROUP_SECURITY_INFORMATION)
    descriptor.group = host_descriptor.group;
  // FAT-like volumes keep no access lists.
  if ((securityInformation & sec::DACL_SECURITY_INFORMATION) &&
      state->volume->SupportsStreamContexts()) {
    descriptor.dacl = host_descriptor.dacl;
  }
  const std::vector<BYTE> bytes = sec::ToSelfRelative(descriptor);
  // Set before the size check, so a caller can ask with no buffer first, get
  // STATUS_BUFFER_TOO_SMALL with the size needed, and then call again.
  if (lengthNeeded) *lengthNeeded = static_cast<ULONG>(bytes.size());
  if (!securityDescriptor || length < bytes.size()) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(securityDescriptor, bytes.data(), bytes.size());
  return STATUS_SUCCESS;
}

NTSTATUS FltClose(HANDLE fileHandle) {
  // The close reaches CloseFileHandle through the kernel's handle table, where the function is
  // installed at the end of the file.
  return ZwClose(fileHandle);
}

// Looks a routine up by name, as a driver does for functions that not every system has. Names
// outside the table give null.
PVOID FltGetRoutineAddress(const char* routineName) {
  if (!routineName) return nullptr;
  struct Entry {
    const char* name;
    PVOID address;
  };
  static const Entry table[] = {
      {"FltCreateFileEx", reinterpret_cast<PVOID>(&FltCreateFileEx)},
      {"FltCreateFile", reinterpret_cast<PVOID>(&FltCreateFile)},
      {"FltReadFile", reinterpret_cast<PVOID>(&FltReadFile)},
      {"FltQueryInformationFile", reinterpret_cast<PVOID>(&FltQueryInformationFile)},
      {"FltFsControlFile", reinterpret_cast<PVOID>(&FltFsControlFile)},
  };
  const std::string wanted(routineName);
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  for (const Entry& e : table) {
    if (wanted != e.name) continue;
    // A routine counts as available unless an entry says otherwise. An entry of false makes it
    // look absent, so a driver's fallback path can be run.
    auto it = s.routineAvailable.find(wanted);
    return it == s.routineAvailable.end() || it->second ? e.address : nullptr;
  }
  return nullptr;
}

NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER allocationSize,
                      ULONG fileAttributes, ULONG shareAccess, ULONG disposition,
                      ULONG createOptions, PVOID eaBuffer, ULONG eaLength) {
  // The driver's own reads go below every filter, as its FltCreateFile does.
  return FltCreateFileEx(nullptr, nullptr, fileHandle, nullptr, access, attributes, ioStatus,
                         allocationSize, fileAttributes, shareAccess, disposition, createOptions,
                         eaBuffer, eaLength, 0);
}

NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK ioStatus,
                    PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset, ULONG*) {
  PVOID object = nullptr;
  // Asks for read access, so a handle opened without it fails here and the file is not touched.
  NTSTATUS status = ObReferenceObjectByHandle(fileHandle, FILE_READ_DATA, IoFileObjectType,
                                              KernelMode, &object, nullptr);
  if (!NT_SUCCESS(status)) return ioStatus->Status = status;
  ULONG read = 0;
  // Goes through FltReadFile, so a failure requested for that name shows up here as well. With no
  // flags set, the position moves on after the read.
  status = FltReadFile(nullptr, static_cast<PFILE_OBJECT>(object), byteOffset, length, buffer, 0,
                       &read, nullptr, nullptr);
  // The reference keeps the object alive during the read, even if the handle is closed meanwhile.
  ObDereferenceObject(object);
  ioStatus->Status = status;
  ioStatus->Information = read;
  return status;
}

// ZwClose and FltClose end an open through the kernel's handle table.
struct FileHandleCloserInstaller {
  // Runs during static initialization and hands the kernel the functions for closing files and for
  // process images. The order among global objects of different source files is not fixed, so the
  // setters must not depend on other globals being ready.
  FileHandleCloserInstaller() {
    KsimSetFileHandleCloser(&CloseFileHandle);
    KsimSetFileObjectReleaser(&ReleaseFileObject);
    KsimSetImageSectionResolver(&ImageSectionOf);
    KsimSetImageFileBinder(&BindImageFile);
    KsimSetImageFileReleaser(&ReleaseImageFile);
    KsimSetImageViewBuilder(&BuildImageView);
  }
} g_fileHandleCloserInstaller;

}  // namespace platform::kernel
