#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "component/ozu/exception.h"
#include "component/ozu/memory.h"
#include "component/ozu/object.h"
#include "component/ozu/service_locator.h"
#include "component/tests/recording_tracer.h"

namespace ozu {
namespace {

class CountingAllocator : public Object<CountingAllocator, IAllocator> {
 public:
  int allocations = 0;
  int frees = 0;
  std::size_t last_size = 0;
  result_t Alloc(std::size_t size, void** block) override {
    ++allocations;
    last_size = size;
    *block = std::malloc(size);
    return *block ? result::kOk : result::kOutOfMemory;
  }
  result_t Realloc(void*, std::size_t, void**) override { return result::kNotImplemented; }
  void Free(void* block) override {
    ++frees;
    std::free(block);
  }
};

struct IFirst : IObject {
  static constexpr iid_t kIid = 0x11111111;
  virtual int First() = 0;
};
struct ISecond : IObject {
  static constexpr iid_t kIid = 0x22222222;
  virtual int Second() = 0;
};

class TwoFaces : public Object<TwoFaces, IFirst, ISecond> {
 public:
  int First() override { return 1; }
  int Second() override { return 2; }
};

class Throwing : public Object<Throwing, IFirst> {
 public:
  Throwing() { throw ResultCodeException("ctor", 5, 0x8000006B); }
  int First() override { return 0; }
};

TEST(FrameworkString, StaysInlineUpToSevenWideCharactersThenDoubles) {
  auto* allocator = new CountingAllocator();
  {
    types::wstring_t s{abi_v1_allocator(allocator)};
    s.append(u"1234567", 7);
    EXPECT_TRUE(s.is_inline());
    EXPECT_EQ(s.capacity(), 7u);
    EXPECT_EQ(allocator->allocations, 0);
    s.push_back(u'8');
    EXPECT_FALSE(s.is_inline());
    EXPECT_EQ(s.capacity(), 14u);
    EXPECT_EQ(allocator->allocations, 1);
    EXPECT_EQ(allocator->last_size, 15 * sizeof(char16_t));
    EXPECT_EQ(s.view(), u"12345678");
    EXPECT_EQ(s.c_str()[8], 0);
  }
  EXPECT_EQ(allocator->frees, 1);
  EXPECT_EQ(allocator->RefCount(), 1u);  // the string's reference went with it
  allocator->Release();
}

TEST(FrameworkString, NarrowInlineCapacityIs15) {
  types::string_t s("123456789012345");
  EXPECT_TRUE(s.is_inline());
  s += "6";
  EXPECT_EQ(s.capacity(), 30u);
}

TEST(FrameworkString, ResizeExtraAtOpensGapAndSwapExchangesEverything) {
  types::string_t a("held");
  a.resize_extra_at(2, 3);
  std::memcpy(a.data() + 2, "---", 3);
  EXPECT_EQ(a.view(), "he---ld");
  types::string_t b("a much longer text that lives on the heap");
  a.swap(b);
  EXPECT_EQ(a.view(), "a much longer text that lives on the heap");
  EXPECT_EQ(b.view(), "he---ld");
  EXPECT_TRUE(b.is_inline());
  a.insert(0, ">");
  EXPECT_EQ(a.view().substr(0, 3), ">a ");
}

TEST(FrameworkString, AppendOfItselfIsSafe) {
  types::string_t s("abc");
  s.append(s.data(), s.size());
  EXPECT_EQ(s.view(), "abcabc");
}

TEST(FrameworkVector, GrowsThroughItsAllocatorAndHoldsStrings) {
  auto* allocator = new CountingAllocator();
  {
    types::vector_t<types::wstring_t> v{abi_v1_allocator(allocator)};
    for (int i = 0; i < 10; ++i) v.push_back(types::wstring_t(u"a string longer than inline"));
    EXPECT_EQ(v.size(), 10u);
    EXPECT_EQ(v[9].view(), u"a string longer than inline");
    EXPECT_GT(allocator->allocations, 0);
  }
  EXPECT_EQ(allocator->allocations, allocator->frees);
  allocator->Release();
}

TEST(FrameworkVector, ReserveBeyondMaxSizeThrowsLengthError) {
  types::vector_t<std::uint64_t> v;
  try {
    v.reserve(v.max_size() + 1);
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "vector::reserve");
  }
}

TEST(FrameworkObject, QueryInterfaceByIdAndRoot) {
  auto* object = new TwoFaces();
  void* out = nullptr;
  ASSERT_EQ(object->QueryInterface(0, &out), 0u);
  EXPECT_EQ(out, static_cast<IObject*>(static_cast<IFirst*>(object)));
  static_cast<IObject*>(out)->Release();
  ASSERT_EQ(object->QueryInterface(ISecond::kIid, &out), 0u);
  EXPECT_EQ(static_cast<ISecond*>(out)->Second(), 2);
  static_cast<ISecond*>(out)->Release();
  void* untouched = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(object->QueryInterface(0x33333333, &untouched), 0x80000001u);
  EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(object->RefCount(), 1u);
  object->Release();
}

TEST(FrameworkObject, LastReleaseDecrementsModuleCountOnce) {
  const auto before = module::ObjectCount();
  auto* object = new TwoFaces();
  EXPECT_EQ(module::ObjectCount(), before + 1);
  {
    objptr<IFirst> held(object);
    objptr<IFirst> copy = held;
    EXPECT_EQ(object->RefCount(), 3u);
    objptr<ISecond> second = held.Query<ISecond>();
    EXPECT_EQ(second->Second(), 2);
  }
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(module::ObjectCount(), before);
}

TEST(FrameworkObject, ThrowingConstructorBecomesResultCodeAndLeavesCountAlone) {
  const auto before = module::ObjectCount();
  auto* tracer = new testing::RecordingTracer();
  auto* locator = new testing::TracerLocator(tracer);
  Throwing* out = nullptr;
  EXPECT_EQ(CreateObject<Throwing>(locator, &out), 0x8000006Bu);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(tracer->records.size(), 1u);
  EXPECT_EQ(
      tracer->records[0].rfind("Exception during object construction: ResultCodeException", 0), 0u);
  locator->Release();
  tracer->Release();
  EXPECT_EQ(module::ObjectCount(), before);
}

}  // namespace
}  // namespace ozu
