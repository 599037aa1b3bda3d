#include "tavsen/runtime/work_queue.h"

#include <cstring>

#include "platform/kernel/process.h"
#include "platform/kernel/token.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

const TavsenWorkRoutine kExitRoutine =
    reinterpret_cast<TavsenWorkRoutine>(~static_cast<uintptr_t>(0));

struct WorkQueue;

// 64 bytes in the original layout; the simulated thread object replaces the
// handle once the thread runs.
struct ThreadRecord {
  TavsenGate gate;
  HANDLE handle;
  k::PETHREAD thread;
  WorkQueue* queue;
  TavsenWorkItem exitItem;
  volatile LONG processed;
};

struct WorkQueue {
  k::KQUEUE queue;
  ULONG index = 0;
  LONG priority = 0;
  ULONG threadCount = 0;
  ULONG threadsCreated = 0;
  volatile LONG threadsRunning = 0;
  volatile LONG routinesRunning = 0;
  ThreadRecord* records = nullptr;
  k::EX_RUNDOWN_REF rundown;
};

struct Module {
  volatile ULONG state = 0;
  k::EX_RUNDOWN_REF queueing;
  k::NPAGED_LOOKASIDE_LIST items;
  WorkQueue queues[2];
  volatile LONG discarded = 0;
  volatile LONG queued[2] = {};
  volatile LONG exitQueued[2] = {};
};

Module g_module;

constexpr ULONG kQueuesCreated = 0x1;

void WaitedTrampoline(TavsenWorkItem* item, void* context) {
  auto* waiter = static_cast<TavsenWorkWaiter*>(context);
  waiter->routine(item, waiter->context);
  waiter->status = STATUS_SUCCESS;
  k::KeSetEvent(&waiter->done, 0, k::FALSE);
}

}  // namespace

// A routine must give its thread back as it found it; anything else is a
// driver fault that would corrupt the next item's run.
void TavsenCheckWorkerInvariants(TavsenWorkItem* item, TavsenWorkRoutine routine, void* context) {
  ULONG_PTR broken = ~ULONG_PTR{0};
  if (k::KeGetCurrentIrql() != k::PASSIVE_LEVEL) {
    broken = 0;
  } else if (k::KeAreAllApcsDisabled()) {
    broken = 1;
  } else {
    BOOLEAN copy = 0;
    BOOLEAN effective = 0;
    k::SECURITY_IMPERSONATION_LEVEL level{};
    k::PACCESS_TOKEN token =
        k::PsReferenceImpersonationToken(k::PsGetCurrentThread(), &copy, &effective, &level);
    if (token) {
      k::PsDereferenceImpersonationToken(token);
      broken = 2;
    }
  }
  if (broken != ~ULONG_PTR{0}) {
    k::KeBugCheckEx(kTavsenRuntimeBugCheck, broken, reinterpret_cast<ULONG_PTR>(item),
                    reinterpret_cast<ULONG_PTR>(routine), reinterpret_cast<ULONG_PTR>(context));
  }
}

namespace {

void WorkerThread(void* context) {
  auto* record = static_cast<ThreadRecord*>(context);
  WorkQueue* q = record->queue;
  k::InterlockedIncrement(&q->threadsRunning);
  TavsenWaitGate(&record->gate);
  k::PETHREAD self = k::PsGetCurrentThread();
  k::ObReferenceObject(self);
  HANDLE handle = record->handle;
  record->thread = self;
  record->handle = nullptr;
  k::KeSetBasePriorityThread(self, q->priority - 8);
  k::ZwClose(handle);
  k::ExReleaseRundownProtection(&q->rundown);
  for (;;) {
    k::PLIST_ENTRY entry = k::KeRemoveQueue(&q->queue, k::KernelMode, nullptr);
    auto code = static_cast<NTSTATUS>(reinterpret_cast<intptr_t>(entry));
    if (code == k::STATUS_ABANDONED) break;
    if (code == STATUS_TIMEOUT || code == 0xC0) continue;
    auto* item = CONTAINING_RECORD(entry, TavsenWorkItem, link);
    if (item->routine == kExitRoutine) break;
    TavsenWorkRoutine routine = item->routine;
    void* itemContext = item->context;
    k::InterlockedIncrement(&q->routinesRunning);
    routine(item, itemContext);
    k::InterlockedDecrement(&q->routinesRunning);
    k::InterlockedIncrement(&record->processed);
    TavsenCheckWorkerInvariants(item, routine, itemContext);
  }
  k::InterlockedDecrement(&q->threadsRunning);
}

NTSTATUS StartWorkerThreads(WorkQueue* q) {
  for (ULONG i = 0; i < q->threadCount; ++i) {
    ThreadRecord* record = &q->records[i];
    record->queue = q;
    if (!k::ExAcquireRundownProtection(&q->rundown)) return STATUS_FLT_DELETING_OBJECT;
    HANDLE handle = nullptr;
    k::OBJECT_ATTRIBUTES attributes;
    k::InitializeObjectAttributes(&attributes, nullptr, k::OBJ_KERNEL_HANDLE, nullptr, nullptr);
    record->handle = nullptr;
    NTSTATUS status = k::PsCreateSystemThread(&handle, 0x1FFFFF, &attributes, nullptr, nullptr,
                                              WorkerThread, record);
    if (status != STATUS_SUCCESS) {
      k::ExReleaseRundownProtection(&q->rundown);
      return status;
    }
    record->handle = handle;
    TavsenSignalGate(&record->gate);
    ++q->threadsCreated;
  }
  return STATUS_SUCCESS;
}

}  // namespace

ULONG TavsenQueue0ThreadCount(k::MM_SYSTEMSIZE size, bool server) {
  ULONG count = size == k::MmLargeSystem ? 3 : 1;
  if (server && size != k::MmSmallSystem) count *= 2;
  return count;
}

TavsenWorkItem* TavsenAllocateWorkItem() {
  // The lookaside list lives only while the queues do.
  if (!(g_module.state & kQueuesCreated)) return nullptr;
  return static_cast<TavsenWorkItem*>(k::ExAllocateFromNPagedLookasideList(&g_module.items));
}

void TavsenFreeWorkItem(TavsenWorkItem* item) {
  if (!item) return;
  if (g_module.state & kQueuesCreated) {
    k::ExFreeToNPagedLookasideList(&g_module.items, item);
  } else {
    k::ExFreePoolWithTag(item, kTagWorkItem);
  }
}

NTSTATUS TavsenQueueWorkItem(TavsenWorkItem* item, TavsenWorkRoutine routine, ULONG queue,
                             void* context) {
  if (queue > 1) return STATUS_NOT_SUPPORTED;
  if (!(g_module.state & kQueuesCreated) || !k::ExAcquireRundownProtection(&g_module.queueing)) {
    return STATUS_FLT_DELETING_OBJECT;
  }
  item->routine = routine;
  item->context = context;
  k::KeInsertQueue(&g_module.queues[queue].queue, &item->link);
  k::InterlockedIncrement(&g_module.queued[queue]);
  k::ExReleaseRundownProtection(&g_module.queueing);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenCreateWorkQueues() {
  Module& m = g_module;
  ULONG counts[2] = {TavsenQueue0ThreadCount(k::MmQuerySystemSize(), k::MmIsThisAnNtAsSystem()), 5};
  k::ExInitializeRundownProtection(&m.queueing);
  k::ExInitializeNPagedLookasideList(&m.items, nullptr, nullptr, 0, sizeof(TavsenWorkItem),
                                     kTagWorkItem, 0);
  m.discarded = 0;
  for (ULONG i = 0; i < 2; ++i) {
    m.queued[i] = 0;
    m.exitQueued[i] = 0;
  }
  for (ULONG i = 0; i < 2; ++i) {
    WorkQueue& q = m.queues[i];
    q.index = i;
    q.threadCount = counts[i];
    q.threadsCreated = 0;
    q.threadsRunning = 0;
    q.routinesRunning = 0;
    q.records = nullptr;
  }
  m.state = kQueuesCreated;
  for (ULONG i = 0; i < 2; ++i) {
    WorkQueue& q = m.queues[i];
    q.records = static_cast<ThreadRecord*>(TavsenAllocateTagged(
        q.threadCount * sizeof(ThreadRecord), k::NonPagedPool, kTagWorkerThreads));
    if (!q.records) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(static_cast<void*>(q.records), 0, q.threadCount * sizeof(ThreadRecord));
    k::KeInitializeQueue(&q.queue, q.threadCount);
    k::ExInitializeRundownProtection(&q.rundown);
    q.priority = i == 0 ? 13 : 12;
    NTSTATUS status = StartWorkerThreads(&q);
    if (status != STATUS_SUCCESS) return status;
  }
  return STATUS_SUCCESS;
}

void TavsenDestroyWorkQueues() {
  Module& m = g_module;
  if (!(m.state & kQueuesCreated)) return;
  // New insertions fail from here on.
  k::ExWaitForRundownProtectionRelease(&m.queueing);
  for (WorkQueue& q : m.queues) {
    if (!q.records) continue;
    for (ULONG t = 0; t < q.threadsCreated; ++t) {
      q.records[t].exitItem.routine = kExitRoutine;
      q.records[t].exitItem.context = nullptr;
      // At the head: a thread leaves at its next removal, and what is still
      // pending stays queued to be discarded below.
      k::KeInsertHeadQueue(&q.queue, &q.records[t].exitItem.link);
    }
    k::InterlockedExchange(&m.exitQueued[q.index], 1);
    k::ExWaitForRundownProtectionRelease(&q.rundown);
    for (ULONG t = 0; t < q.threadCount; ++t) {
      k::PETHREAD thread = q.records[t].thread;
      if (!thread) continue;
      k::KeWaitForSingleObject(thread, k::Executive, k::KernelMode, k::FALSE, nullptr);
      k::ObDereferenceObject(thread);
      q.records[t].thread = nullptr;
    }
    k::ExRundownCompleted(&q.rundown);
  }
  k::ExRundownCompleted(&m.queueing);
  for (WorkQueue& q : m.queues) {
    if (!q.records) continue;
    k::PLIST_ENTRY first = k::KeRundownQueue(&q.queue);
    if (!first) continue;
    // A headless circular list: walk it once from its first entry.
    k::PLIST_ENTRY entry = first;
    do {
      k::PLIST_ENTRY next = entry->Flink;
      auto* item = CONTAINING_RECORD(entry, TavsenWorkItem, link);
      if (item->routine != kExitRoutine) {
        if (item->routine == WaitedTrampoline) {
          // Its caller waits without a time-out: tell it the item will never run.
          auto* waiter = static_cast<TavsenWorkWaiter*>(item->context);
          waiter->status = STATUS_FLT_DELETING_OBJECT;
          k::KeSetEvent(&waiter->done, 0, k::FALSE);
        }
        k::InterlockedIncrement(&m.discarded);
        TavsenFreeWorkItem(item);
      }
      entry = next;
    } while (entry != first);
  }
  for (WorkQueue& q : m.queues) {
    TavsenFreeTagged(q.records, kTagWorkerThreads);
    q.records = nullptr;
    q.threadsCreated = 0;
  }
  // Late frees go straight to pool from here on.
  m.state = 0;
  k::ExDeleteNPagedLookasideList(&m.items);
}

TavsenWorkQueueStatistics TavsenWorkQueueStatisticsRead() {
  TavsenWorkQueueStatistics s{};
  s.allocations = g_module.items.TotalAllocates;
  s.misses = g_module.items.AllocateMisses;
  s.frees = g_module.items.TotalFrees;
  s.freesToPool = g_module.items.FreeMisses;
  s.threads[0] = g_module.queues[0].threadsCreated;
  s.threads[1] = g_module.queues[1].threadsCreated;
  s.discarded = static_cast<ULONG>(g_module.discarded);
  for (ULONG i = 0; i < 2; ++i) {
    s.queued[i] = static_cast<ULONG>(g_module.queued[i]);
    s.exitItemsQueued[i] = g_module.exitQueued[i] != 0;
  }
  return s;
}

NTSTATUS TavsenRunOnWorkerAndWait(TavsenWorkRoutine routine, void* context) {
  if (!(g_module.state & kQueuesCreated)) return STATUS_FLT_DELETING_OBJECT;
  TavsenWorkItem* item = TavsenAllocateWorkItem();
  if (!item) return STATUS_INSUFFICIENT_RESOURCES;
  TavsenWorkWaiter waiter;
  k::KeInitializeEvent(&waiter.done, k::NotificationEvent, k::FALSE);
  waiter.status = STATUS_PENDING;
  waiter.routine = routine;
  waiter.context = context;
  NTSTATUS status = TavsenQueueWorkItem(item, WaitedTrampoline, 1, &waiter);
  if (status != STATUS_SUCCESS) {
    TavsenFreeWorkItem(item);
    return status;
  }
  k::KeWaitForSingleObject(&waiter.done, k::Executive, k::KernelMode, k::FALSE, nullptr);
  // A run item is the waiter's to free; a discarded one went back to the list.
  if (waiter.status == STATUS_SUCCESS) TavsenFreeWorkItem(item);
  return waiter.status;
}

}  // namespace tavsen
