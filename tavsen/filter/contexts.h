#pragma once

#include "platform/fltmgr/fltkernel.h"
#include "platform/kernel/push_lock.h"
#include "tavsen/runtime/runtime.h"

// The driver's Filter Manager contexts: one per attached volume, one per file
// stream seen opened, one per tracked file object; and the instance callbacks
// that decide which volumes are attached.
namespace tavsen {

using platform::kernel::EX_PUSH_LOCK;
using platform::kernel::LIST_ENTRY;

inline constexpr ULONG kTagInstanceContext = PoolTag("SMH0");
inline constexpr ULONG kTagStreamContext = PoolTag("SMH1");
inline constexpr ULONG kTagStreamHandleContext = PoolTag("SMH9");
inline constexpr ULONG kTagVolumeName = PoolTag("SMHx");

// Node headers: type code in the low half, fixed size in the high half.
constexpr ULONG TavsenContextNode(USHORT type, size_t size) {
  return static_cast<ULONG>(size << 16) | type;
}

// Instance flags.
inline constexpr ULONG kInstanceNetwork = 0x1;
inline constexpr ULONG kInstanceUsnJournal = 0x2;
inline constexpr ULONG kInstanceExtendedAttributes = 0x4;
inline constexpr ULONG kInstanceWritable = 0x10;
inline constexpr ULONG kInstanceBootVolume = 0x20;
inline constexpr ULONG kInstanceSystemVolume = 0x40;

// Stream flags.
inline constexpr ULONG kStreamUnmodified = 0x1;
inline constexpr ULONG kStreamWasEmpty = 0x2;
inline constexpr ULONG kStreamWritten = 0x4;
inline constexpr ULONG kStreamMappedForWrite = 0x8;
inline constexpr ULONG kStreamHashValid = 0x20;
inline constexpr ULONG kStreamZeroData = 0x40;
inline constexpr ULONG kStreamRawEncrypted = 0x80;

// Stream-handle flags.
inline constexpr ULONG kHandleCreated = 0x1;
inline constexpr ULONG kHandleWasEmpty = 0x2;
inline constexpr ULONG kHandleSuperseded = 0x4;
inline constexpr ULONG kHandleOverwritten = 0x8;
inline constexpr ULONG kHandleTruncated = 0x10;
inline constexpr ULONG kHandleWritten = 0x20;
inline constexpr ULONG kHandleMappedForWrite = 0x40;
inline constexpr ULONG kHandleImpersonatedSystem = 0x100;
inline constexpr ULONG kHandleLoopback = 0x200;
inline constexpr ULONG kHandleDeleteOnClose = 0x800;
inline constexpr ULONG kHandleZeroData = 0x1000;
inline constexpr ULONG kHandleRawEncrypted = 0x2000;

// Operation flags of a file open that the contexts read or set.
inline constexpr ULONG kOpImpersonatedSystem = 0x10;
inline constexpr ULONG kOpCreated = 0x20;
inline constexpr ULONG kOpExistingEmpty = 0x40;
inline constexpr ULONG kOpSuperseded = 0x80;
inline constexpr ULONG kOpOverwritten = 0x100;
inline constexpr ULONG kOpStreamContextCreated = 0x400;
inline constexpr ULONG kOpLoopback = 0x4000;
inline constexpr ULONG kOpDeleteOnClose = 0x20000;

inline constexpr NTSTATUS STATUS_FLT_DO_NOT_ATTACH = static_cast<NTSTATUS>(0xC01C000Fu);
inline constexpr NTSTATUS STATUS_FLT_DO_NOT_DETACH = static_cast<NTSTATUS>(0xC01C0010u);
inline constexpr NTSTATUS STATUS_JOURNAL_NOT_ACTIVE = static_cast<NTSTATUS>(0xC00002B8u);

struct TavsenInstanceContext {
  ULONG nodeHeader;
  ULONG volumeDeviceType;
  ULONG fileSystemType;
  ULONG fileSystemAttributes;
  ULONG maxComponentLength;
  ULONG deviceCharacteristics;
  ULONG diskDeviceFlags;
  USHORT sectorSize;
  ULONG64 gptAttributes;
  volatile LONG flags;
  UNICODE_STRING volumeName;
  ULONG64 usnJournalId;
  LONGLONG nextUsn;
  LIST_ENTRY link;
  EX_PUSH_LOCK streamsLock;
  LIST_ENTRY streams;
  ULONG streamCount;
  // The volume name's characters follow.
};

// Written and read by image identification; valid with kStreamHashValid.
struct TavsenCachedHash {
  ULONG64 key;
  UCHAR md5[16];
  UCHAR sha256[32];
};
static_assert(sizeof(TavsenCachedHash) == 56);

// One verdict cache slot; the cache itself lives with the verdict requests.
struct TavsenVerdictSlot {
  EX_PUSH_LOCK lock;
  ULONG64 key;
  ULONG verdict;
  ULONG generation;
};

struct TavsenStreamContext {
  ULONG nodeHeader;
  volatile LONG flags;
  EX_PUSH_LOCK hashLock;
  TavsenCachedHash hash;
  TavsenInstanceContext* instance;
  LIST_ENTRY link;
  EX_PUSH_LOCK handlesLock;
  LIST_ENTRY handles;
  ULONG handleCount;
  ULONG64 fileId;
  ULONG64 lastReportedProcess;
  TavsenVerdictSlot verdicts[3];
};

struct TavsenStreamHandleContext {
  ULONG nodeHeader;
  volatile LONG flags;
  TavsenStreamContext* stream;
  LIST_ENTRY link;
  void* processEntry;
};

// The contexts' fixed sizes: instance 0x80, stream 0xC0 and stream-handle
// 0x28 bytes with a pointer-sized push lock. The host's push lock is a mutex
// and a condition variable, and each verdict slot here also keeps its stream
// key, so the headers state the sizes of the structures as built; the
// instance and stream-handle layouts are checked against the documented ones.
inline constexpr size_t kHostPushLockGrowth = sizeof(EX_PUSH_LOCK) - sizeof(void*);
static_assert(sizeof(TavsenInstanceContext) - kHostPushLockGrowth == 0x80);
static_assert(sizeof(TavsenStreamHandleContext) == 0x28);
static_assert(sizeof(TavsenStreamContext) - 5 * kHostPushLockGrowth -
                  3 * sizeof(TavsenVerdictSlot::key) ==
              0xC0);
inline constexpr ULONG kInstanceContextNode =
    TavsenContextNode(0xEE01, sizeof(TavsenInstanceContext));
inline constexpr ULONG kStreamContextNode = TavsenContextNode(0xEE02, sizeof(TavsenStreamContext));
inline constexpr ULONG kStreamHandleContextNode = TavsenContextNode(0xEE03, 0x28);
static_assert(kStreamHandleContextNode == 0x0028EE03);

// How stream-handle contexts hold the opener's process entry: the process
// table registers its reference functions here (none: the pointer is kept
// without a reference).
struct TavsenProcessEntryRefs {
  void (*reference)(void* entry);
  void (*release)(void* entry);
};
void TavsenSetProcessEntryRefs(const TavsenProcessEntryRefs& refs);

// What the post-create knows of an open when it asks for the contexts.
struct TavsenFileOpenRecord {
  platform::kernel::PFLT_FILTER filter;
  platform::kernel::PFLT_INSTANCE instance;
  platform::kernel::PFILE_OBJECT fileObject;
  TavsenInstanceContext* instanceContext;
  ULONG operationFlags;
  ULONG64 fileId;
  void* processEntry;
  TavsenStreamHandleContext* streamHandleContext;  // out, referenced: the record releases it
  ULONG failurePoint;                              // out, on failure
};

// The context registration the driver registers (instance, stream,
// stream-handle, then the end marker).
const platform::kernel::FLT_CONTEXT_REGISTRATION* TavsenContextRegistration();

// The global list of attached instance contexts.
void TavsenInitInstanceList();
ULONG TavsenInstanceCount();
// The attached instance whose volume has this device name, referenced
// (FltReleaseContext); null when none.
TavsenInstanceContext* TavsenFindInstanceContext(PCUNICODE_STRING volumeName);
// The first boot volume's name (empty before one is attached); freed at unload.
PCUNICODE_STRING TavsenBootVolumeName();
void TavsenFreeBootVolumeName();

void TavsenInitInstanceContext(TavsenInstanceContext* context);
void TavsenInitStreamContext(TavsenStreamContext* context, TavsenInstanceContext* instance,
                             ULONG initialFlags, ULONG64 fileId);
void TavsenInitStreamHandleContext(TavsenStreamHandleContext* context, TavsenStreamContext* stream);
// The stream's three verdict-cache slot locks (made with the stream context,
// deleted by its clean-up).
void TavsenInitVerdictCache(TavsenStreamContext* context);
void TavsenDeleteVerdictCache(TavsenStreamContext* context);

void TavsenInstanceContextCleanup(platform::kernel::PFLT_CONTEXT context,
                                  platform::kernel::FLT_CONTEXT_TYPE type);
void TavsenStreamContextCleanup(platform::kernel::PFLT_CONTEXT context,
                                platform::kernel::FLT_CONTEXT_TYPE type);
void TavsenStreamHandleContextCleanup(platform::kernel::PFLT_CONTEXT context,
                                      platform::kernel::FLT_CONTEXT_TYPE type);

NTSTATUS TavsenGetOrCreateStreamContext(platform::kernel::PFLT_FILTER filter,
                                        platform::kernel::PFLT_INSTANCE instance,
                                        platform::kernel::PFILE_OBJECT fileObject,
                                        TavsenInstanceContext* instanceContext, ULONG initialFlags,
                                        ULONG64 fileId, TavsenStreamContext** context,
                                        bool* created, ULONG* failurePoint);
NTSTATUS TavsenCreateStreamHandleContext(platform::kernel::PFLT_FILTER filter,
                                         platform::kernel::PFLT_INSTANCE instance,
                                         platform::kernel::PFILE_OBJECT fileObject,
                                         TavsenStreamContext* stream,
                                         TavsenStreamHandleContext** context, ULONG* failurePoint);
void TavsenSetStreamHandleFlagsFromOpen(TavsenFileOpenRecord* record);
NTSTATUS TavsenGetOrCreateFileContexts(TavsenFileOpenRecord* record);

NTSTATUS TavsenQueryDiskDeviceFlags(platform::kernel::PFLT_VOLUME volume, ULONG* flags);
NTSTATUS TavsenSendDeviceControl(platform::kernel::PDEVICE_OBJECT device, ULONG controlCode,
                                 bool overrideVerify, void* input, ULONG inputLength, void* output,
                                 ULONG outputLength, ULONG* returned);
NTSTATUS TavsenQueryGptAttributes(platform::kernel::PFLT_VOLUME volume, ULONG64* attributes);
NTSTATUS TavsenCheckBootVolume(platform::kernel::PCFLT_RELATED_OBJECTS objects,
                               TavsenInstanceContext* context);
NTSTATUS TavsenIsManualDetachCaller(bool* allowed);

NTSTATUS TavsenInstanceSetup(platform::kernel::PCFLT_RELATED_OBJECTS objects, ULONG flags,
                             ULONG volumeDeviceType,
                             platform::kernel::FLT_FILESYSTEM_TYPE fileSystemType);
NTSTATUS TavsenInstanceSetupReduced(platform::kernel::PCFLT_RELATED_OBJECTS objects, ULONG flags,
                                    ULONG volumeDeviceType,
                                    platform::kernel::FLT_FILESYSTEM_TYPE fileSystemType);
NTSTATUS TavsenInstanceQueryTeardown(platform::kernel::PCFLT_RELATED_OBJECTS objects, ULONG flags);
void TavsenInstanceTeardown(platform::kernel::PCFLT_RELATED_OBJECTS objects, ULONG reason);

// Counters of the set-up's quiet outcomes.
struct TavsenInstanceSetupCounters {
  ULONG rawVolumes;
  ULONG readOnlyVolumes;
};
TavsenInstanceSetupCounters TavsenInstanceSetupCountersRead();

}  // namespace tavsen
