#pragma once

#include "platform/kernel/process.h"
#include "platform/kernel/push_lock.h"
#include "platform/kernel/sync.h"
#include "tavsen/runtime/runtime.h"
#include "tavsen/status.h"

// The table of the processes the driver knows, keyed by (process id, create
// time) so that a reused id never finds the entry of an exited process. Each
// entry keeps what was collected at the process's start, so later events and
// commands describe a process without asking the system again.
namespace tavsen {

using platform::kernel::EX_PUSH_LOCK;
using platform::kernel::EX_RUNDOWN_REF;
using platform::kernel::LIST_ENTRY;
using platform::kernel::PEPROCESS;
using platform::kernel::PVOID;

inline constexpr ULONG kTagProcessNode = platform::kernel::PoolTag("SMHa");
inline constexpr ULONG kTagProcessImageNameCopy = platform::kernel::PoolTag("SMHb");
inline constexpr ULONG kTagProcessCommandLineCopy = platform::kernel::PoolTag("SMHc");
inline constexpr ULONG kTagProcessDirectoryCopy = platform::kernel::PoolTag("SMHd");
inline constexpr ULONG kTagProcessSha256 = platform::kernel::PoolTag("SMHe");
inline constexpr ULONG kTagProcessControl = platform::kernel::PoolTag("SMHi");
inline constexpr ULONG kTagSuspendItem = platform::kernel::PoolTag("SMHj");
inline constexpr ULONG kTagPathValue = platform::kernel::PoolTag("SMAn");

inline constexpr ULONG kBugCheckTavsen = 0x0BAD0401;

// Process-table state word.
inline constexpr ULONG kTableInitialised = 0x1;
inline constexpr ULONG kTableSystemNeedsFix = 0x2;
inline constexpr ULONG kTableSystemFixed = 0x4;
inline constexpr ULONG kTableEnumerating = 0x8;
inline constexpr ULONG kTableEnumerated = 0x10;
inline constexpr ULONG kTableProcessSelfDefence = 0x20;
inline constexpr ULONG kTableThreadSelfDefence = 0x40;
inline constexpr ULONG kTableTeardownStarted = 0x40000000;
inline constexpr ULONG kTableTornDown = 0x80000000;

// Entry state flags.
inline constexpr ULONG kEntryInTable = 0x1;
inline constexpr ULONG kEntryPreExisting = 0x2;
inline constexpr ULONG kEntryTrusted = 0x20;
inline constexpr ULONG kEntryTrustedChildren = 0x40;
inline constexpr ULONG kEntryParentUntracked = 0x80;
inline constexpr ULONG kEntryProtected = 0x100;
inline constexpr ULONG kEntryStartReported = 0x200;
inline constexpr ULONG kEntryVerdictPending = 0x08000000;
inline constexpr ULONG kEntryRemoving = 0x10000000;
inline constexpr ULONG kEntryWaitingControl = 0x20000000;
inline constexpr ULONG kEntryControlDetached = 0x40000000;
inline constexpr ULONG kEntryDestroyed = 0x80000000;

inline constexpr ULONG kProcessEntrySignature = 0x6E457250;  // "PrEn"
inline constexpr ULONG kProcessEntrySize = 480;

// A byte buffer shared between entries (a process's image hash is also its
// children's parent hash): reference count, size, then the data.
struct TavsenCountedBuffer {
  volatile ULONG references;
  ULONG size;
  UCHAR* data() { return reinterpret_cast<UCHAR*>(this + 1); }
  const UCHAR* data() const { return reinterpret_cast<const UCHAR*>(this + 1); }
};
TavsenCountedBuffer* TavsenAllocateCountedBuffer(ULONG size, ULONG tag);
NTSTATUS TavsenCreateCountedBuffer(const void* data, ULONG size, ULONG tag,
                                   TavsenCountedBuffer** out);
void TavsenReferenceCountedBuffer(TavsenCountedBuffer* buffer);
ULONG TavsenReleaseCountedBuffer(TavsenCountedBuffer* buffer);
void TavsenReleaseAndFreeCountedBuffer(TavsenCountedBuffer* buffer, ULONG tag);

struct TavsenProcessControlRecord;

// A counted wide string with its own buffer.
struct TavsenVersionString {
  USHORT Length;
  USHORT MaximumLength;
  WCHAR* Buffer;
};

struct TavsenProcessEntry {
  ULONG Signature;
  ULONG Size;
  ULONG64 ProcessId;
  LONGLONG ProcessCreateTime;
  volatile ULONG StateFlags;
  volatile ULONG References;
  EX_RUNDOWN_REF ProtectionRundown;
  TavsenProcessControlRecord* volatile ControlRecord;
  volatile ULONG64 FilterFlags;
  ULONG64 ParentProcessId;
  ULONG64 GrandparentProcessId;
  ULONG64 CreatingProcessId;
  volatile ULONG64 ProcessUniqueId;
  volatile ULONG64 ParentProcessUniqueId;
  ULONG64 GrandparentProcessUniqueId;
  ULONG64 CreatingProcessUniqueId;
  ULONG64 SectionBaseAddress;
  ULONG64 ProcessFlags;
  volatile ULONG ChildCount;
  ULONG64 CreationTime;
  ULONG64 LastWriteTime;
  ULONG64 ChangeTime;
  ULONG64 FileSize;
  ULONG FileAttributes;
  ULONG NumberOfLinks;
  ULONG NumberOfStreams;
  ULONG64 Usn;
  ULONG64 LogonSessionId;
  ULONG SessionId;
  ULONG LogonType;
  USHORT Characteristics;
  USHORT DllCharacteristics;
  USHORT Subsystem;
  ULONG ImageType;
  void* TokenPrivileges;
  ULONG TokenPrivilegesLength;
  void* TokenUser;  // TOKEN_USER: the SID pointer first
  ULONG64 AccountFlags;
  TavsenRefString* ImageName;
  TavsenRefString* CommandLine;
  TavsenRefString* CurrentDirectory;
  TavsenRefString* ParentImageName;
  TavsenRefString* ParentCommandLine;
  TavsenRefString* GrandparentImageName;
  TavsenRefString* GrandparentCommandLine;
  UNICODE_STRING* PathValue;  // string block, tag "SMAn"
  TavsenCountedBuffer* Sha256;
  UCHAR Md5[16];
  ULONG Md5Length;
  TavsenCountedBuffer* ParentSha256;
  TavsenCountedBuffer* GrandparentSha256;
  ULONG64 FileVersion;
  ULONG64 ProductVersion;
  TavsenVersionString VersionStrings[6];
};

// What the process start collected; insertion copies the values and takes
// over the buffers marked as moved (their pointers are cleared here).
struct TavsenProcessStartRecord {
  PEPROCESS Process = nullptr;
  ULONG64 ProcessId = 0;
  LONGLONG ProcessCreateTime = 0;
  ULONG64 ParentProcessId = 0;
  ULONG64 CreatingProcessId = 0;
  ULONG64 ProcessUniqueId = 0;
  bool PreExisting = false;      // found by the enumeration of running processes
  bool ParentUntracked = false;  // the parent was not tracked yet during that enumeration
  ULONG TokenFlags = 0;          // token summary marks
  ULONG64 SectionBaseAddress = 0;
  ULONG64 ProcessFlags = 0;
  ULONG64 CreationTime = 0, LastWriteTime = 0, ChangeTime = 0, FileSize = 0;
  ULONG FileAttributes = 0, NumberOfLinks = 0, NumberOfStreams = 0;
  ULONG64 Usn = 0;
  ULONG64 LogonSessionId = 0;
  ULONG SessionId = 0, LogonType = 0;
  USHORT Characteristics = 0, DllCharacteristics = 0, Subsystem = 0;
  ULONG ImageType = 0;
  void* TokenPrivileges = nullptr;  // moved; pool, kTagTokenData
  ULONG TokenPrivilegesLength = 0;
  void* TokenUser = nullptr;  // moved; pool, kTagTokenData
  ULONG64 AccountFlags = 0;
  UNICODE_STRING ImageName{};
  UNICODE_STRING CommandLine{};         // Buffer null: absent
  UNICODE_STRING CurrentDirectory{};    // Buffer null: absent
  UNICODE_STRING* PathValue = nullptr;  // moved
  bool HasSha256 = false;
  UCHAR Sha256[32]{};
  UCHAR Md5[16]{};
  ULONG Md5Length = 0;
  ULONG64 FileVersion = 0, ProductVersion = 0;
  TavsenVersionString VersionStrings[6]{};  // moved; tag kTagVersionStrings
  ULONG FailurePoint = 0;
};
// The token buffers of a start record are freed with this tag.
inline constexpr ULONG kTagTokenData = platform::kernel::PoolTag("SMAl");
// Frees what a start record still owns.
void TavsenFreeStartRecordBuffers(TavsenProcessStartRecord* record);

// The per-process record the protection and suspend commands use.
struct TavsenProcessControlRecord {
  TavsenProcessEntry* Entry;
  EX_PUSH_LOCK SuspendLock;
  LIST_ENTRY SuspendList;
  volatile ULONG ProtectionFlags;
  volatile ULONG DeniedProcessAccess;
  volatile ULONG DeniedThreadAccess;
  EX_PUSH_LOCK ProtectionLock;
  EX_RUNDOWN_REF ProtectionRundown;  // active while the process is protected
};

// A process suspended on behalf of a requester.
struct TavsenSuspendItem {
  LIST_ENTRY Links;
  PEPROCESS Process;
  HANDLE Handle;
};
void TavsenDiscardSuspendItem(TavsenSuspendItem* item);

NTSTATUS TavsenInitializeProcessTable();
void TavsenTeardownProcessTable();
// Fails with 0xC0000184 before initialisation and 0xC01C000B once tear-down started.
NTSTATUS TavsenProcessTableAvailable();
ULONG TavsenProcessTableState();
ULONG TavsenUpdateProcessTableState(ULONG set, ULONG clear);
HANDLE TavsenSystemProcessId();
EX_PUSH_LOCK* TavsenProtectionLock();
volatile LONG* TavsenProtectedCount();

NTSTATUS TavsenLookupProcessEntry(PEPROCESS process, TavsenProcessEntry** entry);
NTSTATUS TavsenLookupProcessEntryById(HANDLE processId, TavsenProcessEntry** entry);
void TavsenReferenceProcessEntry(TavsenProcessEntry* entry, ULONG count);
void TavsenReleaseProcessEntry(TavsenProcessEntry* entry, ULONG count);
NTSTATUS TavsenInsertProcessEntry(TavsenProcessStartRecord* record, TavsenProcessEntry** entry);
NTSTATUS TavsenRemoveProcessEntry(TavsenProcessEntry* entry);

using TavsenEnumBefore = NTSTATUS (*)(ULONG count, PVOID context);
using TavsenEnumEach = NTSTATUS (*)(TavsenProcessEntry* entry, PVOID context);
using TavsenEnumAfter = NTSTATUS (*)(NTSTATUS status, PVOID context);
inline constexpr ULONG kEnumExclusive = 0x1;
inline constexpr ULONG kEnumAfterWhenEmpty = 0x2;
inline constexpr ULONG kEnumAllBits = 0x4;
// `before` sees the element count; any status other than success skips the
// walk. A failing `each` stops the walk. `after` gets the status and returns
// the enumeration's.
NTSTATUS TavsenEnumerateProcessEntries(TavsenEnumBefore before, TavsenEnumEach each,
                                       TavsenEnumAfter after, PVOID context, ULONG stateMask,
                                       ULONG options);

NTSTATUS TavsenGetProcessControlRecord(TavsenProcessEntry* entry, bool create,
                                       TavsenProcessControlRecord** record);
void TavsenPutProcessControlRecord(TavsenProcessEntry* entry);
// Ends the protection of a record (the caller serialises with the protection lock).
void TavsenEndProcessProtection(TavsenProcessEntry* entry, TavsenProcessControlRecord* record);

NTSTATUS TavsenFixSystemProcessEntries(LONGLONG systemCreateTime);

// The 64-bit unique id: bit 63, the low 31 bits of the create time, the cookie.
NTSTATUS TavsenQueryProcessCookie(PEPROCESS process, bool open, ULONG* cookie);
NTSTATUS TavsenQueryProcessUniqueId(PEPROCESS process, ULONG64* uniqueId);
// The same value with the cookie read while attached to the process, never
// through a handle: for a process whose exit has begun (file clean-up
// reports its operations without an entry).
NTSTATUS TavsenGetProcessUniqueIdNoOpen(PEPROCESS process, ULONG64* uniqueId);

}  // namespace tavsen
