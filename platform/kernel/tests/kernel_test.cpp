/*
 * Checks pool accounting by tag, the plain and cache-aware push locks, and reading values back
 * from the kernel's registry. The lock tests start threads that must block, and compare a flag
 * each thread sets after getting the lock with what the main thread still holds. Pool counters and
 * registry content outlast a single call, so each test frees or clears what it depends on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/kernel/pool.h"
#include "platform/kernel/push_lock.h"
#include "platform/kernel/registry.h"

namespace platform::kernel {
namespace {

TEST(KernelPool, CountsAndFailsByTag) {
  constexpr ULONG tag = PoolTag("Test");
  // The first character lands in the lowest byte: 'T' 0x54, 'e' 0x65, 's' 0x73, 't' 0x74 make
  // 0x74736554.
  EXPECT_EQ(tag, 0x74736554u);
  void* a = ExAllocatePoolWithTag(PagedPool, 10, tag);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(PoolOutstandingForTesting(tag), 1);
  PoolFailTagAfterForTesting(tag, 0);
  // With a count of 0 the very next allocation of this tag fails, while another tag still
  // succeeds. The failed call must not be counted, as the single free below brings the tag to 0.
  EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 10, tag), nullptr);
  void* other = ExAllocatePoolWithTag(PagedPool, 10, PoolTag("Othr"));
  EXPECT_NE(other, nullptr);
  ExFreePoolWithTag(other, PoolTag("Othr"));
  PoolFailTagAfterForTesting(tag, -1);
  ExFreePoolWithTag(a, tag);
  EXPECT_EQ(PoolOutstandingForTesting(tag), 0);
}

TEST(KernelPushLock, ExclusiveExcludesShared) {
  EX_PUSH_LOCK lock;
  FltInitializePushLock(&lock);
  FltAcquirePushLockShared(&lock);
  FltAcquirePushLockShared(&lock);
  std::atomic<bool> got{false};
  std::thread writer([&] {
    FltAcquirePushLockExclusive(&lock);
    got = true;
    FltReleasePushLock(&lock);
  });
  FltReleasePushLock(&lock);
  // One shared hold is left, so this is true however the threads are scheduled, even if the writer
  // has not started yet.
  EXPECT_FALSE(got.load());
  FltReleasePushLock(&lock);
  writer.join();
  EXPECT_TRUE(got.load());
}

// Readers on many threads each take a slot; a writer waits for all of them
// and keeps every reader out while it holds the lock.
TEST(KernelPushLock, CacheAwareWriterWaitsForReadersOfEverySlot) {
  EX_PUSH_LOCK_CACHE_AWARE lock;
  ExInitializeCacheAwarePushLock(&lock);
  constexpr int kReaders = 5;
  // Sized in advance, so each reader thread writes an element of its own and the vector never
  // moves under them.
  std::vector<EX_PUSH_LOCK*> slots(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] { slots[i] = ExAcquireCacheAwarePushLockSharedEx(&lock, 0); });
  }
  for (auto& t : readers) t.join();
  std::atomic<bool> got{false};
  std::thread writer([&] {
    ExAcquireCacheAwarePushLockExclusive(&lock);
    got = true;
    ExReleaseCacheAwarePushLockExclusive(&lock);
  });
  // Given back on this thread, whichever slot each took.
  for (int i = 0; i + 1 < kReaders; ++i) ExReleaseCacheAwarePushLockSharedEx(slots[i], 0);
  EXPECT_FALSE(got.load());
  ExReleaseCacheAwarePushLockSharedEx(slots.back(), 0);
  writer.join();
  EXPECT_TRUE(got.load());
  ExAcquireCacheAwarePushLockExclusive(&lock);
  std::atomic<bool> read{false};
  std::thread reader([&] {
    EX_PUSH_LOCK* slot = ExAcquireCacheAwarePushLockSharedEx(&lock, 0);
    read = true;
    ExReleaseCacheAwarePushLockSharedEx(slot, 0);
  });
  // The exclusive hold is still in place, so the reader cannot have set its flag, whether it is
  // waiting or has yet to run.
  EXPECT_FALSE(read.load());
  ExReleaseCacheAwarePushLockExclusive(&lock);
  reader.join();
  EXPECT_TRUE(read.load());
}

TEST(KernelRegistry, ReadsValuesCaseInsensitively) {
  // Registry content is shared by the whole test program, so it is emptied before the one value is
  // stored.
  RegistryClearForTesting();
  RegistrySetValueForTesting(L"\\Registry\\Machine\\System\\Svc\\VxsData", L"CRL", REG_BINARY,
                             {1, 2});
  KernelKeyHandle key = 0;
  ASSERT_EQ(ZwOpenKey(&key, KEY_QUERY_VALUE, L"\\REGISTRY\\machine\\system\\svc\\vxsdata",
                      OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE),
            STATUS_SUCCESS);
  ULONG type = 0;
  std::vector<uint8_t> data;
  EXPECT_EQ(ZwQueryValueKey(key, L"crl", &type, &data), STATUS_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(ZwQueryValueKey(key, L"Other", &type, &data), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  EXPECT_EQ(ZwOpenKey(&key, KEY_QUERY_VALUE, L"\\Registry\\Machine\\Missing", 0),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
}  // namespace platform::kernel
