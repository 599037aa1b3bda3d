#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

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

TEST(ThreatsHandlerMaps, EachTableKeepsItsNewestKeysUpToTheBound) {
  EXPECT_EQ(&GetThreatsHandlerMaps(), &GetThreatsHandlerMaps());
  EXPECT_EQ(ThreatsHandlerMaps::kMaxKeys, 10000u);
  ThreatsHandlerMaps maps(3);
  std::optional<std::string> evicted;
  for (const char* key : {"a", "b", "c"}) maps.images.Entry(key, &evicted).push_back({1, "m", "s"});
  EXPECT_FALSE(evicted);
  // An existing key neither grows the table nor moves in the order.
  maps.images.Entry("a", &evicted).push_back({2, "m2", "s2"});
  EXPECT_FALSE(evicted);
  EXPECT_EQ(maps.images.at("a").size(), 2u);
  maps.images.Entry("d", &evicted);
  EXPECT_EQ(evicted, "a");
  EXPECT_FALSE(maps.images.contains("a"));
  EXPECT_EQ(maps.images.size(), 3u);
  // Erasing frees a place: the next key evicts nothing.
  maps.images.erase("c");
  evicted.reset();
  maps.images.Entry("e", &evicted);
  EXPECT_FALSE(evicted);
  maps.images.Entry("f", &evicted);
  EXPECT_EQ(evicted, "b");
  EXPECT_THROW(maps.images.at("b"), std::out_of_range);
  // The tables are apart.
  EXPECT_TRUE(maps.downloads.empty());
  maps.downloads.Entry("d", nullptr).source = L"mail@example";
  EXPECT_EQ(maps.downloads.at("d").source, L"mail@example");
}

}  // namespace
