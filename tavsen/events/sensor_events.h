#pragma once

#include "platform/kernel/access.h"
#include "tavsen/events/event_layouts.h"
#include "tavsen/events/providers.h"

// The sensor provider "Lumetrica-Security-Sensor": one writer per written
// event (1000-1002, 1007-1017; 1003-1006 exist in the manifest only), each a
// single bit test while its event is disabled. The raising code fills the
// views below; the writers read them for the duration of the call only.
namespace tavsen {

inline constexpr ULONG kTagCreateProcessEvent = PoolTag("SMHF");

// The manifest's keywords: event 1000 + i has keyword bit i (and the
// channel bit 63).
enum TavsenEventKeyword : ULONG64 {
  TAVSEN_EVENT_KEYWORD_CREATE_PROCESS = 0x1,
  TAVSEN_EVENT_KEYWORD_EXIT_PROCESS = 0x2,
  TAVSEN_EVENT_KEYWORD_LOAD_IMAGE = 0x4,
  TAVSEN_EVENT_KEYWORD_PROCESS_ENUMERATION = 0x8,
  TAVSEN_EVENT_KEYWORD_CREATE_SUSPICIOUS_PROCESS_HANDLE = 0x10,
  TAVSEN_EVENT_KEYWORD_DUPLICATE_SUSPICIOUS_PROCESS_HANDLE = 0x20,
  TAVSEN_EVENT_KEYWORD_KERNEL_PROCESS_HANDLE = 0x40,
  TAVSEN_EVENT_KEYWORD_CREATE_REMOTE_THREAD = 0x80,
  TAVSEN_EVENT_KEYWORD_PROCESS_TOKEN_CHANGE = 0x100,
  TAVSEN_EVENT_KEYWORD_CREATE_NEW_FILE = 0x200,
  TAVSEN_EVENT_KEYWORD_REGISTRY_SET_VALUE_KEY = 0x400,
  TAVSEN_EVENT_KEYWORD_REGISTRY_DELETE_VALUE_KEY = 0x800,
  TAVSEN_EVENT_KEYWORD_REGISTRY_CREATE_KEY = 0x1000,
  TAVSEN_EVENT_KEYWORD_REGISTRY_DELETE_KEY = 0x2000,
  TAVSEN_EVENT_KEYWORD_REGISTRY_RENAME_KEY = 0x4000,
  TAVSEN_EVENT_KEYWORD_RENAME_FILE = 0x8000,
  TAVSEN_EVENT_KEYWORD_DELETE_FILE = 0x10000,
  TAVSEN_EVENT_KEYWORD_CHANGE_FILE_CREATION_TIME = 0x20000,
};

// The manifest's tasks.
enum TavsenDataTask : USHORT {
  TAVSEN_DATA_TASK_CREATE_PROCESS = 1,
  TAVSEN_DATA_TASK_EXIT_PROCESS = 2,
  TAVSEN_DATA_TASK_PROCESS_ENUMERATION = 3,
  TAVSEN_DATA_TASK_LOAD_IMAGE = 4,
  TAVSEN_DATA_TASK_CREATE_PROCESS_HANDLE = 5,
  TAVSEN_DATA_TASK_DUPLICATE_PROCESS_HANDLE = 6,
  TAVSEN_DATA_TASK_CREATE_REMOTE_THREAD = 7,
  TAVSEN_DATA_TASK_PROCESS_TOKEN_CHANGE = 8,
  TAVSEN_DATA_TASK_CREATE_NEW_FILE = 9,
  TAVSEN_DATA_TASK_REGISTRY_SET_VALUE_KEY = 10,
  TAVSEN_DATA_TASK_REGISTRY_DELETE_VALUE_KEY = 11,
  TAVSEN_DATA_TASK_REGISTRY_CREATE_KEY = 12,
  TAVSEN_DATA_TASK_REGISTRY_DELETE_KEY = 13,
  TAVSEN_DATA_TASK_REGISTRY_RENAME_KEY = 14,
  TAVSEN_DATA_TASK_RENAME_FILE = 15,
  TAVSEN_DATA_TASK_DELETE_FILE = 16,
  TAVSEN_DATA_TASK_CHANGE_FILE_CREATION_TIME = 17,
};

// Event ids and their enable bits (bit i is event 1000 + i).
inline constexpr USHORT kEventCreateProcess = 1000;
inline constexpr USHORT kEventExitProcess = 1001;
inline constexpr USHORT kEventLoadImage = 1002;
inline constexpr USHORT kEventCreateRemoteThread = 1007;
inline constexpr USHORT kEventProcessTokenChange = 1008;
inline constexpr USHORT kEventCreateNewFile = 1009;
inline constexpr USHORT kEventRegistrySetValueKey = 1010;
inline constexpr USHORT kEventRegistryDeleteValueKey = 1011;
inline constexpr USHORT kEventRegistryCreateKey = 1012;
inline constexpr USHORT kEventRegistryDeleteKey = 1013;
inline constexpr USHORT kEventRegistryRenameKey = 1014;
inline constexpr USHORT kEventRenameFile = 1015;
inline constexpr USHORT kEventDeleteFile = 1016;
inline constexpr USHORT kEventChangeFileCreationTime = 1017;
// The enable bit of TAVSEN_EVENT_KEYWORD_PROCESS_ENUMERATION, a condition of capture state.
inline constexpr ULONG kProcessEnumerationBit = 3;
static_assert(TAVSEN_EVENT_KEYWORD_PROCESS_ENUMERATION == 1ull << kProcessEnumerationBit);

// The descriptor of a written event; null for 1003-1006 and ids outside 1000-1017.
const EVENT_DESCRIPTOR* TavsenSensorEventDescriptor(USHORT id);
inline bool TavsenSensorEventEnabled(USHORT id) {
  return TavsenProviderBitSet(TavsenSensorProvider(), id - 1000u);
}

// Hands an event to the kernel: `area` is the 64-byte header area followed by
// `count` data items (each {address, length, 0}). A failure is traced and
// reported by diagnostic event 5500.
NTSTATUS TavsenWriteSensorEvent(const EVENT_DESCRIPTOR* descriptor, ULONG count, void* area);

// The six strings of an image's version resource, in template order; null
// ones are written as length 0.
struct TavsenVersionStrings {
  PCUNICODE_STRING companyName;
  PCUNICODE_STRING fileDescription;
  PCUNICODE_STRING fileVersionString;
  PCUNICODE_STRING originalFileName;
  PCUNICODE_STRING productName;
  PCUNICODE_STRING productVersionString;
};

// ---- 1000 ----
struct TavsenCreateProcessView {
  PCUNICODE_STRING processName;
  PCUNICODE_STRING commandLine;
  PCUNICODE_STRING currentDirectory;
  platform::kernel::PSID userSid;  // null: no SID bytes
  const void* tokenPrivileges;     // u32 count then {LUID, u32 attributes} entries
  ULONG tokenPrivilegesLength;
  TavsenVersionStrings version;
  PCUNICODE_STRING parentProcessName;
  PCUNICODE_STRING parentCommandLine;
  PCUNICODE_STRING grandparentProcessName;
  PCUNICODE_STRING grandparentCommandLine;
  // Filled by the raising code but for ProcessingTime, ReopenTime, HashTime,
  // Payload and the enumeration bit of ProcessFlags, which the writer sets.
  TavsenCreateProcessPackedData packed;
};
inline constexpr ULONG kCreateEventEnumeration = 0x1;
inline constexpr ULONG64 kProcessFlagEnumerated = 0x400000;
struct TavsenCreateEventTimings {
  ULONG64 reopenTime;  // microseconds, each in a 64-bit slot
  ULONG64 hashTime;
  ULONG64 processingTime;
};
struct TavsenCreateEventState {
  ULONG flags;       // kCreateEventEnumeration
  ULONG fieldCount;  // reset and filled by the writer
  ULONG byteTotal;   // reset and filled by the writer
  UCHAR* buffer;     // the writer's while it runs
  UCHAR* cursor;
  const TavsenCreateEventTimings* timings;  // optional
};
NTSTATUS TavsenWriteCreateProcessEvent(const TavsenCreateProcessView& view,
                                       TavsenCreateEventState* state);

// ---- 1001 ----
struct TavsenExitProcessView {
  ULONG processId;
  ULONG64 processCreateTime;
  ULONG64 processUniqueId;
};
NTSTATUS TavsenWriteExitProcessEvent(const TavsenExitProcessView& process, ULONG64 exitTime,
                                     NTSTATUS exitStatus);

// ---- 1002 ----
struct TavsenLoadImageView {
  PCUNICODE_STRING imageName;
  TavsenVersionStrings version;
  platform::kernel::PSID callerUserSid;
  // Filled by the raising code but for the SID area, the signature fields
  // and Payload, which the writer completes here.
  TavsenLoadImagePackedData packed;
  // The writer's data items and counts, kept in the record it is given.
  MOF_FIELD area[4 + 15];
  USHORT counts[7];
};
NTSTATUS TavsenWriteLoadImageEvent(TavsenLoadImageView* record);

// ---- 1007 ----
struct TavsenRemoteThreadView {
  ULONG callerProcessId;
  ULONG64 callerProcessUniqueId;
  ULONG targetProcessId;
  ULONG64 targetProcessUniqueId;
  ULONG targetThreadId;
};
NTSTATUS TavsenWriteCreateRemoteThreadEvent(const TavsenRemoteThreadView& view);

// ---- 1008 ----
struct TavsenTokenView {
  ULONG64 logonSessionId;
  const void* privileges;
  ULONG privilegesLength;
};
inline constexpr ULONG kTokenChangeLogonSession = 0x2;
inline constexpr ULONG kTokenChangePrivileges = 0x4;
NTSTATUS TavsenWriteProcessTokenChangeEvent(ULONG processId, ULONG64 processUniqueId,
                                            const TavsenTokenView& original,
                                            const TavsenTokenView& current, ULONG changeMask);

// ---- 1009 ----
struct TavsenNewFileView {
  PCUNICODE_STRING fileName;
  const void* securityDescriptor;
  ULONG securityDescriptorLength;
  const void* motwStreamData;
  ULONG motwStreamDataLength;
  TavsenCreateNewFilePackedData packed;  // Payload set by the writer
};
NTSTATUS TavsenWriteCreateNewFileEvent(TavsenNewFileView* view);

// ---- 1010-1014 ----
struct TavsenRegistryOperationView {
  PCUNICODE_STRING keyName;
  PCUNICODE_STRING valueName;   // 1010, 1011
  PCUNICODE_STRING newKeyName;  // 1014
  ULONG registryFlags;
  ULONG callerProcessId;
  ULONG64 callerProcessUniqueId;
  ULONG processingTime;
  ULONG previousValueQueryTime;  // 1010
  // The writer's data items and counts, kept in the record it is given.
  MOF_FIELD area[4 + 12];
  USHORT counts[3];
  ULONG sizes[3];
  ULONG payload;
};
struct TavsenSetValueView {
  ULONG dataType;
  const void* data;  // the new data; at most 2048 bytes of it are written
  ULONG dataSize;
  ULONG previousDataType;
  const void* previousData;
  ULONG previousDataSize;
  TavsenRegistrySetValuePackedData packed;  // built by the writer
};
struct TavsenCreateKeyView {
  USHORT rootKeyNameLength;  // characters of KeyName naming the root key, or 0
  ULONG createOptions;
};
NTSTATUS TavsenWriteRegistrySetValueKeyEvent(TavsenRegistryOperationView* record,
                                             TavsenSetValueView* setValue);
NTSTATUS TavsenWriteRegistryDeleteValueKeyEvent(TavsenRegistryOperationView* record);
NTSTATUS TavsenWriteRegistryCreateKeyEvent(TavsenRegistryOperationView* record,
                                           const TavsenCreateKeyView& create);
NTSTATUS TavsenWriteRegistryDeleteKeyEvent(TavsenRegistryOperationView* record);
NTSTATUS TavsenWriteRegistryRenameKeyEvent(TavsenRegistryOperationView* record);

// ---- 1015-1017 ----
struct TavsenFileRequestorView {
  ULONG requestorProcessId;
  ULONG64 requestorProcessUniqueId;
  ULONG fileSystemType;  // of the volume
};
NTSTATUS TavsenWriteRenameFileEvent(PCUNICODE_STRING oldName, PCUNICODE_STRING newName,
                                    const TavsenFileRequestorView& requestor, ULONG oldFileFlags,
                                    ULONG newFileFlags, ULONG renameFlags);
NTSTATUS TavsenWriteDeleteFileEvent(PCUNICODE_STRING fileName,
                                    const TavsenFileRequestorView& requestor, ULONG fileFlags,
                                    ULONG dispositionFlags);
NTSTATUS TavsenWriteChangeFileCreationTimeEvent(PCUNICODE_STRING fileName, ULONG64 newCreationTime,
                                                const TavsenFileRequestorView& requestor,
                                                ULONG fileFlags);

// ---- set-up, tear-down and capture state ----
// Security (0x120FFF to the velta service SID, SYSTEM and LocalService on
// the provider GUID's WMI object), registration, deletion of the persisted
// security value, in that order; and the provider lock.
NTSTATUS TavsenSetSensorProviderSecurity();
NTSTATUS TavsenDeleteSensorProviderSecurityValue();
NTSTATUS TavsenStartSensorProvider();
void TavsenStopSensorProvider();

// The report of running processes the process code supplies: writes event
// 1000 per tracked process (with kCreateEventEnumeration), returns the
// number of processes and of failed writes.
using TavsenProcessReportCallback = NTSTATUS (*)(ULONG* processCount, ULONG* failureCount);
void TavsenSetProcessReportCallback(TavsenProcessReportCallback callback);
// Command 33: acts only while event 1000 and ProcessEnumerationKeyword are enabled.
NTSTATUS TavsenCmdCaptureState();

}  // namespace tavsen
