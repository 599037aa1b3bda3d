#pragma once

#include "platform/fltmgr/fltkernel.h"
#include "platform/kernel/token.h"
#include "tavsen/filter/contexts.h"
#include "tavsen/ports/verdicts.h"
#include "tavsen/security/sids.h"

// The driver's minifilter registrations and its file-operation callbacks
// (all but clean-up, which lives with the clean-up reports): verdicts on
// opens and sections, modification marks in the contexts, and the rename,
// delete and creation-time events. Every failure lets the operation pass;
// only a deny verdict, answered or cached, blocks it.
namespace tavsen {

struct TavsenProcessEntry;

inline constexpr ULONG kTagSetInformationRecord = PoolTag("SMHu");

// Operation flags (the open's marks kOpCreated .. kOpDeleteOnClose are in contexts.h).
inline constexpr ULONG kOpNameParsed = 0x1;
inline constexpr ULONG kOpNameThroughWorker = 0x2;
inline constexpr ULONG kOpNetworkQueryFailed = 0x4;
inline constexpr ULONG kOpSkip = 0x800;
inline constexpr ULONG kOpVerdictNeeded = 0x1000;
inline constexpr ULONG kOpPostWithoutRecord = 0x2000;
inline constexpr ULONG kOpOpenByFileId = 0x10000;
inline constexpr ULONG kOpInstanceReferenced = 0x40000;
inline constexpr ULONG kOpRename = 0x100000;
inline constexpr ULONG kOpStreamReferenced = 0x200000;

// FileFlags, as kind-2 requests and events 1009 and 1015-1017 carry them.
inline constexpr ULONG kFileMainStream = 0x1;
inline constexpr ULONG kFileAlternateStream = 0x2;
inline constexpr ULONG kFileHasSecurity = 0x4;
inline constexpr ULONG kFileHasZoneIdentifier = 0x8;
inline constexpr ULONG kFilePeImage = 0x10;
inline constexpr ULONG kFileImpersonatedSystem = 0x20;
inline constexpr ULONG kFileNetwork = 0x40;
inline constexpr ULONG kFileLoopback = 0x80;
inline constexpr ULONG kFileZoneIdentifierCaptured = 0x200;

// Skip reasons (each has its counter).
enum TavsenSkipReason : ULONG {
  kSkipPipeOrMailslot = 5,
  kSkipVolumeOpen = 7,
  kSkipReadOnlyOpen = 10,
  kSkipDirectory = 11,
  kSkipNtfsMetafile = 13,
  kSkipSystemVolumeInformation = 14,
  kSkipExtend = 15,
  kSkipSystemProcess = 16,
  kSkipKernelRequest = 17,
  kSkipNoStreamContexts = 18,
  kSkipEnumerationPending = 19,
  kSkipExcludedProcess = 20,
  kSkipDisposition = 21,
  kSkipNoStreamHandleContext = 22,
  kSkipNoSectionEndpoint = 24,
  kSkipReasonLimit = 32,
};

// Failure points (reported with the status by events 5400/5401).
enum TavsenFailurePoint : ULONG {
  kFailSetInformationRecord = 11,
  kFailSectionName = 17,
  kFailFileId = 18,
  kFailAuthenticationId = 20,
  kFailTokenUser = 22,
  kFailTokenPrivileges = 24,
  kFailWorkerImpersonation = 30,
  kFailNoWorkItem = 32,
  kFailQueueWorker = 33,
  kFailFileInformation = 36,
  kFailUsn = 38,
  kFailUniqueId = 50,
  kFailProcessLookup = 51,
  kFailFileSystemType = 53,
  kFailInstanceContext = 56,
  kFailWriteStreamContext = 59,
  kFailStreamHandleContext = 62,
  kFailFileName = 64,
  kFailParseName = 65,
  kFailNoRequestor = 66,
  kFailSecurity = 67,
  kFailStreamInformation = 68,
  kFailLoopbackFsctl = 93,
  kFailDestinationName = 94,
};

// Options of the common part of a record.
inline constexpr ULONG kRecordSkipSystem = 0x1;
inline constexpr ULONG kRecordSkipKernel = 0x2;
inline constexpr ULONG kRecordFromStreamHandle = 0x4;

// The common part of every operation record.
struct TavsenOperationRecord {
  ULONG operationFlags;
  ULONG failurePoint;
  platform::kernel::PEPROCESS requestor;
  HANDLE requestorId;
  ULONG sessionId;
  TavsenInstanceContext* instanceContext;          // referenced with kOpInstanceReferenced
  TavsenProcessEntry* processEntry;                // referenced
  TavsenStreamHandleContext* streamHandleContext;  // referenced
  platform::kernel::PFLT_FILE_NAME_INFORMATION name;
  ULONG64 processUniqueId;
  ULONG fileFlags;
  ULONG skipReason;
  TavsenSubject subject;
  platform::kernel::PACCESS_TOKEN token;  // of the subject, not referenced apart
  platform::kernel::TOKEN_TYPE tokenType;
  platform::kernel::TOKEN_USER* tokenUser;  // impersonation tokens only
};

struct TavsenFileOpenRecordOp {
  TavsenOperationRecord common;
  platform::kernel::FILE_NETWORK_OPEN_INFORMATION info;
  ULONG infoFlags;
  ULONG64 fileId;
  ULONG requestKind;
  TavsenVerdictState verdict;
};

struct TavsenSectionRecord {
  TavsenOperationRecord common;
  ULONG64 authenticationId;
  ULONG privilegesLength;
  platform::kernel::TOKEN_PRIVILEGES* privileges;
  ULONG requestKind;
  TavsenVerdictState verdict;
  TavsenStreamContext* stream;  // referenced with kOpStreamReferenced
};

struct TavsenSetInformationRecord {
  TavsenOperationRecord common;
  ULONG infoClass;
  ULONG64 classValue;
  ULONG destinationFileFlags;
  platform::kernel::PFLT_FILE_NAME_INFORMATION destination;
};

// ---- Registrations ----
// The full registration with its contexts and the six operations, and the
// reduced one that only makes the Filter Manager resolve names; each with
// the filter unload routine of the mode that registers it.
void TavsenBuildFilterRegistration(platform::kernel::PFLT_FILTER_UNLOAD_CALLBACK unload,
                                   platform::kernel::FLT_REGISTRATION* registration);
void TavsenBuildReducedFilterRegistration(platform::kernel::PFLT_FILTER_UNLOAD_CALLBACK unload,
                                          platform::kernel::FLT_REGISTRATION* registration);

// Set-up after FltRegisterFilter and before FltStartFiltering: remembers the
// filter for the contexts the callbacks create and lets stream-handle
// contexts hold process entries. The teardown, after FltUnregisterFilter,
// forgets both.
void TavsenStartFileCallbacks(platform::kernel::PFLT_FILTER filter);
void TavsenStopFileCallbacks();
platform::kernel::PFLT_FILTER TavsenFileCallbacksFilter();

// The loopback identifier: made at driver start unless DisableLoopbackFsctl
// is set, deleted at unload.
NTSTATUS TavsenCreateLoopbackIdentifier();
void TavsenDeleteLoopbackIdentifier();
const GUID* TavsenLoopbackIdentifier();
inline constexpr ULONG kLoopbackFsctl = 0x19732004;
inline constexpr ULONG kLoopbackFsctlVersion = 1;
inline constexpr ULONG kLoopbackFsctlInputSize = 24;
inline constexpr ULONG kParameterDisableLoopbackFsctl = 0x1000;

// ---- Callbacks ----
using platform::kernel::FLT_POST_OPERATION_FLAGS;
using platform::kernel::FLT_POSTOP_CALLBACK_STATUS;
using platform::kernel::FLT_PREOP_CALLBACK_STATUS;
using platform::kernel::PCFLT_RELATED_OBJECTS;
using platform::kernel::PFLT_CALLBACK_DATA;

FLT_PREOP_CALLBACK_STATUS TavsenPreCreate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                          PVOID* completionContext);
FLT_POSTOP_CALLBACK_STATUS TavsenPostCreate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                            PVOID completionContext,
                                            FLT_POST_OPERATION_FLAGS flags);
FLT_PREOP_CALLBACK_STATUS TavsenPreCreateReduced(PFLT_CALLBACK_DATA data,
                                                 PCFLT_RELATED_OBJECTS objects,
                                                 PVOID* completionContext);
FLT_POSTOP_CALLBACK_STATUS TavsenPostCreateReduced(PFLT_CALLBACK_DATA data,
                                                   PCFLT_RELATED_OBJECTS objects,
                                                   PVOID completionContext,
                                                   FLT_POST_OPERATION_FLAGS flags);
FLT_PREOP_CALLBACK_STATUS TavsenPreWrite(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                         PVOID* completionContext);
FLT_PREOP_CALLBACK_STATUS TavsenPreSetInformation(PFLT_CALLBACK_DATA data,
                                                  PCFLT_RELATED_OBJECTS objects,
                                                  PVOID* completionContext);
FLT_POSTOP_CALLBACK_STATUS TavsenPostSetInformation(PFLT_CALLBACK_DATA data,
                                                    PCFLT_RELATED_OBJECTS objects,
                                                    PVOID completionContext,
                                                    FLT_POST_OPERATION_FLAGS flags);
FLT_PREOP_CALLBACK_STATUS TavsenPreFileSystemControl(PFLT_CALLBACK_DATA data,
                                                     PCFLT_RELATED_OBJECTS objects,
                                                     PVOID* completionContext);
FLT_PREOP_CALLBACK_STATUS TavsenPreAcquireForSectionSync(PFLT_CALLBACK_DATA data,
                                                         PCFLT_RELATED_OBJECTS objects,
                                                         PVOID* completionContext);
FLT_PREOP_CALLBACK_STATUS TavsenPreCleanupReduced(PFLT_CALLBACK_DATA data,
                                                  PCFLT_RELATED_OBJECTS objects,
                                                  PVOID* completionContext);

// ---- Records ----
using TavsenRecordCheck = NTSTATUS (*)(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                       TavsenOperationRecord* record);
NTSTATUS TavsenInitOperationRecord(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                   TavsenOperationRecord* record, ULONG options,
                                   TavsenRecordCheck check);
NTSTATUS TavsenBuildFileOpenRecord(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                   TavsenFileOpenRecordOp* record);
NTSTATUS TavsenBuildSectionRecord(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                  TavsenSectionRecord* record);
NTSTATUS TavsenBuildSetInformationRecord(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                         ULONG* flags, ULONG* failurePoint,
                                         TavsenSetInformationRecord** record);
NTSTATUS TavsenCheckFileOpenDisposition(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                        TavsenOperationRecord* record);
NTSTATUS TavsenCheckSectionEndpoint(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                    TavsenOperationRecord* record);
void TavsenReleaseOperationRecord(TavsenOperationRecord* record);
void TavsenReleaseFileOpenRecord(TavsenFileOpenRecordOp* record);
void TavsenReleaseSectionRecord(TavsenSectionRecord* record);
void TavsenReleaseSetInformationRecord(TavsenSetInformationRecord* record);

ULONG64 TavsenGetOperationExclusionMask(PFLT_CALLBACK_DATA data);
// Whether the process entry keeps the operation of this exclusion mask from
// being looked at (tagged, trusted or filtered).
bool TavsenIsProcessExcluded(const TavsenProcessEntry* entry, ULONG64 exclusionMask);
bool TavsenIsRemoteFileOfInterest(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects);
NTSTATUS TavsenGetNameThroughWorker(PFLT_CALLBACK_DATA data,
                                    platform::kernel::FLT_FILE_NAME_OPTIONS options,
                                    platform::kernel::PFLT_FILE_NAME_INFORMATION* name,
                                    ULONG* failurePoint);
// Name query and parse of the common part and of the clean-up: the normalized
// form (opened on network volumes), repeated on a worker on
// STATUS_FLT_INVALID_NAME_REQUEST; sets 0x1/0x2 in *operationFlags and the
// stream bit in *fileFlags.
NTSTATUS TavsenQueryOperationName(PFLT_CALLBACK_DATA data, bool network, bool unsafe,
                                  ULONG* operationFlags, ULONG* fileFlags,
                                  platform::kernel::PFLT_FILE_NAME_INFORMATION* name,
                                  ULONG* failurePoint);
NTSTATUS TavsenHandleLoopbackFsctl(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                   bool* mine);
NTSTATUS TavsenSetStreamHandleFlags(PCFLT_RELATED_OBJECTS objects, ULONG flags);
NTSTATUS TavsenSendLoopbackFsctl(PCFLT_RELATED_OBJECTS objects, ULONG flags);
bool TavsenIsNtfsMetafile(PCFLT_RELATED_OBJECTS objects, ULONG64 fileId);

// Writes 5400/5401 for a record (completing its requestor and name).
void TavsenReportOperationFailure(PFLT_CALLBACK_DATA data, TavsenOperationRecord* record,
                                  NTSTATUS status);

// Counters of the cases the callbacks count.
struct TavsenFileCallbackCounters {
  ULONG skips[kSkipReasonLimit];
  ULONG preCreatePassed;         // no post-create wanted
  ULONG writesIgnored;           // DPC or completion minor functions
  ULONG writesMdl;               // MDL writes handled
  ULONG readOnlyVolumeWrites;    // marks not set: the volume is not writable
  ULONG kernelSections;          // skipped by SkipKernelModeSections
  ULONG dataScanSections;        // skipped data-scan sections
  ULONG topLevelSections;        // handled under another top-level IRP
  ULONG deferredCompletions;     // set-information completions run when safe
  ULONG cleanupAlreadyReported;  // the same process's change of a stream again
};
TavsenFileCallbackCounters TavsenFileCallbackCountersRead();
void TavsenCountSkip(ULONG reason);
void TavsenCountCleanupAlreadyReported();
void TavsenCountDeferredCompletion();
void TavsenResetFileCallbackCounters();

}  // namespace tavsen
