// Registration, instances on volumes, and contexts.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "platform/base/text.h"
#include "platform/fltmgr/fltmgr_state.h"
#include "platform/fltmgr/fltport.h"
#include "platform/fs/path.h"
#include "platform/kernel/kernel_state.h"

namespace platform::kernel {
namespace {

FLT_FILESYSTEM_TYPE KindToType(platform::fs::FileSystemKind kind) {
  switch (kind) {
    case platform::fs::FileSystemKind::kNtfs:
      return FLT_FSTYPE_NTFS;
    case platform::fs::FileSystemKind::kRefs:
      return FLT_FSTYPE_REFS;
    case platform::fs::FileSystemKind::kFat32:
      return FLT_FSTYPE_FAT;
    case platform::fs::FileSystemKind::kRaw:
      return FLT_FSTYPE_RAW;
  }
  // Reached only by a value outside the listed kinds.
  return FLT_FSTYPE_UNKNOWN;
}

// The layout of version 0x0200 ends before the transaction callback; the
// 0x0202 one before the section callback.
constexpr USHORT kRegistrationSize0200 =
    static_cast<USHORT>(offsetof(FLT_REGISTRATION, TransactionNotificationCallback));
// A shorter registration is recognised by its exact size, so these offsets must follow the
// structure's real layout.
constexpr USHORT kRegistrationSize0202 =
    static_cast<USHORT>(offsetof(FLT_REGISTRATION, SectionNotificationCallback));

// Every context starts with this header, in the pool block of the context's tag.
constexpr ULONG kContextMagic = 0x78744346;  // "FCtx"
// Sits just before the memory the filter sees. At most one of instance, stream and file is set,
// naming the object that holds the context; all three null means it is not linked. Once deleted is
// set, the context can never be linked again. The filter and tag are kept because the final
// release needs them.
struct ContextHeader {
  ULONG magic;
  FLT_CONTEXT_TYPE type;
  std::atomic<LONG> references;
  bool deleted;
  FLT_FILTER* filter;
  ULONG tag;
  // Where the context is set, if anywhere.
  FLT_INSTANCE* instance;
  Stream* stream;
  FileState* file;
};
// The filter's pointer is the block plus 64, and HeaderOf subtracts the same 64. Being a multiple
// of 16, it keeps the pool's alignment for the context.
constexpr size_t kHeaderSize = 64;
static_assert(sizeof(ContextHeader) <= kHeaderSize);

ContextHeader* HeaderOf(PFLT_CONTEXT context) {
  auto* header = reinterpret_cast<ContextHeader*>(static_cast<char*>(context) - kHeaderSize);
  // Catches pointers that did not come from FltAllocateContext and ones whose context has been
  // freed, since the final release zeroes the magic. The machine stops instead of working on a
  // foreign block.
  if (header->magic != kContextMagic) {
    KeBugCheckEx(0xF5, 0x10, reinterpret_cast<ULONG_PTR>(context), 0, 0);
  }
  return header;
}

// Unlinks a context from its object; the object's reference goes with it.
void Unlink(ContextHeader* header, PFLT_CONTEXT context) {
  FltManager& m = Manager();
  {
    std::lock_guard lock(m.mutex);
    // Makes unlinking happen once. A second delete, or a delete of a context that was replaced,
    // returns here and so does not drop a reference twice.
    if (header->deleted) return;
    header->deleted = true;
    // The slot is cleared only if it still holds this context, so one set in its place is left
    // alone.
    if (header->instance && header->instance->context == context)
      header->instance->context = nullptr;
    if (header->stream) {
      // The maps are keyed by instance but the header of a stream or handle context does not
      // record one, so the entry is found by its value.
      for (auto it = header->stream->contexts.begin(); it != header->stream->contexts.end(); ++it) {
        if (it->second == context) {
          header->stream->contexts.erase(it);
          break;
        }
      }
    }
    if (header->file) {
      for (auto it = header->file->handleContexts.begin(); it != header->file->handleContexts.end();
           ++it) {
        if (it->second == context) {
          header->file->handleContexts.erase(it);
          break;
        }
      }
    }
  }
  // Done after the lock's scope, because dropping the last reference runs the filter's cleanup
  // callback.
  FltReleaseContext(context);
}

// Shared by the three setters; slot maps each instance to its context on the object. The object
// takes its own reference: allocation gives 1, setting makes 2, the caller's release leaves 1 and
// unlinking brings it to 0. On failure newContext gains no reference and still belongs to the
// caller.
NTSTATUS SetContext(std::map<FLT_INSTANCE*, PFLT_CONTEXT>* slot, FLT_INSTANCE* instance,
                    FLT_SET_CONTEXT_OPERATION operation, PFLT_CONTEXT newContext,
                    PFLT_CONTEXT* oldContext, FLT_CONTEXT_TYPE expected, Stream* stream,
                    FileState* file) {
  if (oldContext) *oldContext = nullptr;
  ContextHeader* header = HeaderOf(newContext);
  // A context fits only the kind of object it was allocated for, and only instances of the filter
  // that allocated it.
  if (header->type != expected || header->filter != instance->filter) {
    return STATUS_INVALID_PARAMETER;
  }
  FltManager& m = Manager();
  PFLT_CONTEXT replaced = nullptr;
  {
    std::lock_guard lock(m.mutex);
    if (header->deleted) return STATUS_FLT_DELETING_OBJECT;
    // A context can be linked to one object at a time, as the header has room for one owner.
    if (header->instance || header->stream || header->file)
      return STATUS_FLT_CONTEXT_ALREADY_LINKED;
    // Teardown sets tornDown before it collects the instance's contexts, so refusing here keeps
    // new ones from arriving after the collection.
    if (instance->tornDown) return STATUS_FLT_DELETING_OBJECT;
    auto it = slot->find(instance);
    if (it != slot->end()) {
      // The existing context wins. It is handed out with a reference the caller must release,
      // while the status is still a failure and newContext stays unlinked.
      if (operation == FLT_SET_CONTEXT_KEEP_IF_EXISTS) {
        if (oldContext) {
          *oldContext = it->second;
          FltReferenceContext(it->second);
        }
        return STATUS_FLT_CONTEXT_ALREADY_DEFINED;
      }
      replaced = it->second;
      if (oldContext) {
        *oldContext = replaced;
        // The caller's reference is added before the object's one is dropped below. A count of 1
        // goes to 2 and back to 1, so the old context outlives the swap; with no oldContext it
        // goes from 1 to 0 and is freed.
        FltReferenceContext(replaced);
      }
    }
    (*slot)[instance] = newContext;
    // Only an instance context records the instance. For the others Unlink must not look at
    // instance->context.
    header->instance = stream || file ? nullptr : instance;
    header->stream = stream;
    header->file = file;
    FltReferenceContext(newContext);  // the object's reference
    if (replaced) {
      // The old header forgets its owner and is marked deleted, so a later FltDeleteContext on it
      // finds nothing to do and cannot disturb the new entry.
      ContextHeader* old = HeaderOf(replaced);
      old->instance = nullptr;
      old->stream = nullptr;
      old->file = nullptr;
      old->deleted = true;
    }
  }
  if (replaced) FltReleaseContext(replaced);  // the object's reference
  return STATUS_SUCCESS;
}

NTSTATUS GetContext(const std::map<FLT_INSTANCE*, PFLT_CONTEXT>& slot, FLT_INSTANCE* instance,
                    PFLT_CONTEXT* context) {
  *context = nullptr;
  std::lock_guard lock(Manager().mutex);
  auto it = slot.find(instance);
  if (it == slot.end()) return STATUS_NOT_FOUND;
  // The reference is taken under the lock; otherwise another thread could unlink and free the
  // context between the lookup and the count. The caller has to release it.
  FltReferenceContext(it->second);
  *context = it->second;
  return STATUS_SUCCESS;
}

// Unlink erases entries from the very maps these contexts come from, so callers collect into a
// vector first and never unlink while iterating.
void DeleteAll(std::vector<PFLT_CONTEXT> contexts) {
  for (PFLT_CONTEXT c : contexts) Unlink(HeaderOf(c), c);
}

// Instance contexts live in a one-entry map per call so SetContext serves all kinds.
std::map<FLT_INSTANCE*, PFLT_CONTEXT> InstanceSlot(FLT_INSTANCE* instance) {
  std::map<FLT_INSTANCE*, PFLT_CONTEXT> slot;
  // Without a context the map is empty, which SetContext and GetContext read as not set. The map
  // is a copy, so a change to it has to be written back by the caller.
  if (instance->context) slot[instance] = instance->context;
  return slot;
}

// Takes the instance down in a fixed order: the start callback still sees it live, then it is
// marked, then the complete callback runs, and last its contexts are deleted, so both callbacks
// can still use them. The callbacks run without the lock held here. The instance stays in
// filter->instances, and lookups skip it by tornDown.
void Teardown(FLT_INSTANCE* instance, ULONG reason) {
  FLT_FILTER* filter = instance->filter;
  FLT_RELATED_OBJECTS objects{
      sizeof(FLT_RELATED_OBJECTS), 0, filter, instance->volume, instance, nullptr, nullptr};
  if (filter->registration.InstanceTeardownStartCallback) {
    filter->registration.InstanceTeardownStartCallback(&objects, reason);
  }
  {
    std::lock_guard lock(Manager().mutex);
    instance->tornDown = true;
  }
  if (filter->registration.InstanceTeardownCompleteCallback) {
    filter->registration.InstanceTeardownCompleteCallback(&objects, reason);
  }
  DeleteInstanceContexts(instance);
}

}  // namespace

// Returns the one manager, rebuilding it when the kernel's generation has changed since the last
// call. It locks the mutex itself, and some callers already hold it, so the mutex has to be
// recursive. The lock is gone on return; callers take it again for the fields.
FltManager& Manager() {
  static FltManager manager;
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(manager.mutex);
  if (manager.kernelGeneration != s.generation) {
    // A new machine: drop what the last one held (its objects ended with it).
    for (auto& state : manager.fileStates) state->file.Close();
    manager.fileStates.clear();
    manager.fileObjects.clear();
    manager.lingeringClosedFiles.clear();
    manager.streams.clear();
    manager.sections.clear();
    manager.instances.clear();
    manager.filters.clear();
    manager.volumes.clear();
    manager.handles.clear();
    manager.names.clear();
    manager.failNextNameQuery = false;
    manager.completeNextAtDispatch = false;
    manager.kernelGeneration = s.generation;
    // Incremented before each use, so the first volume gets 0x1A2B3C01, the second 0x1A2B3C02 and
    // the redirector the next one.
    ULONG serial = 0x1A2B3C00;
    for (const auto& entry : platform::fs::ListVolumes()) {
      auto volume = std::make_unique<FLT_VOLUME>();
      volume->deviceName = ToU16(entry.device_name);
      volume->drive = entry.drive;
      volume->fileSystem = KindToType(entry.kind);
      volume->serial = ++serial;
      // The system drive is the one the machine started from.
      if (platform::ToUpper(entry.drive) == L'C') volume->disk.Flags = DO_SYSTEM_BOOT_PARTITION;
      manager.volumes.push_back(std::move(volume));
    }
    auto mup = std::make_unique<FLT_VOLUME>();
    mup->deviceName = u"\\Device\\Mup";
    mup->fileSystem = FLT_FSTYPE_MUP;
    mup->remote = true;
    mup->serial = ++serial;
    // The redirector goes in last, and AddVolume depends on it: it inserts just before the final
    // element, which therefore always exists.
    manager.volumes.push_back(std::move(mup));
  }
  return manager;
}

// Only the argument is upper-cased, so volumes must hold an upper-case letter to be found. Takes
// no lock, and the pointer stays owned by the manager.
FLT_VOLUME* FltManager::VolumeForDrive(wchar_t drive) {
  drive = platform::ToUpper(drive);
  for (auto& v : volumes) {
    if (v->drive == drive) return v.get();
  }
  return nullptr;
}

PSECTION_OBJECT_POINTERS FltManager::SectionsFor(const StreamKey& key) {
  auto& sections = this->sections[key];
  // The lookup creates an empty entry for a new key, which is then filled. Asking again with the
  // same key gives the same pointers, so opens of one stream share them, and their address holds
  // while the map grows.
  if (!sections) {
    sections = std::make_unique<SECTION_OBJECT_POINTERS>();
    // Points at the structure itself, which gives a non-null value without a real section behind
    // it.
    sections->ImageSectionObject = sections.get();
  }
  return sections.get();
}

// Names compare without regard to case, as both sides are upper-cased. It does not lock; AddVolume
// and SetVolumeDisk call it with the mutex held.
FLT_VOLUME* FltManager::VolumeByName(std::u16string_view deviceName) {
  const std::u16string wanted = UpperCase(deviceName);
  for (auto& v : volumes) {
    if (UpperCase(v->deviceName) == wanted) return v.get();
  }
  return nullptr;
}

std::u16string ToU16(std::wstring_view text) {
  return platform::ToUtf16(text);
}

std::wstring ToWide(std::u16string_view text) {
  return platform::FromUtf16(text);
}

// ---- Registration ----------------------------------------------------------

NTSTATUS FltRegisterFilter(PDRIVER_OBJECT driver, const FLT_REGISTRATION* registration,
                           PFLT_FILTER* filter) {
  *filter = nullptr;
  if (!driver || !registration) return STATUS_INVALID_PARAMETER;
  if (NTSTATUS injected = InjectedFailure("FltRegisterFilter"); injected != STATUS_SUCCESS) {
    return injected;
  }
  // Three layouts are accepted, told apart by size. The version must have the supported high byte
  // and not be newer than FLT_REGISTRATION_VERSION: 0x0202 has major 0x0200, while 0x0300 is
  // refused.
  const bool sizeOk = registration->Size == sizeof(FLT_REGISTRATION) ||
                      registration->Size == kRegistrationSize0200 ||
                      registration->Size == kRegistrationSize0202;
  const USHORT major = registration->Version & 0xFF00;
  if (!sizeOk || major != (FLT_REGISTRATION_VERSION & 0xFF00) ||
      registration->Version > FLT_REGISTRATION_VERSION) {
    return STATUS_INVALID_PARAMETER;
  }
  auto owned = std::make_unique<FLT_FILTER>();
  // Copies only as many bytes as the caller's layout has. Reading a full structure from a shorter
  // one would run past its end; the callbacks it lacks keep the values FLT_FILTER starts with.
  std::memcpy(&owned->registration, registration, registration->Size);
  // The operations are copied up to the IRP_MJ_OPERATION_END entry, so the array needs that
  // terminator. A null array registers none.
  for (const FLT_OPERATION_REGISTRATION* op = registration->OperationRegistration;
       op && op->MajorFunction != IRP_MJ_OPERATION_END; ++op) {
    owned->operations.push_back(*op);
  }
  for (const FLT_CONTEXT_REGISTRATION* c = registration->ContextRegistration;
       c && c->ContextType != FLT_CONTEXT_END; ++c) {
    if (c->ContextType != FLT_INSTANCE_CONTEXT && c->ContextType != FLT_STREAM_CONTEXT &&
        c->ContextType != FLT_STREAMHANDLE_CONTEXT) {
      // One context kind outside these three fails the whole registration. The filter has not been
      // added to the manager yet, so it is simply destroyed and the caller's pointer stays null.
      return STATUS_INVALID_PARAMETER;
    }
    owned->contexts.push_back(*c);
  }
  FltManager& m = Manager();
  std::lock_guard lock(m.mutex);
  *filter = owned.get();
  m.filters.push_back(std::move(owned));
  return STATUS_SUCCESS;
}

NTSTATUS FltStartFiltering(PFLT_FILTER filter) {
  FltManager& m = Manager();
  std::vector<FLT_VOLUME*> volumes;
  {
    std::lock_guard lock(m.mutex);
    // A filter starts once; a second start, or one after unregistering, is refused.
    if (filter->started || filter->unregistered) return STATUS_INVALID_PARAMETER;
    filter->started = true;
    // The list is copied so the setup callbacks can run without the lock. Each volume present at
    // this moment gets one instance.
    for (auto& v : m.volumes) volumes.push_back(v.get());
  }
  for (FLT_VOLUME* volume : volumes) {
    auto instance = std::make_unique<FLT_INSTANCE>();
    instance->filter = filter;
    instance->volume = volume;
    FLT_INSTANCE* raw = instance.get();
    {
      std::lock_guard lock(m.mutex);
      // The manager owns the instance before the setup callback runs, so the callback can already
      // pass it to calls such as FltIsVolumeWritable that search m.instances.
      m.instances.push_back(std::move(instance));
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (filter->registration.InstanceSetupCallback) {
      FLT_RELATED_OBJECTS objects{
          sizeof(FLT_RELATED_OBJECTS), 0, filter, volume, raw, nullptr, nullptr};
      const ULONG deviceType =
          volume->remote ? FILE_DEVICE_NETWORK_FILE_SYSTEM : FILE_DEVICE_DISK_FILE_SYSTEM;
      status = filter->registration.InstanceSetupCallback(
          &objects, FLTFL_INSTANCE_SETUP_AUTOMATIC_ATTACHMENT, deviceType, volume->fileSystem);
    }
    std::lock_guard lock(m.mutex);
    if (NT_SUCCESS(status)) {
      // Only an accepted instance joins the filter's list, so FltGetInstanceFromVolume does not
      // find it during setup. A refusal on one volume does not stop the others, and the start
      // still succeeds.
      filter->instances.push_back(raw);
    } else {
      raw->tornDown = true;  // declined (STATUS_FLT_DO_NOT_ATTACH or a failure)
    }
  }
  return STATUS_SUCCESS;
}

// Closes the ports, tears down the live instances and then deletes any contexts left. A second
// call does nothing. The FLT_FILTER stays in m.filters, because a context that someone still
// references reads its filter when it is finally released.
void FltUnregisterFilter(PFLT_FILTER filter) {
  FltManager& m = Manager();
  std::vector<FLT_INSTANCE*> instances;
  {
    std::lock_guard lock(m.mutex);
    if (filter->unregistered) return;
    filter->unregistered = true;
    // Copied under the lock, as the teardown callbacks below run without it.
    instances = filter->instances;
  }
  KsimCloseFilterPorts(filter);
  for (FLT_INSTANCE* instance : instances) {
    if (!instance->tornDown) Teardown(instance, FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD);
  }
  // Stream and stream-handle contexts of this filter on files still open.
  std::vector<PFLT_CONTEXT> left;
  {
    std::lock_guard lock(m.mutex);
    for (auto& [key, stream] : m.streams) {
      for (auto& [instance, context] : stream->contexts) {
        // Matches by filter rather than by the list above, so contexts under an instance that
        // never joined that list, such as one that declined its setup, are found too.
        if (instance->filter == filter) left.push_back(context);
      }
    }
    for (auto& state : m.fileStates) {
      for (auto& [instance, context] : state->handleContexts) {
        if (instance->filter == filter) left.push_back(context);
      }
    }
  }
  DeleteAll(left);
}

NTSTATUS FltDetachVolume(PFLT_FILTER filter, PFLT_VOLUME volume, PCUNICODE_STRING) {
  FLT_INSTANCE* found = nullptr;
  {
    std::lock_guard lock(Manager().mutex);
    for (FLT_INSTANCE* i : filter->instances) {
      // Skips an instance that was already torn down, so detaching twice gives
      // STATUS_FLT_FILTER_NOT_FOUND the second time.
      if (i->volume == volume && !i->tornDown) found = i;
    }
  }
  if (!found) return STATUS_FLT_FILTER_NOT_FOUND;
  // A manual detach is the filter's to refuse.
  if (filter->registration.InstanceQueryTeardownCallback) {
    FLT_RELATED_OBJECTS objects{
        sizeof(FLT_RELATED_OBJECTS), 0, filter, volume, found, nullptr, nullptr};
    const NTSTATUS status = filter->registration.InstanceQueryTeardownCallback(&objects, 0);
    // The filter's own failure status goes back to the caller and the instance stays attached.
    // Unregistering does not ask this callback.
    if (!NT_SUCCESS(status)) return status;
  }
  Teardown(found, FLTFL_INSTANCE_TEARDOWN_MANUAL);
  return STATUS_SUCCESS;
}

// ---- Volumes -----------------------------------------------------------------

NTSTATUS FltGetVolumeFromInstance(PFLT_INSTANCE instance, PFLT_VOLUME* volume) {
  *volume = instance->volume;
  return STATUS_SUCCESS;
}

NTSTATUS FltGetVolumeFromFileObject(PFLT_FILTER, PFILE_OBJECT fileObject, PFLT_VOLUME* volume) {
  FileState* state = StateOf(fileObject);
  *volume = state ? state->volume : nullptr;
  return state ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS FltGetInstanceFromVolume(PFLT_FILTER filter, PFLT_VOLUME volume, PFLT_INSTANCE* instance) {
  *instance = nullptr;
  std::lock_guard lock(Manager().mutex);
  for (FLT_INSTANCE* i : filter->instances) {
    // An instance in teardown is no longer handed out, even though it is still in the list.
    if (i->volume == volume && !i->tornDown) *instance = i;
  }
  return *instance ? STATUS_SUCCESS : STATUS_FLT_FILTER_NOT_FOUND;
}

NTSTATUS FltGetVolumeInstanceFromName(PFLT_FILTER filter, PFLT_VOLUME volume, PCUNICODE_STRING,
                                      PFLT_INSTANCE* instance) {
  // The instance name is ignored: a filter gets one instance per volume here, so the volume is
  // enough to identify it.
  return FltGetInstanceFromVolume(filter, volume, instance);
}

// Sizes are in bytes without a terminator: \Device\Mup has 11 characters and needs 22. The needed
// size is stored before any check, so a call with a null name can ask for it. The text is not
// null-terminated, and on failure the name is untouched.
NTSTATUS FltGetVolumeName(PFLT_VOLUME volume, PUNICODE_STRING name, ULONG* bufferSizeNeeded) {
  const ULONG bytes = static_cast<ULONG>(volume->deviceName.size() * 2);
  if (bufferSizeNeeded) *bufferSizeNeeded = bytes;
  if (!name) return STATUS_BUFFER_TOO_SMALL;
  if (name->MaximumLength < bytes) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(name->Buffer, volume->deviceName.data(), bytes);
  name->Length = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

NTSTATUS FltIsVolumeWritable(PVOID fltObject, BOOLEAN* isWritable) {
  FltManager& m = Manager();
  std::lock_guard lock(m.mutex);
  const FLT_VOLUME* volume = nullptr;
  for (auto& v : m.volumes) {
    // The object may be a volume or an instance, and its address is compared with the known ones
    // before use. A pointer that matches neither is never followed and gives
    // STATUS_INVALID_PARAMETER.
    if (v.get() == fltObject) volume = v.get();
  }
  for (auto& i : m.instances) {
    if (i.get() == fltObject) volume = i->volume;
  }
  if (!volume) return STATUS_INVALID_PARAMETER;
  *isWritable = volume->writable && volume->fileSystem != FLT_FSTYPE_RAW ? TRUE : FALSE;
  return STATUS_SUCCESS;
}

NTSTATUS FltGetVolumeProperties(PFLT_VOLUME volume, FLT_VOLUME_PROPERTIES* properties, ULONG length,
                                ULONG* lengthReturned) {
  *lengthReturned = sizeof(FLT_VOLUME_PROPERTIES);
  // There is no partial answer: a short buffer is left alone, with the full size already in
  // lengthReturned.
  if (length < sizeof(FLT_VOLUME_PROPERTIES)) return STATUS_BUFFER_TOO_SMALL;
  *properties = FLT_VOLUME_PROPERTIES{};
  properties->DeviceType =
      volume->remote ? FILE_DEVICE_NETWORK_FILE_SYSTEM : FILE_DEVICE_DISK_FILE_SYSTEM;
  properties->DeviceCharacteristics = volume->remote ? 0x10 : 0;  // FILE_REMOTE_DEVICE
  properties->SectorSize = volume->sectorSize;
  properties->FileSystemType = volume->fileSystem;
  return STATUS_SUCCESS;
}

// Answers two information classes, each with a fixed part and a trailing name. A buffer shorter
// than the fixed part fails with nothing written. One that cuts the name gets what fits, its full
// length in the structure and STATUS_BUFFER_OVERFLOW, a warning that NT_SUCCESS treats as failure.
NTSTATUS FltQueryVolumeInformation(PFLT_INSTANCE instance, PIO_STATUS_BLOCK ioStatus, PVOID info,
                                   ULONG length, FS_INFORMATION_CLASS infoClass) {
  const FLT_VOLUME* volume = instance->volume;
  ioStatus->Information = 0;
  if (infoClass == FileFsVolumeInformation) {
    const std::u16string label = u"Local Disk";
    const ULONG needed =
        static_cast<ULONG>(offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel) + label.size() * 2);
    if (length < offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel)) {
      return ioStatus->Status = STATUS_BUFFER_TOO_SMALL;
    }
    auto* out = static_cast<FILE_FS_VOLUME_INFORMATION*>(info);
    out->VolumeCreationTime.QuadPart = 0;
    out->VolumeSerialNumber = volume->serial;
    out->SupportsObjects = volume->fileSystem == FLT_FSTYPE_NTFS;
    out->VolumeLabelLength = static_cast<ULONG>(label.size() * 2);
    const ULONG room =
        length - static_cast<ULONG>(offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel));
    // "Local Disk" takes 20 bytes. With room for 8, "Loca" is copied, VolumeLabelLength still says
    // 20 and Information equals the caller's length.
    std::memcpy(out->VolumeLabel, label.data(), std::min<ULONG>(room, out->VolumeLabelLength));
    ioStatus->Information = std::min(length, needed);
    return ioStatus->Status = needed > length ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
  }
  if (infoClass == FileFsAttributeInformation) {
    std::u16string name;
    ULONG attributes = 0;
    switch (volume->fileSystem) {
      case FLT_FSTYPE_NTFS:
        name = u"NTFS";
        // Named streams (0x40000), extended attributes (0x800000) and the
        // change journal (0x2000000).
        attributes = FILE_PERSISTENT_ACLS | FILE_SUPPORTS_OBJECT_IDS | 0x3 | 0x00040000 |
                     0x00800000 | 0x02000000;
        break;
      case FLT_FSTYPE_REFS:
        name = u"ReFS";
        attributes = FILE_PERSISTENT_ACLS | 0x3;
        break;
      case FLT_FSTYPE_FAT:
        name = u"FAT32";
        attributes = 0x2;
        break;
      // A network volume gives the name NTFS but not the object id, named stream, extended
      // attribute and journal bits of a local one, so the name alone does not tell a filter what
      // is supported.
      case FLT_FSTYPE_MUP:
        name = u"NTFS";
        attributes = FILE_PERSISTENT_ACLS | 0x3;
        break;
      // Covers FLT_FSTYPE_RAW and any other type, with no attributes.
      default:
        name = u"RAW";
        break;
    }
    const ULONG fixed = static_cast<ULONG>(offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName));
    if (length < fixed) return ioStatus->Status = STATUS_BUFFER_TOO_SMALL;
    auto* out = static_cast<FILE_FS_ATTRIBUTE_INFORMATION*>(info);
    out->FileSystemAttributes = attributes;
    out->MaximumComponentNameLength = volume->fileSystem == FLT_FSTYPE_FAT ? 255 : 255;
    out->FileSystemNameLength = static_cast<ULONG>(name.size() * 2);
    std::memcpy(out->FileSystemName, name.data(),
                std::min<ULONG>(length - fixed, out->FileSystemNameLength));
    // Worked out from the full name length, not from the bytes copied, so a cut name is noticed.
    const ULONG needed = fixed + out->FileSystemNameLength;
    ioStatus->Information = std::min(length, needed);
    return ioStatus->Status = needed > length ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
  }
  return ioStatus->Status = STATUS_INVALID_INFO_CLASS;
}

NTSTATUS FltGetDiskDeviceObject(PFLT_VOLUME volume, PDEVICE_OBJECT* diskDevice) {
  *diskDevice = nullptr;
  if (!volume) return STATUS_INVALID_PARAMETER;
  // A network volume has no local disk to return.
  if (volume->remote) return STATUS_INVALID_DEVICE_REQUEST;
  if (NTSTATUS injected = InjectedFailure("FltGetDiskDeviceObject"); injected != STATUS_SUCCESS) {
    return injected;
  }
  FltManager& m = Manager();
  std::lock_guard lock(m.mutex);
  // The device object is part of the volume and is inserted with the object manager on the first
  // request only. The check and the mark share one lock, so two callers cannot both insert it.
  if (!volume->diskInserted) {
    KsimInsertObject(&volume->disk, nullptr);
    volume->diskInserted = true;
  }
  // Each successful call adds a reference that the caller must give back.
  ObReferenceObject(&volume->disk);
  *diskDevice = &volume->disk;
  return STATUS_SUCCESS;
}

NTSTATUS IoCallDiskDeviceControl(PDEVICE_OBJECT device, ULONG controlCode, PVOID, ULONG,
                                 PVOID output, ULONG outputLength, ULONG* returned) {
  if (returned) *returned = 0;
  FltManager& m = Manager();
  std::lock_guard lock(m.mutex);
  const FLT_VOLUME* volume = nullptr;
  for (auto& v : m.volumes) {
    // A device is recognised as the disk embedded in one of the volumes, as FltGetDiskDeviceObject
    // returns it. Any other pointer is refused without being read.
    if (&v->disk == device) volume = v.get();
  }
  if (!volume) return STATUS_INVALID_PARAMETER;
  if (controlCode != IOCTL_VOLUME_GET_GPT_ATTRIBUTES) return STATUS_INVALID_DEVICE_REQUEST;
  // The attributes are one 64-bit value, so the output needs at least 8 bytes. On each failure
  // returned stays 0.
  if (!output || outputLength < sizeof(uint64_t)) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(output, &volume->gptAttributes, sizeof(uint64_t));
  if (returned) *returned = sizeof(uint64_t);
  return STATUS_SUCCESS;
}

BOOLEAN IoIsFileOriginRemote(PFILE_OBJECT fileObject) {
  FileState* state = StateOf(fileObject);
  // A file object without a state counts as local.
  return state && state->volume->remote ? TRUE : FALSE;
}

// Does nothing, because the volume and instance getters above take no reference. The manager owns
// those objects until it is rebuilt.
void FltObjectDereference(PVOID) {}

// ---- Contexts --------------------------------------------------------------

NTSTATUS FltAllocateContext(PFLT_FILTER filter, FLT_CONTEXT_TYPE type, SIZE_T size,
                            POOL_TYPE poolType, PFLT_CONTEXT* context) {
  *context = nullptr;
  const FLT_CONTEXT_REGISTRATION* registration = filter->ContextType(type);
  if (!registration) return STATUS_INVALID_PARAMETER;
  // The size must equal the registered one unless that is FLT_VARIABLE_SIZED_CONTEXTS, which
  // accepts any.
  if (registration->Size != FLT_VARIABLE_SIZED_CONTEXTS && size != registration->Size) {
    return STATUS_INVALID_PARAMETER;
  }
  // One block holds header and context: a 40-byte context takes 104 bytes, and the caller's
  // pointer is 64 bytes into it.
  void* block = ExAllocatePoolWithTag(poolType, kHeaderSize + size, registration->PoolTag);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  auto* header = new (block) ContextHeader{};
  header->magic = kContextMagic;
  header->type = type;
  header->references = 1;
  header->filter = filter;
  header->tag = registration->PoolTag;
  *context = static_cast<char*>(block) + kHeaderSize;
  std::memset(*context, 0, size);
  return STATUS_SUCCESS;
}

// The caller must already hold a reference or the manager's lock, or the context could be freed
// before the count rises.
void FltReferenceContext(PFLT_CONTEXT context) {
  HeaderOf(context)->references.fetch_add(1);
}

void FltReleaseContext(PFLT_CONTEXT context) {
  ContextHeader* header = HeaderOf(context);
  // fetch_sub returns the old count, so dropping from 1 gives 0, and only that caller goes on to
  // free. A negative result means one release too many and stops the machine.
  const LONG left = header->references.fetch_sub(1) - 1;
  if (left > 0) return;
  if (left < 0) KeBugCheckEx(0xF5, 0x11, reinterpret_cast<ULONG_PTR>(context), 0, 0);
  const FLT_CONTEXT_REGISTRATION* registration = header->filter->ContextType(header->type);
  if (registration && registration->ContextCleanupCallback) {
    // The callback runs while the magic is still in place, so it can use the context as a normal
    // one.
    registration->ContextCleanupCallback(context, header->type);
  }
  // The tag is saved first because the header lies in the block being freed. Zeroing the magic
  // lets HeaderOf reject a stale pointer for as long as the memory is not reused.
  const ULONG tag = header->tag;
  header->magic = 0;
  header->~ContextHeader();
  ExFreePoolWithTag(header, tag);
}

// Drops the object's reference, not the caller's; the context stays usable until the holders of
// other references release them.
void FltDeleteContext(PFLT_CONTEXT context) {
  Unlink(HeaderOf(context), context);
}

NTSTATUS FltSetInstanceContext(PFLT_INSTANCE instance, FLT_SET_CONTEXT_OPERATION operation,
                               PFLT_CONTEXT newContext, PFLT_CONTEXT* oldContext) {
  // Held over the copy, the set and the write-back so that no other setter comes between them.
  // SetContext locks the same mutex again, which works only because it is recursive.
  std::lock_guard lock(Manager().mutex);
  auto slot = InstanceSlot(instance);
  NTSTATUS status = SetContext(&slot, instance, operation, newContext, oldContext,
                               FLT_INSTANCE_CONTEXT, nullptr, nullptr);
  // SetContext changed just the temporary map. If it refused, for example because a context exists
  // and is to be kept, the instance keeps what it had.
  if (NT_SUCCESS(status)) instance->context = newContext;
  return status;
}

NTSTATUS FltGetInstanceContext(PFLT_INSTANCE instance, PFLT_CONTEXT* context) {
  *context = nullptr;
  // STATUS_SUCCESS is 0, so only a real injected status returns here.
  if (NTSTATUS injected = InjectedFailure("FltGetInstanceContext")) return injected;
  std::lock_guard lock(Manager().mutex);
  return GetContext(InstanceSlot(instance), instance, context);
}

NTSTATUS FltSetStreamContext(PFLT_INSTANCE instance, PFILE_OBJECT fileObject,
                             FLT_SET_CONTEXT_OPERATION operation, PFLT_CONTEXT newContext,
                             PFLT_CONTEXT* oldContext) {
  FileState* state = StateOf(fileObject);
  if (!state || !state->stream) return STATUS_INVALID_PARAMETER;
  if (!FltSupportsStreamContexts(fileObject)) return STATUS_NOT_SUPPORTED;
  // The map belongs to the stream, so all opens of that stream share one context per instance.
  return SetContext(&state->stream->contexts, instance, operation, newContext, oldContext,
                    FLT_STREAM_CONTEXT, state->stream, nullptr);
}

NTSTATUS FltGetStreamContext(PFLT_INSTANCE instance, PFILE_OBJECT fileObject,
                             PFLT_CONTEXT* context) {
  *context = nullptr;
  if (NTSTATUS injected = InjectedFailure("FltGetStreamContext")) return injected;
  FileState* state = StateOf(fileObject);
  // A file without a stream has no context to find, which the getter reports as STATUS_NOT_FOUND
  // where the setter calls it an invalid parameter.
  if (!state || !state->stream) return STATUS_NOT_FOUND;
  if (!FltSupportsStreamContexts(fileObject)) return STATUS_NOT_SUPPORTED;
  return GetContext(state->stream->contexts, instance, context);
}

NTSTATUS FltSetStreamHandleContext(PFLT_INSTANCE instance, PFILE_OBJECT fileObject,
                                   FLT_SET_CONTEXT_OPERATION operation, PFLT_CONTEXT newContext,
                                   PFLT_CONTEXT* oldContext) {
  FileState* state = StateOf(fileObject);
  if (!state) return STATUS_INVALID_PARAMETER;
  if (!FltSupportsStreamHandleContexts(fileObject)) return STATUS_NOT_SUPPORTED;
  // The map belongs to this open's state, so two opens of the same file have separate contexts.
  return SetContext(&state->handleContexts, instance, operation, newContext, oldContext,
                    FLT_STREAMHANDLE_CONTEXT, nullptr, state);
}

NTSTATUS FltGetStreamHandleContext(PFLT_INSTANCE instance, PFILE_OBJECT fileObject,
                                   PFLT_CONTEXT* context) {
  *context = nullptr;
  if (NTSTATUS injected = InjectedFailure("FltGetStreamHandleContext")) return injected;
  FileState* state = StateOf(fileObject);
  if (!state) return STATUS_NOT_FOUND;
  if (!FltSupportsStreamHandleContexts(fileObject)) return STATUS_NOT_SUPPORTED;
  return GetContext(state->handleContexts, instance, context);
}

BOOLEAN FltSupportsStreamContexts(PFILE_OBJECT fileObject) {
  FileState* state = StateOf(fileObject);
  return state && state->volume->SupportsStreamContexts() ? TRUE : FALSE;
}

BOOLEAN FltSupportsStreamHandleContexts(PFILE_OBJECT fileObject) {
  // Both kinds depend on the volume alone, so the answer is the same.
  return FltSupportsStreamContexts(fileObject);
}

// Collects the instance's own context and its entries on all streams and open files, then unlinks
// them outside the lock. Teardown calls it after setting tornDown, so no new context can be added
// behind the scan.
void DeleteInstanceContexts(FLT_INSTANCE* instance) {
  std::vector<PFLT_CONTEXT> contexts;
  {
    FltManager& m = Manager();
    std::lock_guard lock(m.mutex);
    if (instance->context) contexts.push_back(instance->context);
    for (auto& [key, stream] : m.streams) {
      auto it = stream->contexts.find(instance);
      if (it != stream->contexts.end()) contexts.push_back(it->second);
    }
    for (auto& state : m.fileStates) {
      auto it = state->handleContexts.find(instance);
      if (it != state->handleContexts.end()) contexts.push_back(it->second);
    }
  }
  DeleteAll(contexts);
}

// Removes what every instance has set on the stream. A context that a filter still references
// survives, unlinked, until its last release.
void DeleteStreamContexts(Stream* stream) {
  std::vector<PFLT_CONTEXT> contexts;
  {
    std::lock_guard lock(Manager().mutex);
    for (auto& [instance, context] : stream->contexts) contexts.push_back(context);
  }
  DeleteAll(contexts);
}

// The same for one open file; contexts on its stream are left, as other opens may share them.
void DeleteHandleContexts(FileState* state) {
  std::vector<PFLT_CONTEXT> contexts;
  {
    std::lock_guard lock(Manager().mutex);
    for (auto& [instance, context] : state->handleContexts) contexts.push_back(context);
  }
  DeleteAll(contexts);
}

}  // namespace platform::kernel
