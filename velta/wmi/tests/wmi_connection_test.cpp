#include "velta/wmi/wmi_connection.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/base/testing/host_root_test.h"
#include "platform/wmi/test_control.h"
#include "tool/system/error.h"

namespace VELTA {
namespace {

namespace wmi = platform::wmi;

class WmiConnectionTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    wmi::test::Reset();
    HostRootTest::TearDown();
  }

  static WmiEnumerator Query(const WmiConnection& connection, const std::wstring& wql) {
    std::shared_ptr<wmi::Enumerator> enumerator;
    EXPECT_EQ(connection.Services()->ExecQuery(L"WQL", wql,
                                               wmi::WBEM_FLAG_RETURN_IMMEDIATELY |
                                                   wmi::WBEM_FLAG_FORWARD_ONLY |
                                                   wmi::WBEM_FLAG_ENSURE_LOCATABLE,
                                               &enumerator),
              wmi::WBEM_S_NO_ERROR);
    return WmiEnumerator(enumerator);
  }

  static std::size_t HostAdapterCount() {
    WmiConnection connection;
    auto rows = Query(connection, L"SELECT * FROM Win32_NetworkAdapterConfiguration");
    std::shared_ptr<wmi::ClassObject> row;
    std::size_t count = 0;
    while (rows.Next(&row)) count += row ? 1 : 0;
    return count;
  }

  static HRESULT ResultOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const error::HresultException& e) {
      return e.hresult();
    }
    return S_OK;
  }
};

TEST_F(WmiConnectionTest, ReadsEveryRowThenReportsTheEndOnEveryFurtherCall) {
  wmi::test::SetHotFixes({{L"KB100", L"Update", L"1/2/2024"}, {L"KB200", L"Security Update", L""}});
  WmiConnection connection;
  ASSERT_TRUE(connection.Services());
  auto rows = Query(connection, L"SELECT * FROM Win32_QuickFixEngineering");
  std::vector<std::wstring> ids;
  std::shared_ptr<wmi::ClassObject> row;
  while (rows.Next(&row)) {
    ASSERT_TRUE(row);
    wmi::Value id;
    ASSERT_EQ(row->Get(L"HotFixID", &id), wmi::WBEM_S_NO_ERROR);
    ids.push_back(id.text);
    row.reset();
  }
  EXPECT_EQ(ids, (std::vector<std::wstring>{L"KB100", L"KB200"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(rows.Next(&row));
    EXPECT_FALSE(row);
  }
}

TEST_F(WmiConnectionTest, ATimedOutWaitAnswersTrueWithoutAnObjectAndTheRowsStillFollow) {
  wmi::test::SetHotFixes({{L"KB100", L"Update", L"1/2/2024"}});
  WmiConnection connection;
  auto rows = Query(connection, L"SELECT * FROM Win32_QuickFixEngineering");
  wmi::test::FailNextCall("Next", wmi::WBEM_S_TIMEDOUT);
  std::shared_ptr<wmi::ClassObject> row;
  EXPECT_TRUE(rows.Next(&row));
  EXPECT_FALSE(row);
  EXPECT_TRUE(rows.Next(&row));
  EXPECT_TRUE(row);
  EXPECT_FALSE(rows.Next(&row));
}

// The flag tells a time-out from a row and from the end, so a reading loop
// can stop on a stuck service.
TEST_F(WmiConnectionTest, TheTimedOutFlagTellsATimeOutFromARowAndFromTheEnd) {
  wmi::test::SetHotFixes({{L"KB100", L"Update", L"1/2/2024"}});
  WmiConnection connection;
  auto rows = Query(connection, L"SELECT * FROM Win32_QuickFixEngineering");
  std::shared_ptr<wmi::ClassObject> row;
  bool timed_out = true;
  wmi::test::FailNextCall("Next", wmi::WBEM_S_TIMEDOUT);
  EXPECT_TRUE(rows.Next(&row, &timed_out));
  EXPECT_TRUE(timed_out);
  EXPECT_FALSE(row);
  EXPECT_TRUE(rows.Next(&row, &timed_out));
  EXPECT_FALSE(timed_out);
  EXPECT_TRUE(row);
  timed_out = true;
  EXPECT_FALSE(rows.Next(&row, &timed_out));
  EXPECT_FALSE(timed_out);
  // A failure leaves it clear too.
  timed_out = true;
  wmi::test::FailNextCall("Next", wmi::WBEM_E_FAILED);
  EXPECT_EQ(ResultOf([&] { rows.Next(&row, &timed_out); }), wmi::WBEM_E_FAILED);
  EXPECT_FALSE(timed_out);
}

// What the network adapter reading runs: the configured adapters come from
// the host, one object per Next, then the end.
TEST_F(WmiConnectionTest, EnumeratesTheEnabledNetworkAdapters) {
  WmiConnection connection;
  auto rows = Query(connection,
                    L"SELECT * FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled = 'True'");
  std::shared_ptr<wmi::ClassObject> row;
  bool timed_out = false;
  std::size_t count = 0;
  while (rows.Next(&row, &timed_out)) {
    ASSERT_FALSE(timed_out);
    ASSERT_TRUE(row);
    wmi::Value enabled;
    ASSERT_EQ(row->Get(L"IPEnabled", &enabled), wmi::WBEM_S_NO_ERROR);
    EXPECT_EQ(enabled.vt, wmi::VT_BOOL);
    EXPECT_TRUE(enabled.flag);
    row.reset();
    ++count;
  }
  EXPECT_FALSE(timed_out);
  EXPECT_FALSE(rows.Next(&row));
  // The host's own adapters: as many as the substitute lists without the query.
  EXPECT_LE(count, HostAdapterCount());
}

TEST_F(WmiConnectionTest, AFailingNextRaisesItsResult) {
  WmiConnection connection;
  auto rows = Query(connection, L"SELECT * FROM Win32_ComputerSystem");
  wmi::test::FailNextCall("Next", wmi::WBEM_E_FAILED);
  std::shared_ptr<wmi::ClassObject> row;
  EXPECT_EQ(ResultOf([&] { rows.Next(&row); }), wmi::WBEM_E_FAILED);
  EXPECT_FALSE(row);
}

TEST_F(WmiConnectionTest, AnEmptyEnumeratorRaisesEPointer) {
  WmiEnumerator none(nullptr);
  std::shared_ptr<wmi::ClassObject> row;
  EXPECT_EQ(ResultOf([&] { none.Next(&row); }), E_POINTER);
}

struct ConnectFailure {
  const char* call;
  HRESULT injected;
  HRESULT raised;
};

class WmiConnectFailureTest : public WmiConnectionTest,
                              public ::testing::WithParamInterface<ConnectFailure> {};

TEST_P(WmiConnectFailureTest, TheFailingStepRaisesItsResultOnce) {
  const auto& c = GetParam();
  wmi::test::FailNextCall(c.call, c.injected);
  EXPECT_EQ(ResultOf([] { WmiConnection connection; }), c.raised);
  // Nothing was retried: the injected failure was used up by that one attempt,
  // so the next connection succeeds.
  EXPECT_EQ(ResultOf([] { WmiConnection connection; }), S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, WmiConnectFailureTest,
    ::testing::Values(ConnectFailure{"CreateLocator", static_cast<HRESULT>(0x80040154u),
                                     static_cast<HRESULT>(0x80040154u)},
                      // The locator lacking its interface leaves an empty reference.
                      ConnectFailure{"CreateLocator", E_NOINTERFACE, E_POINTER},
                      ConnectFailure{"ConnectServer", wmi::WBEM_E_INVALID_NAMESPACE,
                                     wmi::WBEM_E_INVALID_NAMESPACE},
                      ConnectFailure{"CoSetProxyBlanket", E_ACCESSDENIED, E_ACCESSDENIED}));

}  // namespace
}  // namespace VELTA
