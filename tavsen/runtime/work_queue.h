#pragma once

#include "tavsen/runtime/runtime.h"

// The driver's two kernel work queues and their system threads. Queue 0 runs
// at priority 13 with one to six threads, queue 1 at priority 12 with five;
// the driver's own work items use queue 1.
namespace tavsen {

struct TavsenWorkItem;
using TavsenWorkRoutine = void (*)(TavsenWorkItem* item, void* context);

// 32 bytes: the queue link, the routine and its context.
struct TavsenWorkItem {
  platform::kernel::LIST_ENTRY link;
  TavsenWorkRoutine routine;
  void* context;
};
static_assert(sizeof(TavsenWorkItem) == 32);

struct TavsenWorkQueueStatistics {
  ULONG allocations;
  ULONG misses;
  ULONG frees;
  ULONG freesToPool;
  ULONG threads[2];
  ULONG discarded;
  ULONG queued[2];
  bool exitItemsQueued[2];
};

// The thread count of queue 0 from the system size and edition.
ULONG TavsenQueue0ThreadCount(platform::kernel::MM_SYSTEMSIZE size, bool server);

TavsenWorkItem* TavsenAllocateWorkItem();
void TavsenFreeWorkItem(TavsenWorkItem* item);
// STATUS_NOT_SUPPORTED for an index other than 0 or 1, STATUS_FLT_DELETING_OBJECT
// once destruction has begun; in both cases the item is left to the caller.
NTSTATUS TavsenQueueWorkItem(TavsenWorkItem* item, TavsenWorkRoutine routine, ULONG queue,
                             void* context);
NTSTATUS TavsenCreateWorkQueues();
// Stops the threads; items still queued are freed without running.
void TavsenDestroyWorkQueues();
TavsenWorkQueueStatistics TavsenWorkQueueStatisticsRead();
// Checked after every routine: passive level, APCs enabled, no impersonation;
// a broken one is bug check 0xBAD0400 with 0, 1 or 2 first.
void TavsenCheckWorkerInvariants(TavsenWorkItem* item, TavsenWorkRoutine routine, void* context);

// A waiter for a work item's completion. Destruction discards pending items
// unrun; an item queued through TavsenQueueWaitedWorkItem completes its waiter
// with STATUS_FLT_DELETING_OBJECT instead of leaving it waiting forever.
struct TavsenWorkWaiter {
  platform::kernel::KEVENT done;
  volatile NTSTATUS status;
  TavsenWorkRoutine routine;
  void* context;
};
// Runs routine(item, context) on a worker of queue 1 and waits for it. The
// routine must not free the item. Returns STATUS_SUCCESS when it ran, the
// queueing failure, or STATUS_FLT_DELETING_OBJECT when it was discarded.
NTSTATUS TavsenRunOnWorkerAndWait(TavsenWorkRoutine routine, void* context);

}  // namespace tavsen
