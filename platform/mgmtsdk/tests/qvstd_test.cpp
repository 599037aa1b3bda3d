#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/mgmtsdk/qvcspwd.h"
#include "platform/mgmtsdk/qverr.h"
#include "platform/mgmtsdk/qvstd.h"

namespace {

class Counted : public QVSTD::QVBase {
 public:
  explicit Counted(bool* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

TEST(RcClassImpl, StartsAtOneAndDestroysOnTheLastRelease) {
  bool destroyed = false;
  auto* object = new QVSTD::RcClassImpl<Counted>(&destroyed);
  EXPECT_EQ(object->reference_count(), 1);
  EXPECT_EQ(object->AddRef(), 2);
  EXPECT_EQ(object->Release(), 1);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(object->Release(), 0);
  EXPECT_TRUE(destroyed);
}

TEST(QverrError, IsRaisedByPointerWithItsModuleCodeAndArgument) {
  try {
    QVERR_throwError("QVSTD", 1187, "file.cpp", 12, nullptr, "ppObject");
  } catch (QVERR::Error* error) {
    EXPECT_EQ(error->module(), "QVSTD");
    EXPECT_EQ(error->code(), 1187);
    EXPECT_EQ(error->argument(), "ppObject");
    EXPECT_EQ(error->line(), 12);
    error->Release();
    return;
  }
  FAIL() << "nothing raised";
}

TEST(PreciseTime, FollowsTheHostClock) {
  auto clock = std::make_shared<platform::ManualClock>(platform::kFileTimeUnixEpoch +
                                                       1234ull * 10'000'000u + 5'670'000u);
  platform::SetClock(clock);
  const QVSTD::precise_time_t time = QVSTD_GetPreciseTime();
  platform::SetClock(nullptr);
  EXPECT_EQ(time.seconds, 1234);
  EXPECT_EQ(time.milliseconds, 567u);
}

using LocalProtection = platform::testing::HostRootTest;

TEST_F(LocalProtection, RoundTripsAndRefusesChangedOrForeignBytes) {
  const std::string secret = "p@ssw0rd";
  void* protected_data = nullptr;
  std::size_t protected_size = 0;
  ASSERT_EQ(
      QVCSPWD::ProtectDataLocally(secret.data(), secret.size(), &protected_data, &protected_size),
      0);
  std::vector<unsigned char> bytes(static_cast<unsigned char*>(protected_data),
                                   static_cast<unsigned char*>(protected_data) + protected_size);
  QVCSPWD::Free(protected_data);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find(secret), std::string::npos);

  void* plain = nullptr;
  std::size_t plain_size = 0;
  ASSERT_EQ(QVCSPWD::UnprotectData(bytes.data(), bytes.size(), &plain, &plain_size), 0);
  EXPECT_EQ(std::string(static_cast<char*>(plain), plain_size), secret);
  QVCSPWD::Free(plain);

  bytes.back() ^= 1;
  EXPECT_NE(QVCSPWD::UnprotectData(bytes.data(), bytes.size(), &plain, &plain_size), 0);
  const std::string foreign = "not protected";
  EXPECT_NE(QVCSPWD::UnprotectData(foreign.data(), foreign.size(), &plain, &plain_size), 0);
}

}  // namespace
