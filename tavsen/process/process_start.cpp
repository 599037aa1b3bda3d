/*
 * Records process starts, exits and already running processes in the process table, can ask for a
 * verdict on a new start, and writes the events about all of them. A start and an enumerated
 * process both travel in a StartRecord through FillRecord, ReadImageData, PostSteps and Insert; a
 * start then goes on in RunStart to the verdict and the create event. What is collected on the way
 * is held by the record and given back by ReleaseHeld, whichever step failed.
 * TavsenInitProcessRoad has to run first, because the records come from the lookaside lists in
 * g_road. Processes that were enumerated get their create events later, from
 * TavsenReportRunningProcesses.
 */
#include "tavsen/process/process_start.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "tavsen/events/diagnostic_events.h"
#include "tavsen/events/sensor_events.h"
#include "tavsen/filter/file_helpers.h"
#include "tavsen/image/image_identification.h"
#include "tavsen/image/image_signature.h"
#include "tavsen/image/pe_image.h"
#include "tavsen/kernel/system_services.h"
#include "tavsen/ports/verdicts.h"
#include "tavsen/process/process_info.h"
#include "tavsen/security/sids.h"
#include "tavsen/security/token_summary.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

// Failure points of the road (the image and token steps have their own).
constexpr ULONG kPointNoRecord = 8;
constexpr ULONG kPointNotFound = 13;
constexpr ULONG kPointExiting = 14;
constexpr ULONG kPointNoImageFile = 15;
constexpr ULONG kPointParameters = 48;
constexpr ULONG kPointPeHeader = 49;
constexpr ULONG kPointUniqueId = 50;
// These two do not pass through a StartRecord: TavsenReportRunningProcesses has none and hands
// them back through its failurePoint parameter.
constexpr ULONG kPointReportEmpty = 78;
constexpr ULONG kPointReportMemory = 79;
// The location of a failed hash-cache read in the diagnostic events.
constexpr ULONG kPointCacheRead = 99;

// Record flags.
constexpr ULONG kRecordEventVariant = 0x1;
// Set when FillRecord looked the process up itself. On the notify path the caller holds the
// reference, so the bit stays clear and ReleaseHeld leaves that reference alone.
constexpr ULONG kRecordProcessReferenced = 0x2;
// Marks a new start whose parent has no entry while the enumeration is still running. The parent
// may simply not have been reached yet.
constexpr ULONG kRecordParentUntracked = 0x20;
// Trusted and filtered relatives keep RunStart from asking for a verdict; trusted and unreported
// relatives keep it from writing the create event. Parent and creator have separate bits because
// they can be different processes, and one bit of either is enough.
constexpr ULONG kRecordParentTrusted = 0x40;
constexpr ULONG kRecordCreatorTrusted = 0x80;
constexpr ULONG kRecordParentFiltered = 0x100;
constexpr ULONG kRecordCreatorFiltered = 0x200;
constexpr ULONG kRecordParentUnreported = 0x400;
constexpr ULONG kRecordCreatorUnreported = 0x800;
constexpr ULONG kRecordNoVersion = 0x2000;
// Tells EnumerateOne that the record has already carried a process and must be rebuilt before it
// is filled again.
constexpr ULONG kRecordReused = 0x8000;

// Ownership: the record holds a reference to the image's file object.
constexpr ULONG kOwnsFileObject = 0x1;

// ProcessFlags of the road.
constexpr ULONG64 kFlagNoImage = 0x2;
constexpr ULONG64 kFlagPreExisting = 0x200;
constexpr ULONG64 kFlagSystemProcess = 0x800000;
constexpr ULONG64 kFlagLogonTypeDenied = 0x2000000;
constexpr ULONG64 kFlagWow64 = 0x4000000;

// FilterFlags of an entry the road reads.
constexpr ULONG64 kFilterNoRequests = 0x1;
constexpr ULONG64 kFilterNoStartEvent = 0x10000;
constexpr ULONG64 kFilterNoExitEvent = 0x20000;
// Tested in the parent's ProcessFlags, not in its FilterFlags. PostSteps turns it into
// kTokenFlagProductDescendant in the TokenFlags of the child.
constexpr ULONG64 kProductDescendant = 0x100000000ull;

// PostSteps repeats this bit in ProcessFlags as kFlagLogonTypeDenied. The two words number their
// bits differently, 0x2 here and 0x2000000 there.
constexpr ULONG kTokenFlagLogonTypeDenied = 0x2;
constexpr ULONG kTokenFlagProductDescendant = 0x80;

// 0x1FF sets bits 0 to 8. The mask for running processes, 0x1C7, sets bits 0, 1, 2, 6, 7 and 8,
// the same numbers as in kEntryVersionIndex. The difference, 0x38, is bits 3 to 5: the strings
// that only AskForStart reads, and an enumerated process does not go there.
constexpr ULONG kVersionMaskStart = 0x1FF;
constexpr ULONG kVersionMaskRunning = 0x1C7;
// The six version strings of the process entry and event 1000, by index of
// the version data: company, description, file version, original file name,
// product name, product version.
constexpr ULONG kEntryVersionIndex[6] = {0, 1, 2, 6, 7, 8};

// The largest image copied out of a process for reading its headers and
// version resource.
constexpr ULONG kMaxImageCopy = 256u << 20;
// Also the smallest image that is copied whole: ReadImageData works on these 4096 bytes alone when
// the declared size is below them.
constexpr ULONG kImageHeaderCopy = 0x1000;

constexpr NTSTATUS STATUS_NO_MORE_ENTRIES_HERE = Status(0x8000001Au);
// The process id was in the list but is gone by the time of the lookup. EnumerateOne treats this
// as an exit, not as a failure.
constexpr NTSTATUS STATUS_INVALID_CID_HERE = Status(0xC000000Bu);
// ReadImageData takes these three results as an image without version data and sets a record flag.
// Other failures of that read get a diagnostic event.
constexpr NTSTATUS STATUS_RESOURCE_DATA_NOT_FOUND = Status(0xC0000089u);
constexpr NTSTATUS STATUS_RESOURCE_TYPE_NOT_FOUND = Status(0xC000008Au);
constexpr NTSTATUS STATUS_RESOURCE_NAME_NOT_FOUND = Status(0xC000008Bu);

// The name starts with its backslash because MarkSystemImage compares it with what follows the
// system directory in the image path. The flag is added to ProcessFlags on a match.
struct SystemImage {
  const char16_t* name;
  ULONG64 flag;
};
constexpr SystemImage kSystemImages[] = {
    {u"\\svchost.exe", 0x400000000ull},  {u"\\smss.exe", 0x1000000000ull},
    {u"\\csrss.exe", 0x20000000ull},     {u"\\lsass.exe", 0x40000000ull},
    {u"\\services.exe", 0x200000000ull},
};

// The working record of one start (or of the enumeration, reused).
struct StartRecord {
  ULONG failurePoint;
  // Keeps the point at which an exiting process was given up. failurePoint itself is cleared then,
  // since that case does not count as a failure.
  ULONG savedFailurePoint;
  ULONG ownership;
  ULONG recordFlags;
  ULONG versionMask;
  ULONG requestKind;
  bool processStart;
  k::PEPROCESS process;
  TavsenProcessStartRecord table;
  TavsenImageIdentity image;
  // This and givenCommandLine only point at memory held elsewhere: the caller's strings, the
  // process list or the own blocks below. Do not free them, and do not read them after
  // ReleaseHeld.
  UNICODE_STRING givenImageName;
  UNICODE_STRING givenCommandLine;
  PUNICODE_STRING ownCommandLine;       // "SMAc"
  PUNICODE_STRING ownCurrentDirectory;  // "SMAd"
  PUNICODE_STRING ownImagePath;         // "SMAe"
  TavsenTokenSummary token;
  // Set only after the token query succeeded, so ReleaseHeld does not free a summary that was not
  // completed.
  bool tokenHeld;
  TavsenVersionData version;
  uint8_t* peResult;  // "SMAj"
  ULONG peResultLength;
  TavsenProcessEntry* entry;
  TavsenProcessEntry* parent;
  TavsenProcessEntry* creator;
  TavsenVerdictState verdict;
  // Non-zero when an enumerated process turned out to be exiting. EnumerateOne then counts it
  // neither as a process nor as a failure.
  NTSTATUS terminatingStatus;
  LONGLONG startCounter;
  TavsenCreateEventTimings timings;
  TavsenCreateEventState eventState;
};

// The two lists hand out blocks of the same size under different pool tags, so records taken with
// the create event enabled can be told apart in pool statistics.
struct ProcessRoad {
  k::PAGED_LOOKASIDE_LIST plain;
  k::PAGED_LOOKASIDE_LIST event;
  TavsenProcessRoadConfig config;
  UNICODE_STRING systemDirectory;
  bool initialised = false;
  EX_PUSH_LOCK reportLock;
};

ProcessRoad g_road;

// Reads the performance counter. A frequency of zero is handed out as 1 so that Microseconds can
// divide by it without a check.
LONGLONG Counter(LONGLONG* frequency = nullptr) {
  k::LARGE_INTEGER f{};
  const LONGLONG now = k::KeQueryPerformanceCounter(&f).QuadPart;
  if (frequency) *frequency = f.QuadPart ? f.QuadPart : 1;
  return now;
}

// Converts a counter difference, rounding down: 25000 ticks at 10000000 per second give 2500. Zero
// and negative differences give 0. The product fits in 64 bits up to about 1.8e13 ticks, some 21
// days at that frequency.
ULONG64 Microseconds(LONGLONG ticks) {
  LONGLONG frequency = 1;
  Counter(&frequency);
  return ticks > 0 ? static_cast<ULONG64>(ticks) * 1000000 / static_cast<ULONG64>(frequency) : 0;
}

// Makes a view over the buffer without copying it, so the result is usable only while the owner of
// the version string keeps that buffer.
UNICODE_STRING AsText(const TavsenVersionString& v) {
  UNICODE_STRING s{};
  s.Length = v.Length;
  s.MaximumLength = v.MaximumLength;
  // The entry's version strings hold UTF-16 text whatever their declared element type.
  s.Buffer = reinterpret_cast<char16_t*>(v.Buffer);
  return s;
}

// Turns a missing shared string into a null pointer, which lets the callers fill optional fields
// without testing each one.
UNICODE_STRING* Text(TavsenRefString* string) {
  return string ? &string->string : nullptr;
}

// Kept apart from TakeRecord because EnumerateOne rebuilds the same record for the next process
// and needs the filter and the hash algorithms set again.
void InitImage(StartRecord* r) {
  r->image = TavsenImageIdentity{};
  r->image.filter = g_road.config.filter;
  r->image.md5Algorithm = g_road.config.md5;
  r->image.sha256Algorithm = g_road.config.sha256;
}

StartRecord* TakeRecord(bool eventVariant) {
  void* memory = eventVariant ? k::ExAllocateFromPagedLookasideList(&g_road.event)
                              : k::ExAllocateFromPagedLookasideList(&g_road.plain);
  if (!memory) return nullptr;
  // A block from a lookaside list can still hold the data of its last user. Clearing it first also
  // zeroes the padding, which the constructor need not touch.
  std::memset(memory, 0, sizeof(StartRecord));
  auto* r = new (memory) StartRecord{};
  if (eventVariant) r->recordFlags |= kRecordEventVariant;
  InitImage(r);
  return r;
}

// Gives back what the record holds; the record itself stays.
void ReleaseHeld(StartRecord* r) {
  // This runs after each enumerated process and once more from ReturnRecord, so flags and pointers
  // are cleared as soon as their object is released. A field added to the record that owns
  // something needs the same treatment, or the second pass releases it twice.
  if (r->recordFlags & kRecordProcessReferenced) k::ObDereferenceObject(r->process);
  r->recordFlags &= ~kRecordProcessReferenced;
  if (r->tokenHeld) TavsenFreeTokenSummary(&r->token, 0);
  r->tokenHeld = false;
  if (r->ownCommandLine) TavsenFreeStringBlock(r->ownCommandLine, kTagCommandLine);
  if (r->ownCurrentDirectory) TavsenFreeStringBlock(r->ownCurrentDirectory, kTagCurrentDirectory);
  if (r->ownImagePath) TavsenFreeStringBlock(r->ownImagePath, kTagImagePath);
  r->ownCommandLine = r->ownCurrentDirectory = r->ownImagePath = nullptr;
  TavsenFreeStartRecordBuffers(&r->table);
  if (r->creator) TavsenReleaseProcessEntry(r->creator, 1);
  if (r->parent) TavsenReleaseProcessEntry(r->parent, 1);
  if (r->entry) TavsenReleaseProcessEntry(r->entry, 1);
  r->creator = r->parent = r->entry = nullptr;
  TavsenFreeTagged(r->peResult, kTagPeBuffer);
  r->peResult = nullptr;
  r->peResultLength = 0;
  // Only a file object referenced by FillRecord is dropped here. One handed in by the notify
  // routine is still the caller's, which releases it after the start has run.
  if (r->ownership & kOwnsFileObject) k::ObDereferenceObject(r->image.fileObject);
  r->ownership &= ~kOwnsFileObject;
  TavsenReleaseImageIdentity(&r->image);
  TavsenFreeVersionData(&r->version);
}

void ReturnRecord(StartRecord* r) {
  ReleaseHeld(r);
  // Read before the destructor ends the record's life. The flag says which list the block came
  // from, and it has to go back to the same one.
  const bool eventVariant = r->recordFlags & kRecordEventVariant;
  r->~StartRecord();
  if (eventVariant) {
    k::ExFreeToPagedLookasideList(&g_road.event, r);
  } else {
    k::ExFreeToPagedLookasideList(&g_road.plain, r);
  }
}

// ---- filling the record ----

NTSTATUS FillRecord(StartRecord* r, HANDLE processId, HANDLE parentId, HANDLE creatorId,
                    k::PEPROCESS process, k::PFILE_OBJECT fileObject, PCUNICODE_STRING imageName,
                    PCUNICODE_STRING commandLine) {
  r->table.ProcessId = reinterpret_cast<ULONG64>(processId);
  r->table.ParentProcessId = reinterpret_cast<ULONG64>(parentId);
  r->table.CreatingProcessId = reinterpret_cast<ULONG64>(creatorId);
  r->failurePoint = 0;
  r->requestKind = 0;
  // A given process means a new start, for which the caller holds the reference. Null means the
  // enumeration, which knows only the id and has to take a reference of its own.
  if (process) {
    r->process = process;
    r->versionMask = kVersionMaskStart;
  } else {
    r->table.ProcessFlags |= kFlagPreExisting;
    r->table.PreExisting = true;
    r->versionMask = kVersionMaskRunning;
    NTSTATUS status = k::PsLookupProcessByProcessId(processId, &r->process);
    if (!NT_SUCCESS(status)) {
      r->process = nullptr;
      r->failurePoint = kPointNotFound;
      return status;
    }
    r->recordFlags |= kRecordProcessReferenced;
    // The kernel here has no exit rundown to hold: a process whose exit has
    // begun is refused as the exit synchronisation would refuse it.
    if (k::PsGetProcessExitProcessCalled(r->process)) {
      r->failurePoint = kPointExiting;
      return k::STATUS_PROCESS_IS_TERMINATING;
    }
  }
  r->table.Process = r->process;
  r->table.SectionBaseAddress =
      reinterpret_cast<ULONG64>(k::PsGetProcessSectionBaseAddress(r->process));
  // A process without a mapped image succeeds early, with no file object, command line or path.
  // Later steps test kFlagNoImage and skip their image work for it.
  if (!r->table.SectionBaseAddress) {
    r->table.ProcessFlags |= kFlagNoImage;
    if (r->process == k::PsInitialSystemProcess) {
      r->table.ProcessFlags |= kFlagSystemProcess;
      // A System process whose create time still reads zero is noted in the table state.
      // TavsenProcessStart looks at that note on later starts and corrects the entries once the
      // time is known.
      if (k::PsGetProcessCreateTimeQuadPart(r->process) == 0) {
        TavsenUpdateProcessTableState(kTableSystemNeedsFix, 0);
      }
    }
  } else if (k::PsGetProcessWow64Process(r->process)) {
    r->table.ProcessFlags |= kFlagWow64;
  }
  // The enumeration's short name stands until the image path replaces it.
  if (imageName && imageName->Buffer) r->givenImageName = *imageName;
  if (r->table.ProcessFlags & kFlagNoImage) return STATUS_SUCCESS;

  if (fileObject) {
    r->image.fileObject = fileObject;
  } else {
    NTSTATUS status = k::PsReferenceProcessFilePointer(r->process, &r->image.fileObject);
    if (!NT_SUCCESS(status)) {
      r->image.fileObject = nullptr;
      r->failurePoint = kPointNoImageFile;
      return status;
    }
    r->ownership |= kOwnsFileObject;
  }

  if (commandLine && commandLine->Buffer) r->givenCommandLine = *commandLine;
  // The process list gives only a short name. It has served until here for events about earlier
  // failures and stays for processes without an image; otherwise it is dropped now so that the
  // full path is read from the process parameters.
  if (!process) r->givenImageName = {};
  // Only what the caller did not supply is read from the process, as a null output is skipped. The
  // current directory is not part of the notification and is read each time.
  const bool readCommandLine = !r->givenCommandLine.Buffer;
  const bool readImage = !r->givenImageName.Buffer;
  NTSTATUS status = TavsenReadProcessParameters(
      r->process, readCommandLine ? &r->ownCommandLine : nullptr, &r->ownCurrentDirectory,
      readImage ? &r->ownImagePath : nullptr, &r->table.PathValue);
  if (!NT_SUCCESS(status)) {
    r->failurePoint = kPointParameters;
    return status;
  }
  if (readCommandLine && r->ownCommandLine) r->givenCommandLine = *r->ownCommandLine;
  if (readImage && r->ownImagePath) r->givenImageName = *r->ownImagePath;
  return STATUS_SUCCESS;
}

// The image as the process maps it, copied out while attached: its headers,
// then (when they name its size) the whole image for the version resource
// and the imported modules.
NTSTATUS ReadImageData(StartRecord* r) {
  const auto base = reinterpret_cast<const void*>(r->table.SectionBaseAddress);
  k::KAPC_STATE apc;
  // The section base is an address in the other process, so both reads have to happen while
  // attached. Each way out of the function below this line detaches first; the parsing after the
  // detach works on copies.
  k::KeStackAttachProcess(r->process, &apc);
  UCHAR header[kImageHeaderCopy];
  NTSTATUS status = k::KsimReadUserMemory(header, base, sizeof header);
  ULONG imageSize = 0;
  if (NT_SUCCESS(status)) {
    status = TavsenReadPeHeader(header, sizeof header, &r->table.Characteristics,
                                &r->table.DllCharacteristics, &r->table.Subsystem, &imageSize);
  }
  if (!NT_SUCCESS(status)) {
    k::KeUnstackDetachProcess(&apc);
    r->failurePoint = kPointPeHeader;
    return status;
  }
  uint8_t* copy = nullptr;
  // The size comes from the header, so the upper bound limits how much pool an image can ask for.
  // A size of 0x5000 gives a copy of 20480 bytes; 0x800 or 300 MB gives none. Without a copy, also
  // after a failed allocation or read, the steps below work on the header alone instead of failing
  // the start.
  if (imageSize >= sizeof header && imageSize <= kMaxImageCopy) {
    copy = static_cast<uint8_t*>(TavsenAllocateTagged(imageSize, k::PagedPool, kTagPageBuffer));
    if (copy && !NT_SUCCESS(k::KsimReadUserMemory(copy, base, imageSize))) {
      TavsenFreeTagged(copy, kTagPageBuffer);
      copy = nullptr;
    }
  }
  k::KeUnstackDetachProcess(&apc);
  const void* view = copy ? static_cast<const void*>(copy) : header;
  const size_t viewSize = copy ? imageSize : sizeof header;
  r->table.ImageType = TavsenGetImageType(0, view, viewSize);
  // The list of imported modules is optional. When it cannot be read, the request goes out with an
  // empty one and the start continues.
  if (!NT_SUCCESS(TavsenReadImportedModules(0, view, viewSize, &r->peResult, &r->peResultLength))) {
    r->peResult = nullptr;
    r->peResultLength = 0;
  }
  r->version.wanted = r->versionMask;
  // A failure here does not fail the record either. A missing resource sets kRecordNoVersion, and
  // another error is written as an event with the base address and the image size.
  const NTSTATUS version = TavsenReadVersionData(view, viewSize, &r->version);
  if (version == STATUS_RESOURCE_DATA_NOT_FOUND || version == STATUS_RESOURCE_TYPE_NOT_FOUND ||
      version == STATUS_RESOURCE_NAME_NOT_FOUND) {
    r->recordFlags |= kRecordNoVersion;
  } else if (!NT_SUCCESS(version)) {
    const TavsenDiagImageLoadValues values{r->table.SectionBaseAddress, imageSize, 1};
    TavsenWriteVersionResourceFailedEvent(static_cast<ULONG>(r->table.ProcessId), values,
                                          &r->givenImageName);
  }
  TavsenFreeTagged(copy, kTagPageBuffer);
  r->table.FileVersion = r->version.fileVersion;
  r->table.ProductVersion = r->version.productVersion;
  return STATUS_SUCCESS;
}

// Copies the token buffers the entry keeps ("SMAl").
NTSTATUS KeepTokenBuffers(StartRecord* r) {
  // The token summary is freed with the record, while these buffers go to the table record for the
  // entry, hence the copies. Missing privileges or a missing user are skipped without an error.
  if (r->token.privileges && r->token.privilegesSize) {
    r->table.TokenPrivileges =
        TavsenAllocateTagged(r->token.privilegesSize, k::PagedPool, kTagTokenData);
    if (!r->table.TokenPrivileges) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(r->table.TokenPrivileges, r->token.privileges, r->token.privilegesSize);
    r->table.TokenPrivilegesLength = r->token.privilegesSize;
  }
  if (r->token.user && r->token.user->User.Sid) {
    const ULONG sidLength = k::RtlLengthSid(r->token.user->User.Sid);
    // One block holds the structure and, directly behind it, the SID it points to, so a single
    // free releases both. Copying the structure alone would leave Sid pointing into the token
    // summary.
    auto* user = static_cast<k::TOKEN_USER*>(
        TavsenAllocateTagged(sizeof(k::TOKEN_USER) + sidLength, k::PagedPool, kTagTokenData));
    if (!user) return STATUS_INSUFFICIENT_RESOURCES;
    user->User.Attributes = r->token.user->User.Attributes;
    user->User.Sid = user + 1;
    std::memcpy(user + 1, r->token.user->User.Sid, sidLength);
    r->table.TokenUser = user;
  }
  return STATUS_SUCCESS;
}

// Folds only the letters a to z; other characters must match exactly. Both buffers must hold at
// least count characters, since neither a terminator nor a length is checked.
bool EqualNoCase(const char16_t* a, const char16_t* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

void MarkSystemImage(StartRecord* r) {
  const TavsenInstanceContext* instance = r->image.instanceContext;
  const UNICODE_STRING& directory = g_road.systemDirectory;
  const UNICODE_STRING& name = r->image.imageName;
  if (!instance || !directory.Buffer || !name.Buffer) return;
  // The directory is compared as text only, so a file with the same path on another volume would
  // match as well. Limiting the check to the boot or system volume rules that out.
  if (!(__atomic_load_n(&instance->flags, __ATOMIC_SEQ_CST) &
        (kInstanceBootVolume | kInstanceSystemVolume))) {
    return;
  }
  // Lengths are in bytes, hence the division by two. With the directory \Windows\System32, 17
  // characters, the name \Windows\System32\lsass.exe leaves \lsass.exe, 10 characters, which
  // matches. A file in a subdirectory leaves a longer rest and does not. The directory must not
  // end in a backslash, or the rest would lack its own.
  const size_t prefix = directory.Length / 2;
  const size_t total = name.Length / 2;
  if (total <= prefix || !EqualNoCase(name.Buffer, directory.Buffer, prefix)) return;
  const char16_t* rest = name.Buffer + prefix;
  const size_t restLength = total - prefix;
  for (const SystemImage& image : kSystemImages) {
    size_t length = 0;
    while (image.name[length]) ++length;
    if (length == restLength && EqualNoCase(rest, image.name, length)) {
      r->table.ProcessFlags |= image.flag;
      return;
    }
  }
}

void NoteRelative(StartRecord* r, TavsenProcessEntry* relative, bool parent) {
  // Both flag words can change on other threads, so each is read once, atomically. The record
  // keeps what was true at this moment, and RunStart decides by that even if the relative changes
  // later.
  const ULONG state = __atomic_load_n(&relative->StateFlags, __ATOMIC_SEQ_CST);
  const ULONG64 filter = __atomic_load_n(&relative->FilterFlags, __ATOMIC_SEQ_CST);
  if (state & kEntryTrusted)
    r->recordFlags |= parent ? kRecordParentTrusted : kRecordCreatorTrusted;
  if (filter & kFilterNoRequests) {
    r->recordFlags |= parent ? kRecordParentFiltered : kRecordCreatorFiltered;
  }
  if (filter & kFilterNoStartEvent) {
    r->recordFlags |= parent ? kRecordParentUnreported : kRecordCreatorUnreported;
  }
}

// Shared by the notify road and the enumeration.
NTSTATUS PostSteps(StartRecord* r) {
  r->table.ProcessCreateTime = k::PsGetProcessCreateTimeQuadPart(r->process);
  NTSTATUS status = TavsenQueryProcessUniqueId(r->process, &r->table.ProcessUniqueId);
  if (!NT_SUCCESS(status)) {
    r->failurePoint = kPointUniqueId;
    return status;
  }
  status =
      TavsenQueryProcessTokenInfo(r->process, r->image.fileObject,
                                  kTokenInfoTrustedInstaller | kTokenInfoKnownService, &r->token);
  if (!NT_SUCCESS(status)) {
    r->failurePoint = r->token.location;
    return status;
  }
  // From here on ReleaseHeld frees the token summary. The failure path above leaves this unset.
  r->tokenHeld = true;
  r->table.TokenFlags = r->token.flags;
  if (r->token.flags & kTokenFlagLogonTypeDenied) r->table.ProcessFlags |= kFlagLogonTypeDenied;
  // Joins the two halves of the logon id into one number: high part 1 and low part 2 give
  // 0x100000002. TavsenWriteProcessEntryEvent splits it again for the event.
  r->table.LogonSessionId =
      (static_cast<ULONG64>(static_cast<ULONG>(r->token.logonSession.HighPart)) << 32) |
      r->token.logonSession.LowPart;
  r->table.SessionId = r->token.sessionId;
  r->table.LogonType = r->token.logonType;
  r->table.AccountFlags = TavsenAccountFlagsOfToken(r->token.user, r->token.groups);
  status = KeepTokenBuffers(r);
  if (!NT_SUCCESS(status)) return status;

  const ULONG64 parentId = r->table.ParentProcessId;
  if (parentId) {
    TavsenLookupProcessEntryById(reinterpret_cast<HANDLE>(parentId), &r->parent);
    if (!r->parent) {
      if ((TavsenProcessTableState() & kTableEnumerating) && !r->table.PreExisting) {
        r->recordFlags |= kRecordParentUntracked;
        r->table.ParentUntracked = true;
      }
    } else {
      // The count goes up before AskForStart reads it, so the request includes the process being
      // started: a parent that had two children is reported with three.
      __atomic_add_fetch(&r->parent->ChildCount, 1, __ATOMIC_SEQ_CST);
      NoteRelative(r, r->parent, true);
      if (r->parent->ProcessFlags & kProductDescendant) {
        r->table.TokenFlags |= kTokenFlagProductDescendant;
      }
    }
  }
  const ULONG64 creatorId = r->table.CreatingProcessId;
  if (creatorId) {
    if (creatorId == parentId) {
      if (r->parent) {
        // The creator is usually the parent. It gets a reference of its own because ReleaseHeld
        // releases both pointers separately; sharing one reference would release the entry once
        // too often.
        TavsenReferenceProcessEntry(r->parent, 1);
        r->creator = r->parent;
      }
    } else {
      TavsenLookupProcessEntryById(reinterpret_cast<HANDLE>(creatorId), &r->creator);
    }
    if (r->creator) NoteRelative(r, r->creator, false);
  }
  // Without an image there is nothing to identify, hash or time-stamp. The relatives have been
  // noted by now, so the rules about trusted and filtered ones apply here too.
  if (r->table.ProcessFlags & kFlagNoImage) return STATUS_SUCCESS;

  status = TavsenIdentifyProcessImage(&r->image);
  r->table.ProcessFlags |= r->image.processFlags;
  if (!NT_SUCCESS(status)) {
    r->failurePoint = r->image.failurePoint;
    return status;
  }
  // The signature is checked only for a new start already marked as a known service. The check
  // receives TokenFlags by address and can change them; enumerated processes skip it.
  if (r->processStart && (r->table.TokenFlags & kTokenKnownService)) {
    TavsenCheckImageSignature(r->image, &r->table.TokenFlags);
  }
  MarkSystemImage(r);

  r->table.CreationTime = r->image.CreationTime;
  r->table.LastWriteTime = r->image.LastWriteTime;
  r->table.ChangeTime = r->image.ChangeTime;
  r->table.FileSize = r->image.FileSize;
  r->table.FileAttributes = r->image.FileAttributes;
  r->table.NumberOfLinks = r->image.NumberOfLinks;
  r->table.NumberOfStreams = r->image.NumberOfStreams;
  r->table.Usn = r->image.Usn;
  // Without valid hashes Md5Length stays zero and HasSha256 false. AskForStart goes by the length
  // and passes no MD5 rather than a block of zeros.
  if (r->image.hashesValid) {
    std::memcpy(r->table.Md5, r->image.md5, 16);
    r->table.Md5Length = 16;
    std::memcpy(r->table.Sha256, r->image.sha256, 32);
    r->table.HasSha256 = true;
  }
  return STATUS_SUCCESS;
}

// The names and version strings the entry keeps, then the insertion.
NTSTATUS Insert(StartRecord* r) {
  // The name found by the identification wins. The given one remains for a process without an
  // image, where no identification has run.
  r->table.ImageName = r->image.imageName.Buffer ? r->image.imageName : r->givenImageName;
  r->table.CommandLine = r->givenCommandLine;
  if (r->ownCurrentDirectory) r->table.CurrentDirectory = *r->ownCurrentDirectory;
  // Moves six of the nine strings to the table record; i = 3, for instance, takes index 6. Indexes
  // 3 to 5 stay in the record, where AskForStart picks them up.
  for (int i = 0; i < 6; ++i) {
    UNICODE_STRING& s = r->version.strings[kEntryVersionIndex[i]];
    r->table.VersionStrings[i].Length = s.Length;
    r->table.VersionStrings[i].MaximumLength = s.MaximumLength;
    r->table.VersionStrings[i].Buffer = reinterpret_cast<WCHAR*>(s.Buffer);
    s = UNICODE_STRING{};  // the entry frees it
  }
  r->table.FailurePoint = 0;
  const NTSTATUS status = TavsenInsertProcessEntry(&r->table, &r->entry);
  if (!NT_SUCCESS(status)) r->failurePoint = r->table.FailurePoint;
  return status;
}

void HashEvents(StartRecord* r, bool enumeration) {
  const ULONG pid = static_cast<ULONG>(r->table.ProcessId);
  PCUNICODE_STRING name = &r->givenImageName;
  auto write = [&](NTSTATUS status, ULONG location) {
    if (enumeration) {
      const TavsenDiagRecordValues values{r->recordFlags, 0, r->table.ProcessUniqueId};
      TavsenWriteEnumerationEntryFailedEvent(status, location, pid, values, name);
    } else {
      TavsenWriteProcessStartFailedEvent(status, location, 0, r->recordFlags, pid,
                                         r->table.ProcessUniqueId, name);
    }
  };
  // One event covers both hashes: 43 when MD5 failed, also if SHA-256 failed with it, and 44 when
  // only SHA-256 did. The callers run this after successful starts as well, because these failures
  // are kept in fields of their own beside the status.
  if (r->image.md5Failed || r->image.sha256Failed) {
    write(STATUS_UNSUCCESSFUL, r->image.md5Failed ? 43u : 44u);
  }
  if (!NT_SUCCESS(r->image.cacheReadStatus)) write(r->image.cacheReadStatus, kPointCacheRead);
  if (!NT_SUCCESS(r->image.cacheWriteStatus)) {
    write(r->image.cacheWriteStatus, r->image.failurePoint);
  }
}

// ---- the request of kind 0 ----

bool AskForStart(StartRecord* r) {
  // The facts mostly point into the entry, the record and the local strings below, so these have
  // to stay in place until the request call returns. A result of false means that the start is
  // denied.
  TavsenProcessEntry* e = r->entry;
  TavsenProcessStartFacts facts{};
  facts.processId = static_cast<ULONG>(e->ProcessId);
  facts.processUniqueId = e->ProcessUniqueId;
  facts.imageName = Text(e->ImageName);
  facts.commandLine = Text(e->CommandLine);
  facts.currentDirectory = Text(e->CurrentDirectory);
  if (e->TokenUser) {
    const auto* user = static_cast<const k::TOKEN_USER*>(e->TokenUser);
    facts.sid = {user->User.Sid, k::RtlLengthSid(user->User.Sid)};
  }
  facts.md5 = e->Md5Length ? e->Md5 : nullptr;
  facts.sha256 = e->Sha256 ? e->Sha256->data() : nullptr;
  facts.processFlags = e->ProcessFlags;
  facts.logonSessionId = e->LogonSessionId;
  facts.sessionId = e->SessionId;
  facts.privileges = {e->TokenPrivileges, e->TokenPrivilegesLength};
  facts.creatingProcessId = static_cast<ULONG>(e->CreatingProcessId);
  facts.creatingUniqueId = e->CreatingProcessUniqueId;
  facts.parentProcessId = static_cast<ULONG>(e->ParentProcessId);
  facts.parentUniqueId = e->ParentProcessUniqueId;
  facts.parentImageName = Text(e->ParentImageName);
  facts.parentChildCount =
      r->parent ? __atomic_load_n(&r->parent->ChildCount, __ATOMIC_SEQ_CST) : 0;
  facts.peResult = {r->peResult, r->peResultLength};
  facts.characteristics = e->Characteristics;
  facts.dllCharacteristics = e->DllCharacteristics;
  facts.subsystem = e->Subsystem;
  facts.imageType = e->ImageType;
  UNICODE_STRING entryStrings[6];
  for (int i = 0; i < 6; ++i) {
    const TavsenVersionString& v = e->VersionStrings[i];
    entryStrings[i] = AsText(v);
    facts.versionStrings[kEntryVersionIndex[i]] = v.Buffer ? &entryStrings[i] : nullptr;
  }
  // These three were not moved by Insert and still lie in the record. The other six now belong to
  // the entry and are read from there.
  for (ULONG i : {3u, 4u, 5u}) {
    facts.versionStrings[i] = r->version.strings[i].Buffer ? &r->version.strings[i] : nullptr;
  }
  facts.fileVersion = e->FileVersion;
  facts.productVersion = e->ProductVersion;
  // The slot lies in the stream context of the image file, so it goes with the file and not with
  // this one process. A start without a stream context has no slot.
  r->verdict.slot = r->image.streamContext
                        ? &r->image.streamContext->verdicts[TAVSEN_REQUEST_KIND_PROCESS_START]
                        : nullptr;
  return TavsenBuildProcessStartRequest(facts, &r->verdict);
}

// A relative without an entry still appears in the event with its id; only the name is null.
TavsenDiagProcess DiagOf(ULONG64 processId, TavsenProcessEntry* entry) {
  return {static_cast<ULONG>(processId), entry ? Text(entry->ImageName) : nullptr};
}

// A start once its record is filled: the image, the post steps, the entry,
// the verdict and the event. The caller releases the record.
NTSTATUS RunStart(StartRecord* r, bool* denied) {
  NTSTATUS status = STATUS_SUCCESS;
  if (!(r->table.ProcessFlags & kFlagNoImage)) status = ReadImageData(r);
  if (NT_SUCCESS(status)) status = PostSteps(r);
  if (NT_SUCCESS(status)) status = Insert(r);
  if (!NT_SUCCESS(status)) return status;

  TavsenKindCounts counts{};
  if (TavsenGetKindEndpointCounts(TAVSEN_REQUEST_KIND_PROCESS_START, &counts)) {
    // The verdict slot needs a stream context. If the identification brought none, it is made
    // here, and only when there is an endpoint to ask, so that other starts are spared the work.
    if (!r->image.streamContext && r->image.fileObject && r->image.instance) {
      bool created = false;
      ULONG failurePoint = 0;
      status = TavsenGetOrCreateStreamContext(g_road.config.filter, r->image.instance,
                                              r->image.fileObject, r->image.instanceContext, 0, 0,
                                              &r->image.streamContext, &created, &failurePoint);
      if (!NT_SUCCESS(status)) {
        r->image.streamContext = nullptr;
        r->failurePoint = failurePoint;
        // The entry is already in the table at this point. Leaving without clearing the flag would
        // keep it marked as waiting for a verdict that nobody is going to ask for.
        TavsenUpdateFlags32(&r->entry->StateFlags, 0, kEntryVerdictPending);
        return status;
      }
    }
    if (!(r->recordFlags & (kRecordParentTrusted | kRecordCreatorTrusted | kRecordParentFiltered |
                            kRecordCreatorFiltered))) {
      // A denial returns with the pending flag untouched and without a create event. As
      // kEntryStartReported is not set on this path, RunExit has no start to match and writes no
      // exit event for it.
      if (!AskForStart(r)) {
        *denied = true;
        return STATUS_SUCCESS;
      }
    }
  }
  TavsenUpdateFlags32(&r->entry->StateFlags, 0, kEntryVerdictPending);

  if ((r->recordFlags & kRecordEventVariant) &&
      !(r->recordFlags & (kRecordParentTrusted | kRecordCreatorTrusted | kRecordParentUnreported |
                          kRecordCreatorUnreported))) {
    // Counted from the entry of TavsenProcessStart, so the time spent on the verdict request is
    // included.
    r->timings.processingTime = Microseconds(Counter() - r->startCounter);
    r->timings.reopenTime = Microseconds(r->image.reopenTime);
    r->timings.hashTime = Microseconds(r->image.hashTime);
    // The flag is set only after the event was written. RunExit requires it, which keeps an exit
    // event from appearing for a start that was not reported.
    if (NT_SUCCESS(TavsenWriteProcessEntryEvent(r->entry, 0, &r->timings))) {
      TavsenUpdateFlags32(&r->entry->StateFlags, kEntryStartReported, 0);
    }
  }
  return STATUS_SUCCESS;
}

void RunExit(k::PEPROCESS process) {
  TavsenProcessEntry* entry = nullptr;
  if (!NT_SUCCESS(TavsenLookupProcessEntry(process, &entry))) return;
  // The reference keeps the entry readable after it has left the table; the flags and the event
  // below still use it.
  TavsenReferenceProcessEntry(entry, 1);
  TavsenRemoveProcessEntry(entry);  // a failed removal only leaves the entry to the tear-down
  const ULONG state = __atomic_load_n(&entry->StateFlags, __ATOMIC_SEQ_CST);
  const ULONG64 filter = __atomic_load_n(&entry->FilterFlags, __ATOMIC_SEQ_CST);
  if (TavsenSensorEventEnabled(kEventExitProcess) && (state & kEntryStartReported) &&
      !(state & kEntryTrusted) && !(filter & kFilterNoExitEvent)) {
    const TavsenExitProcessView view{static_cast<ULONG>(entry->ProcessId),
                                     static_cast<ULONG64>(entry->ProcessCreateTime),
                                     entry->ProcessUniqueId};
    // The exit time call takes no process and answers for the current one, so this has to run on a
    // thread of the exiting process. The exit status is asked of the given process.
    TavsenWriteExitProcessEvent(view, static_cast<ULONG64>(k::PsGetProcessExitTime().QuadPart),
                                k::PsGetProcessExitStatus(process));
  }
  TavsenReleaseProcessEntry(entry, 1);
}

// ---- the enumeration ----

struct Enumeration {
  StartRecord* record;
  ULONG processes;
  ULONG failures;
  LONGLONG total;
  NTSTATUS lastFailure;
  ULONG failurePoint;
};

NTSTATUS EnumerateOne(const k::SYSTEM_PROCESS_INFORMATION* info, PVOID context) {
  auto* e = static_cast<Enumeration*>(context);
  StartRecord* r = e->record;
  const LONGLONG started = Counter();
  // The variant bit must survive the rebuild, because ReturnRecord uses it to find the list the
  // record came from. ReleaseHeld has run at the end of the previous call, so the rebuild
  // overwrites nothing that is still held.
  const ULONG kept = r->recordFlags & (kRecordEventVariant | kRecordReused);
  if (kept & kRecordReused) {
    r->~StartRecord();
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    new (r) StartRecord{};
    InitImage(r);
  }
  r->recordFlags = kept | kRecordReused;
  r->startCounter = started;
  // The process list names only the process it was inherited from, which therefore serves as both
  // parent and creator. The null process selects the lookup by id in FillRecord.
  NTSTATUS status =
      FillRecord(r, info->UniqueProcessId, info->InheritedFromUniqueProcessId,
                 info->InheritedFromUniqueProcessId, nullptr, nullptr, &info->ImageName, nullptr);
  // A process may exit between the taking of the list and this lookup, or later before the
  // insertion below. Both cases are turned into success, and only an optional event tells of them.
  if (status == k::STATUS_PROCESS_IS_TERMINATING || status == STATUS_INVALID_CID_HERE) {
    r->terminatingStatus = status;
    r->savedFailurePoint = r->failurePoint;
    r->failurePoint = 0;
    status = STATUS_SUCCESS;
  } else {
    if (NT_SUCCESS(status) && !(r->table.ProcessFlags & kFlagNoImage)) status = ReadImageData(r);
    if (NT_SUCCESS(status)) status = PostSteps(r);
    if (NT_SUCCESS(status)) {
      status = Insert(r);
      if (status == k::STATUS_PROCESS_IS_TERMINATING) {
        r->terminatingStatus = status;
        r->savedFailurePoint = r->failurePoint;
        r->failurePoint = 0;
        status = STATUS_SUCCESS;
      } else if (NT_SUCCESS(status)) {
        // No verdict is asked for a process that is already running, so the pending flag is
        // cleared at once.
        TavsenUpdateFlags32(&r->entry->StateFlags, 0, kEntryVerdictPending);
        ++e->processes;
      }
    }
  }
  HashEvents(r, true);
  // FillRecord drops the short name before it reads the path. If that read fails, the name from
  // the process list is used in the events instead.
  const PCUNICODE_STRING name = r->givenImageName.Buffer ? &r->givenImageName : &info->ImageName;
  if (r->terminatingStatus && (TavsenParameterFlags() & 0x400000)) {
    TavsenWriteEnumerationTerminatingEvent(static_cast<ULONG>(r->table.ProcessId), r->recordFlags,
                                           r->table.ProcessUniqueId, name);
  }
  NTSTATUS result = STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) {
    ++e->failures;
    e->lastFailure = status;
    e->failurePoint = r->failurePoint;
    const TavsenDiagRecordValues values{r->recordFlags, 0, r->table.ProcessUniqueId};
    TavsenWriteEnumerationEntryFailedEvent(status, r->failurePoint,
                                           static_cast<ULONG>(r->table.ProcessId), values, name);
    // Failures are normally counted and the walk goes on. With parameter flag 0x8 the status is
    // passed to the walk, which was asked to return it.
    if (TavsenParameterFlags() & 0x8) result = status;
  }
  ReleaseHeld(r);
  e->total += Counter() - started;
  return result;
}

// ---- the capture report ----

struct Report {
  TavsenProcessEntry** entries;
  ULONG count;
  ULONG capacity;
  ULONG failures;
  TavsenCreateEventTimings* timings;
  ULONG failurePoint;
};

// Compares instead of subtracting: the times are 64 bits wide and the result is an int, so a
// difference of 0x100000000 cut to 32 bits would look like equality.
int CompareCreateTimes(const void* a, const void* b) {
  const LONGLONG x = (*static_cast<TavsenProcessEntry* const*>(a))->ProcessCreateTime;
  const LONGLONG y = (*static_cast<TavsenProcessEntry* const*>(b))->ProcessCreateTime;
  return x < y ? -1 : x > y ? 1 : 0;
}

// Fits the report to the callback's signature, which has no place for a failure point.
NTSTATUS CaptureReport(ULONG* processCount, ULONG* failureCount) {
  ULONG failurePoint = 0;
  return TavsenReportRunningProcesses(&failurePoint, processCount, failureCount);
}

}  // namespace

// ---- set-up ----

NTSTATUS TavsenInitProcessRoad(const TavsenProcessRoadConfig& config) {
  // A second call changes nothing, not even the configuration. The directory is copied before the
  // lists are made, so a failed copy can return with nothing to undo.
  if (g_road.initialised) return STATUS_SUCCESS;
  g_road.config = config;
  g_road.systemDirectory = {};
  if (config.systemDirectory && config.systemDirectory->Buffer) {
    const NTSTATUS status =
        TavsenCopyString(config.systemDirectory, kTagSystemDirectoryName, &g_road.systemDirectory);
    if (!NT_SUCCESS(status)) return status;
  }
  k::ExInitializePagedLookasideList(&g_road.plain, nullptr, nullptr, 0, sizeof(StartRecord),
                                    kTagStartRecord, 0);
  k::ExInitializePagedLookasideList(&g_road.event, nullptr, nullptr, 0, sizeof(StartRecord),
                                    kTagStartRecordExtra, 0);
  k::FltInitializePushLock(&g_road.reportLock);
  g_road.initialised = true;
  // Registered last, when the lists and the flag are ready. The tear-down goes the other way and
  // removes the callback before it deletes anything.
  TavsenSetProcessReportCallback(&CaptureReport);
  return STATUS_SUCCESS;
}

void TavsenTeardownProcessRoad() {
  if (!g_road.initialised) return;
  TavsenSetProcessReportCallback(nullptr);
  k::ExDeletePagedLookasideList(&g_road.plain);
  k::ExDeletePagedLookasideList(&g_road.event);
  k::FltDeletePushLock(&g_road.reportLock);
  TavsenFreeStringBuffer(&g_road.systemDirectory, kTagSystemDirectoryName);
  g_road.initialised = false;
}

// ---- the notify routine ----

void TavsenCreateProcessNotify(HANDLE parentId, HANDLE processId, BOOLEAN create) {
  k::PEPROCESS process = nullptr;
  if (!NT_SUCCESS(k::PsLookupProcessByProcessId(processId, &process))) return;
  // Kernel I/O may need an APC to complete, and with all of them disabled the file work of this
  // road could wait for ever. The check stops the machine first, for exits as well as starts.
  if (TavsenAreAllApcsDisabled()) {
    k::KeBugCheckEx(kBugCheckTavsen, 0, k::KeGetCurrentIrql(), reinterpret_cast<ULONG_PTR>(process),
                    reinterpret_cast<ULONG_PTR>(processId));
  }
  // A null info is what marks an exit for TavsenProcessStart.
  if (!create) {
    TavsenProcessStart(process, processId, nullptr);
    k::ObDereferenceObject(process);
    return;
  }
  // The command line is left null, and the image name too if it cannot be obtained; FillRecord
  // then reads them from the process. CreationStatus starts at zero and turns negative only on a
  // denial.
  TavsenCreateNotifyInfo info{};
  info.Size = sizeof info;
  info.ParentProcessId = parentId;
  info.CreatingThreadId = {k::PsGetCurrentProcessId(), k::PsGetCurrentThreadId()};
  if (!NT_SUCCESS(k::PsReferenceProcessFilePointer(process, &info.FileObject))) {
    k::ObDereferenceObject(process);
    return;
  }
  PUNICODE_STRING name = nullptr;
  if (NT_SUCCESS(TavsenGetProcessImageName(process, &name)) && name && name->Length) {
    info.ImageFileName = name;
  }
  TavsenProcessStart(process, processId, &info);
  // By the time of this notification the process exists and cannot be refused any more, so a
  // denial is carried out by ending it. The kernel handle stays out of the handle table of the
  // current process.
  if (info.CreationStatus < 0) {
    HANDLE handle = nullptr;
    if (NT_SUCCESS(k::ObOpenObjectByPointer(process, k::OBJ_KERNEL_HANDLE, nullptr, 0,
                                            k::PsProcessType, k::KernelMode, &handle))) {
      k::ZwTerminateProcess(handle, info.CreationStatus);
      k::ZwClose(handle);
    }
  }
  // The name and the file object were lent to the start through info, so they can be released only
  // after it has returned.
  TavsenFreeTagged(name, kTagProcessImageName);
  k::ObDereferenceObject(info.FileObject);
  k::ObDereferenceObject(process);
}

void TavsenProcessStart(k::PEPROCESS process, HANDLE processId, TavsenCreateNotifyInfo* info) {
  // An exit needs neither a record nor the lists, so it is handled before the check of the
  // initialised flag.
  if (!info) {
    RunExit(process);
    return;
  }
  if (!g_road.initialised) return;
  const LONGLONG started = Counter();
  const HANDLE systemId = TavsenSystemProcessId();
  // FillRecord found the System process with a create time of zero. A child of System is a chance
  // to look again, and the entries are corrected once the time is no longer zero.
  if ((TavsenProcessTableState() & kTableSystemNeedsFix) && info->ParentProcessId == systemId &&
      k::PsInitialSystemProcess) {
    const LONGLONG systemTime = k::PsGetProcessCreateTimeQuadPart(k::PsInitialSystemProcess);
    if (systemTime != 0) TavsenFixSystemProcessEntries(systemTime);
  }
  // Asked once for the whole start. The answer picks the list and later decides about the create
  // event, so a change halfway through has no effect on this process.
  const bool eventVariant = TavsenSensorEventEnabled(kEventCreateProcess);
  StartRecord* r = TakeRecord(eventVariant);
  PCUNICODE_STRING name = info->ImageFileName;
  // Without a record there can be no verdict. The event is written, CreationStatus stays as it
  // was, and the process starts.
  if (!r) {
    TavsenWriteProcessStartFailedEvent(STATUS_INSUFFICIENT_RESOURCES, kPointNoRecord, 0, 0,
                                       static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(processId)),
                                       0, name);
    return;
  }
  r->startCounter = started;
  r->processStart = true;
  NTSTATUS status =
      FillRecord(r, processId, info->ParentProcessId, info->CreatingThreadId.UniqueProcess, process,
                 info->FileObject, info->ImageFileName, info->CommandLine);
  bool denied = false;
  if (NT_SUCCESS(status)) status = RunStart(r, &denied);
  HashEvents(r, false);
  // A failed step is reported but does not stop the process. In RunStart every failure return
  // comes before the verdict request, so a failed start carries no answer to act on.
  if (!NT_SUCCESS(status)) {
    TavsenWriteProcessStartFailedEvent(status, r->failurePoint, 0, r->recordFlags,
                                       static_cast<ULONG>(r->table.ProcessId),
                                       r->table.ProcessUniqueId, name ? name : &r->givenImageName);
  }
  // A denial can arrive as the result of the request or as a flag in its verdict. The event uses
  // the names of the entry and its relatives and so has to come before ReturnRecord.
  if (denied || (r->verdict.flags & kVerdictDenied)) {
    info->CreationStatus = STATUS_ACCESS_DENIED;
    TavsenWriteProcessStartBlockedEvent(r->verdict.verdict, static_cast<ULONG>(r->table.ProcessId),
                                        r->entry ? Text(r->entry->ImageName) : &r->givenImageName,
                                        r->table.ProcessFlags,
                                        DiagOf(r->table.ParentProcessId, r->parent),
                                        DiagOf(r->table.CreatingProcessId, r->creator));
  }
  ReturnRecord(r);
}

// ---- running processes ----

NTSTATUS TavsenEnumerateRunningProcesses(ULONG* failurePoint) {
  *failurePoint = 0;
  const LONGLONG started = Counter();
  // The plain variant is used even when create events are enabled, because the enumeration writes
  // none itself.
  StartRecord* r = g_road.initialised ? TakeRecord(false) : nullptr;
  if (!r) {
    *failurePoint = kPointNoRecord;
    TavsenWriteEnumerationEndEvent(STATUS_INSUFFICIENT_RESOURCES, kPointNoRecord, 0, 0, 0);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  Enumeration e{r, 0, 0, 0, STATUS_SUCCESS, 0};
  // Set before the walk, so that a start arriving meanwhile with an unknown parent is marked as
  // untracked by PostSteps. It is cleared after the walk whatever the result.
  TavsenUpdateProcessTableState(kTableEnumerating, 0);
  const NTSTATUS status = TavsenWalkSystemProcesses(
      &EnumerateOne, kWalkSkipIdle | kWalkSkipUnnamed | kWalkReturnCallbackStatus, &e);
  TavsenUpdateProcessTableState(0, kTableEnumerating);
  // Without parameter flag 0x8 the enumeration counts as done even if the walk failed. With it, a
  // failed walk leaves the table unmarked.
  if (NT_SUCCESS(status) || !(TavsenParameterFlags() & 0x8)) {
    TavsenUpdateProcessTableState(kTableEnumerated, 0);
  }
  if (!NT_SUCCESS(status)) *failurePoint = e.failurePoint;
  TavsenWriteEnumerationEndEvent(status, *failurePoint, e.processes, e.failures,
                                 static_cast<ULONG>(Microseconds(Counter() - started)));
  ReturnRecord(r);
  return status;
}

NTSTATUS TavsenReportRunningProcesses(ULONG* failurePoint, ULONG* processCount,
                                      ULONG* failureCount) {
  *failurePoint = 0;
  *processCount = 0;
  *failureCount = 0;
  Report report{};
  NTSTATUS status = TavsenEnumerateProcessEntries(
      [](ULONG count, PVOID context) -> NTSTATUS {
        auto* rep = static_cast<Report*>(context);
        if (count == 0) {
          rep->failurePoint = kPointReportEmpty;
          return STATUS_NO_MORE_ENTRIES_HERE;
        }
        rep->entries = static_cast<TavsenProcessEntry**>(TavsenAllocateTagged(
            sizeof(TavsenProcessEntry*) * count, k::PagedPool, kTagProcessReportArray));
        rep->timings = static_cast<TavsenCreateEventTimings*>(
            TavsenAllocateTagged(40, k::PagedPool, kTagProcessReportTimings));
        // One of the two allocations may have succeeded. It stays in the report and is freed at
        // the end of the function, not here.
        if (!rep->entries || !rep->timings) {
          rep->failurePoint = kPointReportMemory;
          return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memset(static_cast<void*>(rep->timings), 0, 40);
        rep->capacity = count;
        return STATUS_SUCCESS;
      },
      [](TavsenProcessEntry* entry, PVOID context) -> NTSTATUS {
        auto* rep = static_cast<Report*>(context);
        // The array was sized from the count given at the beginning. An entry beyond it is left
        // out rather than written past the end. No reference is taken: the pointers are used only
        // in the last callback, within the same walk.
        if (rep->count < rep->capacity) rep->entries[rep->count++] = entry;
        return STATUS_SUCCESS;
      },
      [](NTSTATUS walked, PVOID context) -> NTSTATUS {
        auto* rep = static_cast<Report*>(context);
        if (!NT_SUCCESS(walked)) return walked;
        // Oldest first, so that a parent is normally reported before its children.
        std::qsort(rep->entries, rep->count, sizeof(TavsenProcessEntry*), &CompareCreateTimes);
        for (ULONG i = 0; i < rep->count; ++i) {
          // The same zeroed timings serve each event, as nothing was measured for these processes.
          // A failed write is counted and the rest still go out; the entry then stays unreported
          // and gets no exit event.
          if (NT_SUCCESS(TavsenWriteProcessEntryEvent(rep->entries[i], kCreateEventEnumeration,
                                                      rep->timings))) {
            TavsenUpdateFlags32(&rep->entries[i]->StateFlags, kEntryStartReported, 0);
          } else {
            ++rep->failures;
          }
        }
        return STATUS_SUCCESS;
      },
      &report, 0, kEnumAfterWhenEmpty);
  // An empty table can show up here or through the count of zero in the first callback. Both end
  // with the same status and failure point.
  if (status == STATUS_NO_MORE_ENTRIES) {
    status = STATUS_NO_MORE_ENTRIES_HERE;
    report.failurePoint = kPointReportEmpty;
  }
  TavsenFreeTagged(report.entries, kTagProcessReportArray);
  TavsenFreeTagged(report.timings, kTagProcessReportTimings);
  *failurePoint = report.failurePoint;
  *processCount = report.count;
  *failureCount = report.failures;
  return status;
}

// ---- event 1000 of an entry ----

NTSTATUS TavsenWriteProcessEntryEvent(TavsenProcessEntry* e, ULONG eventFlags,
                                      const TavsenCreateEventTimings* timings) {
  TavsenCreateProcessView view{};
  view.processName = Text(e->ImageName);
  view.commandLine = Text(e->CommandLine);
  view.currentDirectory = Text(e->CurrentDirectory);
  if (e->TokenUser) view.userSid = static_cast<const k::TOKEN_USER*>(e->TokenUser)->User.Sid;
  view.tokenPrivileges = e->TokenPrivileges;
  view.tokenPrivilegesLength = e->TokenPrivilegesLength;
  // The view keeps pointers to these strings, so the array has to live until the event is written
  // at the end of the function.
  UNICODE_STRING strings[6];
  PCUNICODE_STRING* slots[6] = {
      &view.version.companyName,       &view.version.fileDescription,
      &view.version.fileVersionString, &view.version.originalFileName,
      &view.version.productName,       &view.version.productVersionString};
  // The slots follow the order of kEntryVersionIndex, which Insert used to fill the entry.
  // Changing one order without the other would put texts under the wrong names.
  for (int i = 0; i < 6; ++i) {
    const TavsenVersionString& v = e->VersionStrings[i];
    strings[i] = AsText(v);
    *slots[i] = v.Buffer ? &strings[i] : nullptr;
  }
  view.parentProcessName = Text(e->ParentImageName);
  view.parentCommandLine = Text(e->ParentCommandLine);
  view.grandparentProcessName = Text(e->GrandparentImageName);
  view.grandparentCommandLine = Text(e->GrandparentCommandLine);
  TavsenCreateProcessPackedData& p = view.packed;
  p.ProcessId = static_cast<ULONG>(e->ProcessId);
  p.ParentProcessId = static_cast<ULONG>(e->ParentProcessId);
  p.GrandparentProcessId = static_cast<ULONG>(e->GrandparentProcessId);
  p.CreatingProcessId = static_cast<ULONG>(e->CreatingProcessId);
  p.SessionId = e->SessionId;
  // Undoes the joining in PostSteps: 0x100000002 becomes low part 2 and high part 1.
  p.LogonSessionId = {static_cast<ULONG>(e->LogonSessionId),
                      static_cast<LONG>(e->LogonSessionId >> 32)};
  p.LogonType = e->LogonType;
  std::memcpy(p.MD5Hash, e->Md5, sizeof p.MD5Hash);
  // The hashes held by pointer may be missing, and the field then keeps its initial value. The MD5
  // lies in the entry itself and is copied without a test of its length.
  if (e->Sha256) std::memcpy(p.SHA256Hash, e->Sha256->data(), sizeof p.SHA256Hash);
  p.CreationTime = e->CreationTime;
  p.LastWriteTime = e->LastWriteTime;
  p.ChangeTime = e->ChangeTime;
  p.FileAttributes = e->FileAttributes;
  p.FileSize = e->FileSize;
  p.NumberOfLinks = e->NumberOfLinks;
  p.Usn = e->Usn;
  p.NumberOfStreams = e->NumberOfStreams;
  p.ProcessCreateTime = static_cast<ULONG64>(e->ProcessCreateTime);
  p.ProcessFlags = e->ProcessFlags;
  p.ProcessUniqueId = e->ProcessUniqueId;
  p.SectionBaseAddress = e->SectionBaseAddress;
  p.FileVersion = e->FileVersion;
  p.ProductVersion = e->ProductVersion;
  p.Characteristics = e->Characteristics;
  p.DllCharacteristics = e->DllCharacteristics;
  p.Subsystem = e->Subsystem;
  p.ImageType = e->ImageType;
  p.AccountFlags = e->AccountFlags;
  p.CreatingProcessUniqueId = e->CreatingProcessUniqueId;
  p.ParentProcessUniqueId = e->ParentProcessUniqueId;
  p.GrandparentProcessUniqueId = e->GrandparentProcessUniqueId;
  p.FilterFlags = e->FilterFlags;
  if (e->ParentSha256) std::memcpy(p.ParentSHA256Hash, e->ParentSha256->data(), 32);
  if (e->GrandparentSha256) std::memcpy(p.GrandparentSHA256Hash, e->GrandparentSha256->data(), 32);
  TavsenCreateEventState state{};
  state.flags = eventFlags;
  state.timings = timings;
  return TavsenWriteCreateProcessEvent(view, &state);
}

}  // namespace tavsen
