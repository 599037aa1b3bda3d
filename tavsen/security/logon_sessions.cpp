#include "tavsen/security/logon_sessions.h"

#include <atomic>

#include "platform/kernel/avl_table.h"
#include "platform/kernel/process.h"
#include "platform/kernel/push_lock.h"
#include "tavsen/runtime/work_queue.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

constexpr ULONG kInitialised = 0x1;
constexpr ULONG kShuttingDown = 0x40000000;
constexpr ULONG kShutDown = 0x80000000;

struct Entry {
  LUID logonId;
  ULONG logonType;
};

struct Table {
  k::RTL_AVL_TABLE table;
  k::EX_PUSH_LOCK lock;
  k::EX_RUNDOWN_REF rundown;
  std::atomic<ULONG> count{0};
  volatile ULONG state = 0;
  std::atomic<ULONG> queries{0};
};

Table g_sessions;

k::RTL_GENERIC_COMPARE_RESULTS Compare(k::RTL_AVL_TABLE*, void* first, void* second) {
  const auto* a = static_cast<const Entry*>(first);
  const auto* b = static_cast<const Entry*>(second);
  if (a->logonId.HighPart != b->logonId.HighPart) {
    return a->logonId.HighPart < b->logonId.HighPart ? k::GenericLessThan : k::GenericGreaterThan;
  }
  if (a->logonId.LowPart != b->logonId.LowPart) {
    return a->logonId.LowPart < b->logonId.LowPart ? k::GenericLessThan : k::GenericGreaterThan;
  }
  return k::GenericEqual;
}

void* Allocate(k::RTL_AVL_TABLE*, k::CLONG size) {
  return TavsenAllocateTagged(size, k::PagedPool, kTagLogonSession);
}

void Free(k::RTL_AVL_TABLE*, void* buffer) {
  TavsenFreeTagged(buffer, kTagLogonSession);
}

NTSTATUS Enter() {
  if (!(g_sessions.state & kInitialised)) return STATUS_FLT_NOT_INITIALIZED;
  if (!k::ExAcquireRundownProtection(&g_sessions.rundown)) return STATUS_FLT_DELETING_OBJECT;
  return STATUS_SUCCESS;
}

void Leave() {
  k::ExReleaseRundownProtection(&g_sessions.rundown);
}

struct LsaQuery {
  LUID logonId;
  NTSTATUS status;
  ULONG logonType;
};

void QueryLsa(LsaQuery* query) {
  g_sessions.queries.fetch_add(1);
  k::SECURITY_LOGON_SESSION_DATA* data = nullptr;
  LUID id = query->logonId;
  NTSTATUS status = k::LsaGetLogonSessionData(&id, &data);
  if (status < 0 && ((static_cast<ULONG>(status) >> 16) & 0xFFF) == 9) {
    status = k::RtlMapSecurityErrorToNtStatus(static_cast<ULONG>(status));
  }
  if (status == STATUS_SUCCESS && data) query->logonType = data->LogonType;
  if (data) {
    NTSTATUS freed = k::LsaFreeReturnBuffer(data);
    if (status == STATUS_SUCCESS && freed < 0) status = freed;
  }
  query->status = status;
}

}  // namespace

NTSTATUS TavsenInitLogonSessions() {
  k::RtlInitializeGenericTableAvl(&g_sessions.table, Compare, Allocate, Free, nullptr);
  k::FltInitializePushLock(&g_sessions.lock);
  k::ExInitializeRundownProtection(&g_sessions.rundown);
  g_sessions.count = 0;
  g_sessions.queries = 0;
  g_sessions.state = kInitialised;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenLookupLogonSession(const LUID& logonId, ULONG* logonType) {
  *logonType = 0;
  NTSTATUS status = Enter();
  if (status != STATUS_SUCCESS) return status;
  Entry key{logonId, 0};
  k::FltAcquirePushLockShared(&g_sessions.lock);
  auto* found = static_cast<Entry*>(k::RtlLookupElementGenericTableAvl(&g_sessions.table, &key));
  if (found) *logonType = found->logonType;
  k::FltReleasePushLock(&g_sessions.lock);
  Leave();
  return found ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS TavsenInsertLogonSession(const LUID& logonId, ULONG logonType) {
  NTSTATUS status = Enter();
  if (status != STATUS_SUCCESS) return status;
  Entry entry{logonId, logonType};
  BOOLEAN created = 0;
  k::FltAcquirePushLockExclusive(&g_sessions.lock);
  auto* element = static_cast<Entry*>(
      k::RtlInsertElementGenericTableAvl(&g_sessions.table, &entry, sizeof(entry), &created));
  if (!element) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else if (!created) {
    status = kStatusAlreadyInTable;
  } else {
    LUID id = logonId;
    status = k::SeMarkLogonSessionForTerminationNotification(&id);
    if (status < 0) {
      k::RtlDeleteElementGenericTableAvl(&g_sessions.table, &entry);
    } else {
      ++g_sessions.count;
    }
  }
  k::FltReleasePushLock(&g_sessions.lock);
  Leave();
  return status;
}

NTSTATUS TavsenLogonSessionTerminated(k::PLUID logonId) {
  if (!logonId || !(g_sessions.state & kInitialised) || (g_sessions.state & kShutDown)) {
    return STATUS_SUCCESS;
  }
  Entry key{*logonId, 0};
  k::FltAcquirePushLockExclusive(&g_sessions.lock);
  if (k::RtlDeleteElementGenericTableAvl(&g_sessions.table, &key)) --g_sessions.count;
  k::FltReleasePushLock(&g_sessions.lock);
  return STATUS_SUCCESS;
}

void TavsenShutdownLogonSessions() {
  if (!(g_sessions.state & kInitialised) || (g_sessions.state & kShutDown)) return;
  TavsenUpdateFlags32(&g_sessions.state, kShuttingDown, 0);
  k::ExWaitForRundownProtectionRelease(&g_sessions.rundown);
  k::FltAcquirePushLockExclusive(&g_sessions.lock);
  while (void* first = k::RtlGetElementGenericTableAvl(&g_sessions.table, 0)) {
    Entry key = *static_cast<Entry*>(first);
    k::RtlDeleteElementGenericTableAvl(&g_sessions.table, &key);
  }
  g_sessions.count = 0;
  k::FltReleasePushLock(&g_sessions.lock);
  k::ExRundownCompleted(&g_sessions.rundown);
  k::FltDeletePushLock(&g_sessions.lock);
  // Still initialised, so later callers learn the table is going, not missing.
  TavsenUpdateFlags32(&g_sessions.state, kShutDown, 0);
}

ULONG TavsenLogonSessionCount() {
  return g_sessions.count.load();
}
ULONG TavsenLogonSessionQueries() {
  return g_sessions.queries.load();
}

NTSTATUS TavsenResolveLogonType(const LUID& logonId, ULONG* logonType, ULONG* summaryFlags,
                                ULONG* location) {
  *logonType = 0;
  if (logonId.LowPart == 999 && logonId.HighPart == 0) return STATUS_SUCCESS;
  if (TavsenLookupLogonSession(logonId, logonType) == STATUS_SUCCESS) return STATUS_SUCCESS;
  LsaQuery query{logonId, STATUS_UNSUCCESSFUL, 0};
  if (k::PsGetCurrentProcess() == k::PsInitialSystemProcess) {
    QueryLsa(&query);
  } else {
    // The security authority answers only in the System process.
    NTSTATUS status = TavsenRunOnWorkerAndWait(
        [](TavsenWorkItem*, void* context) { QueryLsa(static_cast<LsaQuery*>(context)); }, &query);
    if (status != STATUS_SUCCESS) {
      if (location) *location = status == STATUS_INSUFFICIENT_RESOURCES ? 32 : 33;
      return status;
    }
  }
  if (query.status == STATUS_ACCESS_DENIED) {
    if (summaryFlags) *summaryFlags |= kSummaryLogonTypeDenied;
    return STATUS_SUCCESS;
  }
  if (query.status != STATUS_SUCCESS) return query.status;
  *logonType = query.logonType;
  NTSTATUS inserted = TavsenInsertLogonSession(logonId, query.logonType);
  (void)inserted;  // a failed insert only means the next caller asks again
  return STATUS_SUCCESS;
}

}  // namespace tavsen
