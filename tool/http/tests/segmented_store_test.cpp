// The segmented body store: ranges kept in place behind a memory store's
// bytes read as one body, and every operation gives what the memory store
// alone gives for the same bytes.
#include "tool/http/segmented_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "tool/web/io_memory.h"

namespace http {
namespace {

std::string Read(web::io_data& store, std::uint32_t offset, std::uint32_t length) {
  std::string out(length, '\0');
  out.resize(store.read(offset, out.data(), length));
  return out;
}

std::string All(web::io_data& store) {
  return Read(store, 0, store.size());
}

// A memory store holding `held`, with room for `capacity` bytes.
std::unique_ptr<web::io_memory> Memory(const std::string& held, std::uint32_t capacity) {
  auto memory = std::make_unique<web::io_memory>(capacity);
  if (!held.empty()) memory->append(held.data(), static_cast<std::uint32_t>(held.size()));
  return memory;
}

// Bytes held by an owner of their own, as a stream buffer holds them.
std::shared_ptr<const std::string> Owned(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

class SegmentedStoreTest : public ::testing::Test {
 protected:
  // "abc" in the memory store, "defg" and "hi" from one owner (adjacent:
  // one range), "jkl" from another, "mn" copied behind them.
  void SetUp() override {
    store_ = std::make_unique<segmented_store>(Memory("abc", 100));
    first_ = Owned("defghi");
    second_ = Owned("jkl");
    ASSERT_TRUE(store_->append_shared(first_, first_->data(), 4));
    ASSERT_TRUE(store_->append_shared(first_, first_->data() + 4, 2));
    ASSERT_TRUE(store_->append_shared(second_, second_->data(), 3));
    ASSERT_EQ(store_->append("mn", 2), 2u);
  }
  std::unique_ptr<segmented_store> store_;
  std::shared_ptr<const std::string> first_;
  std::shared_ptr<const std::string> second_;
};

TEST_F(SegmentedStoreTest, ReadsEveryPartOfTheBodyInPlace) {
  const std::string body = "abcdefghijklmn";
  EXPECT_EQ(store_->size(), body.size());
  EXPECT_EQ(store_->segments(), 3u);
  for (std::uint32_t offset = 0; offset <= body.size(); ++offset) {
    for (std::uint32_t length = 0; length <= body.size() + 2; ++length) {
      EXPECT_EQ(Read(*store_, offset, length), body.substr(offset, length))
          << offset << "+" << length;
    }
  }
  EXPECT_EQ(store_->read(0, nullptr, 4), 0u);
  EXPECT_EQ(store_->kind(), web::io_property::kMemory);
  EXPECT_FALSE(store_->file_name(nullptr));
}

TEST_F(SegmentedStoreTest, RangesThatDoNotContinueTheLastOneAreRangesOfTheirOwn) {
  // The same owner again, but not where its last range ended.
  ASSERT_TRUE(store_->append_shared(first_, first_->data(), 1));
  EXPECT_EQ(store_->segments(), 4u);
  EXPECT_EQ(All(*store_), "abcdefghijklmnd");
  // Nothing, and nothing past the reserved size, is taken.
  const std::uint32_t room = store_->reserved() - store_->size();
  const std::string big(room + 1, 'x');
  EXPECT_FALSE(store_->append_shared(first_, big.data(), room + 1));
  EXPECT_FALSE(store_->append_shared(first_, big.data(), 0));
  EXPECT_EQ(store_->size(), 15u);
  EXPECT_TRUE(store_->append_shared(first_, big.data(), room));
  EXPECT_EQ(store_->size(), store_->reserved());
}

// Each operation gives what a memory store holding the same bytes gives;
// those that need the bytes in one piece join the ranges into the memory
// store and let their owners go, an append keeps them and copies behind.
TEST_F(SegmentedStoreTest, OperationsActAsTheMemoryStoreAlone) {
  const std::string rest(5000, 'r');
  struct Case {
    const char* name;
    // What the operation returned, or "throws".
    std::function<std::string(web::io_data&)> apply;
    bool joins;
  } cases[] = {
      {"write inside", [](web::io_data& s) { return std::to_string(s.write(2, "XYZ", 3)); }, true},
      {"write past the end", [](web::io_data& s) { return std::to_string(s.write(20, "Q", 1)); },
       true},
      {"cut", [](web::io_data& s) { return s.size(5), std::string(); }, true},
      {"extend", [](web::io_data& s) { return s.size(30), std::string(); }, true},
      {"past the reserved size",
       [](web::io_data& s) {
         try {
           s.size(5000);
         } catch (const std::out_of_range&) {
           return std::string("throws");
         }
         return std::string();
       },
       true},
      // Both reserve whole pages: the limit is the page, not the 100 asked.
      {"append to the limit then past it",
       [&](web::io_data& s) {
         std::string out = std::to_string(s.append(rest.data(), 5000));
         try {
           s.append("z", 1);
         } catch (const std::out_of_range&) {
           out += " throws";
         }
         return out;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::weak_ptr<const std::string> owner = first_;
    first_.reset();
    auto plain = Memory("abcdefghijklmn", 100);
    EXPECT_EQ(c.apply(*store_), c.apply(*plain));
    EXPECT_EQ(store_->size(), plain->size());
    EXPECT_EQ(All(*store_), All(*plain));
    EXPECT_EQ(store_->segments(), c.joins ? 0u : 4u);
    EXPECT_EQ(owner.expired(), c.joins);
    const void* address = nullptr;
    std::uint32_t size = 0;
    ASSERT_TRUE(store_->memory(&address, &size));
    EXPECT_EQ(std::string(static_cast<const char*>(address), size), All(*plain));
    EXPECT_TRUE(owner.expired());
  }
}

TEST_F(SegmentedStoreTest, SwapsWithMemoryStoresAndOtherSegmentedStores) {
  auto plain = Memory("xyz", 10);
  store_->swap(*plain);
  EXPECT_EQ(All(*plain), "abcdefghijklmn");
  EXPECT_EQ(All(*store_), "xyz");
  EXPECT_EQ(store_->segments(), 0u);

  segmented_store other(Memory("12", 50));
  auto tail = Owned("345");
  ASSERT_TRUE(other.append_shared(tail, tail->data(), 3));
  store_->swap(other);
  EXPECT_EQ(All(*store_), "12345");
  EXPECT_EQ(All(other), "xyz");
  EXPECT_EQ(other.size(), 3u);

  class other_kind : public web::io_data {
   public:
    std::uint32_t read(std::uint32_t, void*, std::uint32_t) override { return 0; }
    std::uint32_t write(std::uint32_t, const void*, std::uint32_t) override { return 0; }
    std::uint32_t append(const void*, std::uint32_t) override { return 0; }
    void swap(web::io_data&) override {}
    void size(std::uint32_t) override {}
    std::uint32_t size() override { return 0; }
  } foreign;
  EXPECT_THROW(store_->swap(foreign), std::bad_cast);
  EXPECT_EQ(All(*store_), "12345");
}

}  // namespace
}  // namespace http
