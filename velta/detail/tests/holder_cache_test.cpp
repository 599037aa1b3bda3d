/*
 * Pins down an id-keyed cache of shared holders whose order follows insertions alone: an
 * insertion, new or repeated, puts its id at the front, and a full cache drops the id at the back.
 * Lookups leave the order as it is, and capacity 0 sets no practical limit.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "velta/detail/holder_cache.h"

namespace VELTA::BL::detail {
namespace {

struct Item {
  int value;
};

using Cache = HolderCache<Item>;

std::shared_ptr<Item> Make(int value) {
  return std::make_shared<Item>(Item{value});
}

TEST(HolderCache, CapacityZeroMeansUnbounded) {
  Cache cache(0);
  EXPECT_GE(cache.capacity(), 153391689u);
  for (std::uint32_t id = 0; id < 1000; ++id)
    ASSERT_TRUE(cache.Insert(id, Make(static_cast<int>(id))));
  EXPECT_EQ(cache.size(), 1000u);
}

TEST(HolderCache, ReinsertingReplacesAndMovesToTheFront) {
  Cache cache(0);
  cache.Insert(1, Make(1));
  cache.Insert(2, Make(2));
  cache.Insert(1, Make(10));
  EXPECT_EQ(cache.size(), 2u);
  // After 1 and 2 the order is 2, 1; inserting 1 again moves it to the front without adding an
  // entry.
  EXPECT_EQ(cache.recency(), (std::deque<std::uint32_t>{1, 2}));
  std::shared_ptr<Item> found;
  ASSERT_TRUE(cache.Find(1, found));
  EXPECT_EQ(found->value, 10);
  // A lookup does not change the order.
  cache.Find(2, found);
  EXPECT_EQ(cache.recency(), (std::deque<std::uint32_t>{1, 2}));
}

TEST(HolderCache, EvictsTheOldestInsertion) {
  Cache cache(2);
  cache.Insert(1, Make(1));
  cache.Insert(2, Make(2));
  cache.Insert(2, Make(20));  // already cached: nothing leaves
  std::shared_ptr<Item> found;
  EXPECT_TRUE(cache.Find(1, found));
  // The order is 2, 1 here. Had the lookup of 1 counted as use, 2 would leave; 1 leaves instead.
  cache.Insert(3, Make(3));
  EXPECT_FALSE(cache.Find(1, found));
  EXPECT_TRUE(cache.Find(2, found));
  EXPECT_TRUE(cache.Find(3, found));
  EXPECT_FALSE(cache.MakeRoom(3));
}

TEST(HolderCache, EraseReportsWhetherTheIdWasCached) {
  Cache cache(0);
  cache.Insert(4, Make(4));
  EXPECT_FALSE(cache.Erase(5));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.Erase(4));
  EXPECT_TRUE(cache.recency().empty());
}

}  // namespace
}  // namespace VELTA::BL::detail
