/*
 * Exercises the kernel's AVL generic table through its Rtl routines and checks structure, contents
 * and pool use together. Compare, Allocate and Free are the callbacks handed to a table, and they
 * charge nodes to one pool tag, so the outstanding count for that tag can be compared with the
 * number of elements. CheckTree walks the raw links after changes, while HeightBound and a
 * comparison counter limit how deep the tree and its lookups may go. Because the tag is shared by
 * the tests, one that leaves nodes behind would upset the counts of those that run after it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel/avl_table.h"
#include "platform/kernel/pool.h"

namespace platform::kernel {
namespace {

constexpr ULONG kTag = PoolTag("Tavl");

struct Entry {
  uint64_t key;
  uint64_t payload;
};

// A null TableContext turns counting off; only the parameterised fixture passes a counter.
RTL_GENERIC_COMPARE_RESULTS Compare(RTL_AVL_TABLE* table, PVOID a, PVOID b) {
  uint64_t x = static_cast<Entry*>(a)->key;
  uint64_t y = static_cast<Entry*>(b)->key;
  // A table may count its comparisons: the count bounds the path a lookup walks.
  if (auto* count = static_cast<uint64_t*>(table->TableContext)) ++*count;
  return x < y ? GenericLessThan : (x > y ? GenericGreaterThan : GenericEqual);
}
PVOID Allocate(RTL_AVL_TABLE*, CLONG size) {
  return ExAllocatePoolWithTag(PagedPool, size, kTag);
}
void Free(RTL_AVL_TABLE*, PVOID node) {
  ExFreePoolWithTag(node, kTag);
}

// The position lives in the local restart pointer, and null starts at the smallest key, so this
// walk does not disturb one made with RtlEnumerateGenericTableAvl, which keeps its position in the
// table.
std::vector<uint64_t> InOrder(RTL_AVL_TABLE* table) {
  std::vector<uint64_t> keys;
  PVOID restart = nullptr;
  for (PVOID e = RtlEnumerateGenericTableWithoutSplayingAvl(table, &restart); e;
       e = RtlEnumerateGenericTableWithoutSplayingAvl(table, &restart)) {
    keys.push_back(static_cast<Entry*>(e)->key);
  }
  return keys;
}

// Walks the links callers see and checks them: parents point back, every
// balance is the right height less the left and stays within one, keys
// ascend in order. Returns the height (0 for an empty subtree).
int CheckSubtree(RTL_BALANCED_LINKS* node, RTL_BALANCED_LINKS* parent, std::vector<uint64_t>* keys,
                 std::string* fault) {
  if (!node) return 0;
  // A later fault overwrites an earlier one, so the text names the last found in the walk, not the
  // first.
  if (node->Parent != parent) *fault = "parent link";
  int left = CheckSubtree(node->LeftChild, node, keys, fault);
  // The element lies directly behind its links, so one step past the node reaches the Entry.
  // Pushing between the two recursive calls is what makes the keys come out in order.
  keys->push_back(reinterpret_cast<Entry*>(node + 1)->key);
  int right = CheckSubtree(node->RightChild, node, keys, fault);
  if (node->Balance != right - left) *fault = "balance field";
  if (std::abs(right - left) > 1) *fault = "unbalanced";
  return std::max(left, right) + 1;
}

int CheckTree(RTL_AVL_TABLE* table) {
  std::vector<uint64_t> keys;
  std::string fault;
  // The real root hangs as the right child of the BalancedRoot header, and its Parent must point
  // back to that header rather than be null.
  int height = CheckSubtree(table->BalancedRoot.RightChild, &table->BalancedRoot, &keys, &fault);
  EXPECT_EQ(fault, "");
  // Sorted with no equal neighbours means strictly ascending, so a duplicate key fails here too.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()) &&
              std::adjacent_find(keys.begin(), keys.end()) == keys.end());
  EXPECT_EQ(keys.size(), RtlNumberGenericTableElementsAvl(table));
  return height;
}

// The AVL bound on the height of a tree of n nodes.
double HeightBound(size_t n) {
  // For 100000 elements this gives about 23.6, so a height of 23 passes and 24 fails. For an empty
  // tree it gives about 1.1, which a height of 0 meets.
  return 1.4405 * std::log2(static_cast<double>(n) + 2) - 0.3277;
}

TEST(KernelAvlTable, MatchesAnOrderedSetUnderRandomInsertsAndDeletes) {
  RTL_AVL_TABLE table;
  RtlInitializeGenericTableAvl(&table, &Compare, &Allocate, &Free, nullptr);
  std::set<uint64_t> model;
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    // Only 200 distinct keys over 2000 steps, so many inserts meet a key already present and many
    // deletes one that is absent; the set's own answers say which outcome is due.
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
    // Checking after each step ties a fault to the single insert or delete that caused it.
    CheckTree(&table);
  }
  EXPECT_EQ(InOrder(&table), std::vector<uint64_t>(model.begin(), model.end()));
  // Each element costs exactly one pool allocation, so a leaked node shows up as a difference
  // here.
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
  // Starts as TRUE so that the check below proves the failed insert wrote FALSE.
  BOOLEAN added = TRUE;
  EXPECT_EQ(RtlInsertElementGenericTableAvl(&table, &e, sizeof e, &added), nullptr);
  EXPECT_FALSE(added);
  // Reached even when a check above fails, since EXPECT carries on; the other tests allocate under
  // the same tag and need it working.
  PoolFailTagAfterForTesting(kTag, -1);
  EXPECT_TRUE(RtlIsGenericTableEmptyAvl(&table));
}

enum class Order { kAscending, kDescending, kShuffled, kZigzag };

struct BalanceCase {
  const char* name;
  Order order;
  size_t count;
};

// GoogleTest finds this by argument lookup and prints the case's name in failure messages instead
// of its raw bytes.
void PrintTo(const BalanceCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<uint64_t> KeysInOrder(Order order, size_t count) {
  std::vector<uint64_t> keys(count);
  std::iota(keys.begin(), keys.end(), uint64_t{1});
  switch (order) {
    case Order::kAscending:
      break;
    case Order::kDescending:
      std::reverse(keys.begin(), keys.end());
      break;
    case Order::kShuffled:
      std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
      break;
    case Order::kZigzag:  // smallest, largest, next smallest, ...
      // With a count of 6 the keys come as 1, 6, 2, 5, 3, 4, so insertions keep landing between
      // the two ends.
      for (size_t i = 0; i < count; ++i) keys[i] = i % 2 ? count - i / 2 : i / 2 + 1;
      break;
  }
  return keys;
}

class KernelAvlTableBalance : public ::testing::TestWithParam<BalanceCase> {
 protected:
  void SetUp() override {
    RtlInitializeGenericTableAvl(&table_, &Compare, &Allocate, &Free, &comparisons_);
  }
  void TearDown() override {
    // The keys are gathered before anything is deleted, because restart points into the tree and a
    // delete would pull its node away.
    PVOID restart = nullptr;
    std::vector<uint64_t> left;
    for (PVOID e = RtlEnumerateGenericTableWithoutSplayingAvl(&table_, &restart); e;
         e = RtlEnumerateGenericTableWithoutSplayingAvl(&table_, &restart)) {
      left.push_back(static_cast<Entry*>(e)->key);
    }
    for (uint64_t key : left) {
      Entry e{key, 0};
      ASSERT_TRUE(RtlDeleteElementGenericTableAvl(&table_, &e));
    }
    EXPECT_EQ(PoolOutstandingForTesting(kTag), 0);
  }

  // The most comparisons any present key's lookup takes.
  uint64_t LongestLookup(const std::vector<uint64_t>& keys) {
    uint64_t longest = 0;
    for (uint64_t key : keys) {
      Entry probe{key, 0};
      // Inserts, deletes and earlier lookups also add to the counter, so it is cleared before each
      // measured lookup.
      comparisons_ = 0;
      EXPECT_NE(RtlLookupElementGenericTableAvl(&table_, &probe), nullptr) << key;
      longest = std::max(longest, comparisons_);
    }
    return longest;
  }

  RTL_AVL_TABLE table_;
  uint64_t comparisons_ = 0;
};

TEST_P(KernelAvlTableBalance, StaysBalancedThroughInsertsAndDeletes) {
  const BalanceCase& c = GetParam();
  std::vector<uint64_t> keys = KeysInOrder(c.order, c.count);
  // Indexed by key; keys run from 1 to count, so slot 0 stays unused.
  std::vector<Entry*> where(c.count + 1);
  for (uint64_t key : keys) {
    Entry e{key, key * 3};
    BOOLEAN added = FALSE;
    where[key] =
        static_cast<Entry*>(RtlInsertElementGenericTableAvl(&table_, &e, sizeof e, &added));
    ASSERT_NE(where[key], nullptr);
    ASSERT_TRUE(added);
  }
  int height = CheckTree(&table_);
  EXPECT_LE(height, HeightBound(c.count));
  // A lookup makes one comparison per level, so none may need more than the height.
  EXPECT_LE(LongestLookup(keys), static_cast<uint64_t>(height));

  // Every other key goes, in insertion order.
  std::vector<uint64_t> kept;
  for (uint64_t key : keys) {
    Entry e{key, 0};
    // Odd keys go: from 1 to 7, the keys 2, 4 and 6 stay. With a count of 1 the tree ends up
    // empty, which the later steps must allow for.
    if (key % 2) {
      ASSERT_TRUE(RtlDeleteElementGenericTableAvl(&table_, &e));
    } else {
      kept.push_back(key);
    }
  }
  // Gathered in insertion order, but compared below with in-order walks and indexed by rank.
  std::sort(kept.begin(), kept.end());
  height = CheckTree(&table_);
  EXPECT_LE(height, HeightBound(kept.size()));
  EXPECT_LE(LongestLookup(kept), static_cast<uint64_t>(height));
  EXPECT_EQ(PoolOutstandingForTesting(kTag), static_cast<int64_t>(kept.size()));

  // Deleted keys are gone; kept elements never moved and kept their payload.
  for (uint64_t key = 1; key <= c.count; ++key) {
    Entry probe{key, 0};
    auto* found = static_cast<Entry*>(RtlLookupElementGenericTableAvl(&table_, &probe));
    ASSERT_EQ(found, key % 2 ? nullptr : where[key]) << key;
    if (found) {
      ASSERT_EQ(found->payload, key * 3);
    }
  }
  // Key 1 is odd and so already deleted in every case; a second delete must report that nothing
  // was found.
  Entry gone{1, 0};
  EXPECT_FALSE(RtlDeleteElementGenericTableAvl(&table_, &gone));

  // Both enumerations walk the kept keys in order.
  std::vector<uint64_t> walked;
  for (PVOID e = RtlEnumerateGenericTableAvl(&table_, TRUE); e;
       e = RtlEnumerateGenericTableAvl(&table_, FALSE)) {
    walked.push_back(static_cast<Entry*>(e)->key);
  }
  EXPECT_EQ(walked, kept);
  EXPECT_EQ(InOrder(&table_), kept);
  if (!kept.empty()) {
    // The index counts from zero in key order: with 2, 4 and 6 kept, middle is 1 and the element
    // is 4.
    ULONG middle = static_cast<ULONG>(kept.size() / 2);
    EXPECT_EQ(static_cast<Entry*>(RtlGetElementGenericTableAvl(&table_, middle))->key,
              kept[middle]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, KernelAvlTableBalance,
    ::testing::Values(BalanceCase{"Single", Order::kAscending, 1},
                      BalanceCase{"TwoAscending", Order::kAscending, 2},
                      BalanceCase{"SmallDescending", Order::kDescending, 7},
                      BalanceCase{"Ascending100k", Order::kAscending, 100000},
                      BalanceCase{"Descending100k", Order::kDescending, 100000},
                      BalanceCase{"Shuffled20k", Order::kShuffled, 20000},
                      BalanceCase{"Zigzag20k", Order::kZigzag, 20000}),
    [](const ::testing::TestParamInfo<BalanceCase>& info) { return std::string(info.param.name); });

// A free routine that keeps the node, as a table whose elements outlive their
// deletion uses: the node handed back is the element's own, and the tree no
// longer reaches it.
std::vector<PVOID> g_handedBack;
// Nothing is freed here, so whoever empties the list owns the nodes.
void KeepNode(RTL_AVL_TABLE*, PVOID node) {
  g_handedBack.push_back(node);
}

TEST(KernelAvlTable, DeleteHandsTheElementsOwnNodeToTheFreeRoutine) {
  RTL_AVL_TABLE table;
  RtlInitializeGenericTableAvl(&table, &Compare, &Allocate, &KeepNode, nullptr);
  std::vector<Entry*> where;
  for (uint64_t key = 1; key <= 64; ++key) {
    Entry e{key, key};
    where.push_back(
        static_cast<Entry*>(RtlInsertElementGenericTableAvl(&table, &e, sizeof e, nullptr)));
  }
  // The list is global; entries left from an earlier run in the same process would be freed a
  // second time at the end.
  g_handedBack.clear();
  // Interior nodes with two children first: their successors move up.
  for (uint64_t key : {32, 16, 48, 8, 1, 64}) {
    Entry* element = where[key - 1];
    // The element serves as its own search key, and stays readable afterwards because KeepNode
    // does not free it.
    ASSERT_TRUE(RtlDeleteElementGenericTableAvl(&table, element));
    ASSERT_EQ(g_handedBack.back(), reinterpret_cast<char*>(element) - sizeof(RTL_BALANCED_LINKS));
    EXPECT_EQ(element->key, key);  // the kept element is untouched
    EXPECT_EQ(RtlLookupElementGenericTableAvl(&table, element), nullptr);
    CheckTree(&table);
  }
  for (uint64_t key = 1; key <= 64; ++key) {
    Entry probe{key, 0};
    PVOID found = RtlLookupElementGenericTableAvl(&table, &probe);
    if (found) {
      // Survivors must sit where they were inserted: rebalancing may relink nodes but not copy
      // elements between them.
      EXPECT_EQ(found, where[key - 1]);
    }
  }
  // This covers all 64 elements, six of them already deleted. Those find no match and are not
  // handed back again, so the list holds each node once and the loop below frees each once.
  for (Entry* element : where) RtlDeleteElementGenericTableAvl(&table, element);
  EXPECT_TRUE(RtlIsGenericTableEmptyAvl(&table));
  for (PVOID node : g_handedBack) ExFreePoolWithTag(node, kTag);
  EXPECT_EQ(PoolOutstandingForTesting(kTag), 0);
}

// Deleting the element an enumeration stands on starts the walk over, so a
// loop that deletes as it enumerates still reaches every element once more.
TEST(KernelAvlTable, DeletingWhileEnumeratingReachesEveryElement) {
  RTL_AVL_TABLE table;
  RtlInitializeGenericTableAvl(&table, &Compare, &Allocate, &Free, nullptr);
  for (uint64_t key = 1; key <= 100; ++key) {
    Entry e{key, 0};
    RtlInsertElementGenericTableAvl(&table, &e, sizeof e, nullptr);
  }
  for (PVOID e = RtlEnumerateGenericTableAvl(&table, TRUE); e;
       e = RtlEnumerateGenericTableAvl(&table, FALSE)) {
    // The test depends on the key alone, so keys met again after a restart are simply passed over.
    if (static_cast<Entry*>(e)->key % 3 == 0) {
      ASSERT_TRUE(RtlDeleteElementGenericTableAvl(&table, e));
    }
  }
  // From 1 to 100 there are 33 multiples of 3, which leaves 67.
  EXPECT_EQ(RtlNumberGenericTableElementsAvl(&table), 67u);
  CheckTree(&table);
  for (uint64_t key = 1; key <= 100; ++key) {
    Entry e{key, 0};
    // Doubles as the clean-up: the 67 remaining keys are deleted here, and the multiples of 3 must
    // already be gone.
    EXPECT_EQ(RtlDeleteElementGenericTableAvl(&table, &e) != FALSE, key % 3 != 0);
  }
  EXPECT_EQ(PoolOutstandingForTesting(kTag), 0);
}

}  // namespace
}  // namespace platform::kernel
