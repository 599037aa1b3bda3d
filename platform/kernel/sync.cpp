/*
 * Runs kernel-style waits and signals on standard C++ threads. Dispatcher objects share one mutex
 * and one condition variable: a signaler changes an object's state under the mutex, then wakes all
 * waiters, and each waiter looks at its own objects again. Rundown references are atomic counts
 * that touch that pair only to sleep or to wake a sleeper. Interlocked lists use a second mutex,
 * and lookaside lists are built on them. System threads are host threads that run the driver's
 * routine between start and exit notifications, then signal their thread object.
 */
#include <chrono>
#include <new>
#include <optional>

#include "platform/base/sharded_shared_mutex.h"
#include "platform/base/time.h"
#include "platform/kernel/kernel_state.h"

namespace platform::kernel {
namespace {

// Thrown by PsTerminateSystemThread and caught where the thread started.
struct SystemThreadExit {
  NTSTATUS status;
};

// Turns a kernel time-out into a point on the steady clock; no value means wait forever. It is
// worked out once per wait, so wake-ups for other objects do not stretch the wait. The input
// counts 100 ns units: -10,000,000 becomes 1,000,000 microseconds, one second from now, and 0
// becomes a deadline of now.
std::optional<std::chrono::steady_clock::time_point> Deadline(PLARGE_INTEGER timeout) {
  if (!timeout) return std::nullopt;
  LONGLONG ticks = timeout->QuadPart;
  if (ticks > 0) {
    // Absolute system time: how far it lies from now on the kernel's clock.
    LONGLONG now = static_cast<LONGLONG>(platform::CurrentClock()->NowFileTime());
    // Brings an absolute time into the relative form: with now at 1000 and a target of 1500 this
    // gives -500, or 50 microseconds ahead. A target already past comes out positive and is cut to
    // zero, so the wait expires at once.
    ticks = now - ticks;
    if (ticks > 0) ticks = 0;
  }
  return std::chrono::steady_clock::now() + std::chrono::microseconds(-ticks / 10);
}

// The caller holds DispatcherLock. A queue is judged by its list and not by its count, and one
// that was run down counts as signaled so that its waiters wake up.
bool IsSignaled(DISPATCHER_HEADER* h) {
  if (h->Type == QueueObject) {
    auto* q = reinterpret_cast<KQUEUE*>(h);
    return q->RunDown || !IsListEmpty(&q->EntryListHead);
  }
  return h->SignalState > 0;
}

// Takes what a satisfied wait consumes: auto-reset events reset, semaphores count down.
void Consume(DISPATCHER_HEADER* h) {
  // Notification events, queues, threads and processes match neither test, so they stay signaled
  // for later waiters. A satisfied wait on a queue does not take an entry out; that is left to
  // KeRemoveQueue.
  if (h->Type == EventSynchronizationObject) h->SignalState = 0;
  if (h->Type == SemaphoreObject) --h->SignalState;
}

// A null time-out means forever and so falls under the stricter APC_LEVEL limit, like any wait
// that may block.
void CheckWaitIrql(PLARGE_INTEGER timeout) {
  // Only a zero time-out may be asked at DISPATCH_LEVEL.
  if (timeout && timeout->QuadPart == 0) {
    CheckIrqlAtMost(DISPATCH_LEVEL, 0x57414954);
  } else {
    CheckIrqlAtMost(APC_LEVEL, 0x57414954);
  }
}

void PoolFree(PVOID p) {
  ExFreePool(p);
}

}  // namespace

// One lock for the state of all dispatcher objects. A wait on several objects can therefore test
// and consume them in a single step, with no order of locks to keep.
std::mutex& DispatcherLock() {
  static std::mutex m;
  return m;
}

// Shared by waiters on unrelated objects, which is why signalers use notify_all: waking just one
// thread could pick a waiter for some other object and leave the right one asleep.
std::condition_variable& DispatcherChanged() {
  static std::condition_variable c;
  return c;
}

// Marks a thread or similar object as signaled for good, since Consume does not reset such types.
// It takes DispatcherLock itself, so the caller must not hold it.
void SignalObject(DISPATCHER_HEADER* header) {
  {
    std::lock_guard lock(DispatcherLock());
    header->SignalState = 1;
  }
  DispatcherChanged().notify_all();
}

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  event->Header.Type =
      type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
  event->Header.SignalState = state ? 1 : 0;
}

// Signals do not add up: setting an event that is already signaled leaves the state at 1 and
// returns 1. The increment and wait arguments have no effect here.
LONG KeSetEvent(PKEVENT event, LONG, BOOLEAN) {
  CheckIrqlAtMost(DISPATCH_LEVEL, 0x53455445);
  LONG previous;
  {
    std::lock_guard lock(DispatcherLock());
    previous = event->Header.SignalState;
    event->Header.SignalState = 1;
  }
  DispatcherChanged().notify_all();
  return previous;
}

LONG KeResetEvent(PKEVENT event) {
  std::lock_guard lock(DispatcherLock());
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 0;
  return previous;
}

void KeClearEvent(PKEVENT event) {
  KeResetEvent(event);
}

LONG KeReadStateEvent(PKEVENT event) {
  std::lock_guard lock(DispatcherLock());
  return event->Header.SignalState;
}

void KeInitializeSemaphore(KSEMAPHORE* semaphore, LONG count, LONG limit) {
  semaphore->Header.Type = SemaphoreObject;
  semaphore->Header.SignalState = count;
  semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(KSEMAPHORE* semaphore, LONG, LONG adjustment, BOOLEAN) {
  LONG previous;
  {
    std::lock_guard lock(DispatcherLock());
    // Comparing with the room left, instead of adding first, keeps a large adjustment from
    // overflowing. With a limit of 5 and a count of 3, an adjustment of 2 passes and 3 raises.
    previous = semaphore->Header.SignalState;
    // A release past the limit (or a negative one) raises and leaves the count
    // as it was, as the kernel does.
    if (adjustment < 0 || adjustment > semaphore->Limit - previous) {
      ExRaiseStatus(STATUS_SEMAPHORE_LIMIT_EXCEEDED);
    }
    semaphore->Header.SignalState += adjustment;
  }
  DispatcherChanged().notify_all();
  return previous;
}

// Looks at the objects before it looks at the time, so a zero time-out works as a poll. The lock
// is held from the test to the return and given up only while sleeping, so no other waiter can
// take a signal between IsSignaled and Consume.
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout, PVOID) {
  CheckWaitIrql(timeout);
  auto deadline = Deadline(timeout);
  std::unique_lock lock(DispatcherLock());
  for (;;) {
    if (waitType == WaitAny) {
      // The lowest signaled index wins and only that object is consumed: if objects 2 and 4 are
      // both signaled, the result is STATUS_WAIT_0 + 2 and object 4 keeps its signal.
      for (ULONG i = 0; i < count; ++i) {
        auto* h = static_cast<DISPATCHER_HEADER*>(objects[i]);
        if (IsSignaled(h)) {
          Consume(h);
          return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
        }
      }
    } else {
      bool all = true;
      for (ULONG i = 0; i < count && all; ++i) {
        all = IsSignaled(static_cast<DISPATCHER_HEADER*>(objects[i]));
      }
      // Nothing is consumed until all objects are signaled together, so a wait that is only partly
      // satisfied takes no signal away from others. With a count of zero this holds at once.
      if (all) {
        for (ULONG i = 0; i < count; ++i) Consume(static_cast<DISPATCHER_HEADER*>(objects[i]));
        return STATUS_WAIT_0;
      }
    }
    // A wake-up proves nothing by itself: it may be spurious or meant for another object. The loop
    // then goes round and tests the objects again.
    if (!deadline) {
      DispatcherChanged().wait(lock);
    } else if (DispatcherChanged().wait_until(lock, *deadline) == std::cv_status::timeout &&
               std::chrono::steady_clock::now() >= *deadline) {
      // One last look, so a signal that raced the time-out still counts.
      deadline = std::chrono::steady_clock::now();
      bool any = false;
      for (ULONG i = 0; i < count; ++i) {
        any = any || IsSignaled(static_cast<DISPATCHER_HEADER*>(objects[i]));
      }
      // For WaitAny the lock stays held from this look to the scan at the top of the loop, so the
      // signal just seen is still there to be consumed.
      if (!any || waitType == WaitAll) return STATUS_TIMEOUT;
    }
  }
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout) {
  // With one object WaitAny can only return index 0, so success is plain STATUS_WAIT_0.
  PVOID objects[1] = {object};
  return KeWaitForMultipleObjects(1, objects, WaitAny, reason, mode, alertable, timeout, nullptr);
}

// Sleeps without the dispatcher's lock, as no object can end the delay early. A null interval
// gives no deadline and returns at once.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  CheckIrqlAtMost(APC_LEVEL, 0x44454C41);
  auto deadline = Deadline(interval);
  if (deadline) std::this_thread::sleep_until(*deadline);
  return STATUS_SUCCESS;
}

void KeInitializeQueue(PKQUEUE queue, ULONG count) {
  queue->Header.Type = QueueObject;
  queue->Header.SignalState = 0;
  InitializeListHead(&queue->EntryListHead);
  queue->MaximumCount = count;
  queue->RunDown = false;
}

namespace {
// SignalState follows the number of queued entries, so the value returned is the count before this
// insertion. List and count change under one lock to stay in step.
LONG InsertQueue(PKQUEUE queue, PLIST_ENTRY entry, bool head) {
  LONG previous;
  {
    std::lock_guard lock(DispatcherLock());
    previous = queue->Header.SignalState;
    if (head) {
      InsertHeadList(&queue->EntryListHead, entry);
    } else {
      InsertTailList(&queue->EntryListHead, entry);
    }
    ++queue->Header.SignalState;
  }
  DispatcherChanged().notify_all();
  return previous;
}
}  // namespace

LONG KeInsertQueue(PKQUEUE queue, PLIST_ENTRY entry) {
  return InsertQueue(queue, entry, false);
}
LONG KeInsertHeadQueue(PKQUEUE queue, PLIST_ENTRY entry) {
  return InsertQueue(queue, entry, true);
}

// Run-down is tested before the list, so a removal from an ended queue reports STATUS_ABANDONED.
// The caller must compare the result with the status values before using it as an entry.
PLIST_ENTRY KeRemoveQueue(PKQUEUE queue, KPROCESSOR_MODE, PLARGE_INTEGER timeout) {
  CheckWaitIrql(timeout);
  auto deadline = Deadline(timeout);
  std::unique_lock lock(DispatcherLock());
  for (;;) {
    if (queue->RunDown) return reinterpret_cast<PLIST_ENTRY>(ULONG_PTR{STATUS_ABANDONED});
    if (!IsListEmpty(&queue->EntryListHead)) {
      --queue->Header.SignalState;
      return RemoveHeadList(&queue->EntryListHead);
    }
    if (!deadline) {
      DispatcherChanged().wait(lock);
    } else if (DispatcherChanged().wait_until(lock, *deadline) == std::cv_status::timeout &&
               IsListEmpty(&queue->EntryListHead) && !queue->RunDown) {
      return reinterpret_cast<PLIST_ENTRY>(ULONG_PTR{STATUS_TIMEOUT});
    }
  }
}

PLIST_ENTRY KeRundownQueue(PKQUEUE queue) {
  PLIST_ENTRY first = nullptr;
  {
    std::lock_guard lock(DispatcherLock());
    queue->RunDown = true;
    if (!IsListEmpty(&queue->EntryListHead)) {
      // With entries A and B queued, unhooking the head links B forward to A and A back to B. The
      // caller walks from the first entry until it meets it again, as there is no head to stop at.
      first = queue->EntryListHead.Flink;
      // Unhook the head: the entries stay a circular list among themselves.
      RemoveEntryList(&queue->EntryListHead);
    }
    InitializeListHead(&queue->EntryListHead);
    queue->Header.SignalState = 0;
  }
  DispatcherChanged().notify_all();
  return first;
}

LONG KeReadStateQueue(PKQUEUE queue) {
  std::lock_guard lock(DispatcherLock());
  return queue->Header.SignalState;
}

void ExInitializeRundownProtection(PEX_RUNDOWN_REF ref) {
  ref->Count = 0;
}
void ExReInitializeRundownProtection(PEX_RUNDOWN_REF ref) {
  ref->Count = 0;
}

// A failed exchange reloads the value, so the run-down bit is tested again on each try and no
// reference can slip in after it was set. Each reference adds 2, which leaves bit 0 alone.
BOOLEAN ExAcquireRundownProtection(PEX_RUNDOWN_REF ref) {
  ULONG_PTR value = ref->Count.load();
  do {
    if (value & 1) return FALSE;
  } while (!ref->Count.compare_exchange_weak(value, value + 2));
  return TRUE;
}

void ExReleaseRundownProtection(PEX_RUNDOWN_REF ref) {
  ULONG_PTR value = ref->Count.fetch_sub(2) - 2;
  // Exactly 1 means run down with no reference left: with two held the count goes 5, 3, 1. Passing
  // through the lock before the notify makes sure a waiter that has just read the old count is
  // already asleep, or the wake-up would be lost.
  if (value == 1) {
    { std::lock_guard lock(DispatcherLock()); }
    DispatcherChanged().notify_all();
  }
}

void ExWaitForRundownProtectionRelease(PEX_RUNDOWN_REF ref) {
  CheckIrqlAtMost(APC_LEVEL, 0x52554E44);
  // Nothing held: run down at once, without the dispatcher's lock.
  if ((ref->Count.fetch_or(1) | 1) == 1) return;
  std::unique_lock lock(DispatcherLock());
  DispatcherChanged().wait(lock, [ref] { return ref->Count.load() == 1; });
}

void ExRundownCompleted(PEX_RUNDOWN_REF ref) {
  // No references and the run-down bit set, so further acquires fail until the count is
  // initialized again.
  ref->Count = 1;
}

namespace {

EX_RUNDOWN_REF& ThreadSlot(PEX_RUNDOWN_REF_CACHE_AWARE ref) {
  // A thread's shard number picks one of the 16 slots; threads whose numbers differ by a multiple
  // of 16 share one.
  return ref->slots[platform::ShardedSharedMutex::ThreadShard() % kCacheAwareSlots].ref;
}

// The references of every slot together: a slot may count below none where
// references taken elsewhere were given back.
ULONG_PTR HeldReferences(PEX_RUNDOWN_REF_CACHE_AWARE ref) {
  ULONG_PTR held = 0;
  // The unsigned sum wraps, which is what makes it right: a reference taken in one slot (2) and
  // given back in another (0 - 2) add up to 0. Bit 0 is masked out because it is the run-down
  // mark.
  for (auto& slot : ref->slots) held += slot.ref.Count.load() & ~ULONG_PTR{1};
  return held;
}

}  // namespace

SIZE_T ExSizeOfRundownProtectionCacheAware() {
  return sizeof(EX_RUNDOWN_REF_CACHE_AWARE);
}

void ExInitializeRundownProtectionCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE ref, SIZE_T) {
  // Builds the object in the caller's raw storage, with all slot counts at zero.
  new (ref) EX_RUNDOWN_REF_CACHE_AWARE{};
}

void ExReInitializeRundownProtectionCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE ref) {
  for (auto& slot : ref->slots) slot.ref.Count = 0;
}

BOOLEAN ExAcquireRundownProtectionCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE ref) {
  return ExAcquireRundownProtection(&ThreadSlot(ref));
}

void ExReleaseRundownProtectionCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE ref) {
  // Once run-down began, every release may be the last one of all slots.
  if (ThreadSlot(ref).Count.fetch_sub(2) & 1) {
    { std::lock_guard lock(DispatcherLock()); }
    DispatcherChanged().notify_all();
  }
}

void ExWaitForRundownProtectionReleaseCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE ref) {
  CheckIrqlAtMost(APC_LEVEL, 0x52554E44);
  // All slots are closed before any are summed. Otherwise a thread could still acquire in an open
  // slot after that slot had been counted.
  for (auto& slot : ref->slots) slot.ref.Count.fetch_or(1);
  if (HeldReferences(ref) == 0) return;
  std::unique_lock lock(DispatcherLock());
  DispatcherChanged().wait(lock, [ref] { return HeldReferences(ref) == 0; });
}

void ExRundownCompletedCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE ref) {
  for (auto& slot : ref->slots) slot.ref.Count = 1;
}

namespace {
// One mutex for all interlocked lists, so an entry's link, the head and the depth change together.
std::mutex& SListLock() {
  static std::mutex m;
  return m;
}
}  // namespace

void ExInitializeSListHead(PSLIST_HEADER head) {
  head->First = nullptr;
  head->Depth = 0;
}

PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry) {
  std::lock_guard lock(SListLock());
  PSLIST_ENTRY previous = head->First;
  entry->Next = previous;
  head->First = entry;
  ++head->Depth;
  return previous;
}

PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER head) {
  std::lock_guard lock(SListLock());
  PSLIST_ENTRY entry = head->First;
  if (entry) {
    head->First = entry->Next;
    --head->Depth;
  }
  return entry;
}

// Detaches the whole chain in one step; the caller then owns it and follows Next until null.
PSLIST_ENTRY ExInterlockedFlushSList(PSLIST_HEADER head) {
  std::lock_guard lock(SListLock());
  PSLIST_ENTRY entry = head->First;
  head->First = nullptr;
  head->Depth = 0;
  return entry;
}

USHORT ExQueryDepthSList(PSLIST_HEADER head) {
  std::lock_guard lock(SListLock());
  return head->Depth;
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
  lock->Flag.clear();
}

// The IRQL goes up before the lock is tried and, in KeReleaseSpinLock, comes down only after it is
// free, so the lock is not held below DISPATCH_LEVEL.
void KeAcquireSpinLock(PKSPIN_LOCK lock, KIRQL* oldIrql) {
  KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
  while (lock->Flag.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql) {
  lock->Flag.clear(std::memory_order_release);
  KeLowerIrql(oldIrql);
}

// The mutex is an auto-reset event that starts signaled, meaning free. A satisfied wait resets it,
// so one thread at a time gets through.
void ExInitializeFastMutex(FAST_MUTEX* mutex) {
  KeInitializeEvent(&mutex->Event, SynchronizationEvent, TRUE);
}

void ExAcquireFastMutex(FAST_MUTEX* mutex) {
  KeWaitForSingleObject(&mutex->Event, Executive, KernelMode, FALSE, nullptr);
  KIRQL old = 0;
  KeRaiseIrql(APC_LEVEL, &old);
  // Written only once the event is won, so this field belongs to the current owner.
  mutex->OldIrql = old;
}

void ExReleaseFastMutex(FAST_MUTEX* mutex) {
  // Read before the event is set: from then on the next owner may store its own level here.
  KIRQL old = mutex->OldIrql;
  KeSetEvent(&mutex->Event, 0, FALSE);
  KeLowerIrql(old);
}

namespace {
void InitializeLookaside(LOOKASIDE_LIST* list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                         SIZE_T size, ULONG tag, USHORT depth, POOL_TYPE type) {
  ExInitializeSListHead(&list->ListHead);
  // A depth of zero selects the default of 256 cached blocks.
  list->Depth = depth ? depth : 256;
  list->TotalAllocates = list->AllocateMisses = list->TotalFrees = list->FreeMisses = 0;
  list->Type = type;
  list->Tag = tag;
  // A cached block holds the list link in its own first bytes, so it must be at least as large as
  // one: a request for 4 bytes becomes 8 where pointers take 8.
  list->Size = static_cast<ULONG>(size < sizeof(SLIST_ENTRY) ? sizeof(SLIST_ENTRY) : size);
  list->Allocate = allocate ? allocate : &ExAllocatePoolWithTag;
  list->Free = free ? free : &PoolFree;
}

PVOID AllocateFromLookaside(LOOKASIDE_LIST* list) {
  ++list->TotalAllocates;
  // A reused block comes back as it was left, with its first bytes overwritten by the link. Only
  // an empty list goes on to the allocator and counts as a miss.
  if (PSLIST_ENTRY entry = InterlockedPopEntrySList(&list->ListHead)) return entry;
  ++list->AllocateMisses;
  return list->Allocate(list->Type, list->Size, list->Tag);
}

void FreeToLookaside(LOOKASIDE_LIST* list, PVOID entry) {
  ++list->TotalFrees;
  // Blocks are kept while the list is shorter than its depth; beyond that they go to the free
  // routine and count as a miss.
  if (ExQueryDepthSList(&list->ListHead) < list->Depth) {
    InterlockedPushEntrySList(&list->ListHead, static_cast<PSLIST_ENTRY>(entry));
    return;
  }
  ++list->FreeMisses;
  list->Free(entry);
}

// Frees only the blocks cached at this moment; those still handed out remain the caller's.
void DeleteLookaside(LOOKASIDE_LIST* list) {
  while (PSLIST_ENTRY entry = InterlockedPopEntrySList(&list->ListHead)) list->Free(entry);
}
}  // namespace

void ExInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG, SIZE_T size, ULONG tag,
                                     USHORT depth) {
  InitializeLookaside(list, allocate, free, size, tag, depth, NonPagedPool);
}
void ExInitializePagedLookasideList(PAGED_LOOKASIDE_LIST* list, PALLOCATE_FUNCTION allocate,
                                    PFREE_FUNCTION free, ULONG, SIZE_T size, ULONG tag,
                                    USHORT depth) {
  InitializeLookaside(list, allocate, free, size, tag, depth, PagedPool);
}
PVOID ExAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list) {
  return AllocateFromLookaside(list);
}
void ExFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, PVOID entry) {
  FreeToLookaside(list, entry);
}
PVOID ExAllocateFromPagedLookasideList(PAGED_LOOKASIDE_LIST* list) {
  CheckIrqlAtMost(APC_LEVEL, 0x504C4B41);
  return AllocateFromLookaside(list);
}
void ExFreeToPagedLookasideList(PAGED_LOOKASIDE_LIST* list, PVOID entry) {
  FreeToLookaside(list, entry);
}
void ExDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list) {
  DeleteLookaside(list);
}
void ExDeletePagedLookasideList(PAGED_LOOKASIDE_LIST* list) {
  DeleteLookaside(list);
}

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES, HANDLE,
                              PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine, PVOID context) {
  // Asked before anything is created, so an injected failure leaves no thread or handle behind.
  if (NTSTATUS failure = InjectedFailure("PsCreateSystemThread")) return failure;
  if (!threadHandle || !startRoutine) return STATUS_INVALID_PARAMETER;
  Kernel::State& s = Kernel::Current().state();
  ETHREAD* thread;
  {
    std::lock_guard lock(s.mutex);
    thread = s.NewThread(s.system, true);
    thread->startAddress = reinterpret_cast<ULONG_PTR>(startRoutine);
    *threadHandle = s.InsertHandle(thread, ObjectKind::kThread, desiredAccess, true);
  }
  if (clientId) {
    clientId->UniqueProcess = KsimIdToHandle(4);
    clientId->UniqueThread = KsimIdToHandle(thread->id);
  }
  // The captures are copies, as the host thread outlives this call. The handle and client id are
  // filled in before it starts, so the routine can already rely on them.
  std::thread host([thread, startRoutine, context] {
    {
      ContextSwitch context_switch(thread, KernelMode);
      RunThreadNotifications(thread, true);
      try {
        startRoutine(context);
      } catch (const SystemThreadExit&) {
      }
      thread->terminating = true;
      RunThreadNotifications(thread, false);
    }
    // Signaled last, after the exit notifications and after the thread's context is left, so
    // whoever waits on the thread finds both done.
    SignalObject(&thread->Header);
  });
  std::lock_guard lock(s.mutex);
  s.systemThreads.push_back(std::move(host));
  return STATUS_SUCCESS;
}

// Unwinds the routine's frames back to the catch in PsCreateSystemThread, running destructors on
// the way. It must therefore be called on a thread started there.
NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus) {
  throw SystemThreadExit{exitStatus};
}

LONG KeSetBasePriorityThread(PKTHREAD thread, LONG increment) {
  LONG previous = thread->basePriority;
  thread->basePriority = increment;
  return previous;
}

LONG KsimBasePriorityIncrement(PKTHREAD thread) {
  return thread->basePriority;
}

void KsimJoinSystemThreads() {
  Kernel* kernel = Kernel::CurrentOrNull();
  if (!kernel) return;
  Kernel::State& s = kernel->state();
  // The list is swapped out under the lock but joined without it, since a running thread may need
  // that lock to finish. A joined thread may have started others, so the loop repeats until the
  // list stays empty.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(s.mutex);
      threads.swap(s.systemThreads);
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
  }
}

}  // namespace platform::kernel
