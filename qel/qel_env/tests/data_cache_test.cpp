#include "qel/qel_env/data_cache.h"

#include <gtest/gtest.h>

#include <atomic>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/wait.h"
#include "qel/qel_env/service_locator.h"

namespace {

using ozu::objptr;
namespace result = ozu::result;

constexpr std::uint64_t kSecond = 1000000000u;
constexpr ozu::result_t kExpired = 0x49;

class DataCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REZI::QEL::DataCache* made = nullptr;
    ASSERT_EQ(qel_env::CreateOverLocator(static_cast<ozu::IServiceLocator*>(locator_.get()), &made,
                                         [this] { return now_.load(); }),
              result::kOk);
    cache_ = objptr<REZI::QEL::DataCache>::Attach(made);
  }

  void Advance(std::uint64_t seconds) { now_ += seconds * kSecond; }

  ozu::result_t Get(const ozu::ByteVector& key, ozu::ByteVector* value, std::uint32_t* remaining) {
    return cache_->Get(key, value, remaining);
  }

  std::atomic<std::uint64_t> now_{1000 * kSecond};
  objptr<ozu_utils::SLocImpl> locator_ =
      objptr<ozu_utils::SLocImpl>::Attach(new ozu_utils::SLocImpl);
  objptr<REZI::QEL::DataCache> cache_;
};

// Older entries are the sweep's too (the cache's timer may run during a test),
// so the reads stop at exactly ttl seconds.
TEST_F(DataCacheTest, AReadFindsTheRemainingTimeAndAnEntryAsOldAsItsTtlExpired) {
  const ozu::ByteVector key{0x0A, 0xFF};
  const struct {
    std::uint32_t ttl;
    std::uint64_t age;
    ozu::result_t code;
    std::uint32_t remaining;
  } cases[] = {
      {0, 0, kExpired, 0},
      {10, 4, result::kOk, 6},
      {10, 9, result::kOk, 1},
      {10, 10, kExpired, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    ASSERT_EQ(cache_->Set(key, ozu::ByteVector{1, 2, 3}, c.ttl), result::kOk);
    Advance(c.age);
    ozu::ByteVector value{9};
    std::uint32_t remaining = 77;
    EXPECT_EQ(Get(key, &value, &remaining), c.code);
    EXPECT_EQ(remaining, c.remaining);
    EXPECT_EQ(value, c.code == result::kOk ? (ozu::ByteVector{1, 2, 3}) : (ozu::ByteVector{9}));
    EXPECT_EQ(cache_->Size(), c.code == result::kOk ? 1u : 0u);
    // Gone once expired: the next read does not find it.
    if (c.code == kExpired) {
      EXPECT_EQ(Get(key, &value, &remaining), result::kUnspecified);
    }
  }
}

TEST_F(DataCacheTest, TheSweepRemovesOnlyEntriesOlderThanTheirTtl) {
  ASSERT_EQ(cache_->Set(ozu::ByteVector{1}, ozu::ByteVector{}, 5), result::kOk);
  ASSERT_EQ(cache_->Set(ozu::ByteVector{2}, ozu::ByteVector{}, 6), result::kOk);
  ASSERT_EQ(cache_->Set(ozu::ByteVector{}, ozu::ByteVector{}, 4), result::kOk);  // empty key
  Advance(5);
  cache_->CheckExpiredChacheData();
  // Exactly 5 s old survives the sweep; the empty key's 4 s are past.
  EXPECT_EQ(cache_->Size(), 2u);
  std::uint32_t remaining = 0;
  ozu::ByteVector value;
  EXPECT_EQ(Get(ozu::ByteVector{}, &value, &remaining), result::kUnspecified);
  EXPECT_EQ(Get(ozu::ByteVector{1}, &value, &remaining), kExpired);
  Advance(1);
  cache_->CheckExpiredChacheData();
  EXPECT_EQ(cache_->Size(), 1u);
  Advance(1);
  // The cache's own timer sweeps too: its first run is due a second after creation.
  EXPECT_TRUE(platform::testing::WaitUntil([&] { return cache_->Size() == 0; }));
}

TEST_F(DataCacheTest, ASecondSetRestartsTheAgeAndReplacesTtlAndValue) {
  const ozu::ByteVector key{7};
  ASSERT_EQ(cache_->Set(key, ozu::ByteVector{1}, 10), result::kOk);
  Advance(8);
  ASSERT_EQ(cache_->Set(key, ozu::ByteVector{2, 2}, 3), result::kOk);
  Advance(2);
  ozu::ByteVector value;
  std::uint32_t remaining = 0;
  ASSERT_EQ(Get(key, &value, &remaining), result::kOk);
  EXPECT_EQ(remaining, 1u);
  EXPECT_EQ(value, (ozu::ByteVector{2, 2}));
}

TEST_F(DataCacheTest, EveryStepIsTracedWithHexadecimalKeysAndValues) {
  ozu::ByteVector value;
  std::uint32_t remaining = 0;
  Get(ozu::ByteVector{0}, &value, &remaining);  // takes the channel first
  logging::testing::ScopedCapture capture("ozu");
  const ozu::ByteVector key{0x0A, 0xFF};
  cache_->Set(key, ozu::ByteVector{0xB0}, 3);
  cache_->Set(key, ozu::ByteVector{0xB1}, 2);
  Advance(1);
  Get(key, &value, &remaining);
  Get(ozu::ByteVector{0x01}, &value, &remaining);
  Advance(1);
  Get(key, &value, &remaining);
  cache_->Set(key, ozu::ByteVector{}, 0);
  Advance(1);
  cache_->CheckExpiredChacheData();
  EXPECT_EQ(capture->lines(), (std::vector<std::string>{
                                  "500 add to cache: key=0AFF, value=B0, ttl=3",
                                  "500 update cache: key=0AFF, value=B1, ttl=2",
                                  "500 found in cache: key=0AFF, value=B1, ttl=2, rttl=1, spent=1",
                                  "500 get from cache: not found key=01",
                                  "500 found in cache: key=0AFF, value=B1, ttl=2, rttl=0, spent=2",
                                  "500 remove from cache: expired: key=0AFF",
                                  "500 add to cache: key=0AFF, value=, ttl=0",
                                  "500 check and remove from cache: expired: key=0AFF",
                              }));
}

}  // namespace
