/*
 * Prepares a host root with manifests and the event log for each test, and gives the tests a fixed
 * classic record and helpers that read events back. SetUp installs the manifests first, then
 * initialises the log and attaches it to ETW; TearDown clears armed failures before the root goes
 * through its own teardown. The helpers use the public calls in their usual two steps, asking for
 * the size and then fetching, and record a failed expectation when a step answers otherwise.
 */
#include "platform/eventlog/tests/eventlog_fixture.h"

#include <cstring>

#include "platform/etw/tdh.h"
#include "platform/eventlog/channel_sink.h"
#include "platform/eventlog/host.h"
#include "platform/eventlog/test_control.h"

namespace platform::eventlog::testing {

void EventLogTest::SetUp() {
  HostRootTest::SetUp();
  for (const char* name : {"security-auditing.man"}) {
    ASSERT_EQ(etw::InstallManifest(std::filesystem::path(ETW_MANIFEST_DIR) / name), 0u);
  }
  ASSERT_EQ(etw::InstallManifest(std::filesystem::path(EVENTLOG_TEST_DATA) / "test-provider.man"),
            0u);
  ASSERT_EQ(InitHost(), 0u);
  AttachToEtw();
}

void EventLogTest::TearDown() {
  // A failure armed but never met would otherwise hit the first matching call of a later test.
  test::ResetFailures();
  HostRootTest::TearDown();
}

EventRecord EventLogTest::ClassicRecord() {
  EventRecord r;
  r.channel = u"Application";
  r.provider = u"VeltaTest";
  r.classic = true;
  r.event_id = 1000;
  r.qualifiers = 0x4000;
  r.event_type = EVENTLOG_WARNING_TYPE;
  r.level = LevelOfEventType(r.event_type);
  r.task = 3;
  // Seconds since 1970 plus the 11644473600 seconds from 1601 to 1970, times 10000000, give a
  // FILETIME in units of 100 ns.
  r.time_created = (1767225600ull + 11644473600ull) * 10000000ull;
  r.computer = u"HOST1";
  r.user_sid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  r.values = {EventValue::String(u"", u"alpha"), EventValue::String(u"", u"b")};
  r.data = {1, 2, 3};
  return r;
}

std::vector<EVT_HANDLE> EventLogTest::QueryAll(const wchar_t* channel, DWORD direction,
                                               const wchar_t* query) {
  std::vector<EVT_HANDLE> events;
  EVT_HANDLE set = EvtQuery(nullptr, channel, query, EvtQueryChannelPath | direction);
  EXPECT_NE(set, nullptr) << GetLastError();
  if (!set) return events;
  EVT_HANDLE batch[3];
  DWORD returned = 0;
  // The last batch may be short, so returned and not 3 says how many handles are new. The caller
  // must close them; only the result set is closed here.
  while (EvtNext(set, 3, batch, 0, 0, &returned)) {
    events.insert(events.end(), batch, batch + returned);
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EvtClose(set);
  return events;
}

std::vector<EVT_VARIANT> EventLogTest::RenderValues(EVT_HANDLE event, DWORD context_flags,
                                                    std::vector<std::uint8_t>* storage) {
  EVT_HANDLE context = EvtCreateRenderContext(0, nullptr, context_flags);
  EXPECT_NE(context, nullptr);
  DWORD used = 0, count = 0;
  EXPECT_FALSE(EvtRender(context, event, EvtRenderEventValues, 0, nullptr, &used, &count));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  storage->assign(used, 0);
  EXPECT_TRUE(
      EvtRender(context, event, EvtRenderEventValues, used, storage->data(), &used, &count));
  EvtClose(context);
  std::vector<EVT_VARIANT> values(count);
  // The values are copied, but their string, GUID and SID pointers still lead into storage. They
  // hold until the caller drops storage or renders into it again.
  if (count) std::memcpy(values.data(), storage->data(), count * sizeof(EVT_VARIANT));
  return values;
}

std::u16string EventLogTest::RenderXml(EVT_HANDLE event) {
  DWORD used = 0, count = 0;
  EXPECT_FALSE(EvtRender(nullptr, event, EvtRenderEventXml, 0, nullptr, &used, &count));
  // used counts bytes, and a UTF-16 character takes two. The terminator is part of that count and
  // is removed below, so the text compares equal to a plain literal.
  std::u16string xml(used / 2, u'\0');
  EXPECT_TRUE(EvtRender(nullptr, event, EvtRenderEventXml, used, xml.data(), &used, &count));
  if (!xml.empty()) xml.pop_back();
  return xml;
}

}  // namespace platform::eventlog::testing
