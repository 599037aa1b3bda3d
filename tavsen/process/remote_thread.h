#pragma once

#include "platform/kernel/process.h"
#include "tavsen/process/process_table.h"

// Remote threads: a thread one process creates inside another, the classic
// way of running code in a process not one's own. The create-thread notify
// routine runs on the creating thread and reports each such thread with
// event 1007; failures suppress the event and never affect the thread.
namespace tavsen {

// Record flags.
inline constexpr ULONG kRemoteThreadCreatorFiltered = 0x1;
inline constexpr ULONG kRemoteThreadCreatorCsrssLsass = 0x2;

// Failure locations.
inline constexpr ULONG kRemoteThreadNoThread = 12;
inline constexpr ULONG kRemoteThreadNoTarget = 13;
inline constexpr ULONG kRemoteThreadNoEntry = 51;

// On the routine's stack, zeroed at entry.
struct TavsenRemoteThreadRecord {
  ULONG flags;
  TavsenProcessEntry* creatorEntry;  // referenced
  platform::kernel::PEPROCESS creator;
  HANDLE creatorId;
  TavsenProcessEntry* targetEntry;     // referenced
  platform::kernel::PEPROCESS target;  // referenced
  HANDLE targetId;
  HANDLE threadId;
  platform::kernel::PETHREAD thread;  // referenced
  ULONG failureLocation;
};

// Registered with PsSetCreateThreadNotifyRoutine at driver start, before the
// load-image routine, after the process road (TavsenInitProcessRoad):
//   PsSetCreateThreadNotifyRoutine(TavsenCreateThreadNotify);
// and removed with PsRemoveCreateThreadNotifyRoutine at unload. It keeps no
// state beyond the counters below.
void TavsenCreateThreadNotify(HANDLE processId, HANDLE threadId, BOOLEAN create);
void TavsenReleaseRemoteThreadRecord(TavsenRemoteThreadRecord* record);

struct TavsenRemoteThreadStatistics {
  ULONG bySystem;            // created by the System process
  ULONG byCsrssOrLsass;      // created by the system folder's csrss.exe or lsass.exe
  ULONG filtered;            // filtered by the creator's entry, all reasons
  ULONG byTrustedInstaller;  // ... the token holds the TrustedInstaller SID
  ULONG byProductProcess;    // ... a process of the product or its descendant
  ULONG byTrusted;           // ... trusted by the service
  ULONG byFilterFlag;        // ... FilterFlags 0x200000
  ULONG initialThreads;      // a new process's first thread, made by its creator
};
TavsenRemoteThreadStatistics TavsenRemoteThreadStatisticsRead();

}  // namespace tavsen
