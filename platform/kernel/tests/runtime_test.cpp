#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/test_control.h"

namespace platform::kernel {
namespace {

class RuntimeTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    kernel_ = std::make_unique<Kernel>();
  }
  void TearDown() override {
    kernel_.reset();
    HostRootTest::TearDown();
  }
  std::unique_ptr<Kernel> kernel_;
};

template <class F>
ULONG BugCheckCode(F f) {
  try {
    f();
  } catch (const BugCheck& check) {
    return check.code();
  }
  return 0;
}

// The driver tells objects on the caller's stack from pool ones by these
// limits: each thread gets its own stack, the same on every call.
TEST_F(RuntimeTest, StackLimitsHoldTheCallingThreadsLocals) {
  auto check = [] {
    int local = 0;
    ULONG_PTR low = 0, high = 0;
    IoGetStackLimits(&low, &high);
    const auto address = reinterpret_cast<ULONG_PTR>(&local);
    EXPECT_LE(low, address);
    EXPECT_LT(address, high);
    ULONG_PTR again_low = 0, again_high = 0;
    IoGetStackLimits(&again_low, &again_high);
    EXPECT_EQ(again_low, low);
    EXPECT_EQ(again_high, high);
    return low;
  };
  const ULONG_PTR main_low = check();
  ULONG_PTR other_low = 0;
  std::thread other([&] { other_low = check(); });
  other.join();
  EXPECT_NE(other_low, main_low);
}

TEST_F(RuntimeTest, IrqlRulesAreBugChecks) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER timeout;
  timeout.QuadPart = -10'000;  // 1 ms
  KIRQL old = 0;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(
      BugCheckCode([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout); }),
      IRQL_NOT_LESS_OR_EQUAL);
  // A zero time-out only polls, which DISPATCH_LEVEL allows.
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_EQ(BugCheckCode([] { ExAllocatePoolWithTag(PagedPool, 8, PoolTag("Tirq")); }),
            BAD_POOL_CALLER);
  // System services run at PASSIVE_LEVEL only.
  EXPECT_EQ(BugCheckCode([] { ZwClose(nullptr); }), IRQL_NOT_LESS_OR_EQUAL);
  KeLowerIrql(old);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  EXPECT_EQ(ZwClose(nullptr), STATUS_INVALID_HANDLE);
}

TEST_F(RuntimeTest, FreeWithTheWrongTagIsABugCheck) {
  void* p = ExAllocatePoolWithTag(NonPagedPool, 16, PoolTag("Tone"));
  try {
    ExFreePoolWithTag(p, PoolTag("Ttwo"));
    FAIL() << "no bug check";
  } catch (const BugCheck& check) {
    EXPECT_EQ(check.code(), BAD_POOL_CALLER);
    EXPECT_EQ(check.parameter(0), 0x0Au);
  }
  ExFreePoolWithTag(p, PoolTag("Tone"));
  EXPECT_EQ(PoolOutstandingForTesting(PoolTag("Tone")), 0);
  EXPECT_EQ(BugCheckCode([&] { ExFreePoolWithTag(p, PoolTag("Tone")); }), BAD_POOL_CALLER);
}

TEST_F(RuntimeTest, PoolFailsOnlyTheChosenOrdinalOfATag) {
  constexpr ULONG tag = PoolTag("Tord");
  PoolFailTagOrdinalForTesting(tag, 2);
  std::vector<bool> got;
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i) {
    void* p = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
    got.push_back(p != nullptr);
    if (p) blocks.push_back(p);
  }
  EXPECT_EQ(got, (std::vector<bool>{true, false, true, true}));
  for (void* p : blocks) ExFreePoolWithTag(p, tag);
  EXPECT_EQ(PoolOutstandingForTesting(tag), 0);
}

TEST_F(RuntimeTest, WaitsOnSeveralObjects) {
  KEVENT a, b;
  KeInitializeEvent(&a, SynchronizationEvent, FALSE);
  KeInitializeEvent(&b, NotificationEvent, FALSE);
  PVOID both[] = {&a, &b};
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  EXPECT_EQ(
      KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
      STATUS_TIMEOUT);
  KeSetEvent(&b, 0, FALSE);
  EXPECT_EQ(
      KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
      STATUS_WAIT_0 + 1);
  EXPECT_EQ(
      KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
      STATUS_TIMEOUT);
  KeSetEvent(&a, 0, FALSE);
  EXPECT_EQ(
      KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
      STATUS_WAIT_0);
  // The synchronisation event was consumed by the wait, the notification one stays.
  EXPECT_EQ(KeReadStateEvent(&a), 0);
  EXPECT_EQ(KeReadStateEvent(&b), 1);
  // An absolute time already past ends the wait at once.
  LARGE_INTEGER past;
  KeQuerySystemTime(&past);
  past.QuadPart -= 10'000'000;
  EXPECT_EQ(KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);
}

TEST_F(RuntimeTest, QueueRundownHandsBackEntriesAndWakesWaiters) {
  KQUEUE queue;
  KeInitializeQueue(&queue, 0);
  LIST_ENTRY entries[3];
  LARGE_INTEGER timeout;
  timeout.QuadPart = -10'000;
  EXPECT_EQ(KeRemoveQueue(&queue, KernelMode, &timeout),
            reinterpret_cast<PLIST_ENTRY>(ULONG_PTR{STATUS_TIMEOUT}));
  KeInsertQueue(&queue, &entries[0]);
  EXPECT_EQ(KeRemoveQueue(&queue, KernelMode, &timeout), &entries[0]);
  std::atomic<PLIST_ENTRY> waiterGot{nullptr};
  std::thread waiter([&] { waiterGot = KeRemoveQueue(&queue, KernelMode, nullptr); });
  KeInsertQueue(&queue, &entries[1]);
  waiter.join();
  EXPECT_EQ(waiterGot.load(), &entries[1]);
  KeInsertQueue(&queue, &entries[1]);
  KeInsertQueue(&queue, &entries[2]);
  PLIST_ENTRY rest = KeRundownQueue(&queue);
  ASSERT_EQ(rest, &entries[1]);
  EXPECT_EQ(rest->Flink, &entries[2]);
  EXPECT_EQ(rest->Flink->Flink, &entries[1]);
  EXPECT_EQ(KeRemoveQueue(&queue, KernelMode, nullptr),
            reinterpret_cast<PLIST_ENTRY>(ULONG_PTR{STATUS_ABANDONED}));

  // A waiter on an empty queue is released by the rundown.
  KQUEUE empty;
  KeInitializeQueue(&empty, 0);
  std::atomic<PLIST_ENTRY> released{nullptr};
  std::thread blocked([&] { released = KeRemoveQueue(&empty, KernelMode, nullptr); });
  EXPECT_EQ(KeRundownQueue(&empty), nullptr);
  blocked.join();
  EXPECT_EQ(released.load(), reinterpret_cast<PLIST_ENTRY>(ULONG_PTR{STATUS_ABANDONED}));
}

// A cache-aware reference given back on another thread than the one that
// took it still counts: the run-down waits for the last of them all.
TEST_F(RuntimeTest, CacheAwareRundownWaitsForReferencesGivenBackAnywhere) {
  EX_RUNDOWN_REF_CACHE_AWARE ref;
  ExInitializeRundownProtectionCacheAware(&ref, ExSizeOfRundownProtectionCacheAware());
  ASSERT_TRUE(ExAcquireRundownProtectionCacheAware(&ref));
  ASSERT_TRUE(ExAcquireRundownProtectionCacheAware(&ref));
  // Threads are given shards in turn: some of these are not this one's.
  std::vector<std::thread> releasers;
  std::atomic<int> taken{0};
  for (int i = 0; i < 3; ++i) {
    releasers.emplace_back([&] {
      if (ExAcquireRundownProtectionCacheAware(&ref)) ++taken;
    });
  }
  for (auto& t : releasers) t.join();
  ASSERT_EQ(taken.load(), 3);
  std::thread other([&] {
    for (int i = 0; i < 4; ++i) ExReleaseRundownProtectionCacheAware(&ref);
  });
  other.join();
  KEVENT started;
  KeInitializeEvent(&started, NotificationEvent, FALSE);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    KeSetEvent(&started, 0, FALSE);
    ExWaitForRundownProtectionReleaseCacheAware(&ref);
    done = true;
  });
  KeWaitForSingleObject(&started, Executive, KernelMode, FALSE, nullptr);
  EXPECT_FALSE(done.load());
  ExReleaseRundownProtectionCacheAware(&ref);
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(ExAcquireRundownProtectionCacheAware(&ref));
  ExRundownCompletedCacheAware(&ref);
  ExReInitializeRundownProtectionCacheAware(&ref);
  EXPECT_TRUE(ExAcquireRundownProtectionCacheAware(&ref));
  ExReleaseRundownProtectionCacheAware(&ref);
}

TEST_F(RuntimeTest, RundownWaitsForReleaseThenRefusesAcquire) {
  EX_RUNDOWN_REF ref;
  ExInitializeRundownProtection(&ref);
  ASSERT_TRUE(ExAcquireRundownProtection(&ref));
  KEVENT started;
  KeInitializeEvent(&started, NotificationEvent, FALSE);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    KeSetEvent(&started, 0, FALSE);
    ExWaitForRundownProtectionRelease(&ref);
    done = true;
  });
  KeWaitForSingleObject(&started, Executive, KernelMode, FALSE, nullptr);
  EXPECT_FALSE(done.load());
  ExReleaseRundownProtection(&ref);
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(ExAcquireRundownProtection(&ref));
  ExRundownCompleted(&ref);
  ExReInitializeRundownProtection(&ref);
  EXPECT_TRUE(ExAcquireRundownProtection(&ref));
  ExReleaseRundownProtection(&ref);
}

struct ThreadContextSeen {
  KEVENT stop;
  HANDLE pid = nullptr;
  BOOLEAN system = FALSE;
};

void SystemThreadMain(PVOID context) {
  auto* seen = static_cast<ThreadContextSeen*>(context);
  seen->pid = PsGetCurrentProcessId();
  seen->system = PsIsSystemThread(PsGetCurrentThread());
  KeWaitForSingleObject(&seen->stop, Executive, KernelMode, FALSE, nullptr);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(RuntimeTest, SystemThreadRunsInSystemAndIsWaitable) {
  ThreadContextSeen seen;
  KeInitializeEvent(&seen.stop, NotificationEvent, FALSE);
  HANDLE handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, &SystemThreadMain, &seen),
            STATUS_SUCCESS);
  PVOID thread = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  ZwClose(handle);
  KeSetEvent(&seen.stop, 0, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  EXPECT_EQ(KsimHandleToId(seen.pid), 4u);
  EXPECT_TRUE(seen.system);
  test::JoinSystemThreads();
  EXPECT_EQ(test::OutstandingReferences(), 0);
}

TEST_F(RuntimeTest, LookasideCountsHitsAndMissesAndReturnsPool) {
  NPAGED_LOOKASIDE_LIST list;
  constexpr ULONG tag = PoolTag("Tlka");
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 32, tag, 2);
  void* a = ExAllocateFromNPagedLookasideList(&list);
  void* b = ExAllocateFromNPagedLookasideList(&list);
  void* c = ExAllocateFromNPagedLookasideList(&list);
  ExFreeToNPagedLookasideList(&list, a);
  ExFreeToNPagedLookasideList(&list, b);
  ExFreeToNPagedLookasideList(&list, c);  // beyond the depth: back to pool
  EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), b);
  EXPECT_EQ(list.AllocateMisses, 3u);
  EXPECT_EQ(list.FreeMisses, 1u);
  EXPECT_EQ(list.TotalAllocates, 4u);
  ExFreeToNPagedLookasideList(&list, b);
  ExDeleteNPagedLookasideList(&list);
  EXPECT_EQ(PoolOutstandingForTesting(tag), 0);
}

TEST_F(RuntimeTest, VersionAndRoutineTableAreSwitchable) {
  ULONG major = 0, minor = 0, build = 0;
  PsGetVersion(&major, &minor, &build, nullptr);
  EXPECT_EQ(build, 3790u);
  EXPECT_EQ(major * 10 + minor, 52u);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"KeAreAllApcsDisabled");
  EXPECT_NE(MmGetSystemRoutineAddress(&name), nullptr);
  test::SetRoutineAvailable("KeAreAllApcsDisabled", false);
  EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
  RtlInitUnicodeString(&name, u"FsRtlCreateSectionForDataScan");
  EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
  kernel_->set_version(KernelVersion{5, 1, 2600, 3, u"Service Pack 3"});
  PsGetVersion(&major, &minor, &build, nullptr);
  EXPECT_EQ(build, 2600u);
}

NTSTATUS g_endedLogon = 0;
NTSTATUS OnLogonEnded(PLUID id) {
  g_endedLogon = static_cast<NTSTATUS>(id->LowPart);
  return STATUS_SUCCESS;
}

TEST_F(RuntimeTest, TokensCarryTheLogonSessionAndItsEndIsNotified) {
  platform::security::LogonSession session;
  session.logonType = platform::security::kLogonTypeNetwork;
  session.userName = L"alice";
  LUID logon = test::AddLogonSession(session);
  test::ProcessStart start;
  start.imagePath = u"\\Device\\HarddiskVolume1\\svc.exe";
  start.identity = {1000, 1000, {}, 0};
  start.logonId = logon;
  test::ProcessOutcome outcome = test::StartProcess(start);
  PACCESS_TOKEN token = PsReferencePrimaryToken(outcome.process);
  LUID seen{};
  EXPECT_EQ(SeQueryAuthenticationIdToken(token, &seen), STATUS_SUCCESS);
  EXPECT_EQ(seen, logon);
  PVOID info = nullptr;
  ASSERT_EQ(SeQueryInformationToken(token, TokenStatistics, &info), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<TOKEN_STATISTICS*>(info)->AuthenticationId, logon);
  ExFreePool(info);
  ASSERT_EQ(SeQueryInformationToken(token, TokenUser, &info), STATUS_SUCCESS);
  platform::security::Sid user;
  const auto* sid = static_cast<const BYTE*>(static_cast<TOKEN_USER*>(info)->User.Sid);
  ASSERT_EQ(platform::security::SidFromBinary(sid, 8 + 4 * sid[1], &user), ERROR_SUCCESS);
  EXPECT_EQ(user, platform::security::SidFromUid(1000));
  ExFreePool(info);
  PsDereferencePrimaryToken(token);

  ASSERT_EQ(SeRegisterLogonSessionTerminatedRoutine(&OnLogonEnded), STATUS_SUCCESS);
  EXPECT_TRUE(test::EndLogonSession(logon));
  EXPECT_EQ(g_endedLogon, static_cast<NTSTATUS>(logon.LowPart));
  EXPECT_EQ(SeUnregisterLogonSessionTerminatedRoutine(&OnLogonEnded), STATUS_SUCCESS);
  test::ExitProcess(outcome.processId, 0);
  EXPECT_EQ(test::OutstandingReferences(), 0);
}

}  // namespace
}  // namespace platform::kernel

namespace platform::kernel {
namespace {

// A release past the semaphore's limit raises STATUS_SEMAPHORE_LIMIT_EXCEEDED,
// which nothing handles here, and leaves the count as it was.
TEST_F(RuntimeTest, ASemaphoreReleasedPastItsLimitRaisesAndKeepsItsCount) {
  KSEMAPHORE semaphore;
  KeInitializeSemaphore(&semaphore, 0, 2);
  EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 2, FALSE), 0);
  ULONG_PTR raised = 0;
  try {
    KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
  } catch (const BugCheck& check) {
    EXPECT_EQ(check.code(), KMODE_EXCEPTION_NOT_HANDLED);
    raised = check.parameter(0);
  }
  EXPECT_EQ(raised, static_cast<ULONG>(STATUS_SEMAPHORE_LIMIT_EXCEEDED));
  EXPECT_EQ(semaphore.Header.SignalState, 2);
  LARGE_INTEGER none{};
  EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &none), STATUS_SUCCESS);
  EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 1, FALSE), 1);
}

// Host threads that call in run as System threads of their own; those end and
// are freed with the host thread, unless a reference still holds them.
TEST_F(RuntimeTest, HostThreadsSystemThreadsGoWithThem) {
  PsGetCurrentThread();
  const size_t held = test::HeldObjects();
  for (int i = 0; i < 50; ++i) {
    std::thread([] { EXPECT_NE(PsGetCurrentThread(), nullptr); }).join();
  }
  EXPECT_EQ(test::HeldObjects(), held);
  PETHREAD kept = nullptr;
  std::thread([&] {
    kept = PsGetCurrentThread();
    ObReferenceObject(kept);
  }).join();
  EXPECT_EQ(test::HeldObjects(), held + 1);
  ObDereferenceObject(kept);
  EXPECT_EQ(test::HeldObjects(), held);
}

// An exited process the machine may let go of is freed, with its thread,
// token and image file object, once the last reference to it goes.
TEST_F(RuntimeTest, AReleasedProcessIsFreedWithItsLastReference) {
  PsGetCurrentThread();
  const size_t held = test::HeldObjects();
  test::ProcessStart start;
  start.imagePath = u"\\Device\\HarddiskVolume1\\Windows\\notepad.exe";
  const test::ProcessOutcome outcome = test::StartProcess(start);
  ASSERT_EQ(outcome.status, STATUS_SUCCESS);
  PEPROCESS process = nullptr;
  ASSERT_EQ(PsLookupProcessByProcessId(KsimIdToHandle(outcome.processId), &process),
            STATUS_SUCCESS);
  EXPECT_EQ(test::ExitProcess(outcome.processId, 0), STATUS_SUCCESS);
  test::ReleaseProcess(outcome.processId);
  EXPECT_GT(test::HeldObjects(), held);  // the reference holds it
  ObDereferenceObject(process);
  EXPECT_EQ(test::HeldObjects(), held);
  EXPECT_EQ(test::OutstandingReferences(), 0);
}

}  // namespace
}  // namespace platform::kernel
