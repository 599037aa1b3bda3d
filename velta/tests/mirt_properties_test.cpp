#include "velta/mirt_properties.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace VELTA::BL {
namespace {

namespace result = ozu::result;

constexpr std::uint32_t kScalarA = 0x02000101, kScalarB = 0x02000102;
constexpr std::uint32_t kTextA = 0x06000005, kTextB = 0x0600000F;
constexpr std::uint32_t kBuffer = 0x10000007;

// Heap memory with a ledger of the blocks alive; refuses once `refuse_after`
// more blocks were given.
class LedgerAlloc : public MIRT_Alloc {
 public:
  ~LedgerAlloc() {
    for (auto& [block, size] : live) std::free(block);
  }
  void* Alloc(std::size_t size) override {
    if (refuse_after == 0) return nullptr;
    if (refuse_after > 0) --refuse_after;
    void* block = std::malloc(size);
    live[block] = size;
    sizes.push_back(size);
    return block;
  }
  void Free(void* block) override {
    ASSERT_EQ(live.erase(block), 1u) << "freed a block it never gave";
    std::free(block);
  }
  std::map<void*, std::size_t> live;
  std::vector<std::size_t> sizes;
  int refuse_after = -1;
};

MIRT_Value Scalar(std::uint64_t v) {
  MIRT_Value value;
  value.scalar = v;
  return value;
}

MIRT_Value Text(const char* text) {
  MIRT_Value value;
  value.pointer = text;
  return value;
}

std::string TextOf(const MIRT_Value* value) {
  return value == nullptr ? "<none>" : static_cast<const char*>(value->pointer);
}

struct BagDeleter {
  void operator()(MIRT_Property_Bag* bag) const { bag->Destroy(); }
};
using BagPtr = std::unique_ptr<MIRT_Property_Bag, BagDeleter>;

TEST(PropertyBagTest, ATextIsCopiedReplacedAndRemovedWithItsCopyFreed) {
  LedgerAlloc alloc;
  BagPtr bag(CreatePropertyBag(&alloc));
  ASSERT_NE(bag, nullptr);
  char source[] = "first";
  auto first = Text(source);
  ASSERT_EQ(bag->Set(kTextA, &first), result::kOk);
  std::strcpy(source, "later");  // the bag holds its own copy
  EXPECT_EQ(TextOf(bag->Find(kTextA)), "first");
  const std::size_t blocks = alloc.live.size();  // object, array, one copy
  auto second = Text("second text");
  ASSERT_EQ(bag->Set(kTextA, &second), result::kOk);
  EXPECT_EQ(TextOf(bag->Find(kTextA)), "second text");
  EXPECT_EQ(alloc.live.size(), blocks);  // the old copy went
  EXPECT_EQ(bag->Count(), 1u);
  ASSERT_EQ(bag->Set(kTextA, nullptr), result::kOk);
  EXPECT_EQ(bag->Find(kTextA), nullptr);
  EXPECT_EQ(bag->Count(), 0u);
  EXPECT_EQ(alloc.live.size(), blocks - 1);
  EXPECT_EQ(bag->Set(kTextB, nullptr), result::kOk);  // nothing to remove
  bag.reset();
  EXPECT_TRUE(alloc.live.empty());
}

TEST(PropertyBagTest, BuffersAreCopiedByTheirSizeAndScalarsKeptAsGiven) {
  LedgerAlloc alloc;
  BagPtr bag(CreatePropertyBag(&alloc));
  const std::uint8_t bytes[] = {1, 2, 0, 4};
  MIRT_Value buffer;
  buffer.pointer = bytes;
  buffer.size = sizeof bytes;
  ASSERT_EQ(bag->Set(kBuffer, &buffer), result::kOk);
  const MIRT_Value* stored = bag->Find(kBuffer);
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(stored->pointer, bytes);
  EXPECT_EQ(stored->size, 4u);
  EXPECT_EQ(std::memcmp(stored->pointer, bytes, 4), 0);
  auto scalar = Scalar(0x1122334455667788ull);
  ASSERT_EQ(bag->Set(kScalarA, &scalar), result::kOk);
  EXPECT_EQ(bag->Find(kScalarA)->scalar, 0x1122334455667788ull);
  MIRT_Value empty;
  empty.pointer = bytes;
  ASSERT_EQ(bag->Set(kBuffer, &empty), result::kOk);  // size 0: nothing copied
  EXPECT_EQ(bag->Find(kBuffer)->pointer, nullptr);
}

TEST(PropertyBagTest, ParentsAnswerAfterTheirChildrenInCountGetAndFind) {
  LedgerAlloc alloc;
  auto one = Scalar(1), two = Scalar(2), three = Scalar(3);
  MIRT_Properties_Impl parent({{kScalarA, one}, {kScalarB, two}, {kTextB, Text("parent")}});
  MIRT_Property_Bag_Impl bag(alloc, &parent);
  // A read-only parent refuses, so the bag keeps the values itself.
  auto own_text = Text("own");
  ASSERT_EQ(bag.Set(kTextB, &own_text), result::kOk);
  ASSERT_EQ(bag.Set(0x02000200, &three), result::kOk);
  EXPECT_EQ(bag.Count(), 5u);
  const std::vector<std::uint32_t> ids = {kTextB, 0x02000200, kScalarA, kScalarB, kTextB};
  for (std::uint32_t i = 0; i < ids.size(); ++i) EXPECT_EQ(bag.Get(i, nullptr), ids[i]) << i;
  MIRT_Value value;
  EXPECT_EQ(bag.Get(3, &value), kScalarB);  // the parent's second
  EXPECT_EQ(value.scalar, 2u);
  EXPECT_EQ(bag.Get(5, &value), 0u);
  EXPECT_EQ(TextOf(bag.Find(kTextB)), "own");
  EXPECT_EQ(bag.Find(kScalarA)->scalar, 1u);
  EXPECT_EQ(parent.Set(kScalarA, &three), result::kNotFound);
  // A bag under a bag: the parent takes what it is given.
  MIRT_Property_Bag_Impl child(alloc, &bag);
  ASSERT_EQ(child.Set(0x02000300, &three), result::kOk);
  EXPECT_EQ(bag.Find(0x02000300)->scalar, 3u);
  EXPECT_EQ(child.Count(), 6u);
}

TEST(PropertyBagTest, TheFirstSetReservesSixteenEntriesAndTheSeventeenthDoubles) {
  LedgerAlloc alloc;
  MIRT_Property_Bag_Impl bag(alloc);
  auto value = Scalar(7);
  for (std::uint32_t i = 1; i <= 17; ++i) {
    ASSERT_EQ(bag.Set(0x02000000 + i, &value), result::kOk);
    EXPECT_EQ(bag.capacity(), i <= 16 ? 16u : 32u) << i;
  }
  const std::size_t entry = sizeof(MIRT_Property_Bag_Impl::Entry);
  EXPECT_EQ(alloc.sizes, (std::vector<std::size_t>{16 * entry, 32 * entry}));
  // Removing keeps the order of the rest and the room.
  ASSERT_EQ(bag.Set(0x02000001, nullptr), result::kOk);
  EXPECT_EQ(bag.Get(0, nullptr), 0x02000002u);
  EXPECT_EQ(bag.Count(), 16u);
  EXPECT_EQ(bag.capacity(), 32u);
  bag.Clear();
  EXPECT_EQ(bag.Count(), 0u);
  EXPECT_EQ(bag.capacity(), 32u);
}

TEST(PropertyBagTest, ARefusedAllocationLeavesTheBagAsItWas) {
  const struct {
    const char* name;
    int refuse_after;  // blocks given before the refusal
    bool replace;      // the id is already there
  } cases[] = {
      {"no array", 0, false},
      {"no copy of a new text", 1, false},
      {"no copy of a replacing text", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerAlloc alloc;
    MIRT_Property_Bag_Impl bag(alloc);
    auto old_text = Text("old");
    if (c.replace) {
      ASSERT_EQ(bag.Set(kTextA, &old_text), result::kOk);
    }
    alloc.refuse_after = c.refuse_after;
    auto text = Text("new");
    EXPECT_EQ(bag.Set(kTextA, &text), result::kOutOfMemory);
    EXPECT_EQ(bag.Count(), c.replace ? 1u : 0u);
    EXPECT_EQ(TextOf(bag.Find(kTextA)), c.replace ? "old" : "<none>");
  }
  LedgerAlloc none;
  none.refuse_after = 0;
  EXPECT_EQ(CreatePropertyBag(&none), nullptr);
}

TEST(PropertyBagTest, CopyFromTakesEveryPropertyOfTheOtherSet) {
  LedgerAlloc alloc;
  auto one = Scalar(1);
  MIRT_Properties_Impl grand({{kScalarB, Scalar(2)}});
  MIRT_Properties_Impl other({{kScalarA, one}, {kTextA, Text("copied")}}, &grand);
  BagPtr bag(CreatePropertyBag(&alloc));
  ASSERT_EQ(bag->CopyFrom(&other), result::kOk);
  EXPECT_EQ(bag->Count(), 3u);
  EXPECT_EQ(TextOf(bag->Find(kTextA)), "copied");
  EXPECT_NE(bag->Find(kTextA)->pointer, other.Find(kTextA)->pointer);
  EXPECT_EQ(bag->Find(kScalarB)->scalar, 2u);
  alloc.refuse_after = 0;
  MIRT_Properties_Impl more({{kTextB, Text("x")}});
  EXPECT_EQ(bag->CopyFrom(&more), result::kOutOfMemory);
}

TEST(PropertyListTest, AnswersNotImplementedForWhatOnlyABagDoes) {
  MIRT_Properties_Impl list(kScalarA, Scalar(9));
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.Find(kScalarA)->scalar, 9u);
  EXPECT_EQ(list.Find(kScalarB), nullptr);
  EXPECT_EQ(list.CopyFrom(&list), result::kNotImplemented);
  EXPECT_EQ(list.Clear(), result::kNotImplemented);
  EXPECT_EQ(list.Destroy(), result::kNotImplemented);
  EXPECT_EQ(list.Reserved7(), result::kNotImplemented);
}

}  // namespace
}  // namespace VELTA::BL
