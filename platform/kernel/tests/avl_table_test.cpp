#include <gtest/gtest.h>

#include <random>
#include <set>

#include "platform/kernel/avl_table.h"
#include "platform/kernel/pool.h"

namespace platform::kernel {
namespace {

constexpr ULONG kTag = PoolTag("Tavl");

struct Entry {
  uint64_t key;
  uint64_t payload;
};

RTL_GENERIC_COMPARE_RESULTS Compare(RTL_AVL_TABLE*, PVOID a, PVOID b) {
  uint64_t x = static_cast<Entry*>(a)->key;
  uint64_t y = static_cast<Entry*>(b)->key;
  return x < y ? GenericLessThan : (x > y ? GenericGreaterThan : GenericEqual);
}
PVOID Allocate(RTL_AVL_TABLE*, CLONG size) {
  return ExAllocatePoolWithTag(PagedPool, size, kTag);
}
void Free(RTL_AVL_TABLE*, PVOID node) {
  ExFreePoolWithTag(node, kTag);
}

std::vector<uint64_t> InOrder(RTL_AVL_TABLE* table) {
  std::vector<uint64_t> keys;
  PVOID restart = nullptr;
  for (PVOID e = RtlEnumerateGenericTableWithoutSplayingAvl(table, &restart); e;
       e = RtlEnumerateGenericTableWithoutSplayingAvl(table, &restart)) {
    keys.push_back(static_cast<Entry*>(e)->key);
  }
  return keys;
}

TEST(KernelAvlTable, MatchesAnOrderedSetUnderRandomInsertsAndDeletes) {
  RTL_AVL_TABLE table;
  RtlInitializeGenericTableAvl(&table, &Compare, &Allocate, &Free, nullptr);
  std::set<uint64_t> model;
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    Entry e{random() % 200, static_cast<uint64_t>(i)};
    if (random() % 3) {
      BOOLEAN added = FALSE;
      auto* in = static_cast<Entry*>(RtlInsertElementGenericTableAvl(&table, &e, sizeof e, &added));
      ASSERT_NE(in, nullptr);
      EXPECT_EQ(added != FALSE, model.insert(e.key).second);
      EXPECT_EQ(in->key, e.key);
    } else {
      EXPECT_EQ(RtlDeleteElementGenericTableAvl(&table, &e) != FALSE, model.erase(e.key) == 1);
    }
    ASSERT_EQ(RtlNumberGenericTableElementsAvl(&table), model.size());
  }
  EXPECT_EQ(InOrder(&table), std::vector<uint64_t>(model.begin(), model.end()));
  EXPECT_EQ(PoolOutstandingForTesting(kTag), static_cast<int64_t>(model.size()));
  if (!model.empty()) {
    Entry probe{*model.rbegin(), 0};
    EXPECT_NE(RtlLookupElementGenericTableAvl(&table, &probe), nullptr);
    EXPECT_EQ(static_cast<Entry*>(RtlGetElementGenericTableAvl(&table, 0))->key, *model.begin());
  }
  for (uint64_t key : model) {
    Entry e{key, 0};
    ASSERT_TRUE(RtlDeleteElementGenericTableAvl(&table, &e));
  }
  EXPECT_TRUE(RtlIsGenericTableEmptyAvl(&table));
  EXPECT_EQ(PoolOutstandingForTesting(kTag), 0);
}

TEST(KernelAvlTable, FailedAllocationInsertsNothing) {
  RTL_AVL_TABLE table;
  RtlInitializeGenericTableAvl(&table, &Compare, &Allocate, &Free, nullptr);
  PoolFailTagAfterForTesting(kTag, 0);
  Entry e{1, 1};
  BOOLEAN added = TRUE;
  EXPECT_EQ(RtlInsertElementGenericTableAvl(&table, &e, sizeof e, &added), nullptr);
  EXPECT_FALSE(added);
  PoolFailTagAfterForTesting(kTag, -1);
  EXPECT_TRUE(RtlIsGenericTableEmptyAvl(&table));
}

}  // namespace
}  // namespace platform::kernel
