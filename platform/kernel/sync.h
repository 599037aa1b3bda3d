#pragma once

#include <atomic>
#include <cstddef>

#include "platform/kernel/pool.h"
#include "platform/kernel/runtime.h"

// Dispatcher objects and waits, kernel queues, rundown protection, interlocked
// operations and lists, lookaside lists, spin locks and system threads.
namespace platform::kernel {

// The head every waitable object starts with: its type and signal state.
enum KOBJECTS : UCHAR {
  EventNotificationObject = 0,
  EventSynchronizationObject = 1,
  MutantObject = 2,
  ProcessObject = 3,
  QueueObject = 4,
  SemaphoreObject = 5,
  ThreadObject = 6,
};

struct DISPATCHER_HEADER {
  UCHAR Type = 0;
  UCHAR Reserved[3] = {};
  LONG SignalState = 0;
};

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum KWAIT_REASON { Executive = 0, UserRequest = 6, WrQueue = 15 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };

struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PKEVENT event, LONG increment, BOOLEAN wait);
LONG KeResetEvent(PKEVENT event);
void KeClearEvent(PKEVENT event);
LONG KeReadStateEvent(PKEVENT event);

struct KSEMAPHORE {
  DISPATCHER_HEADER Header;
  LONG Limit = 0;
};
void KeInitializeSemaphore(KSEMAPHORE* semaphore, LONG count, LONG limit);
LONG KeReleaseSemaphore(KSEMAPHORE* semaphore, LONG increment, LONG adjustment, BOOLEAN wait);

// Waits on events, semaphores, queues, threads and processes. The time-out is
// in 100 ns units: negative relative, positive absolute system time, null
// forever. STATUS_TIMEOUT (0x102) when it runs out. A wait with a time-out
// other than zero above APC level is a bug check.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType,
                                  KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                                  PLARGE_INTEGER timeout, PVOID waitBlocks);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);

// Kernel queues. KeRemoveQueue gives an entry, or the status cast to a
// pointer: STATUS_TIMEOUT, or STATUS_ABANDONED once the queue is run down.
struct KQUEUE {
  DISPATCHER_HEADER Header;
  LIST_ENTRY EntryListHead;
  ULONG MaximumCount = 0;
  bool RunDown = false;
};
using PKQUEUE = KQUEUE*;
void KeInitializeQueue(PKQUEUE queue, ULONG count);
LONG KeInsertQueue(PKQUEUE queue, PLIST_ENTRY entry);
LONG KeInsertHeadQueue(PKQUEUE queue, PLIST_ENTRY entry);
PLIST_ENTRY KeRemoveQueue(PKQUEUE queue, KPROCESSOR_MODE mode, PLARGE_INTEGER timeout);
// Ends the queue: waiters get STATUS_ABANDONED; the entries still queued come
// back as a headless circular list (its first entry), or null.
PLIST_ENTRY KeRundownQueue(PKQUEUE queue);
LONG KeReadStateQueue(PKQUEUE queue);

// Rundown protection.
struct EX_RUNDOWN_REF {
  std::atomic<ULONG_PTR> Count{0};  // references * 2, bit 0 set once run down
};
using PEX_RUNDOWN_REF = EX_RUNDOWN_REF*;
void ExInitializeRundownProtection(PEX_RUNDOWN_REF ref);
void ExReInitializeRundownProtection(PEX_RUNDOWN_REF ref);
BOOLEAN ExAcquireRundownProtection(PEX_RUNDOWN_REF ref);
void ExReleaseRundownProtection(PEX_RUNDOWN_REF ref);
void ExWaitForRundownProtectionRelease(PEX_RUNDOWN_REF ref);
void ExRundownCompleted(PEX_RUNDOWN_REF ref);

// Cache-aware rundown protection: one reference count per processor (here,
// per thread shard), each on a cache line of its own, so that references
// taken on different processors write no common line. A reference may be
// given back on another processor than the one that took it: the run-down
// waits until the counts together come to none.
inline constexpr std::size_t kCacheAwareSlots = 16;
struct EX_RUNDOWN_REF_CACHE_AWARE {
  // 64 bytes apart: no two counts on one cache line, however the whole is
  // aligned.
  struct Slot {
    EX_RUNDOWN_REF ref;
    char pad[64 - sizeof(EX_RUNDOWN_REF)];
  };
  Slot slots[kCacheAwareSlots];
};
using PEX_RUNDOWN_REF_CACHE_AWARE = EX_RUNDOWN_REF_CACHE_AWARE*;
// In storage of the caller's, of ExSizeOfRundownProtectionCacheAware() bytes.
SIZE_T ExSizeOfRundownProtectionCacheAware();
void ExInitializeRundownProtectionCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE ref, SIZE_T size);
void ExReInitializeRundownProtectionCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE ref);
BOOLEAN ExAcquireRundownProtectionCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE ref);
void ExReleaseRundownProtectionCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE ref);
void ExWaitForRundownProtectionReleaseCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE ref);
void ExRundownCompletedCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE ref);

// Interlocked operations.
inline LONG InterlockedIncrement(volatile LONG* value) {
  return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(volatile LONG* value) {
  return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(volatile LONG* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(volatile LONG* target, LONG value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedOr(volatile LONG* target, LONG value) {
  return __atomic_fetch_or(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(volatile LONG* target, LONG value) {
  return __atomic_fetch_and(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONGLONG InterlockedCompareExchange64(volatile LONGLONG* target, LONGLONG exchange,
                                             LONGLONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONGLONG InterlockedIncrement64(volatile LONGLONG* value) {
  return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedOr64(volatile LONGLONG* target, LONGLONG value) {
  return __atomic_fetch_or(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange,
                                               PVOID comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}

// Singly linked interlocked lists.
struct SLIST_ENTRY {
  SLIST_ENTRY* Next;
};
using PSLIST_ENTRY = SLIST_ENTRY*;
struct SLIST_HEADER {
  SLIST_ENTRY* First = nullptr;
  USHORT Depth = 0;
};
using PSLIST_HEADER = SLIST_HEADER*;
void ExInitializeSListHead(PSLIST_HEADER head);
PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry);
PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER head);
PSLIST_ENTRY ExInterlockedFlushSList(PSLIST_HEADER head);
USHORT ExQueryDepthSList(PSLIST_HEADER head);

// Spin locks raise to DISPATCH_LEVEL while held.
struct KSPIN_LOCK {
  std::atomic_flag Flag = ATOMIC_FLAG_INIT;
};
using PKSPIN_LOCK = KSPIN_LOCK*;
void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, KIRQL* oldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql);

// Fast mutexes raise to APC_LEVEL while held.
struct FAST_MUTEX {
  KEVENT Event;
  KIRQL OldIrql = 0;
};
void ExInitializeFastMutex(FAST_MUTEX* mutex);
void ExAcquireFastMutex(FAST_MUTEX* mutex);
void ExReleaseFastMutex(FAST_MUTEX* mutex);

// Lookaside lists: blocks of one size and tag kept for reuse, with the hit
// and miss counts a pool dump shows.
using PALLOCATE_FUNCTION = PVOID (*)(POOL_TYPE type, SIZE_T size, ULONG tag);
using PFREE_FUNCTION = void (*)(PVOID buffer);
struct LOOKASIDE_LIST {
  SLIST_HEADER ListHead;
  USHORT Depth = 0;
  ULONG TotalAllocates = 0;
  ULONG AllocateMisses = 0;
  ULONG TotalFrees = 0;
  ULONG FreeMisses = 0;
  POOL_TYPE Type = NonPagedPool;
  ULONG Tag = 0;
  ULONG Size = 0;
  PALLOCATE_FUNCTION Allocate = nullptr;
  PFREE_FUNCTION Free = nullptr;
};
using NPAGED_LOOKASIDE_LIST = LOOKASIDE_LIST;
using PAGED_LOOKASIDE_LIST = LOOKASIDE_LIST;
void ExInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                     USHORT depth);
void ExInitializePagedLookasideList(PAGED_LOOKASIDE_LIST* list, PALLOCATE_FUNCTION allocate,
                                    PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                    USHORT depth);
PVOID ExAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list);
void ExFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, PVOID entry);
PVOID ExAllocateFromPagedLookasideList(PAGED_LOOKASIDE_LIST* list);
void ExFreeToPagedLookasideList(PAGED_LOOKASIDE_LIST* list, PVOID entry);
void ExDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list);
void ExDeletePagedLookasideList(PAGED_LOOKASIDE_LIST* list);

// System threads: a host thread in the System process, joined when the
// driver unloads (KsimJoinSystemThreads).
using PKSTART_ROUTINE = void (*)(PVOID context);
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess,
                              POBJECT_ATTRIBUTES attributes, HANDLE processHandle,
                              PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine, PVOID context);
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);
// Records the priority; the host scheduler is not changed.
LONG KeSetBasePriorityThread(PKTHREAD thread, LONG increment);
LONG KsimBasePriorityIncrement(PKTHREAD thread);
// Waits for every system thread the driver started; counts the ones left.
void KsimJoinSystemThreads();

}  // namespace platform::kernel
