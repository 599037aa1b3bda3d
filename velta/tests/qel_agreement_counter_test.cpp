#include "velta/qel_agreement_counter.h"

#include <gtest/gtest.h>

#include <optional>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/registry/registry.h"
#include "velta/detail/settings_log.h"
#include "velta/registry_const_provider.h"

namespace VELTA::BL {
namespace {

namespace reg = platform::registry;

constexpr std::int64_t kNow = 1'800'000'000;

class AgreementCounterTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    (void)detail::SettingsLogger();
    ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, RegistryConstProvider::EnvironmentKeyPath(),
                                  0, reg::KEY_READ | reg::KEY_SET_VALUE, &key_, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    reg::RegCloseKey(key_);
    HostRootTest::TearDown();
  }
  std::optional<DWORD> Counter() {
    DWORD value = 0;
    if (reg::QueryDwordValue(key_, L"AgrCounter", &value) != ERROR_SUCCESS) return std::nullopt;
    return value;
  }
  std::optional<std::uint64_t> Time() {
    std::uint64_t value = 0;
    if (reg::QueryQwordValue(key_, L"AgrTime", &value) != ERROR_SUCCESS) return std::nullopt;
    return value;
  }
  HKEY key_ = nullptr;
};

TEST_F(AgreementCounterTest, TheWindowCountsSendsForADayAfterTheLast) {
  const struct {
    const char* name;
    std::optional<DWORD> counter;
    std::optional<std::int64_t> seconds_ago;
    std::uint32_t read;
  } cases[] = {
      {"a fresh machine", std::nullopt, std::nullopt, 0},
      {"seven sends, the last 100 s ago", 7, 100, 7},
      {"seven sends, the last a day ago", 7, 86400, 7},
      {"seven sends, the last more than a day ago", 7, 86401, 0},
      {"a counter without a time", 3, std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg::RegDeleteValue(key_, L"AgrCounter");
    reg::RegDeleteValue(key_, L"AgrTime");
    if (c.counter) {
      ASSERT_EQ(reg::SetDwordValue(key_, L"AgrCounter", *c.counter), ERROR_SUCCESS);
    }
    if (c.seconds_ago) {
      ASSERT_EQ(reg::SetQwordValue(key_, L"AgrTime", kNow - *c.seconds_ago), ERROR_SUCCESS);
    }
    EXPECT_EQ(ReadAgreementCounter(kNow), c.read);
    EXPECT_EQ(Counter(), c.counter.value_or(0));
    EXPECT_EQ(Time(), static_cast<std::uint64_t>(kNow - c.seconds_ago.value_or(0)));
    UpdateAgreementCounter(c.read, kNow + 5);
    EXPECT_EQ(Counter(), c.read + 1);
    EXPECT_EQ(Time(), static_cast<std::uint64_t>(kNow + 5));
  }
}

TEST_F(AgreementCounterTest, LogsTheCounterAndAnUnreadableValue) {
  logging::testing::ScopedCapture capture("bl");
  ASSERT_EQ(reg::SetDwordValue(key_, L"AgrCounter", 2), ERROR_SUCCESS);
  ASSERT_EQ(reg::SetQwordValue(key_, L"AgrTime", kNow), ERROR_SUCCESS);
  EXPECT_EQ(ReadAgreementCounter(kNow), 2u);
  EXPECT_EQ(capture->Count("300 AGR counter = 2"), 1u);
  UpdateAgreementCounter(2, 0x6B49D200);
  EXPECT_EQ(capture->Count("300 Update AGR counter = 3, time=0x6b49d200"), 1u);
  // Eight bytes where four belong: an error, the count read so far stands.
  ASSERT_EQ(reg::SetQwordValue(key_, L"AgrCounter", 5), ERROR_SUCCESS);
  EXPECT_EQ(ReadAgreementCounter(kNow), 0u);
  EXPECT_EQ(capture->Count("300 unable to gent AGR counter: "), 1u);
  EXPECT_EQ(capture->Count("300 AGR counter = 0"), 1u);
}

}  // namespace
}  // namespace VELTA::BL
