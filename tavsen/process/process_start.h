#pragma once

#include "platform/kernel/process.h"
#include "tavsen/hash/hash_provider.h"
#include "tavsen/process/process_table.h"

// The driver's road for one process: the create-process notify routine
// collects what the sensor reports of a new process, enters it into the
// process table, asks the service for a verdict on the start, terminates a
// denied process and writes event 1000; its exit writes event 1001. The same
// collection runs once for the processes already running at driver start,
// and the capture command reports the tracked processes again.
namespace tavsen {

struct TavsenCreateEventTimings;

inline constexpr ULONG kTagProcessReportArray = PoolTag("SMHm");
inline constexpr ULONG kTagProcessReportTimings = PoolTag("SMHf");

// The creation info the notify routine builds (the layout of the system's
// PS_CREATE_NOTIFY_INFO).
struct TavsenCreateNotifyInfo {
  SIZE_T Size;
  ULONG Flags;  // bit 0: the file open name is available
  HANDLE ParentProcessId;
  platform::kernel::CLIENT_ID CreatingThreadId;
  platform::kernel::PFILE_OBJECT FileObject;
  PCUNICODE_STRING ImageFileName;
  PCUNICODE_STRING CommandLine;
  NTSTATUS CreationStatus;
};
static_assert(sizeof(TavsenCreateNotifyInfo) == 72);

// What the process road needs from the driver's start: its filter, the two
// hash algorithms it keeps open, and the normalized name of the system
// directory ("\SystemRoot\System32" as TavsenGetSystemDirectoryInstance finds it).
struct TavsenProcessRoadConfig {
  platform::kernel::PFLT_FILTER filter;
  TavsenAlgorithmRecord* md5;
  TavsenAlgorithmRecord* sha256;
  PCUNICODE_STRING systemDirectory;  // copied; may be null
};

// Driver start, after the process table exists: the two lookaside lists of
// start records, a copy of the configuration, and the capture command's
// report. Then the notify routine is registered and the running processes
// are entered:
//   TavsenInitProcessRoad(config);
//   PsSetCreateProcessNotifyRoutine(TavsenCreateProcessNotify, FALSE);
//   TavsenEnumerateRunningProcesses(&failurePoint);
// Unload removes the routine first, then calls TavsenTeardownProcessRoad.
NTSTATUS TavsenInitProcessRoad(const TavsenProcessRoadConfig& config);
void TavsenTeardownProcessRoad();

void TavsenCreateProcessNotify(HANDLE parentId, HANDLE processId, BOOLEAN create);
// Null creation info: the process exits.
void TavsenProcessStart(platform::kernel::PEPROCESS process, HANDLE processId,
                        TavsenCreateNotifyInfo* info);

NTSTATUS TavsenEnumerateRunningProcesses(ULONG* failurePoint);
NTSTATUS TavsenReportRunningProcesses(ULONG* failurePoint, ULONG* processCount,
                                      ULONG* failureCount);

// Event 1000 for a tracked process; `timings` optional (microseconds).
NTSTATUS TavsenWriteProcessEntryEvent(TavsenProcessEntry* entry, ULONG eventFlags,
                                      const TavsenCreateEventTimings* timings);

}  // namespace tavsen
