// The installed-patch list read from the installer substitute.
#include "settings/status/installed_patches.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/msi/patches.h"

namespace VELTA::Settings {
namespace {

namespace msi = platform::msi;

constexpr const wchar_t* kFirst = L"{11111111-2222-3333-4444-555555555555}";
constexpr const wchar_t* kSecond = L"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";

using logging::testing::CaptureSink;

class InstalledPatches : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    log_ = logging::log_manager::default_manager().get_logger("bl");
    previous_level_ = log_.level();
    was_enabled_ = logging::log_manager::enabled();
    logging::log_manager::enable();
    log_.set_level(logging::priority::debug);
    sink_ = std::make_shared<CaptureSink>();
    log_.add_sink(sink_);
  }
  void TearDown() override {
    log_.remove_sink("capture");
    log_.set_level(previous_level_);
    if (!was_enabled_) logging::log_manager::disable();
    HostRootTest::TearDown();
  }

  logging::logger log_;
  int previous_level_ = 0;
  bool was_enabled_ = false;
  std::shared_ptr<CaptureSink> sink_;
};

TEST_F(InstalledPatches, AppliedPatchesWithTheirProperties) {
  msi::testing::SetPatches(
      kProductCode, {{kFirst,
                      msi::MSIPATCHSTATE_APPLIED,
                      {{L"DisplayName", L"Hotfix 1"},
                       {L"MoreInfoURL", L"https://example.test/kb1"},
                       {L"InstallDate", L"20240131"}}},
                     {L"{99999999-2222-3333-4444-555555555555}", msi::MSIPATCHSTATE_SUPERSEDED, {}},
                     {kSecond, msi::MSIPATCHSTATE_APPLIED, {}}});
  const RecordList<Nelmor> patches = QueryInstalledPatches();
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0]->PatchCode, kFirst);
  EXPECT_EQ(patches[0]->State, 2);
  EXPECT_EQ(patches[0]->Name, L"");
  EXPECT_EQ(patches[0]->DisplayName, L"Hotfix 1");
  EXPECT_EQ(patches[0]->MoreInfoUrl, L"https://example.test/kb1");
  EXPECT_EQ(patches[0]->InstallDate, 20240131);
  // A patch that recorded nothing: empty texts, no date.
  EXPECT_EQ(patches[1]->PatchCode, kSecond);
  EXPECT_EQ(patches[1]->DisplayName, L"");
  EXPECT_EQ(patches[1]->InstallDate, 0);
  EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(InstalledPatches, InstallDateIsReadAsADecimalNumber) {
  struct Case {
    const wchar_t* text;
    std::int64_t number;
  } cases[] = {{L"20240131", 20240131}, {L"", 0}, {L"2024-01-31", 2024}, {L"unknown", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.text)));
    msi::testing::SetPatches(kProductCode, {{kFirst, 1, {{L"InstallDate", c.text}}}});
    const auto patches = QueryInstalledPatches();
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0]->InstallDate, c.number);
  }
}

TEST_F(InstalledPatches, ProductWithoutPatchesGivesAnEmptyListSilently) {
  msi::testing::SetPatches(kProductCode, {});
  EXPECT_TRUE(QueryInstalledPatches().empty());
  EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(InstalledPatches, InstallerFailureGivesAnEmptyListAndALogLine) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string expected;
  } cases[] = {
      {"not installed", [] { msi::testing::RemoveProduct(kProductCode); }, "error 1605"},
      {"damaged record",
       [] {
         msi::testing::SetPatches(kProductCode, {{kFirst, 1, {}}});
         std::ofstream(msi::testing::PatchListPath(kProductCode), std::ios::app) << "garbage\n";
       },
       "error 1610"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sink_->lines().size();
    c.prepare();
    EXPECT_TRUE(QueryInstalledPatches().empty());
    const auto lines = sink_->lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().rfind("200 Unable to query installed patches: ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find(c.expected), std::string::npos) << lines.back();
  }
}

// The first failed query of a process comes late, while the service runs:
// it must leave the level and the sinks set on the channel before it, and a
// later record of the channel must still reach them.
TEST(InstalledPatchesChannel, AFirstFailedQueryKeepsTheSinksAddedBeforeIt) {
  platform::testing::ScopedHostRoot root;
  logging::testing::ScopedCapture capture("bl");
  msi::testing::RemoveProduct(kProductCode);
  EXPECT_TRUE(QueryInstalledPatches().empty());
  const logging::logger channel = logging::log_manager::default_manager().find_or_create("bl");
  channel.error("after the query");
  const auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("200 Unable to query installed patches: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "200 after the query");
}

}  // namespace
}  // namespace VELTA::Settings
