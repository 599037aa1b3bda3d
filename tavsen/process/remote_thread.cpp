/*
 * Writes an event when a process creates a thread inside another process, unless a filter or the
 * first-thread rule drops it. The notify routine fills a zeroed stack record with the creator (the
 * current process), the target and the new thread, and drops cheap cases first. ReportRemoteThread
 * then looks up what the event needs, cheapest filter first, and stores each reference in the
 * record as soon as it holds it. Whatever the outcome, the release function gives back just the
 * references the record holds. The atomic counters are the only state shared between threads.
 */
#include "tavsen/process/remote_thread.h"

#include <cstring>

#include "tavsen/events/diagnostic_events.h"
#include "tavsen/events/sensor_events.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

constexpr ULONG64 kThreadByCsrss = 0x20000000ull;
constexpr ULONG64 kThreadByLsass = 0x40000000ull;
constexpr ULONG64 kThreadByTrustedInstaller = 0x80000000ull;
constexpr ULONG64 kThreadByProductProcess = 0x100000000ull;
constexpr ULONG64 kFilterNoRemoteThreads = 0x200000;

// Unsigned counters raised from concurrent notify calls, so they are touched only through the
// atomic helpers.
struct RemoteThreadCounters {
  volatile ULONG bySystem;
  volatile ULONG byCsrssOrLsass;
  volatile ULONG filtered;
  volatile ULONG byTrustedInstaller;
  volatile ULONG byProductProcess;
  volatile ULONG byTrusted;
  volatile ULONG byFilterFlag;
  volatile ULONG initialThreads;
};
RemoteThreadCounters g_remoteThreads;

void CountThread(volatile ULONG* counter) {
  __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

// Step 5: whether the creator's entry keeps its threads out of the report.
bool CreatorFiltered(TavsenRemoteThreadRecord* r) {
  const TavsenProcessEntry* e = r->creatorEntry;
  const ULONG64 flags = __atomic_load_n(&e->ProcessFlags, __ATOMIC_SEQ_CST);
  // Checked before the other reasons and counted apart: a match here raises byCsrssOrLsass but not
  // filtered.
  if (flags & (kThreadByCsrss | kThreadByLsass)) {
    r->flags |= kRemoteThreadCreatorCsrssLsass;
    CountThread(&g_remoteThreads.byCsrssOrLsass);
    return true;
  }
  const ULONG state = __atomic_load_n(&e->StateFlags, __ATOMIC_SEQ_CST);
  const ULONG64 filter = __atomic_load_n(&e->FilterFlags, __ATOMIC_SEQ_CST);
  volatile ULONG* reason = nullptr;
  // The first match wins. A creator with both the installer mark and kEntryTrusted counts once,
  // under byTrustedInstaller, so the four reasons add up to filtered.
  if (flags & kThreadByTrustedInstaller) {
    reason = &g_remoteThreads.byTrustedInstaller;
  } else if (flags & kThreadByProductProcess) {
    reason = &g_remoteThreads.byProductProcess;
  } else if (state & kEntryTrusted) {
    reason = &g_remoteThreads.byTrusted;
  } else if (filter & kFilterNoRemoteThreads) {
    reason = &g_remoteThreads.byFilterFlag;
  }
  if (!reason) return false;
  r->flags |= kRemoteThreadCreatorFiltered;
  CountThread(reason);
  CountThread(&g_remoteThreads.filtered);
  return true;
}

// Steps 6-10; a failure leaves its location in the record.
NTSTATUS ReportRemoteThread(TavsenRemoteThreadRecord* r) {
  NTSTATUS status = TavsenLookupProcessEntry(r->creator, &r->creatorEntry);
  if (!NT_SUCCESS(status)) {
    // A null pointer tells TavsenReleaseRemoteThreadRecord that no reference is held, so each
    // failed lookup clears its field.
    r->creatorEntry = nullptr;
    r->failureLocation = kRemoteThreadNoEntry;
    return status;
  }
  // Comes before the target and thread lookups, so a filtered creator costs a single table lookup.
  if (CreatorFiltered(r)) return STATUS_SUCCESS;
  status = k::PsLookupProcessByProcessId(r->targetId, &r->target);
  if (!NT_SUCCESS(status)) {
    r->target = nullptr;
    r->failureLocation = kRemoteThreadNoTarget;
    return status;
  }
  status = k::PsLookupThreadByThreadId(r->threadId, &r->thread);
  if (!NT_SUCCESS(status)) {
    r->thread = nullptr;
    r->failureLocation = kRemoteThreadNoThread;
    return status;
  }
  if (k::PsIsThreadTerminating(r->thread)) return STATUS_SUCCESS;  // not a failure
  status = TavsenLookupProcessEntry(r->target, &r->targetEntry);
  if (!NT_SUCCESS(status)) {
    r->targetEntry = nullptr;
    r->failureLocation = kRemoteThreadNoEntry;
    return status;
  }
  // A new process's first thread is made by the process that creates it, in
  // that process's context: no injection, and not reported as one.
  const auto creatorId = reinterpret_cast<ULONG64>(r->creatorId);
  // Needs the target's entry, hence its place after the lookups. If process 100 starts process
  // 200, the entry of 200 names 100 and the thread is only counted.
  if (creatorId == r->targetEntry->ParentProcessId ||
      creatorId == r->targetEntry->CreatingProcessId) {
    CountThread(&g_remoteThreads.initialThreads);
    return STATUS_SUCCESS;
  }
  TavsenRemoteThreadView view{};
  view.callerProcessId = static_cast<ULONG>(creatorId);
  view.callerProcessUniqueId = r->creatorEntry->ProcessUniqueId;
  view.targetProcessId = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(r->targetId));
  view.targetProcessUniqueId = r->targetEntry->ProcessUniqueId;
  view.targetThreadId = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(r->threadId));
  TavsenWriteCreateRemoteThreadEvent(view);
  return STATUS_SUCCESS;
}

}  // namespace

// Clears the pointers after releasing them, so a second call on the same record releases nothing.
// The creator process pointer is borrowed from PsGetCurrentProcess and is not dereferenced here.
void TavsenReleaseRemoteThreadRecord(TavsenRemoteThreadRecord* record) {
  if (record->creatorEntry) TavsenReleaseProcessEntry(record->creatorEntry, 1);
  if (record->targetEntry) TavsenReleaseProcessEntry(record->targetEntry, 1);
  if (record->target) k::ObDereferenceObject(record->target);
  if (record->thread) k::ObDereferenceObject(record->thread);
  record->creatorEntry = record->targetEntry = nullptr;
  record->target = nullptr;
  record->thread = nullptr;
}

void TavsenCreateThreadNotify(HANDLE processId, HANDLE threadId, BOOLEAN create) {
  // The routine is also called when a thread ends, with create false; only creations go on.
  if (!create || !TavsenSensorEventEnabled(kEventCreateRemoteThread)) return;
  TavsenRemoteThreadRecord record;
  std::memset(&record, 0, sizeof record);
  record.creator = k::PsGetCurrentProcess();
  record.creatorId = k::PsGetCurrentProcessId();
  record.targetId = processId;
  record.threadId = threadId;
  // The routine runs in the creator's context, so equal ids mean a process adding a thread to
  // itself. No reference is held yet, so returning here needs no release.
  if (record.creatorId == processId) return;  // a thread of its own
  if (record.creator == k::PsInitialSystemProcess) {
    CountThread(&g_remoteThreads.bySystem);
    return;
  }
  const NTSTATUS status = ReportRemoteThread(&record);
  if (!NT_SUCCESS(status)) {
    TavsenWriteRemoteThreadFailedEvent(
        status, record.failureLocation,
        static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(record.creatorId)),
        static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(processId)),
        static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(threadId)));
  }
  // Reached on success, filtering and failure alike.
  TavsenReleaseRemoteThreadRecord(&record);
}

TavsenRemoteThreadStatistics TavsenRemoteThreadStatisticsRead() {
  // Each counter is loaded atomically but on its own, so totals may differ by threads counted
  // during the read. The order below must match the fields of TavsenRemoteThreadStatistics.
  auto read = [](volatile ULONG* counter) { return __atomic_load_n(counter, __ATOMIC_SEQ_CST); };
  RemoteThreadCounters& c = g_remoteThreads;
  return {read(&c.bySystem),           read(&c.byCsrssOrLsass),   read(&c.filtered),
          read(&c.byTrustedInstaller), read(&c.byProductProcess), read(&c.byTrusted),
          read(&c.byFilterFlag),       read(&c.initialThreads)};
}

}  // namespace tavsen
