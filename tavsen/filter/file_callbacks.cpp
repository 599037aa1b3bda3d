/*
 * Answers Filter Manager callbacks for file opens, writes, control requests and section creation,
 * and decides which are tracked, reported or refused. A create passes a cheap pre-create filter.
 * The post-create then builds a stack record of requester, name and file facts, attaches the
 * stream and stream-handle contexts, and asks for a verdict if an endpoint wants one. Writes and
 * writable sections only leave marks on those contexts and drop cached verdicts, while readable
 * sections are judged like opens. Records gather references as they are built, so a build that
 * fails or skips must still end in the matching release call. Callbacks share the counters, the
 * registered filter pointer and the loopback identifier, which have to be set up before they are
 * used.
 */
#include "tavsen/filter/file_callbacks.h"

#include <atomic>
#include <cstring>

#include "platform/kernel/process.h"
#include "platform/kernel/runtime.h"
#include "tavsen/events/diagnostic_events.h"
#include "tavsen/events/sensor_events.h"
#include "tavsen/filter/cleanup_report.h"
#include "tavsen/filter/file_helpers.h"
#include "tavsen/kernel/volume_access.h"
#include "tavsen/parameters/parameters.h"
#include "tavsen/process/process_table.h"
#include "tavsen/runtime/work_queue.h"

namespace tavsen {
namespace k = platform::kernel;

namespace {

constexpr NTSTATUS STATUS_NO_BUFFER = Status(0xC00000E8u);
constexpr NTSTATUS STATUS_REPARSE_HERE = 0x104;
constexpr NTSTATUS STATUS_CREATE_RESULT_368 = 0x368;
// Some Filter Manager versions answer a name query that must be repeated
// elsewhere with this code instead of STATUS_FLT_INVALID_NAME_REQUEST.
constexpr NTSTATUS STATUS_NAME_QUERY_ELSEWHERE = Status(0xC01C0018u);

constexpr UCHAR SL_OPEN_PAGING_FILE = 0x2;
constexpr UCHAR SL_OPEN_TARGET_DIRECTORY = 0x4;
// Pre-create drops an open that asks for none of these bits. kModifyingAccess is a subset of this
// mask, so an open that could matter to the disposition check is not lost here: 0x2010127 &
// 0x2010106 gives 0x2010106 again.
constexpr ACCESS_MASK kAccessOfInterest = 0x2010127;
constexpr ACCESS_MASK kModifyingAccess = 0x2010106;
constexpr ULONG kFileAttributeDirectory = 0x10;
// The two section switches work in opposite directions: setting this one turns work off, while
// setting kConfigProcessDataScanSections turns work on. With both bits clear, kernel-mode sections
// are examined and data-scan sections are passed over.
constexpr ULONG kConfigSkipKernelModeSections = 0x2000;
constexpr ULONG kConfigProcessDataScanSections = 0x4000;
// Covers bits 0x1 to 0x20 and is cleared when an open replaced the old content. The narrower reset
// mask below is for a change made through an existing handle, where earlier written and mapped
// marks must survive.
constexpr ULONG kStreamMarksOfContent = 0x3F;
constexpr ULONG kStreamMarksToReset = 0x23;  // unmodified, was empty, hash valid
constexpr ULONG kFilterFlagNoFileOpenVerdict = 0x4;

PFLT_FILTER g_callbacksFilter = nullptr;
GUID g_loopbackId{};
// Says whether g_loopbackId holds an identifier. TavsenLoopbackIdentifier returns null while this
// is false, and both the sending and the receiving side of the loopback request then do nothing
// with it.
bool g_loopbackIdCreated = false;

// The fields are atomic because callbacks run on many threads at once. Only single fields are
// consistent: a read or reset walks them one after another, so a snapshot taken under load can mix
// moments.
struct Counters {
  std::atomic<ULONG> skips[kSkipReasonLimit];
  std::atomic<ULONG> preCreatePassed;
  std::atomic<ULONG> writesIgnored;
  std::atomic<ULONG> writesMdl;
  std::atomic<ULONG> readOnlyVolumeWrites;
  std::atomic<ULONG> kernelSections;
  std::atomic<ULONG> dataScanSections;
  std::atomic<ULONG> topLevelSections;
  std::atomic<ULONG> deferredCompletions;
  std::atomic<ULONG> cleanupAlreadyReported;
};
Counters g_counters;

// Marks a record as deliberately left alone, which is not a failure. Builders return
// STATUS_SUCCESS after this, so callers have to test kOpSkip as well as the status before they use
// fields such as the name, which may not be filled yet.
void Skip(TavsenOperationRecord* record, ULONG reason) {
  record->operationFlags |= kOpSkip;
  record->skipReason = reason;
  TavsenCountSkip(reason);
}

// The context flags are LONG and the runtime helper takes ULONG, hence the cast. Going through the
// helper matters because several operations on one stream can change the same word concurrently.
ULONG SetAndClear(volatile LONG* word, ULONG set, ULONG clear) {
  return TavsenUpdateFlags32(reinterpret_cast<volatile ULONG*>(word), set, clear);
}

PCUNICODE_STRING EntryImage(const TavsenProcessEntry* entry) {
  return entry && entry->ImageName ? &entry->ImageName->string : nullptr;
}

// The stream-handle context of the file object, else its stream context:
// what the modification marks are set on. Both come back referenced.
NTSTATUS TakeContextsForMarks(PCFLT_RELATED_OBJECTS objects, TavsenStreamHandleContext** handle,
                              TavsenStreamContext** stream) {
  *handle = nullptr;
  *stream = nullptr;
  k::PFLT_CONTEXT found = nullptr;
  NTSTATUS status = STATUS_NOT_FOUND;
  // The handle context is tried first because it leads to the stream context through its own
  // pointer. Only when contexts are unsupported here, none is found, or the handle has no stream
  // does the code fall back to a direct stream lookup.
  if (k::FltSupportsStreamHandleContexts(objects->FileObject)) {
    status = k::FltGetStreamHandleContext(objects->Instance, objects->FileObject, &found);
    if (NT_SUCCESS(status)) {
      *handle = static_cast<TavsenStreamHandleContext*>(found);
      if ((*handle)->stream) {
        // The stream gets its own reference, so the caller can release stream and handle
        // independently. Without it ReleaseMarkContexts would drop a reference that belongs to the
        // handle context.
        k::FltReferenceContext((*handle)->stream);
        *stream = (*handle)->stream;
        return STATUS_SUCCESS;
      }
    } else if (status != STATUS_NOT_FOUND) {
      // A real lookup error ends the search and is returned as it is. STATUS_NOT_FOUND merely
      // means no handle context exists and goes on to the stream lookup.
      return status;
    }
  }
  // If this lookup fails after a handle context without a stream was found, the handle is still
  // returned referenced. Callers must therefore release it on the failure path too.
  status = k::FltGetStreamContext(objects->Instance, objects->FileObject, &found);
  if (NT_SUCCESS(status)) *stream = static_cast<TavsenStreamContext*>(found);
  return status;
}

void ReleaseMarkContexts(TavsenStreamHandleContext* handle, TavsenStreamContext* stream) {
  // Either pointer may be null, which lets callers use this after any outcome of
  // TakeContextsForMarks.
  if (stream) k::FltReleaseContext(stream);
  if (handle) k::FltReleaseContext(handle);
}

// A change of the stream's content: its cached verdicts go and the marks say how.
void MarkContentChanged(TavsenStreamHandleContext* handle, TavsenStreamContext* stream,
                        ULONG streamMark, ULONG handleMark) {
  if (!stream) return;
  // Marks are kept only for volumes flagged writable. On other volumes, or when the stream has no
  // instance, the attempt is counted and both the flags and the cached verdicts stay as they were.
  if (stream->instance && (stream->instance->flags & kInstanceWritable)) {
    TavsenClearVerdictCache(stream);
    // Sets the new mark and withdraws claims that no longer hold. For a write to a stream with
    // flags 0x21 (unmodified, hash valid), setting 0x4 and clearing 0x23 leaves 0x4, so the old
    // hash is no longer taken as valid.
    SetAndClear(&stream->flags, streamMark, kStreamMarksToReset);
    // The handle word only gains bits here, so it collects what was done through this file object,
    // while the stream word describes the content as seen through every handle.
    if (handle) SetAndClear(&handle->flags, handleMark, 0);
  } else {
    ++g_counters.readOnlyVolumeWrites;
  }
}

// Marks the file object's stream, failing quietly when it is not tracked.
void MarkFileObject(PCFLT_RELATED_OBJECTS objects, ULONG streamMark, ULONG handleMark) {
  TavsenStreamHandleContext* handle = nullptr;
  TavsenStreamContext* stream = nullptr;
  // The lookup status is dropped on purpose: the operation being marked goes ahead whether or not
  // its stream is tracked.
  if (NT_SUCCESS(TakeContextsForMarks(objects, &handle, &stream))) {
    MarkContentChanged(handle, stream, streamMark, handleMark);
  }
  // Not tracked (not found) or a lookup failure: nothing is marked.
  ReleaseMarkContexts(handle, stream);
}

const TavsenBytes SidBytes(const void* tokenUser) {
  if (!tokenUser) return TavsenBytes{nullptr, 0};
  k::PSID sid = static_cast<const k::TOKEN_USER*>(tokenUser)->User.Sid;
  // The length comes from the SID itself. The returned bytes point into the token user buffer, so
  // they last no longer than the record or process entry that owns it.
  return sid ? TavsenBytes{sid, k::RtlLengthSid(sid)} : TavsenBytes{nullptr, 0};
}

struct ProcessHashes {
  const UCHAR* md5 = nullptr;
  const UCHAR* sha256 = nullptr;
};
ProcessHashes HashesOf(const TavsenProcessEntry* entry) {
  ProcessHashes hashes;
  // A process without an image (ProcessFlags 0x2) has no hashes to send.
  if (entry->ProcessFlags & 0x2) return hashes;
  // A hash is handed on only at its exact length, 16 bytes for MD5 and 32 for SHA-256. Anything
  // else stays null, so a request carries no partial digest.
  if (entry->Md5Length == 16) hashes.md5 = entry->Md5;
  if (entry->Sha256 && entry->Sha256->size == 32) hashes.sha256 = entry->Sha256->data();
  return hashes;
}

bool Impersonating(const TavsenOperationRecord* record) {
  return record->tokenType == k::TokenImpersonation;
}

// What both requests say of the requester and the file: the process from
// its entry, the session and SID of the impersonated client when there is one.
template <class Facts>
void FillRequesterFacts(const TavsenOperationRecord& c, Facts* facts) {
  // Dereferenced without a check, so the record must have come through TavsenInitOperationRecord
  // without error or skip. The facts borrow strings, hashes and SIDs from the entry and the
  // record, and must be used before the record is released.
  const TavsenProcessEntry* entry = c.processEntry;
  facts->processId = static_cast<ULONG>(k::KsimHandleToId(c.requestorId));
  facts->processUniqueId = c.processUniqueId;
  facts->processFlags = entry->ProcessFlags;
  facts->imageName = EntryImage(entry);
  facts->commandLine = entry->CommandLine ? &entry->CommandLine->string : nullptr;
  const ProcessHashes hashes = HashesOf(entry);
  facts->md5 = hashes.md5;
  facts->sha256 = hashes.sha256;
  facts->fileName = c.name ? &c.name->Name : nullptr;
  facts->sessionId = Impersonating(&c) ? c.sessionId : entry->SessionId;
  // While impersonating, the SID is the one queried into the record's own buffer; otherwise it is
  // the one stored with the process entry. The two have different owners, but the record keeps
  // both alive until its release.
  facts->sid = SidBytes(Impersonating(&c) ? c.tokenUser : entry->TokenUser);
}

TavsenFileOpenFacts FileOpenFacts(const TavsenFileOpenRecordOp* record) {
  TavsenFileOpenFacts facts{};
  FillRequesterFacts(record->common, &facts);
  facts.fileFlags = record->common.fileFlags;
  facts.fileSize = static_cast<ULONG64>(record->info.EndOfFile.QuadPart);
  return facts;
}

TavsenSectionFacts SectionFacts(const TavsenSectionRecord* record) {
  const TavsenProcessEntry* entry = record->common.processEntry;
  TavsenSectionFacts facts{};
  FillRequesterFacts(record->common, &facts);
  // authenticationId is filled by TavsenBuildSectionRecord only for an impersonation token. For a
  // primary token it stays zero, so the logon session is taken from the process entry instead.
  facts.logonSessionId =
      Impersonating(&record->common) ? record->authenticationId : entry->LogonSessionId;
  facts.privileges = TavsenBytes{record->privileges, record->privilegesLength};
  facts.parentProcessId = static_cast<ULONG>(entry->ParentProcessId);
  facts.parentUniqueId = entry->ParentProcessUniqueId;
  facts.parentImageName = entry->ParentImageName ? &entry->ParentImageName->string : nullptr;
  return facts;
}

// ---- The name worker ----

struct NameWorkerJob {
  PFLT_CALLBACK_DATA data;
  k::FLT_FILE_NAME_OPTIONS options;
  k::PACCESS_TOKEN token;
  k::PFLT_FILE_NAME_INFORMATION name;
  NTSTATUS status;
  ULONG failurePoint;
};

void NameWorkerRoutine(TavsenWorkItem*, void* context) {
  auto* job = static_cast<NameWorkerJob*>(context);
  // The worker thread has its own security context, so it takes on the requester's token before
  // asking for the name. Otherwise the query, notably on a remote file, would be made with the
  // worker's identity.
  NTSTATUS status = k::PsImpersonateClient(k::PsGetCurrentThread(), job->token, k::TRUE, k::TRUE,
                                           k::SecurityImpersonation);
  if (!NT_SUCCESS(status)) {
    job->status = status;
    job->failurePoint = kFailWorkerImpersonation;
    return;
  }
  status = k::FltGetFileNameInformation(job->data, job->options, &job->name);
  // Only the failure point is conditional; the status is stored either way. The requester reads
  // both after the wait and then owns the name reference on success.
  if (!NT_SUCCESS(status)) job->failurePoint = kFailFileName;
  job->status = status;
  // Reverts on success and on failure of the query alike. A worker thread is reused, and later
  // work items would otherwise run under this requester's identity.
  k::PsRevertToSelf();
}

// Create and set-information have post callbacks because their outcome matters; the others act
// before the operation. Paging writes are skipped, so data written through a mapping is not seen
// by TavsenPreWrite, and writable sections are marked when they are created instead. The array
// must end with IRP_MJ_OPERATION_END.
k::FLT_OPERATION_REGISTRATION kOperations[] = {
    {k::IRP_MJ_CREATE, 0, TavsenPreCreate, TavsenPostCreate, nullptr},
    {k::IRP_MJ_WRITE, k::FLTFL_OPERATION_REGISTRATION_SKIP_PAGING_IO, TavsenPreWrite, nullptr,
     nullptr},
    {k::IRP_MJ_SET_INFORMATION, 0, TavsenPreSetInformation, TavsenPostSetInformation, nullptr},
    {k::IRP_MJ_FILE_SYSTEM_CONTROL, 0, TavsenPreFileSystemControl, nullptr, nullptr},
    {k::IRP_MJ_CLEANUP, 0, TavsenPreCleanup, nullptr, nullptr},
    {k::IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION, 0, TavsenPreAcquireForSectionSync, nullptr,
     nullptr},
    {k::IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr},
};

// Goes with a registration that has no context definitions, so the callbacks named here must not
// get or set contexts.
k::FLT_OPERATION_REGISTRATION kReducedOperations[] = {
    {k::IRP_MJ_CREATE, 0, TavsenPreCreateReduced, TavsenPostCreateReduced, nullptr},
    {k::IRP_MJ_CLEANUP, 0, TavsenPreCleanupReduced, nullptr, nullptr},
    {k::IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr},
};

// The size of the version-0x0200 registration: up to the name callbacks.
constexpr USHORT kRegistrationSize =
    static_cast<USHORT>(offsetof(k::FLT_REGISTRATION, TransactionNotificationCallback));
// Checks the 64-bit layout: an 8-byte head (size, version, flags) followed by ten 8-byte pointers
// gives 88, or 0x58. Filter Manager reads the structure by this size, so it has to match the
// version given with it.
static_assert(kRegistrationSize == 0x58);
constexpr ULONG FLTFL_REGISTRATION_DO_NOT_SUPPORT_SERVICE_STOP = 0x1;

// Tells whether an object lies within the current thread's stack, using the half-open range from
// low to high. Such a file object vanishes when its creator returns, so nothing lasting can be
// tied to it.
bool OnStack(const void* object) {
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  k::IoGetStackLimits(&low, &high);
  const auto address = reinterpret_cast<ULONG_PTR>(object);
  return address >= low && address < high;
}

// Cases 2 to 6 of the pre-create: file objects the driver never looks at.
bool IsUninterestingCreate(PFLT_CALLBACK_DATA data, k::PFILE_OBJECT fileObject) {
  // The tests use only what the request already carries, because this runs for every create on an
  // attached volume. No name is queried and no context is looked up until they have passed.
  if (OnStack(fileObject)) return true;
  if (data->Iopb->OperationFlags & (SL_OPEN_PAGING_FILE | SL_OPEN_TARGET_DIRECTORY)) return true;
  if (fileObject->Flags & (k::FO_NAMED_PIPE | k::FO_MAILSLOT)) return true;
  const auto& create = data->Iopb->Parameters.Create;
  if (create.Options & k::FILE_DIRECTORY_FILE) return true;
  // A create without a security context counts as asking for no access, so the next line treats it
  // as uninteresting.
  const ACCESS_MASK access = create.SecurityContext ? create.SecurityContext->DesiredAccess : 0;
  return (access & kAccessOfInterest) == 0;
}

}  // namespace

// ---- Registrations and set-up ----

void TavsenBuildFilterRegistration(k::PFLT_FILTER_UNLOAD_CALLBACK unload,
                                   k::FLT_REGISTRATION* registration) {
  *registration = k::FLT_REGISTRATION{};
  registration->Size = kRegistrationSize;
  registration->Version = k::FLT_REGISTRATION_VERSION_0200;
  registration->Flags = FLTFL_REGISTRATION_DO_NOT_SUPPORT_SERVICE_STOP;
  registration->ContextRegistration = TavsenContextRegistration();
  registration->OperationRegistration = kOperations;
  registration->FilterUnloadCallback = unload;
  // Set-up decides which volumes are attached. The same routine serves the start and the
  // completion of teardown, so it is called twice for one instance and has to tell the calls apart
  // by itself.
  registration->InstanceSetupCallback = TavsenInstanceSetup;
  registration->InstanceQueryTeardownCallback = TavsenInstanceQueryTeardown;
  registration->InstanceTeardownStartCallback = TavsenInstanceTeardown;
  registration->InstanceTeardownCompleteCallback = TavsenInstanceTeardown;
}

void TavsenBuildReducedFilterRegistration(k::PFLT_FILTER_UNLOAD_CALLBACK unload,
                                          k::FLT_REGISTRATION* registration) {
  *registration = k::FLT_REGISTRATION{};
  registration->Size = kRegistrationSize;
  registration->Version = k::FLT_REGISTRATION_VERSION_0200;
  registration->Flags = FLTFL_REGISTRATION_DO_NOT_SUPPORT_SERVICE_STOP;
  // ContextRegistration, the query-teardown callback and the teardown callbacks stay null in this
  // variant, since the structure was cleared first.
  registration->OperationRegistration = kReducedOperations;
  registration->FilterUnloadCallback = unload;
  registration->InstanceSetupCallback = TavsenInstanceSetupReduced;
}

void TavsenStartFileCallbacks(PFLT_FILTER filter) {
  g_callbacksFilter = filter;
  // Stream-handle contexts keep the opener's process entry beyond the life of the open record.
  // These two functions let the context code take and drop its own reference, so that the entry
  // cannot disappear under a file object that is still open.
  TavsenSetProcessEntryRefs(TavsenProcessEntryRefs{
      [](void* entry) { TavsenReferenceProcessEntry(static_cast<TavsenProcessEntry*>(entry), 1); },
      [](void* entry) { TavsenReleaseProcessEntry(static_cast<TavsenProcessEntry*>(entry), 1); }});
}

void TavsenStopFileCallbacks() {
  g_callbacksFilter = nullptr;
  TavsenSetProcessEntryRefs(TavsenProcessEntryRefs{});
}

PFLT_FILTER TavsenFileCallbacksFilter() {
  return g_callbacksFilter;
}

NTSTATUS TavsenCreateLoopbackIdentifier() {
  g_loopbackIdCreated = false;
  // A disabled loopback request is reported as success with no identifier created. Callers cannot
  // tell this from the status and have to ask TavsenLoopbackIdentifier, which then returns null.
  if (TavsenParameterFlags() & kParameterDisableLoopbackFsctl) return STATUS_SUCCESS;
  const NTSTATUS status = k::ExUuidCreate(&g_loopbackId);
  if (NT_SUCCESS(status)) g_loopbackIdCreated = true;
  return status;
}

void TavsenDeleteLoopbackIdentifier() {
  // The flag is cleared before the value is wiped, so that the accessor stops handing out the
  // pointer first.
  g_loopbackIdCreated = false;
  g_loopbackId = GUID{};
}

const GUID* TavsenLoopbackIdentifier() {
  return g_loopbackIdCreated ? &g_loopbackId : nullptr;
}

// ---- Counters ----

void TavsenCountSkip(ULONG reason) {
  // Reasons at or above the limit are dropped rather than written past the end of the array. A new
  // skip reason therefore needs kSkipReasonLimit raised to be counted.
  if (reason < kSkipReasonLimit) ++g_counters.skips[reason];
}

TavsenFileCallbackCounters TavsenFileCallbackCountersRead() {
  TavsenFileCallbackCounters out{};
  for (ULONG i = 0; i < kSkipReasonLimit; ++i) out.skips[i] = g_counters.skips[i].load();
  out.preCreatePassed = g_counters.preCreatePassed.load();
  out.writesIgnored = g_counters.writesIgnored.load();
  out.writesMdl = g_counters.writesMdl.load();
  out.readOnlyVolumeWrites = g_counters.readOnlyVolumeWrites.load();
  out.kernelSections = g_counters.kernelSections.load();
  out.dataScanSections = g_counters.dataScanSections.load();
  out.topLevelSections = g_counters.topLevelSections.load();
  out.deferredCompletions = g_counters.deferredCompletions.load();
  out.cleanupAlreadyReported = g_counters.cleanupAlreadyReported.load();
  return out;
}

void TavsenResetFileCallbackCounters() {
  for (auto& skip : g_counters.skips) skip = 0;
  g_counters.preCreatePassed = 0;
  g_counters.writesIgnored = 0;
  g_counters.writesMdl = 0;
  g_counters.readOnlyVolumeWrites = 0;
  g_counters.kernelSections = 0;
  g_counters.dataScanSections = 0;
  g_counters.topLevelSections = 0;
  g_counters.deferredCompletions = 0;
  g_counters.cleanupAlreadyReported = 0;
}

void TavsenCountDeferredCompletion() {
  ++g_counters.deferredCompletions;
}

void TavsenCountCleanupAlreadyReported() {
  ++g_counters.cleanupAlreadyReported;
}

// ---- Records ----

ULONG64 TavsenGetOperationExclusionMask(PFLT_CALLBACK_DATA data) {
  // The result is tested against FilterFlags of the process entry. A result of 0, which creates
  // get, means that those flags cannot exclude the process; it can still be excluded by its
  // process or state flags.
  switch (data->Iopb->MajorFunction) {
    case k::IRP_MJ_SET_INFORMATION:
      switch (data->Iopb->Parameters.SetFileInformation.FileInformationClass) {
        case k::FileBasicInformation:
          // The ull suffix keeps the constants 64-bit, matching the width of the mask. Rename,
          // disposition and basic information have separate bits, so a process can be excluded
          // from one of them and still be observed for the others.
          return 0x80000000ull;
        case k::FileRenameInformation:
          return 0x20000000ull;
        case k::FileDispositionInformation:
          return 0x40000000ull;
        default:
          return 0;
      }
    case k::IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION:
      return 0x2;
    default:
      return 0;
  }
}

bool TavsenIsProcessExcluded(const TavsenProcessEntry* entry, ULONG64 exclusionMask) {
  // Any one of the three tests is enough. With a mask of 0x2 for a section, an entry whose
  // FilterFlags are 0x2 is excluded, while the same entry passes for a create, whose mask is 0.
  return (entry->ProcessFlags & (0x80000000ull | 0x100000000ull)) != 0 ||
         (entry->StateFlags & kEntryTrusted) != 0 || (entry->FilterFlags & exclusionMask) != 0;
}

NTSTATUS TavsenGetNameThroughWorker(PFLT_CALLBACK_DATA data, k::FLT_FILE_NAME_OPTIONS options,
                                    k::PFLT_FILE_NAME_INFORMATION* name, ULONG* failurePoint) {
  *name = nullptr;
  NameWorkerJob job{data, options, nullptr, nullptr, STATUS_UNSUCCESSFUL, 0};
  // The origin decides whose rights the query uses: for a file opened from the network the
  // thread's impersonation token stands for the remote client, while locally the primary token of
  // the current process is taken.
  const bool remote = k::IoIsFileOriginRemote(data->Iopb->TargetFileObject) != k::FALSE;
  bool impersonation = false;
  if (remote) {
    job.token =
        k::PsReferenceImpersonationToken(k::PsGetCurrentThread(), nullptr, nullptr, nullptr);
    impersonation = job.token != nullptr;
  } else {
    job.token = k::PsReferencePrimaryToken(k::PsGetCurrentProcess());
  }
  // Returns only after the routine has run or could not be queued. Both the job on this stack and
  // the token reference have to stay valid until then, which is why the token is dropped below
  // this call and not before it.
  const NTSTATUS queued = TavsenRunOnWorkerAndWait(NameWorkerRoutine, &job);
  if (job.token) {
    // The two token kinds are referenced by different calls and need the matching dereference, so
    // the choice is remembered rather than derived again.
    if (impersonation) {
      k::PsDereferenceImpersonationToken(job.token);
    } else {
      k::PsDereferencePrimaryToken(job.token);
    }
  }
  // Queueing and querying fail separately. If the routine never ran, its job fields mean nothing
  // and the queue status is returned with its own failure point.
  if (!NT_SUCCESS(queued)) {
    *failurePoint = queued == STATUS_INSUFFICIENT_RESOURCES ? kFailNoWorkItem : kFailQueueWorker;
    return queued;
  }
  if (!NT_SUCCESS(job.status)) {
    *failurePoint = job.failurePoint;
    return job.status;
  }
  *name = job.name;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenQueryOperationName(PFLT_CALLBACK_DATA data, bool network, bool unsafe,
                                  ULONG* operationFlags, ULONG* fileFlags,
                                  k::PFLT_FILE_NAME_INFORMATION* name, ULONG* failurePoint) {
  // Network volumes use the opened name, because normalizing could cost further requests to the
  // server for each path component. Local volumes use the normalized form, which gives one
  // spelling for a file opened through short names.
  const k::FLT_FILE_NAME_OPTIONS options =
      (network ? k::FLT_FILE_NAME_OPENED : k::FLT_FILE_NAME_NORMALIZED) |
      k::FLT_FILE_NAME_QUERY_ALWAYS_ALLOW_CACHE_LOOKUP;
  NTSTATUS status = STATUS_SUCCESS;
  if (unsafe) {
    // The section path asks by file object and instance, without the callback data. The worker
    // fallback exists only in the other branch.
    status = k::FltGetFileNameInformationUnsafe(data->Iopb->TargetFileObject,
                                                data->Iopb->TargetInstance, options, name);
    if (!NT_SUCCESS(status)) {
      *failurePoint = kFailSectionName;
      return status;
    }
  } else {
    status = k::FltGetFileNameInformation(data, options, name);
    if (status == k::STATUS_FLT_INVALID_NAME_REQUEST || status == STATUS_NAME_QUERY_ELSEWHERE) {
      *operationFlags |= kOpNameThroughWorker;
      status = TavsenGetNameThroughWorker(data, options, name, failurePoint);
    }
    if (!NT_SUCCESS(status)) {
      // The worker path may already have recorded a more precise failure point, so the general one
      // is filled in only when nothing is set.
      if (*failurePoint == 0) *failurePoint = kFailFileName;
      return status;
    }
  }
  status = k::FltParseFileNameInformation(*name);
  // On a parse failure the name has already been handed out referenced. The caller still has to
  // release it, even though this function returned an error.
  if (!NT_SUCCESS(status)) {
    *failurePoint = kFailParseName;
    return status;
  }
  *operationFlags |= kOpNameParsed;
  *fileFlags |= (*name)->Stream.Length ? kFileAlternateStream : kFileMainStream;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenInitOperationRecord(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                   TavsenOperationRecord* record, ULONG options,
                                   TavsenRecordCheck check) {
  // Fills the parts that opens and sections have in common, with the cheap tests first and the
  // token and name queries last. Whatever was acquired before an error or skip remains in the
  // record for TavsenReleaseOperationRecord.
  record->requestor = k::FltGetRequestorProcess(data);
  if (!record->requestor) {
    record->failurePoint = kFailNoRequestor;
    return k::STATUS_INVALID_CID;
  }
  if (record->requestor == k::PsInitialSystemProcess) {
    // A system thread acting for a client, as a file server thread does, is of interest although
    // the process is the system process. The flag set here exempts it from both the system and the
    // kernel-mode skip.
    if (k::PsIsThreadImpersonating(data->Thread)) record->operationFlags |= kOpImpersonatedSystem;
    if ((options & kRecordSkipSystem) && !(record->operationFlags & kOpImpersonatedSystem)) {
      Skip(record, kSkipSystemProcess);
      return STATUS_SUCCESS;
    }
  }
  if ((options & kRecordSkipKernel) && !(record->operationFlags & kOpImpersonatedSystem) &&
      data->RequestorMode == k::KernelMode) {
    Skip(record, kSkipKernelRequest);
    return STATUS_SUCCESS;
  }
  // Tested before any context is looked up, because a file object without stream context support
  // cannot be tracked at all.
  if (!k::FltSupportsStreamContexts(objects->FileObject)) {
    Skip(record, kSkipNoStreamContexts);
    return STATUS_SUCCESS;
  }
  if (!(options & kRecordFromStreamHandle)) {
    k::PFLT_CONTEXT instance = nullptr;
    const NTSTATUS status = k::FltGetInstanceContext(objects->Instance, &instance);
    if (!NT_SUCCESS(status)) {
      record->failurePoint = kFailInstanceContext;
      return status;
    }
    record->instanceContext = static_cast<TavsenInstanceContext*>(instance);
    // Records that this path owns an instance reference. The stream-handle path further down only
    // borrows the instance through the stream, leaves the flag clear, and so must not release it.
    record->operationFlags |= kOpInstanceReferenced;
    if (record->instanceContext->flags & kInstanceNetwork) record->fileFlags |= kFileNetwork;
    if (record->operationFlags & kOpImpersonatedSystem) {
      record->fileFlags |= kFileImpersonatedSystem;
    }
  }
  // The check runs before the process, token and name work, so an operation nobody wants ends
  // early. With kRecordFromStreamHandle the instance and handle contexts are not filled yet at
  // this point, so a check cannot rely on them.
  if (check) {
    const NTSTATUS status = check(data, objects, record);
    if (!NT_SUCCESS(status)) return status;
    if (record->operationFlags & kOpSkip) return STATUS_SUCCESS;
  }
  record->requestorId = k::PsGetProcessId(record->requestor);
  record->sessionId = k::PsGetProcessSessionId(record->requestor);

  TavsenProcessEntry* entry = nullptr;
  NTSTATUS status = TavsenLookupProcessEntry(record->requestor, &entry);
  // Until the process table has been enumerated, a missing entry is expected for processes older
  // than the driver and is only skipped. Once enumeration is complete the same status is treated
  // as a failure and reported.
  if (status == STATUS_NOT_FOUND && !(TavsenProcessTableState() & kTableEnumerated)) {
    Skip(record, kSkipEnumerationPending);
    return STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(status)) {
    record->failurePoint = kFailProcessLookup;
    return status;
  }
  record->processEntry = entry;
  record->processUniqueId = entry->ProcessUniqueId;
  if (TavsenIsProcessExcluded(entry, TavsenGetOperationExclusionMask(data))) {
    Skip(record, kSkipExcludedProcess);
    return STATUS_SUCCESS;
  }
  if (data->Iopb->MajorFunction == k::IRP_MJ_CREATE &&
      (entry->FilterFlags & kFilterFlagNoFileOpenVerdict)) {
    // Has to come after the check, which is what sets kOpVerdictNeeded. The open is still tracked
    // through its contexts; only the request for a verdict is dropped.
    record->operationFlags &= ~kOpVerdictNeeded;
  }
  if (options & kRecordFromStreamHandle) {
    k::PFLT_CONTEXT handle = nullptr;
    status = k::FltGetStreamHandleContext(objects->Instance, objects->FileObject, &handle);
    // No handle context means that the open was not tracked, for example because it was skipped.
    // The section is then skipped too and not reported as an error.
    if (status == STATUS_NOT_FOUND) {
      Skip(record, kSkipNoStreamHandleContext);
      return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
      record->failurePoint = kFailStreamHandleContext;
      return status;
    }
    auto* context = static_cast<TavsenStreamHandleContext*>(handle);
    record->streamHandleContext = context;
    record->instanceContext = context->stream ? context->stream->instance : nullptr;
    if (record->instanceContext && (record->instanceContext->flags & kInstanceNetwork)) {
      record->fileFlags |= kFileNetwork;
    }
    if (context->flags & kHandleImpersonatedSystem) record->fileFlags |= kFileImpersonatedSystem;
    if (context->flags & kHandleLoopback) record->fileFlags |= kFileLoopback;
  }
  TavsenCaptureSubject(data->Thread, record->requestor, &record->subject);
  // An impersonation token wins over the primary one. The pointer is borrowed from the captured
  // subject, so it is valid only until that subject is released.
  record->token = record->subject.impersonationToken ? record->subject.impersonationToken
                                                     : record->subject.primaryToken;
  record->tokenType = record->token ? k::SeTokenType(record->token) : k::TokenPrimary;
  // Only an impersonated client needs its SID queried. For a primary token the SID already stored
  // in the process entry is used.
  if (record->tokenType == k::TokenImpersonation) {
    void* user = nullptr;
    status = k::SeQueryInformationToken(record->token, k::TokenUser, &user);
    if (!NT_SUCCESS(status)) {
      record->failurePoint = kFailTokenUser;
      return status;
    }
    record->tokenUser = static_cast<k::TOKEN_USER*>(user);
  }
  const bool network =
      record->instanceContext && (record->instanceContext->flags & kInstanceNetwork);
  return TavsenQueryOperationName(
      data, network, data->Iopb->MajorFunction == k::IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION,
      &record->operationFlags, &record->fileFlags, &record->name, &record->failurePoint);
}

void TavsenReleaseOperationRecord(TavsenOperationRecord* record) {
  // Works on a record in any state of completion, because each pointer is tested first and cleared
  // afterwards. The caller must be done with facts built from the record, since they point into
  // the name, token user and process entry released here.
  if (record->name) {
    k::FltReleaseFileNameInformation(record->name);
    record->name = nullptr;
  }
  if (record->tokenUser) {
    k::ExFreePool(record->tokenUser);
    record->tokenUser = nullptr;
  }
  TavsenReleaseSubject(&record->subject);
  record->token = nullptr;
  if (record->processEntry) {
    TavsenReleaseProcessEntry(record->processEntry, 1);
    record->processEntry = nullptr;
  }
  if (record->streamHandleContext) {
    k::FltReleaseContext(record->streamHandleContext);
    record->streamHandleContext = nullptr;
  }
  // The flag separates an owned instance reference from one borrowed through the stream. Releasing
  // a borrowed one would take away a reference held by somebody else.
  if ((record->operationFlags & kOpInstanceReferenced) && record->instanceContext) {
    k::FltReleaseContext(record->instanceContext);
  }
  record->instanceContext = nullptr;
  record->operationFlags &= ~kOpInstanceReferenced;
}

NTSTATUS TavsenCheckFileOpenDisposition(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS,
                                        TavsenOperationRecord* common) {
  // The cast relies on the common part lying at the start of the open record. Only records
  // embedded that way may be passed with this check.
  auto* record = reinterpret_cast<TavsenFileOpenRecordOp*>(common);
  // After a create, Information tells what the file system did, not what was requested. An
  // open-or-create request can thus arrive here as either FILE_OPENED or FILE_CREATED.
  switch (data->IoStatus.Information) {
    case k::FILE_OPENED: {
      // With an endpoint listening, every plain open goes on to a verdict. Without one, an
      // existing file matters only if the handle could change it, so opens without modifying
      // access are skipped and get no contexts.
      if (TavsenGetKindEndpointCounts(TAVSEN_REQUEST_KIND_FILE_OPEN, &record->verdict.counts)) {
        common->operationFlags |= kOpVerdictNeeded;
      } else {
        const auto* security = data->Iopb->Parameters.Create.SecurityContext;
        const ACCESS_MASK access = security ? security->DesiredAccess : 0;
        if ((access & kModifyingAccess) == 0) Skip(common, kSkipReadOnlyOpen);
      }
      // Uses the file size queried earlier by TavsenBuildFileOpenRecord, so that query has to come
      // before this check.
      if (record->info.EndOfFile.QuadPart == 0) common->operationFlags |= kOpExistingEmpty;
      break;
    }
    case k::FILE_CREATED:
      common->operationFlags |= kOpCreated;
      break;
    case k::FILE_OVERWRITTEN:
      common->operationFlags |= kOpOverwritten;
      break;
    case k::FILE_SUPERSEDED:
      common->operationFlags |= kOpSuperseded;
      break;
    default:
      Skip(common, kSkipDisposition);
      break;
  }
  return STATUS_SUCCESS;
}

NTSTATUS TavsenBuildFileOpenRecord(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                   TavsenFileOpenRecordOp* record) {
  TavsenOperationRecord& c = record->common;
  k::PFILE_OBJECT fileObject = objects->FileObject;
  // The top byte of Options holds the create disposition, and the mask keeps only the option bits.
  // For example, 0x01001000 becomes 0x1000.
  const ULONG createOptions = data->Iopb->Parameters.Create.Options & 0x00FFFFFF;
  if (createOptions & k::FILE_OPEN_BY_FILE_ID) c.operationFlags |= kOpOpenByFileId;
  if (createOptions & k::FILE_DELETE_ON_CLOSE) c.operationFlags |= kOpDeleteOnClose;
  if (fileObject->Flags & (k::FO_NAMED_PIPE | k::FO_MAILSLOT)) {
    Skip(&c, kSkipPipeOrMailslot);
    return STATUS_SUCCESS;
  }
  if (fileObject->Flags & k::FO_VOLUME_OPEN) {
    Skip(&c, kSkipVolumeOpen);
    return STATUS_SUCCESS;
  }
  ULONG fileSystemType = 0;
  NTSTATUS status = TavsenGetVolumeFileSystemType(objects->Volume, &fileSystemType);
  if (!NT_SUCCESS(status)) {
    c.failurePoint = kFailFileSystemType;
    return status;
  }
  // Done before the common part because attributes and size are needed for the directory test and
  // the disposition check.
  status = TavsenQueryNetworkOpenInformation(objects->Instance, fileObject, &record->info);
  if (!NT_SUCCESS(status)) {
    c.failurePoint = kFailFileInformation;
    if (fileSystemType == k::FLT_FSTYPE_MUP &&
        (status == Status(0xC0000002u) || status == Status(0xC000000Fu))) {
      // These two statuses on a network redirector set a flag that TavsenReportOperationFailure
      // passes on, so the event can be told from other failures. The status is still returned as
      // an error.
      c.operationFlags |= kOpNetworkQueryFailed;
    }
    return status;
  }
  record->infoFlags |= 0x5;
  if (record->info.FileAttributes & kFileAttributeDirectory) {
    Skip(&c, kSkipDirectory);
    return STATUS_SUCCESS;
  }
  // The file identifier is read only on NTFS; elsewhere fileId stays zero. The metafile test rests
  // on NTFS record numbers and would mean nothing on another file system.
  if (fileSystemType == k::FLT_FSTYPE_NTFS) {
    bool metafile = false;
    status = TavsenQueryFileId(objects, &metafile, &record->fileId);
    if (!NT_SUCCESS(status)) {
      c.failurePoint = kFailFileId;
      return status;
    }
    record->infoFlags |= 0x2;
    if (TavsenIsNtfsMetafile(objects, record->fileId)) {
      Skip(&c, kSkipNtfsMetafile);
      return STATUS_SUCCESS;
    }
  }
  status = TavsenInitOperationRecord(data, objects, &c, kRecordSkipSystem | kRecordSkipKernel,
                                     TavsenCheckFileOpenDisposition);
  // A skip leaves the name unset, so returning here is what keeps the path tests below from
  // reading a null name.
  if (!NT_SUCCESS(status) || (c.operationFlags & kOpSkip)) return status;
  const TavsenInstanceContext* instance = c.instanceContext;
  if (TavsenIsUnderSystemVolumeInformation(c.name, instance->volumeDeviceType,
                                           instance->fileSystemType)) {
    Skip(&c, kSkipSystemVolumeInformation);
    return STATUS_SUCCESS;
  }
  if (TavsenIsExtendPath(c.name)) {
    Skip(&c, kSkipExtend);
    return STATUS_SUCCESS;
  }
  if ((instance->flags & kInstanceNetwork) && TavsenIsLoopbackConnection(fileObject->FsContext)) {
    c.operationFlags |= kOpLoopback;
    c.fileFlags |= kFileLoopback;
  }
  if ((c.operationFlags & kOpVerdictNeeded) &&
      (instance->fileSystemAttributes & k::FILE_PERSISTENT_ACLS)) {
    ULONG needed = 0;
    // Passes no buffer and asks only for the size. STATUS_BUFFER_TOO_SMALL is therefore the normal
    // answer when a descriptor exists, and a nonzero size is what sets the flag. It is asked only
    // when a verdict is needed and the volume keeps ACLs.
    status = k::FltQuerySecurityObject(objects->Instance, fileObject, 0x7, nullptr, 0, &needed);
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) {
      c.failurePoint = kFailSecurity;
      return status;
    }
    if (needed != 0) c.fileFlags |= kFileHasSecurity;
  }
  return STATUS_SUCCESS;
}

void TavsenReleaseFileOpenRecord(TavsenFileOpenRecordOp* record) {
  TavsenReleaseOperationRecord(&record->common);
}

NTSTATUS TavsenCheckSectionEndpoint(PFLT_CALLBACK_DATA, PCFLT_RELATED_OBJECTS,
                                    TavsenOperationRecord* common) {
  auto* record = reinterpret_cast<TavsenSectionRecord*>(common);
  if (TavsenGetKindEndpointCounts(TAVSEN_REQUEST_KIND_SECTION, &record->verdict.counts)) {
    // A section record exists only to get a verdict, so without a listening endpoint it is
    // skipped. An open differs here, because it may still need tracking.
    common->operationFlags |= kOpVerdictNeeded;
  } else {
    Skip(common, kSkipNoSectionEndpoint);
  }
  return STATUS_SUCCESS;
}

NTSTATUS TavsenBuildSectionRecord(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                  TavsenSectionRecord* record) {
  TavsenOperationRecord& c = record->common;
  NTSTATUS status = TavsenInitOperationRecord(
      data, objects, &c, kRecordSkipSystem | kRecordSkipKernel | kRecordFromStreamHandle,
      TavsenCheckSectionEndpoint);
  if (!NT_SUCCESS(status) || (c.operationFlags & kOpSkip)) return status;
  if (c.tokenType == k::TokenImpersonation) {
    k::LUID id{};
    status = k::SeQueryAuthenticationIdToken(c.token, &id);
    if (!NT_SUCCESS(status)) {
      c.failurePoint = kFailAuthenticationId;
      return status;
    }
    record->authenticationId =
        (static_cast<ULONG64>(static_cast<ULONG>(id.HighPart)) << 32) | id.LowPart;
  }
  void* privileges = nullptr;
  status = k::SeQueryInformationToken(c.token, k::TokenPrivileges, &privileges);
  if (!NT_SUCCESS(status)) {
    c.failurePoint = kFailTokenPrivileges;
    return status;
  }
  record->privileges = static_cast<k::TOKEN_PRIVILEGES*>(privileges);
  // The size of a TOKEN_PRIVILEGES is its 4-byte count plus 12 bytes for each entry (an 8-byte
  // LUID and 4 bytes of attributes). Three privileges give 40 bytes, none gives 4.
  record->privilegesLength = record->privileges->PrivilegeCount * 12 + 4;
  return STATUS_SUCCESS;
}

void TavsenReleaseSectionRecord(TavsenSectionRecord* record) {
  if (record->privileges) {
    k::ExFreePool(record->privileges);
    record->privileges = nullptr;
  }
  // Only the writable-section path stores a stream here, and it sets the flag together with the
  // pointer. The readable path reaches the stream through the handle context and holds no
  // reference of its own.
  if ((record->common.operationFlags & kOpStreamReferenced) && record->stream) {
    k::FltReleaseContext(record->stream);
  }
  record->stream = nullptr;
  TavsenReleaseOperationRecord(&record->common);
}

bool TavsenIsNtfsMetafile(PCFLT_RELATED_OBJECTS, ULONG64 fileId) {
  // The low 48 bits of an NTFS file reference are the record number and the top 16 a sequence
  // number. 0x0005000000000005 yields 5, the root directory, which like record 3 is not counted as
  // a metafile, while 0x0001000000000000 yields 0 and is.
  const ULONG64 recordNumber = fileId & 0xFFFFFFFFFFFFull;
  return recordNumber < 12 && recordNumber != 3 && recordNumber != 5;
}

// ---- Failure reports ----

void TavsenReportOperationFailure(PFLT_CALLBACK_DATA data, TavsenOperationRecord* record,
                                  NTSTATUS status) {
  // A failure can strike at any stage, so missing facts are gathered here as far as possible. What
  // is found goes into the record, and the caller's normal release frees it; the report must
  // therefore come before that release.
  if (!record->requestor) record->requestor = k::FltGetRequestorProcess(data);
  if (record->requestor && !record->requestorId) {
    record->requestorId = k::PsGetProcessId(record->requestor);
  }
  // A step that was itself the failure is not tried again. The same rule guards the name query
  // below.
  if (!record->processEntry && record->requestor && record->failurePoint != kFailProcessLookup) {
    TavsenProcessEntry* entry = nullptr;
    if (NT_SUCCESS(TavsenLookupProcessEntry(record->requestor, &entry))) {
      record->processEntry = entry;
    }
  }
  if (!record->name && record->failurePoint != kFailFileName &&
      record->failurePoint != kFailSectionName) {
    const bool network =
        record->instanceContext && (record->instanceContext->flags & kInstanceNetwork);
    ULONG ignoredFlags = 0;
    // The second query writes its failure point to a throwaway variable, so the event still names
    // the step that failed first.
    ULONG ignoredPoint = 0;
    k::PFLT_FILE_NAME_INFORMATION name = nullptr;
    const bool unsafe = data->Iopb->MajorFunction == k::IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION;
    if (NT_SUCCESS(TavsenQueryOperationName(data, network, unsafe, &record->operationFlags,
                                            &ignoredFlags, &name, &ignoredPoint))) {
      record->name = name;
    } else if (name) {
      // A name can come back referenced although parsing it failed. It is not stored in the
      // record, so it has to be released here.
      k::FltReleaseFileNameInformation(name);
    }
  }
  UNICODE_STRING empty{};
  PCUNICODE_STRING fileName = &empty;
  if (record->name) {
    // In order of preference: the queried name, the raw name in the file object, an empty string.
    // An open by file ID is left out of the second choice because its FileName holds a binary
    // identifier, not text.
    fileName = &record->name->Name;
  } else if (!(record->operationFlags & kOpOpenByFileId) && data->Iopb->TargetFileObject) {
    fileName = &data->Iopb->TargetFileObject->FileName;
  }
  PCUNICODE_STRING image = EntryImage(record->processEntry);
  TavsenWriteFileOperationFailedEvent((record->operationFlags & kOpNetworkQueryFailed) != 0, status,
                                      record->failurePoint, data->Iopb->MajorFunction,
                                      static_cast<ULONG>(k::KsimHandleToId(record->requestorId)),
                                      image ? image : &empty, fileName, record->operationFlags);
}

// ---- Create ----

bool TavsenIsRemoteFileOfInterest(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects) {
  // Decides from the name alone whether a redirector open concerns a file on an ordinary share. It
  // runs before the create, when no context or file information exists for the file object.
  const UNICODE_STRING& name = objects->FileObject->FileName;
  if (name.Length < 2 || !name.Buffer) return false;
  // A name without a leading backslash is relative to another file object, so its server and share
  // are not in the text. Filter Manager is asked to resolve it, and a failure counts as not
  // interesting.
  if (name.Buffer[0] != u'\\') {
    k::PFLT_FILE_NAME_INFORMATION info = nullptr;
    if (!NT_SUCCESS(k::FltGetFileNameInformation(
            data, k::FLT_FILE_NAME_OPENED | k::FLT_FILE_NAME_QUERY_ALWAYS_ALLOW_CACHE_LOOKUP,
            &info))) {
      return false;
    }
    bool interesting = false;
    if (NT_SUCCESS(k::FltParseFileNameInformation(info)) && info->Share.Length != 0) {
      const USHORT rest = static_cast<USHORT>(info->Name.Length - info->Volume.Length);
      // A share root, with or without its trailing backslash, is no file.
      if (rest != info->Share.Length && rest != info->Share.Length + 2) {
        interesting = !TavsenIsSpecialRemotePath(&info->Share);
      }
    }
    k::FltReleaseFileNameInformation(info);
    return interesting;
  }
  // Eight bytes are four characters, the length of the shortest server and share pair, such as
  // \a\b.
  if (name.Length < 8) return false;
  const USHORT chars = name.Length / 2;
  USHORT position = 1;
  USHORT serverStart = 0;
  int taken = 0;
  USHORT shareEnd = 0;
  // Walks the components until two real ones are taken. In \;X:0\srv\sh\f the first is passed
  // over, srv sets serverStart to 5 and sh sets shareEnd to 12.
  while (position < chars && taken < 2) {
    USHORT end = position;
    while (end < chars && name.Buffer[end] != u'\\') ++end;
    if (end > position && name.Buffer[position] == u';') {
      // A redirector prefix or a drive-letter session: passed over.
    } else if (end > position) {
      // Steps back one character so that the prefix includes the backslash before the server name.
      if (taken == 0) serverStart = static_cast<USHORT>(position - 1);
      ++taken;
      shareEnd = end;
    }
    position = static_cast<USHORT>(end + 1);
  }
  if (taken < 2) return false;
  // Not a copy but a view into the file object's name, with lengths in bytes. In the example
  // above, 12 - 5 = 7 characters give 14 bytes and the text \srv\sh.
  UNICODE_STRING prefix{static_cast<USHORT>((shareEnd - serverStart) * 2),
                        static_cast<USHORT>((shareEnd - serverStart) * 2),
                        name.Buffer + serverStart};
  return !TavsenIsSpecialRemotePath(&prefix);
}

FLT_PREOP_CALLBACK_STATUS TavsenPreCreate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                          PVOID*) {
  // Only chooses whether the post-create runs. Nothing is allocated or passed on as completion
  // context, so each return path needs no clean-up.
  k::PFILE_OBJECT fileObject = objects->FileObject;
  if (!fileObject || IsUninterestingCreate(data, fileObject)) {
    ++g_counters.preCreatePassed;
    return k::FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  ULONG fileSystemType = 0;
  if (!NT_SUCCESS(TavsenGetVolumeFileSystemType(objects->Volume, &fileSystemType))) {
    ++g_counters.preCreatePassed;
    return k::FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  // On the network redirector the name must also qualify, whereas a local open goes on unless it
  // opens the volume itself.
  if (fileSystemType != k::FLT_FSTYPE_MUP) {
    if (fileObject->Flags & k::FO_VOLUME_OPEN) {
      ++g_counters.preCreatePassed;
      return k::FLT_PREOP_SUCCESS_NO_CALLBACK;
    }
    return k::FLT_PREOP_SUCCESS_WITH_CALLBACK;
  }
  if (fileObject->FileName.Length != 0 && TavsenIsRemoteFileOfInterest(data, objects)) {
    return k::FLT_PREOP_SUCCESS_WITH_CALLBACK;
  }
  ++g_counters.preCreatePassed;
  return k::FLT_PREOP_SUCCESS_NO_CALLBACK;
}

FLT_POSTOP_CALLBACK_STATUS TavsenPostCreate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                            PVOID, FLT_POST_OPERATION_FLAGS flags) {
  // Zero-initialized, so that the releases and flag tests at the end see null and zero for
  // whatever is never reached.
  TavsenFileOpenRecordOp record{};
  record.requestKind = TAVSEN_REQUEST_KIND_FILE_OPEN;
  const NTSTATUS result = data->IoStatus.Status;
  // While draining, the instance is being torn down and only clean-up is permitted; this callback
  // holds nothing that needs it. The two success-class results are excluded too: a reparse, for
  // one, has not opened a file yet and the create will be issued again.
  if ((flags & k::FLTFL_POST_OPERATION_DRAINING) || !NT_SUCCESS(result) ||
      result == STATUS_REPARSE_HERE || result == STATUS_CREATE_RESULT_368) {
    return k::FLT_POSTOP_FINISHED_PROCESSING;
  }
  TavsenOperationRecord& c = record.common;
  NTSTATUS status = TavsenBuildFileOpenRecord(data, objects, &record);
  if (!NT_SUCCESS(status)) {
    TavsenReportOperationFailure(data, &c, status);
  } else if (!(c.operationFlags & kOpSkip)) {
    TavsenFileOpenRecord contexts{g_callbacksFilter ? g_callbacksFilter : objects->Filter,
                                  objects->Instance,
                                  objects->FileObject,
                                  c.instanceContext,
                                  c.operationFlags,
                                  record.fileId,
                                  c.processEntry,
                                  nullptr,
                                  0};
    status = TavsenGetOrCreateFileContexts(&contexts);
    // The context code adds flags such as kOpStreamContextCreated, which the test below needs, so
    // the updated word is copied back. The handle context moves into the record, which then owns
    // its reference.
    c.operationFlags = contexts.operationFlags;
    c.streamHandleContext = contexts.streamHandleContext;
    // A context failure is reported but does not end the open. The verdict can still be requested,
    // only with no slot to cache it in.
    if (!NT_SUCCESS(status)) {
      c.failurePoint = contexts.failurePoint;
      TavsenReportOperationFailure(data, &c, status);
    }
    TavsenStreamContext* stream = c.streamHandleContext ? c.streamHandleContext->stream : nullptr;
    // A stream context created by this very open starts with no stale state, so clearing is needed
    // only for one that existed before the file was overwritten or superseded.
    if ((c.operationFlags & (kOpSuperseded | kOpOverwritten)) &&
        !(c.operationFlags & kOpStreamContextCreated) && stream) {
      // The content the cached verdicts and marks described is gone.
      TavsenClearVerdictCache(stream);
      SetAndClear(&stream->flags, 0, kStreamMarksOfContent);
    }
    bool allowed = true;
    if (c.operationFlags & kOpVerdictNeeded) {
      // The slot points into the stream context and is chosen by request kind, so verdicts for
      // opens and sections do not overwrite each other. It stays valid while the record holds the
      // handle context.
      record.verdict.slot = stream ? &stream->verdicts[TAVSEN_REQUEST_KIND_FILE_OPEN] : nullptr;
      allowed = TavsenBuildFileOpenRequest(FileOpenFacts(&record), &record.verdict);
    }
    // A denied open sends no loopback request, because the file object is about to be cancelled.
    if (allowed && c.streamHandleContext && (c.streamHandleContext->flags & kHandleLoopback) &&
        !(TavsenParameterFlags() & kParameterDisableLoopbackFsctl)) {
      status = TavsenSendLoopbackFsctl(objects, kHandleLoopback);
      if (!NT_SUCCESS(status)) {
        c.failurePoint = kFailLoopbackFsctl;
        TavsenReportOperationFailure(data, &c, status);
      }
    }
  }
  if (record.verdict.flags & kVerdictDenied) {
    // The create has already succeeded below, so the file object has to be cancelled before the
    // status is changed. This must happen in the post-create, before a handle exists, and it does
    // not undo what the create did to the file, such as truncating it.
    k::FltCancelFileOpen(objects->Instance, objects->FileObject);
    data->IoStatus.Status = STATUS_ACCESS_DENIED;
    data->IoStatus.Information = 0;
    const auto& create = data->Iopb->Parameters.Create;
    const TavsenDiagOpenValues open{
        create.SecurityContext ? create.SecurityContext->DesiredAccess : 0, create.Options,
        create.ShareAccess, c.fileFlags};
    const TavsenInstanceContext* instance = c.instanceContext;
    const TavsenDiagVolumeValues volume{instance ? instance->fileSystemType : 0,
                                        instance ? instance->volumeDeviceType : 0,
                                        instance ? instance->deviceCharacteristics : 0,
                                        instance ? static_cast<ULONG>(instance->flags) : 0};
    UNICODE_STRING empty{};
    PCUNICODE_STRING image = EntryImage(c.processEntry);
    TavsenWriteOpenBlockedEvent(open, c.name ? &c.name->Name : &empty, volume,
                                image ? image : &empty);
  }
  // Comes last because the blocked event above reads the name, the instance and the process entry
  // from the record.
  TavsenReleaseFileOpenRecord(&record);
  return k::FLT_POSTOP_FINISHED_PROCESSING;
}

FLT_PREOP_CALLBACK_STATUS TavsenPreCreateReduced(PFLT_CALLBACK_DATA data,
                                                 PCFLT_RELATED_OBJECTS objects, PVOID*) {
  if (!objects->FileObject || IsUninterestingCreate(data, objects->FileObject)) {
    return k::FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  return k::FLT_PREOP_SUCCESS_WITH_CALLBACK;
}

FLT_POSTOP_CALLBACK_STATUS TavsenPostCreateReduced(PFLT_CALLBACK_DATA data,
                                                   PCFLT_RELATED_OBJECTS objects, PVOID,
                                                   FLT_POST_OPERATION_FLAGS flags) {
  const NTSTATUS result = data->IoStatus.Status;
  if (!(flags & k::FLTFL_POST_OPERATION_DRAINING) && NT_SUCCESS(result) &&
      result != STATUS_REPARSE_HERE && !(objects->FileObject->Flags & k::FO_VOLUME_OPEN)) {
    k::PFLT_FILE_NAME_INFORMATION name = nullptr;
    // The name is released at once and no decision depends on it. A failure is ignored, and the
    // create's result is left unchanged.
    if (NT_SUCCESS(k::FltGetFileNameInformation(
            data, k::FLT_FILE_NAME_OPENED | k::FLT_FILE_NAME_QUERY_ALWAYS_ALLOW_CACHE_LOOKUP,
            &name))) {
      k::FltReleaseFileNameInformation(name);
    }
  }
  return k::FLT_POSTOP_FINISHED_PROCESSING;
}

FLT_PREOP_CALLBACK_STATUS TavsenPreCleanupReduced(PFLT_CALLBACK_DATA data,
                                                  PCFLT_RELATED_OBJECTS objects, PVOID*) {
  ULONG fileSystemType = 0;
  if (!(objects->FileObject->Flags & k::FO_VOLUME_OPEN) &&
      NT_SUCCESS(TavsenGetVolumeFileSystemType(objects->Volume, &fileSystemType)) &&
      fileSystemType == k::FLT_FSTYPE_NTFS) {
    k::PFLT_FILE_NAME_INFORMATION name = nullptr;
    if (NT_SUCCESS(k::FltGetFileNameInformation(
            data, k::FLT_FILE_NAME_OPENED | k::FLT_FILE_NAME_QUERY_ALWAYS_ALLOW_CACHE_LOOKUP,
            &name))) {
      k::FltReleaseFileNameInformation(name);
    }
  }
  return k::FLT_PREOP_SUCCESS_NO_CALLBACK;
}

// ---- Write, file-system control, sections ----

FLT_PREOP_CALLBACK_STATUS TavsenPreWrite(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                         PVOID*) {
  if (data->Iopb->Parameters.Write.Length == 0) return k::FLT_PREOP_SUCCESS_NO_CALLBACK;
  const UCHAR minor = data->Iopb->MinorFunction;
  // A cached write through an MDL comes in two steps, one to obtain the buffer and one to complete
  // it. Minor code 2 (MDL) is marked, while 6 (MDL and COMPLETE) is ignored, since the first step
  // has already marked the stream.
  if (minor & (k::IRP_MN_DPC | k::IRP_MN_COMPLETE)) {
    ++g_counters.writesIgnored;
    return k::FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  if (minor & k::IRP_MN_MDL) ++g_counters.writesMdl;
  // Marks before the write is carried out, and no post callback takes it back. A write that later
  // fails therefore also leaves the stream marked as written.
  MarkFileObject(objects, kStreamWritten, kHandleWritten);
  return k::FLT_PREOP_SUCCESS_NO_CALLBACK;
}

FLT_PREOP_CALLBACK_STATUS TavsenPreFileSystemControl(PFLT_CALLBACK_DATA data,
                                                     PCFLT_RELATED_OBJECTS objects, PVOID*) {
  if (data->Iopb->MinorFunction != k::IRP_MN_USER_FS_REQUEST) {
    return k::FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  const ULONG code = data->Iopb->Parameters.FileSystemControl.FsControlCode;
  // Both codes change file data without a normal write, so they need marks of their own. They are
  // always passed on to the file system.
  if (code == k::FSCTL_WRITE_RAW_ENCRYPTED || code == k::FSCTL_SET_ZERO_DATA) {
    if (k::FltSupportsStreamContexts(objects->FileObject)) {
      const bool raw = code == k::FSCTL_WRITE_RAW_ENCRYPTED;
      MarkFileObject(objects, raw ? kStreamRawEncrypted : kStreamZeroData,
                     raw ? kHandleRawEncrypted : kHandleZeroData);
    }
    return k::FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  if (code == kLoopbackFsctl) {
    bool mine = false;
    const NTSTATUS status = TavsenHandleLoopbackFsctl(data, objects, &mine);
    // A request that does not carry this driver's identifier goes down unchanged and its status is
    // dropped. One that does is completed here, so the file system never sees it.
    if (mine) {
      data->IoStatus.Status = status;
      data->IoStatus.Information = 0;
      return k::FLT_PREOP_COMPLETE;
    }
  }
  return k::FLT_PREOP_SUCCESS_NO_CALLBACK;
}

NTSTATUS TavsenHandleLoopbackFsctl(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                   bool* mine) {
  *mine = false;
  const GUID* id = TavsenLoopbackIdentifier();
  if (!id) return STATUS_SUCCESS;
  const auto& p = data->Iopb->Parameters.FileSystemControl;
  const auto* buffer = static_cast<const uint8_t*>(p.InputBuffer);
  if (!buffer) return STATUS_NO_BUFFER;
  // Twenty bytes are what the identifier (16) and the version (4) need. The length must be checked
  // before the comparison reads the buffer; the full size is tested only once the version is known
  // to match.
  if (p.InputBufferLength < 20) return STATUS_INFO_LENGTH_MISMATCH;
  if (std::memcmp(buffer, id, sizeof *id) != 0) return STATUS_INVALID_PARAMETER_1;
  // From here the request is the driver's own and is completed here.
  *mine = true;
  ULONG version = 0;
  std::memcpy(&version, buffer + 16, sizeof version);
  if (version != kLoopbackFsctlVersion) return STATUS_NOT_SUPPORTED;
  // The size must be exact for this version. This test has to precede the copy from offset 20,
  // which the first length check does not cover.
  if (p.InputBufferLength != kLoopbackFsctlInputSize) return STATUS_INFO_LENGTH_MISMATCH;
  ULONG flags = 0;
  std::memcpy(&flags, buffer + 20, sizeof flags);
  return TavsenSetStreamHandleFlags(objects, flags);
}

NTSTATUS TavsenSetStreamHandleFlags(PCFLT_RELATED_OBJECTS objects, ULONG flags) {
  // Accepts at least one bit within the low 14. The loopback mark 0x200 passes, while 0 and 0x4000
  // are refused.
  if (flags == 0 || (flags & ~0x3FFFu) != 0) return STATUS_INVALID_PARAMETER_2;
  k::PFLT_CONTEXT found = nullptr;
  const NTSTATUS status =
      k::FltGetStreamHandleContext(objects->Instance, objects->FileObject, &found);
  if (!NT_SUCCESS(status)) return status;
  auto* handle = static_cast<TavsenStreamHandleContext*>(found);
  // Adds bits and never removes any, so repeating the same request changes nothing.
  SetAndClear(&handle->flags, flags, 0);
  k::FltReleaseContext(handle);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenSendLoopbackFsctl(PCFLT_RELATED_OBJECTS objects, ULONG flags) {
  if (flags == 0 || (flags & ~0x3FFFu) != 0) return STATUS_INVALID_PARAMETER_2;
  const GUID* id = TavsenLoopbackIdentifier();
  if (!id) return STATUS_INVALID_PARAMETER_2;
  // The layout has to match what TavsenHandleLoopbackFsctl reads: identifier at 0, version at 16,
  // flags at 20. The array is cleared first, so bytes beyond these fields go out as zero.
  alignas(8) uint8_t input[kLoopbackFsctlInputSize] = {};
  std::memcpy(input, id, sizeof *id);
  const ULONG version = kLoopbackFsctlVersion;
  std::memcpy(input + 16, &version, sizeof version);
  std::memcpy(input + 20, &flags, sizeof flags);
  // Filter Manager sends this only to what lies below the calling instance, so the sender does not
  // receive its own request.
  return k::FltFsControlFile(objects->Instance, objects->FileObject, kLoopbackFsctl, input,
                             sizeof input, nullptr, 0, nullptr);
}

FLT_PREOP_CALLBACK_STATUS TavsenPreAcquireForSectionSync(PFLT_CALLBACK_DATA data,
                                                         PCFLT_RELATED_OBJECTS objects, PVOID*) {
  TavsenSectionRecord record{};
  record.requestKind = TAVSEN_REQUEST_KIND_SECTION;
  const auto& p = data->Iopb->Parameters.AcquireForSectionSynchronization;
  // The callback also runs when a section is only being synchronized. Just the creation of one is
  // of interest, and leaving here needs no release because the record holds nothing yet.
  if (p.SyncType != k::SyncTypeCreateSection) return k::FLT_PREOP_SUCCESS_NO_CALLBACK;
  const ULONG64 config = *TavsenConfigFlags();
  if (data->RequestorMode == k::KernelMode && (config & kConfigSkipKernelModeSections)) {
    ++g_counters.kernelSections;
    return k::FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  const auto topLevel = reinterpret_cast<ULONG_PTR>(k::IoGetTopLevelIrp());
  // The top-level IRP value is either a pointer or a small reserved constant, so it is compared as
  // a number. Other nonzero values are merely counted, and the section is processed as usual.
  if (topLevel == k::FSRTL_FSP_TOP_LEVEL_IRP) {
    // A section the file system makes to scan the data.
    if (!(config & kConfigProcessDataScanSections)) {
      ++g_counters.dataScanSections;
      return k::FLT_PREOP_SUCCESS_NO_CALLBACK;
    }
  } else if (topLevel != 0) {
    ++g_counters.topLevelSections;
  }
  TavsenOperationRecord& c = record.common;
  const ULONG protection = p.PageProtection;
  // The protection selects the work: this branch asks for a verdict on content about to be read or
  // run, the next one notes that the content may change. A protection with none of the tested bits
  // passes without either.
  if (protection & (k::PAGE_EXECUTE | k::PAGE_READONLY)) {
    const NTSTATUS status = TavsenBuildSectionRecord(data, objects, &record);
    if (!NT_SUCCESS(status)) {
      TavsenReportOperationFailure(data, &c, status);
    } else if (!(c.operationFlags & kOpSkip) && (c.operationFlags & kOpVerdictNeeded)) {
      TavsenStreamContext* stream = c.streamHandleContext ? c.streamHandleContext->stream : nullptr;
      record.verdict.slot = stream ? &stream->verdicts[TAVSEN_REQUEST_KIND_SECTION] : nullptr;
      // The result is read later from the verdict flags, so no return value is needed here.
      TavsenBuildSectionRequest(SectionFacts(&record), &record.verdict);
    }
  } else if (protection & (k::PAGE_READWRITE | k::PAGE_EXECUTE_READWRITE)) {
    // A section for writing: the file may change through it.
    TavsenStreamHandleContext* handle = nullptr;
    TavsenStreamContext* stream = nullptr;
    const NTSTATUS status = TakeContextsForMarks(objects, &handle, &stream);
    if (NT_SUCCESS(status)) {
      record.stream = stream;
      // Hands the stream reference to the record, which releases it at the end because of this
      // flag. The handle context has no place in that hand-over and is released right below.
      c.operationFlags |= kOpStreamReferenced;
      // Marked when the section is made, since later stores through the mapping reach the disk as
      // paging writes, which the write callback is not registered for.
      MarkContentChanged(handle, stream, kStreamMappedForWrite, kHandleMappedForWrite);
    } else if (status != STATUS_NOT_FOUND) {
      c.failurePoint = kFailWriteStreamContext;
      TavsenReportOperationFailure(data, &c, status);
    }
    if (handle) k::FltReleaseContext(handle);
  }
  FLT_PREOP_CALLBACK_STATUS result = k::FLT_PREOP_SUCCESS_NO_CALLBACK;
  if (record.verdict.flags & kVerdictDenied) {
    data->IoStatus.Status = STATUS_ACCESS_DENIED;
    data->IoStatus.Information = 0;
    // Completing the operation here keeps it from the file system, and the access-denied status
    // makes the section creation fail.
    result = k::FLT_PREOP_COMPLETE;
    UNICODE_STRING empty{};
    PCUNICODE_STRING image = EntryImage(c.processEntry);
    TavsenWriteSectionBlockedEvent(
        static_cast<ULONG>(k::KsimHandleToId(c.requestorId)), c.name ? &c.name->Name : &empty,
        TavsenDiagSectionValues{protection, c.operationFlags}, image ? image : &empty);
  }
  // Runs for every path that got past the early returns, including skips and failures, and must
  // follow the event above, which reads the record's name and process entry.
  TavsenReleaseSectionRecord(&record);
  return result;
}

}  // namespace tavsen
