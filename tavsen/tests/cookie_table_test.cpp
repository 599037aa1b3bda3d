#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tavsen/runtime/cookie_table.h"
#include "tavsen/testing/driver_test.h"

namespace tavsen {
namespace {

class CookieTableTest : public testing::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(Start([] { return TavsenCreateCookieTable(128); }, TavsenDestroyCookieTable),
              STATUS_SUCCESS);
  }
};

TEST_F(CookieTableTest, FirstCookieIsTheLastEntryAndFreeAdvancesTheGeneration) {
  int owner = 0;
  ULONG cookie = 0;
  ASSERT_EQ(TavsenAllocateCookie(&owner, &cookie), STATUS_SUCCESS);
  EXPECT_EQ(cookie, 0x200u);
  ASSERT_EQ(TavsenFreeCookie(cookie), STATUS_SUCCESS);
  ULONG again = 0;
  ASSERT_EQ(TavsenAllocateCookie(&owner, &again), STATUS_SUCCESS);
  EXPECT_EQ(again, 0x10200u);
  void* value = nullptr;
  EXPECT_EQ(TavsenLookupCookie(cookie, &value), STATUS_NOT_FOUND);  // the stale one
  ASSERT_EQ(TavsenLookupCookie(again, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, &owner);
  TavsenReleaseCookie(again);
  EXPECT_EQ(TavsenFreeCookie(again), STATUS_SUCCESS);
}

TEST_F(CookieTableTest, CookiesOutsideTheTableAreNotFound) {
  int owner = 0;
  ULONG cookie = 0;
  ASSERT_EQ(TavsenAllocateCookie(&owner, &cookie), STATUS_SUCCESS);
  // Index field 0 and indices past the 128 entries name no entry.
  for (ULONG bad : {0x0u, 0x10000u, 129u * 4, 0x3FFFu * 4, 0xFFFFFFFCu}) {
    void* value = &owner;
    EXPECT_EQ(TavsenLookupCookie(bad, &value), STATUS_NOT_FOUND) << std::hex << bad;
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(TavsenFreeCookie(bad), STATUS_NOT_FOUND);
  }
  EXPECT_EQ(TavsenFreeCookie(cookie), STATUS_SUCCESS);
  EXPECT_GE(TavsenCookieTableStatistics().lookupMisses, 5u);
}

TEST_F(CookieTableTest, TheTableHoldsExactly128) {
  std::vector<ULONG> cookies(128);
  for (auto& c : cookies) ASSERT_EQ(TavsenAllocateCookie(this, &c), STATUS_SUCCESS);
  ULONG extra = 0;
  EXPECT_EQ(TavsenAllocateCookie(this, &extra), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(TavsenCookieTableStatistics().allocationFailures, 1u);
  // Entries handed out last-in first-out: 512, 508, ... 4.
  EXPECT_EQ(cookies.front(), 0x200u);
  EXPECT_EQ(cookies.back(), 4u);
  for (ULONG c : cookies) EXPECT_EQ(TavsenFreeCookie(c), STATUS_SUCCESS);
}

TEST_F(CookieTableTest, ClosingRefusesAllocationsAndLookups) {
  ULONG cookie = 0;
  ASSERT_EQ(TavsenAllocateCookie(this, &cookie), STATUS_SUCCESS);
  TavsenBeginCookieTableClose();
  ULONG other = 0;
  EXPECT_EQ(TavsenAllocateCookie(this, &other), STATUS_FLT_DELETING_OBJECT);
  void* value = nullptr;
  EXPECT_EQ(TavsenLookupCookie(cookie, &value), STATUS_FLT_DELETING_OBJECT);
  // Destroy waits for the cookie still in use.
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    TavsenDestroyCookieTable();
    destroyed = true;
  });
  EXPECT_FALSE(destroyed.load());
  EXPECT_EQ(TavsenFreeCookie(cookie), STATUS_SUCCESS);
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(TavsenCookieTableState(), 0x80000000u);
}

// Each thread keeps the entry it freed last for its next cookie: entries kept
// so by other threads are still the table's, and cookies freed on another
// thread than their own give back what their allocation took.
TEST_F(CookieTableTest, EntriesOtherThreadsFreedLastAreStillHandedOut) {
  std::vector<std::thread> owners;
  for (int t = 0; t < 4; ++t) {
    owners.emplace_back([&] {
      ULONG freed = 0;
      ASSERT_EQ(TavsenAllocateCookie(this, &freed), STATUS_SUCCESS);
      ASSERT_EQ(TavsenFreeCookie(freed), STATUS_SUCCESS);
    });
  }
  for (auto& t : owners) t.join();
  // Four entries wait for threads that are gone; this thread still gets
  // every entry there is.
  std::vector<ULONG> cookies(128);
  for (auto& c : cookies) ASSERT_EQ(TavsenAllocateCookie(this, &c), STATUS_SUCCESS);
  ULONG extra = 0;
  EXPECT_EQ(TavsenAllocateCookie(this, &extra), STATUS_INSUFFICIENT_RESOURCES);
  std::thread freer([&] {
    for (ULONG c : cookies) EXPECT_EQ(TavsenFreeCookie(c), STATUS_SUCCESS);
  });
  freer.join();
  const TavsenCookieStatistics stats = TavsenCookieTableStatistics();
  EXPECT_EQ(stats.allocations, 132u);
  EXPECT_EQ(stats.frees, 132u);
  EXPECT_EQ(stats.allocationFailures, 1u);
  // Freed on another thread than they were taken on, the cookies still gave
  // back the table's references: it closes.
  TavsenDestroyCookieTable();
  EXPECT_EQ(TavsenCookieTableState(), 0x80000000u);
}

TEST_F(CookieTableTest, FreeWaitsForLookupsAndConcurrentUseStaysConsistent) {
  std::atomic<bool> stop{false};
  std::atomic<int> wrongValue{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      int mine = t;
      while (!stop) {
        ULONG cookie = 0;
        if (TavsenAllocateCookie(&mine, &cookie) != STATUS_SUCCESS) continue;
        void* value = nullptr;
        if (TavsenLookupCookie(cookie, &value) == STATUS_SUCCESS) {
          if (value != &mine) wrongValue++;
          TavsenReleaseCookie(cookie);
        }
        TavsenFreeCookie(cookie);
        // A freed cookie never reaches the entry's next owner.
        if (TavsenLookupCookie(cookie, &value) == STATUS_SUCCESS) {
          wrongValue++;
          TavsenReleaseCookie(cookie);
        }
      }
    });
  }
  std::this_thread::yield();
  for (int i = 0; i < 2000; ++i) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrongValue.load(), 0);
}

}  // namespace
}  // namespace tavsen
