#include "tavsen/events/sensor_events.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/process.h"
#include "platform/kernel/push_lock.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/wmi.h"
#include "platform/security/security_descriptor.h"
#include "tavsen/events/diagnostic_events.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;

constexpr ULONG kTracedGuidPointer = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_GUID_PTR;
constexpr ULONG kTracedGuidPointerMof = kTracedGuidPointer | WNODE_FLAG_USE_MOF_PTR;
static_assert(kTracedGuidPointer == 0x000A0000 && kTracedGuidPointerMof == 0x001A0000);

// (id, version, task, keyword) of each written event; 1003-1006 have no descriptor.
struct EventTableRow {
  USHORT id;
  UCHAR version;
  TavsenDataTask task;
  TavsenEventKeyword keyword;
};
constexpr EventTableRow kEventRows[] = {
    {kEventCreateProcess, 2, TAVSEN_DATA_TASK_CREATE_PROCESS, TAVSEN_EVENT_KEYWORD_CREATE_PROCESS},
    {kEventExitProcess, 0, TAVSEN_DATA_TASK_EXIT_PROCESS, TAVSEN_EVENT_KEYWORD_EXIT_PROCESS},
    {kEventLoadImage, 1, TAVSEN_DATA_TASK_LOAD_IMAGE, TAVSEN_EVENT_KEYWORD_LOAD_IMAGE},
    {kEventCreateRemoteThread, 0, TAVSEN_DATA_TASK_CREATE_REMOTE_THREAD,
     TAVSEN_EVENT_KEYWORD_CREATE_REMOTE_THREAD},
    {kEventProcessTokenChange, 0, TAVSEN_DATA_TASK_PROCESS_TOKEN_CHANGE,
     TAVSEN_EVENT_KEYWORD_PROCESS_TOKEN_CHANGE},
    {kEventCreateNewFile, 1, TAVSEN_DATA_TASK_CREATE_NEW_FILE,
     TAVSEN_EVENT_KEYWORD_CREATE_NEW_FILE},
    {kEventRegistrySetValueKey, 1, TAVSEN_DATA_TASK_REGISTRY_SET_VALUE_KEY,
     TAVSEN_EVENT_KEYWORD_REGISTRY_SET_VALUE_KEY},
    {kEventRegistryDeleteValueKey, 0, TAVSEN_DATA_TASK_REGISTRY_DELETE_VALUE_KEY,
     TAVSEN_EVENT_KEYWORD_REGISTRY_DELETE_VALUE_KEY},
    {kEventRegistryCreateKey, 0, TAVSEN_DATA_TASK_REGISTRY_CREATE_KEY,
     TAVSEN_EVENT_KEYWORD_REGISTRY_CREATE_KEY},
    {kEventRegistryDeleteKey, 0, TAVSEN_DATA_TASK_REGISTRY_DELETE_KEY,
     TAVSEN_EVENT_KEYWORD_REGISTRY_DELETE_KEY},
    {kEventRegistryRenameKey, 0, TAVSEN_DATA_TASK_REGISTRY_RENAME_KEY,
     TAVSEN_EVENT_KEYWORD_REGISTRY_RENAME_KEY},
    {kEventRenameFile, 0, TAVSEN_DATA_TASK_RENAME_FILE, TAVSEN_EVENT_KEYWORD_RENAME_FILE},
    {kEventDeleteFile, 0, TAVSEN_DATA_TASK_DELETE_FILE, TAVSEN_EVENT_KEYWORD_DELETE_FILE},
    {kEventChangeFileCreationTime, 0, TAVSEN_DATA_TASK_CHANGE_FILE_CREATION_TIME,
     TAVSEN_EVENT_KEYWORD_CHANGE_FILE_CREATION_TIME},
};

struct DescriptorTable {
  EVENT_DESCRIPTOR descriptors[kSensorEnableBits];
  bool present[kSensorEnableBits];
};
constexpr DescriptorTable MakeDescriptors() {
  DescriptorTable t{};
  for (const auto& row : kEventRows) {
    const USHORT bit = row.id - 1000;
    EVENT_DESCRIPTOR& d = t.descriptors[bit];
    d.Id = row.id;
    d.Version = row.version;
    d.Channel = kSensorChannel;
    d.Level = kSensorLevel;
    d.Opcode = 0;
    d.Task = row.task;
    d.Keyword = kSensorChannelKeyword | row.keyword;
    t.present[bit] = true;
  }
  return t;
}
const DescriptorTable kDescriptors = MakeDescriptors();
// The enable bit of an event and its keyword bit coincide.
constexpr bool KeywordsFollowTheEnableBits() {
  for (const auto& row : kEventRows) {
    if (row.keyword != 1ull << (row.id - 1000)) return false;
  }
  return true;
}
static_assert(KeywordsFollowTheEnableBits());

k::EX_PUSH_LOCK g_providerLock;
std::atomic<TavsenProcessReportCallback> g_reportCallback{nullptr};

// The 48-byte trace header of a sensor event: class word 0xFFFEFFFF (type
// 0xFF, level 0xFF, version 0xFFFE), so the descriptor in the first data
// item is the event's own and no activity id follows it.
void FillHeader(EVENT_TRACE_HEADER* header, ULONG size, ULONG flags) {
  *header = EVENT_TRACE_HEADER{};
  header->Size = static_cast<USHORT>(size);
  std::memcpy(&header->ClassType, &kSensorClassVersionWord, sizeof(kSensorClassVersionWord));
  const ULONG64 logger = TavsenSensorProvider()->loggerHandle;
  std::memcpy(&header->ThreadId, &logger, sizeof(logger));
  const auto guidPointer = reinterpret_cast<ULONG64>(&kTavsenDataProviderId);
  std::memcpy(static_cast<void*>(&header->Guid), &guidPointer, sizeof(guidPointer));
  header->Flags = flags;
}

// Data items written after the 64-byte header area.
class Items {
 public:
  explicit Items(MOF_FIELD* area)
      : area_(area), items_(area + kSensorHeaderArea / sizeof(MOF_FIELD)) {}
  void Add(const void* data, ULONG length) {
    items_[count_].DataPtr = length ? reinterpret_cast<ULONG64>(data) : 0;
    items_[count_].Length = length;
    items_[count_].DataType = 0;
    bytes_ += length;
    ++count_;
  }
  // A counted string: its u16 character count (kept in *count) and characters.
  void AddString(PCUNICODE_STRING text, USHORT* count) {
    *count = text && text->Buffer ? text->Length / 2 : 0;
    Add(count, sizeof(USHORT));
    Add(*count ? text->Buffer : nullptr, *count * 2u);
  }
  ULONG bytes() const { return bytes_; }
  // Hands the event to the kernel with the items added so far.
  NTSTATUS Write(USHORT id) {
    return TavsenWriteSensorEvent(TavsenSensorEventDescriptor(id), count_, area_);
  }

 private:
  MOF_FIELD* area_;
  MOF_FIELD* items_;
  ULONG count_ = 0;
  ULONG bytes_ = 0;
};

template <ULONG N>
struct StackEvent {
  MOF_FIELD area[kSensorHeaderArea / sizeof(MOF_FIELD) + N];
};

NTSTATUS Fail(NTSTATUS status, USHORT id) {
  TavsenWriteSensorWriteFailedEvent(status, id);
  return status;
}

USHORT Chars(PCUNICODE_STRING text) {
  return text && text->Buffer ? text->Length / 2 : 0;
}

bool Add32(ULONG* total, ULONG value) {
  return !__builtin_add_overflow(*total, value, total);
}

}  // namespace

const EVENT_DESCRIPTOR* TavsenSensorEventDescriptor(USHORT id) {
  if (id < 1000 || id >= 1000 + kSensorEnableBits || !kDescriptors.present[id - 1000]) {
    return nullptr;
  }
  return &kDescriptors.descriptors[id - 1000];
}

NTSTATUS TavsenWriteSensorEvent(const EVENT_DESCRIPTOR* descriptor, ULONG count, void* area) {
  auto* header = static_cast<EVENT_TRACE_HEADER*>(area);
  FillHeader(header, (count + 4) * sizeof(MOF_FIELD), kTracedGuidPointerMof);
  auto* first = reinterpret_cast<MOF_FIELD*>(static_cast<UCHAR*>(area) + sizeof(*header));
  first->DataPtr = reinterpret_cast<ULONG64>(descriptor);
  first->Length = sizeof(EVENT_DESCRIPTOR);
  first->DataType = 0;
  const NTSTATUS status = IoWMIWriteEvent(area);
  if (!NT_SUCCESS(status)) return Fail(status, descriptor->Id);
  return status;
}

// ---- 1000: one buffer holding header, descriptor and every field ----------------------------

NTSTATUS TavsenWriteCreateProcessEvent(const TavsenCreateProcessView& view,
                                       TavsenCreateEventState* state) {
  if (!TavsenSensorEventEnabled(kEventCreateProcess)) return STATUS_SUCCESS;
  state->fieldCount = 0;
  state->byteTotal = 0;
  const PCUNICODE_STRING leading[] = {view.processName, view.commandLine, view.currentDirectory};
  const TavsenVersionStrings& v = view.version;
  const PCUNICODE_STRING trailing[] = {v.companyName,
                                       v.fileDescription,
                                       v.fileVersionString,
                                       v.originalFileName,
                                       v.productName,
                                       v.productVersionString,
                                       view.parentProcessName,
                                       view.parentCommandLine,
                                       view.grandparentProcessName,
                                       view.grandparentCommandLine};
  ULONG total = kSensorHeaderArea;
  for (PCUNICODE_STRING s : leading) total += 2u + Chars(s) * 2u;
  for (PCUNICODE_STRING s : trailing) total += 2u + Chars(s) * 2u;
  const ULONG sidLength = view.userSid ? k::RtlLengthSid(view.userSid) : 0;
  const ULONG privilegesLength = view.tokenPrivileges ? view.tokenPrivilegesLength : 0;
  if (!Add32(&total, sidLength) || !Add32(&total, 4) || !Add32(&total, privilegesLength) ||
      !Add32(&total, sizeof(TavsenCreateProcessPackedData))) {
    return Fail(STATUS_INTEGER_OVERFLOW, kEventCreateProcess);
  }
  if (total > kMaxInlineEvent) return Fail(STATUS_BUFFER_OVERFLOW, kEventCreateProcess);
  state->buffer =
      static_cast<UCHAR*>(TavsenAllocateTagged(total, k::PagedPool, kTagCreateProcessEvent));
  if (!state->buffer) return Fail(STATUS_INSUFFICIENT_RESOURCES, kEventCreateProcess);

  FillHeader(reinterpret_cast<EVENT_TRACE_HEADER*>(state->buffer), total, kTracedGuidPointer);
  state->cursor = state->buffer + sizeof(EVENT_TRACE_HEADER);
  auto put = [state](const void* data, ULONG length) {
    if (length && data) std::memcpy(state->cursor, data, length);
    state->cursor += length;
  };
  auto putString = [&](PCUNICODE_STRING s) {
    const USHORT chars = Chars(s);
    put(&chars, sizeof(chars));
    put(chars ? s->Buffer : nullptr, chars * 2u);
    state->fieldCount += 2;
  };
  put(TavsenSensorEventDescriptor(kEventCreateProcess), sizeof(EVENT_DESCRIPTOR));
  for (PCUNICODE_STRING s : leading) putString(s);
  put(view.userSid, sidLength);
  put(&privilegesLength, 4);
  put(view.tokenPrivileges, privilegesLength);
  state->fieldCount += 3;
  for (PCUNICODE_STRING s : trailing) putString(s);

  TavsenCreateProcessPackedData packed = view.packed;
  packed.IntegrityLevel = 0;
  packed.ElevationType = 0;
  packed.Protection = packed.SigningLevel = packed.SectionSigningLevel = 0;
  std::memset(packed.Padding1, 0, sizeof(packed.Padding1));
  packed.Padding2 = packed.Padding3 = packed.Padding4 = packed.Padding6 = 0;
  packed.Padding5 = 0;
  if (state->flags & kCreateEventEnumeration) packed.ProcessFlags |= kProcessFlagEnumerated;
  if (state->timings) {
    packed.ReopenTime = static_cast<ULONG>(state->timings->reopenTime);
    packed.HashTime = static_cast<ULONG>(state->timings->hashTime);
    packed.ProcessingTime = static_cast<ULONG>(state->timings->processingTime);
  }
  packed.Payload = total - sizeof(EVENT_TRACE_HEADER);
  put(&packed, sizeof(packed));
  state->fieldCount += 1;
  state->byteTotal = total;

  const NTSTATUS status = IoWMIWriteEvent(state->buffer);
  TavsenFreeTagged(state->buffer, kTagCreateProcessEvent);
  state->buffer = state->cursor = nullptr;
  if (!NT_SUCCESS(status)) return Fail(status, kEventCreateProcess);
  return status;
}

// ---- the events written through data items ---------------------------------------------------

NTSTATUS TavsenWriteExitProcessEvent(const TavsenExitProcessView& process, ULONG64 exitTime,
                                     NTSTATUS exitStatus) {
  if (!TavsenSensorEventEnabled(kEventExitProcess)) return STATUS_SUCCESS;
  StackEvent<5> event;
  Items items(event.area);
  items.Add(&process.processId, 4);
  items.Add(&process.processCreateTime, 8);
  items.Add(&exitTime, 8);
  items.Add(&exitStatus, 4);
  items.Add(&process.processUniqueId, 8);
  return items.Write(kEventExitProcess);
}

NTSTATUS TavsenWriteLoadImageEvent(TavsenLoadImageView* record) {
  if (!TavsenSensorEventEnabled(kEventLoadImage)) return STATUS_SUCCESS;
  Items items(record->area);
  const TavsenVersionStrings& v = record->version;
  const PCUNICODE_STRING strings[] = {record->imageName,     v.companyName,      v.fileDescription,
                                      v.fileVersionString,   v.originalFileName, v.productName,
                                      v.productVersionString};
  for (ULONG i = 0; i < 7; ++i) items.AddString(strings[i], &record->counts[i]);
  TavsenLoadImagePackedData& packed = record->packed;
  // The SID fills its 68-byte area from the start; the rest stays zero. A
  // SID that does not check is left out rather than cut.
  std::memset(packed.CallerUserSid, 0, sizeof(packed.CallerUserSid));
  if (record->callerUserSid && k::RtlValidSid(record->callerUserSid)) {
    const ULONG length = k::RtlLengthSid(record->callerUserSid);
    if (length <= kSidArea) std::memcpy(packed.CallerUserSid, record->callerUserSid, length);
  }
  packed.SignatureLevel = packed.SignatureType = 0;
  std::memset(packed.Padding1, 0, sizeof(packed.Padding1));
  packed.Padding2 = packed.Padding3 = packed.Padding5 = 0;
  packed.Padding4 = 0;
  packed.Payload = items.bytes() + sizeof(packed);
  items.Add(&packed, sizeof(packed));
  return items.Write(kEventLoadImage);
}

NTSTATUS TavsenWriteCreateRemoteThreadEvent(const TavsenRemoteThreadView& view) {
  if (!TavsenSensorEventEnabled(kEventCreateRemoteThread)) return STATUS_SUCCESS;
  StackEvent<5> event;
  Items items(event.area);
  items.Add(&view.callerProcessId, 4);
  items.Add(&view.callerProcessUniqueId, 8);
  items.Add(&view.targetProcessId, 4);
  items.Add(&view.targetProcessUniqueId, 8);
  items.Add(&view.targetThreadId, 4);
  return items.Write(kEventCreateRemoteThread);
}

NTSTATUS TavsenWriteProcessTokenChangeEvent(ULONG processId, ULONG64 processUniqueId,
                                            const TavsenTokenView& original,
                                            const TavsenTokenView& current, ULONG changeMask) {
  if (!TavsenSensorEventEnabled(kEventProcessTokenChange)) return STATUS_SUCCESS;
  StackEvent<11> event;
  Items items(event.area);
  const ULONG zero = 0;
  const ULONG originalLength = original.privileges ? original.privilegesLength : 0;
  const ULONG currentLength = current.privileges ? current.privilegesLength : 0;
  items.Add(&processId, 4);
  items.Add(&processUniqueId, 8);
  items.Add(&original.logonSessionId, 8);
  items.Add(&current.logonSessionId, 8);
  items.Add(&zero, 4);  // integrity levels are not reported
  items.Add(&zero, 4);
  items.Add(&originalLength, 4);
  items.Add(original.privileges, originalLength);
  items.Add(&currentLength, 4);
  items.Add(current.privileges, currentLength);
  items.Add(&changeMask, 4);
  return items.Write(kEventProcessTokenChange);
}

NTSTATUS TavsenWriteCreateNewFileEvent(TavsenNewFileView* view) {
  if (!TavsenSensorEventEnabled(kEventCreateNewFile)) return STATUS_SUCCESS;
  StackEvent<7> event;
  Items items(event.area);
  USHORT chars = 0;
  const ULONG sdLength = view->securityDescriptor ? view->securityDescriptorLength : 0;
  const ULONG motwLength = view->motwStreamData ? view->motwStreamDataLength : 0;
  items.AddString(view->fileName, &chars);
  items.Add(&sdLength, 4);
  items.Add(view->securityDescriptor, sdLength);
  items.Add(&motwLength, 4);
  items.Add(view->motwStreamData, motwLength);
  view->packed.Padding1 = view->packed.Padding2 = 0;
  view->packed.Payload = items.bytes() + sizeof(view->packed);
  items.Add(&view->packed, sizeof(view->packed));
  return items.Write(kEventCreateNewFile);
}

// ---- registry: items and counts live in the operation record ------------------------------

namespace {

// The five trailing fields of 1011-1014; Payload counts every byte before it.
NTSTATUS WriteRegistryTail(TavsenRegistryOperationView* record, Items* items, USHORT id) {
  items->Add(&record->registryFlags, 4);
  items->Add(&record->callerProcessId, 4);
  items->Add(&record->callerProcessUniqueId, 8);
  items->Add(&record->processingTime, 4);
  record->payload = items->bytes();
  items->Add(&record->payload, 4);
  return items->Write(id);
}

}  // namespace

NTSTATUS TavsenWriteRegistrySetValueKeyEvent(TavsenRegistryOperationView* record,
                                             TavsenSetValueView* setValue) {
  if (!TavsenSensorEventEnabled(kEventRegistrySetValueKey)) return STATUS_SUCCESS;
  Items items(record->area);
  items.AddString(record->keyName, &record->counts[0]);
  items.AddString(record->valueName, &record->counts[1]);
  record->sizes[0] = setValue->data ? std::min(setValue->dataSize, kMaxCapturedRegistryData) : 0;
  record->sizes[1] =
      setValue->previousData ? std::min(setValue->previousDataSize, kMaxCapturedRegistryData) : 0;
  items.Add(&record->sizes[0], 4);
  items.Add(setValue->data, record->sizes[0]);
  items.Add(&record->sizes[1], 4);
  items.Add(setValue->previousData, record->sizes[1]);
  TavsenRegistrySetValuePackedData& packed = setValue->packed;
  packed = TavsenRegistrySetValuePackedData{};
  packed.DataType = setValue->dataType;
  packed.DataSize = setValue->dataSize;
  packed.PreviousDataType = setValue->previousDataType;
  packed.PreviousDataSize = setValue->previousDataSize;
  packed.RegistryFlags = record->registryFlags;
  packed.CallerProcessId = record->callerProcessId;
  packed.CallerProcessUniqueId = record->callerProcessUniqueId;
  packed.ProcessingTime = record->processingTime;
  packed.PreviousValueQueryTime = record->previousValueQueryTime;
  packed.Payload = items.bytes() + sizeof(packed);
  items.Add(&packed, sizeof(packed));
  return items.Write(kEventRegistrySetValueKey);
}

NTSTATUS TavsenWriteRegistryDeleteValueKeyEvent(TavsenRegistryOperationView* record) {
  if (!TavsenSensorEventEnabled(kEventRegistryDeleteValueKey)) return STATUS_SUCCESS;
  Items items(record->area);
  items.AddString(record->keyName, &record->counts[0]);
  items.AddString(record->valueName, &record->counts[1]);
  return WriteRegistryTail(record, &items, kEventRegistryDeleteValueKey);
}

NTSTATUS TavsenWriteRegistryCreateKeyEvent(TavsenRegistryOperationView* record,
                                           const TavsenCreateKeyView& create) {
  if (!TavsenSensorEventEnabled(kEventRegistryCreateKey)) return STATUS_SUCCESS;
  Items items(record->area);
  items.AddString(record->keyName, &record->counts[0]);
  // The root key's path is a prefix of KeyName: it cannot be longer.
  record->counts[1] = std::min(create.rootKeyNameLength, record->counts[0]);
  items.Add(&record->counts[1], 2);
  record->sizes[0] = create.createOptions;
  items.Add(&record->sizes[0], 4);
  record->sizes[1] = 0;  // no security descriptor is captured
  items.Add(&record->sizes[1], 4);
  items.Add(nullptr, 0);
  return WriteRegistryTail(record, &items, kEventRegistryCreateKey);
}

NTSTATUS TavsenWriteRegistryDeleteKeyEvent(TavsenRegistryOperationView* record) {
  if (!TavsenSensorEventEnabled(kEventRegistryDeleteKey)) return STATUS_SUCCESS;
  Items items(record->area);
  items.AddString(record->keyName, &record->counts[0]);
  return WriteRegistryTail(record, &items, kEventRegistryDeleteKey);
}

NTSTATUS TavsenWriteRegistryRenameKeyEvent(TavsenRegistryOperationView* record) {
  if (!TavsenSensorEventEnabled(kEventRegistryRenameKey)) return STATUS_SUCCESS;
  Items items(record->area);
  items.AddString(record->keyName, &record->counts[0]);
  items.AddString(record->newKeyName, &record->counts[1]);
  return WriteRegistryTail(record, &items, kEventRegistryRenameKey);
}

// ---- files --------------------------------------------------------------------------------

NTSTATUS TavsenWriteRenameFileEvent(PCUNICODE_STRING oldName, PCUNICODE_STRING newName,
                                    const TavsenFileRequestorView& requestor, ULONG oldFileFlags,
                                    ULONG newFileFlags, ULONG renameFlags) {
  if (!TavsenSensorEventEnabled(kEventRenameFile)) return STATUS_SUCCESS;
  StackEvent<10> event;
  Items items(event.area);
  USHORT counts[2];
  items.AddString(oldName, &counts[0]);
  items.AddString(newName, &counts[1]);
  items.Add(&requestor.requestorProcessId, 4);
  items.Add(&requestor.requestorProcessUniqueId, 8);
  items.Add(&oldFileFlags, 4);
  items.Add(&newFileFlags, 4);
  items.Add(&renameFlags, 4);
  items.Add(&requestor.fileSystemType, 4);
  return items.Write(kEventRenameFile);
}

NTSTATUS TavsenWriteDeleteFileEvent(PCUNICODE_STRING fileName,
                                    const TavsenFileRequestorView& requestor, ULONG fileFlags,
                                    ULONG dispositionFlags) {
  if (!TavsenSensorEventEnabled(kEventDeleteFile)) return STATUS_SUCCESS;
  StackEvent<7> event;
  Items items(event.area);
  USHORT chars = 0;
  items.AddString(fileName, &chars);
  items.Add(&requestor.requestorProcessId, 4);
  items.Add(&requestor.requestorProcessUniqueId, 8);
  items.Add(&fileFlags, 4);
  items.Add(&dispositionFlags, 4);
  items.Add(&requestor.fileSystemType, 4);
  return items.Write(kEventDeleteFile);
}

NTSTATUS TavsenWriteChangeFileCreationTimeEvent(PCUNICODE_STRING fileName, ULONG64 newCreationTime,
                                                const TavsenFileRequestorView& requestor,
                                                ULONG fileFlags) {
  if (!TavsenSensorEventEnabled(kEventChangeFileCreationTime)) return STATUS_SUCCESS;
  StackEvent<8> event;
  Items items(event.area);
  USHORT chars = 0;
  const ULONG64 oldCreationTime = 0;  // not captured
  items.AddString(fileName, &chars);
  items.Add(&oldCreationTime, 8);
  items.Add(&newCreationTime, 8);
  items.Add(&requestor.requestorProcessId, 4);
  items.Add(&requestor.requestorProcessUniqueId, 8);
  items.Add(&fileFlags, 4);
  items.Add(&requestor.fileSystemType, 4);
  return items.Write(kEventChangeFileCreationTime);
}

// ---- set-up -------------------------------------------------------------------------------

NTSTATUS TavsenSetSensorProviderSecurity() {
  k::SECURITY_DESCRIPTOR* descriptor = nullptr;
  NTSTATUS status = TavsenBuildObjectSecurity(0x120FFF, true, &descriptor);
  if (!NT_SUCCESS(status)) return status;
  PVOID object = nullptr;
  status = IoWMIOpenBlock(&kTavsenDataProviderId, platform::security::WRITE_DAC, &object);
  if (NT_SUCCESS(status)) {
    status = ObSetSecurityObjectByPointer(object, platform::security::DACL_SECURITY_INFORMATION,
                                          descriptor);
    k::ObDereferenceObject(object);
  }
  TavsenFreeObjectSecurity(descriptor);
  return status;
}

NTSTATUS TavsenDeleteSensorProviderSecurityValue() {
  UNICODE_STRING text{};
  NTSTATUS status = k::RtlStringFromGUID(kTavsenDataProviderId, &text);
  if (!NT_SUCCESS(status)) return status;
  // The value is named by the GUID without its braces.
  UNICODE_STRING valueName{};
  valueName.Buffer = text.Buffer + 1;
  valueName.Length = static_cast<USHORT>(text.Length - 4);
  valueName.MaximumLength = valueName.Length;
  UNICODE_STRING keyName;
  k::RtlInitUnicodeString(
      &keyName, u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\WMI\\Security");
  k::OBJECT_ATTRIBUTES attributes;
  k::InitializeObjectAttributes(&attributes, &keyName,
                                k::OBJ_KERNEL_HANDLE | k::OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key = nullptr;
  status = k::ZwOpenKey(&key, k::KEY_SET_VALUE, &attributes);
  if (NT_SUCCESS(status)) {
    status = k::ZwDeleteValueKey(key, &valueName);
    k::ZwClose(key);
  }
  k::RtlFreeUnicodeString(&text);
  return status;
}

NTSTATUS TavsenStartSensorProvider() {
  k::FltInitializePushLock(&g_providerLock);
  NTSTATUS status = TavsenSetSensorProviderSecurity();
  if (!NT_SUCCESS(status)) return status;
  TavsenProviderRecord* record = TavsenSensorProvider();
  status =
      TavsenRegisterEtwProvider(&kTavsenDataProviderId, nullptr, record, &record->registrationSlot);
  if (!NT_SUCCESS(status)) return status;
  return TavsenDeleteSensorProviderSecurityValue();
}

void TavsenStopSensorProvider() {
  TavsenUnregisterEtwProvider(TavsenSensorProvider());
  k::FltDeletePushLock(&g_providerLock);
}

void TavsenSetProcessReportCallback(TavsenProcessReportCallback callback) {
  g_reportCallback.store(callback);
}

NTSTATUS TavsenCmdCaptureState() {
  if (!TavsenSensorEventEnabled(kEventCreateProcess) ||
      !TavsenProviderBitSet(TavsenSensorProvider(), kProcessEnumerationBit)) {
    return STATUS_SUCCESS;
  }
  const BOOLEAN previousMode = k::IoSetThreadHardErrorMode(k::FALSE);
  k::FltAcquirePushLockExclusive(&g_providerLock);
  k::LARGE_INTEGER frequency;
  const k::LARGE_INTEGER start = k::KeQueryPerformanceCounter(&frequency);
  ULONG processes = 0;
  ULONG failures = 0;
  NTSTATUS status = STATUS_SUCCESS;
  if (auto report = g_reportCallback.load()) status = report(&processes, &failures);
  const k::LARGE_INTEGER end = k::KeQueryPerformanceCounter(nullptr);
  k::FltReleasePushLock(&g_providerLock);
  k::IoSetThreadHardErrorMode(previousMode);
  const auto elapsed = static_cast<ULONG>((end.QuadPart - start.QuadPart) * 1'000'000 /
                                          (frequency.QuadPart ? frequency.QuadPart : 1));
  // The location code of a failed report: the report itself.
  TavsenWriteCaptureStateEvent(status, 1, processes, failures, elapsed);
  return status;
}

}  // namespace tavsen
