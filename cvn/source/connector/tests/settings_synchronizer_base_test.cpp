#include "connector/settings_synchronizer_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/debug_output.h"

namespace VELTA::CVN {
namespace {

// The base alone; the section operations are not under test here.
class LockOnlySynchronizer : public SettingsSynchronizerBase<QVCONN::SettingsSynchronizer> {
 public:
  long AddRef() override { return 1; }
  long Release() override { return 1; }
  bool QueryInterface(const char*, void**) override { return false; }
  void GetSectionsList(wchar_t***, std::size_t*) override {}
  void GetSection(const wchar_t*, long, QVPAR::Params**) override {}
  void PutSection(const wchar_t*, QVPAR::Params*, QVPAR::Params**) override {}
  bool DeleteSection(const wchar_t*) override { return false; }
};

// The texts of the failed checks reported since the start of the test.
std::vector<std::string> FailedChecks() {
  std::vector<std::string> checks;
  const std::string prefix = "QVSTD assertion failed: ";
  for (const auto& line : platform::CapturedDebugOutput()) {
    if (line.rfind(prefix, 0) != 0) continue;
    const auto at =
        line.find(" at cvn\\source\\connector\\include\\connector\\settings_synchronizer_base:");
    EXPECT_NE(at, std::string::npos) << line;
    checks.push_back(line.substr(prefix.size(), at - prefix.size()));
  }
  return checks;
}

struct LockCase {
  const char* name;
  std::function<void(LockOnlySynchronizer&)> steps;
  std::vector<std::string> failed_checks;
  bool list_locked;
  std::vector<std::wstring> items;
};

class SettingsSynchronizerBaseTest : public ::testing::TestWithParam<LockCase> {
 protected:
  void SetUp() override { platform::ClearDebugOutput(); }
};

TEST_P(SettingsSynchronizerBaseTest, FollowsTheLockProtocolAndReportsBreaches) {
  const LockCase& c = GetParam();
  LockOnlySynchronizer sync;
  c.steps(sync);
  EXPECT_EQ(FailedChecks(), c.failed_checks);
  EXPECT_EQ(sync.list_locked(), c.list_locked);
  const auto items = sync.locked_items();
  EXPECT_EQ(std::vector<std::wstring>(items.begin(), items.end()), c.items);
  EXPECT_EQ(sync.GetFlags(), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsSynchronizerBaseTest,
    ::testing::Values(
        LockCase{"ProtocolKept",
                 [](auto& s) {
                   s.LockList(0);
                   s.LockItem(L"A", 0);
                   s.UnlockItem(L"A");
                   s.UnlockList();
                 },
                 {},
                 false,
                 {}},
        LockCase{"ItemLockedTwiceIsHeldOnce",
                 [](auto& s) {
                   s.LockItem(L"A", 0);
                   s.LockItem(L"A", 0);
                 },
                 {"lockedItems_.find(szwName) == lockedItems_.end()"},
                 false,
                 {L"A"}},
        LockCase{"OneUnlockEmptiesADoubleLock",
                 [](auto& s) {
                   s.LockItem(L"A", 0);
                   s.LockItem(L"A", 0);
                   s.UnlockItem(L"A");
                 },
                 {"lockedItems_.find(szwName) == lockedItems_.end()"},
                 false,
                 {}},
        LockCase{"UnlockOfAnItemNeverLocked",
                 [](auto& s) { s.UnlockItem(L"B"); },
                 {"lockedItems_.find(szwName) != lockedItems_.end()"},
                 false,
                 {}},
        LockCase{"ListUnlockWhileAnItemIsLocked",
                 [](auto& s) {
                   s.LockList(0);
                   s.LockItem(L"A", 0);
                   s.UnlockList();
                 },
                 {"lockedItems_.empty()"},
                 false,
                 {L"A"}},
        LockCase{
            "ListUnlockWithoutLock", [](auto& s) { s.UnlockList(); }, {"isListLock_"}, false, {}},
        LockCase{"ListLockedTwice",
                 [](auto& s) {
                   s.LockList(0);
                   s.LockList(0);
                 },
                 {"!isListLock_"},
                 true,
                 {}},
        LockCase{"NamesDifferingInCaseAreTwoItems",
                 [](auto& s) {
                   s.LockItem(L"a", 0);
                   s.LockItem(L"A", 0);
                 },
                 {},
                 false,
                 {L"A", L"a"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsSynchronizerBaseArguments, EmptyOrNullNamesRaiseTheArgumentErrorAndChangeNothing) {
  LockOnlySynchronizer sync;
  sync.LockItem(L"kept", 0);
  const std::vector<std::function<void()>> calls = {
      [&] { sync.LockItem(L"", 0); }, [&] { sync.LockItem(nullptr, 0); },
      [&] { sync.UnlockItem(L""); }, [&] { sync.UnlockItem(nullptr); }};
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no error raised";
    } catch (QVERR::Error* error) {
      EXPECT_EQ(error->module(), "QVSTD");
      EXPECT_EQ(error->code(), 1187);
      EXPECT_EQ(error->argument(), "szwName");
      error->Release();
    }
  }
  EXPECT_EQ(sync.locked_items().size(), 1u);
  EXPECT_EQ(sync.locked_items().count(L"kept"), 1u);
}

// The agent's threads lock and unlock at once: the bookkeeping keeps every
// name each of them holds, and no check fails that the protocol kept.
TEST(SettingsSynchronizerBaseThreads, EightAgentThreadsKeepTheBookkeepingWhole) {
  platform::ClearDebugOutput();
  LockOnlySynchronizer sync;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sync, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::wstring first = L"section-" + std::to_wstring(t) + L"-" + std::to_wstring(round);
        const std::wstring second = L"task-" + std::to_wstring(t);
        sync.LockItem(first.c_str(), 0);
        sync.LockItem(second.c_str(), 0);
        sync.UnlockItem(first.c_str());
        sync.UnlockItem(second.c_str());
        (void)sync.list_locked();
        (void)sync.locked_items();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(FailedChecks().empty());
  EXPECT_TRUE(sync.locked_items().empty());
  // The list lock from one thread at a time, items from the others.
  sync.LockList(0);
  sync.UnlockList();
  EXPECT_TRUE(FailedChecks().empty());
}

}  // namespace
}  // namespace VELTA::CVN
