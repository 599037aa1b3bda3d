#include <gtest/gtest.h>

#include "component/process/host_patterns.h"
#include "component/process/threats_maps.h"

namespace {

using namespace VELTA::BL;

TEST(WindowsUpdateHosts, FirstPatternIsLeadingStarDot) {
  const auto& patterns = WindowsUpdateHostPatterns();
  ASSERT_FALSE(patterns.empty());
  EXPECT_EQ(patterns.front().substr(0, 2), L"*.");
  EXPECT_EQ(&patterns, &WindowsUpdateHostPatterns());
}

TEST(WindowsUpdateHosts, Table) {
  const struct {
    const wchar_t* host;
    bool update;
  } cases[] = {
      {L"fe2.update.microsoft.com", true},
      {L"FE2.UPDATE.MICROSOFT.COM", true},
      {L"fe2.update.microsoft.com.", true},
      {L"au.download.windowsupdate.com", true},
      {L"ctldl.windowsupdate.com", true},
      {L"update.microsoft.com", false},  // the pattern wants a sub-domain
      {L"update.microsoft.com.evil.example", false},
      {L"evilwindowsupdate.com", false},
      {L"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWindowsUpdateHost(c.host), c.update)
        << testing::PrintToString(std::wstring(c.host));
  }
}

TEST(ThreatsHandlerMaps, BucketsAndLoadFactor) {
  ThreatsHandlerMaps& maps = GetThreatsHandlerMaps();
  EXPECT_EQ(&maps, &GetThreatsHandlerMaps());
  for (const ThreatsMap* map : {&maps.detected, &maps.reported}) {
    EXPECT_GE(map->bucket_count(), ThreatsHandlerMaps::kInitialBuckets);
    EXPECT_FLOAT_EQ(map->max_load_factor(), 1.0f);
  }
  // A fresh instance shows the starting state whatever other tests stored.
  ThreatsHandlerMaps fresh;
  EXPECT_TRUE(fresh.detected.empty());
  EXPECT_GE(fresh.detected.bucket_count(), 8u);
  EXPECT_LT(fresh.detected.bucket_count(), 16u);
  for (int i = 0; i < 100; ++i) fresh.detected.emplace(std::to_wstring(i), i);
  EXPECT_LE(fresh.detected.load_factor(), 1.0f);
}

}  // namespace
