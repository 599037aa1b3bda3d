// The event-log readers over the platform's event log: records added through
// its test control read back through the query API (time window, system and
// user values, XML) and through the classic API (backwards, strings, records
// larger than the usual buffer).
#include <gtest/gtest.h>

#include <memory>

#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/eventlog/host.h"
#include "platform/eventlog/test_control.h"
#include "tool/system/error.h"
#include "tool/system_audit/tests/precise_time_edges.h"
#include "tool/system_audit/wel/evt_reader.h"

namespace winapi::eventlog {
namespace {

namespace el = platform::eventlog;

// Checks the event-log readers against records placed in an emulated log through el::test. Records
// built by Modern are read through evt_reader, which stands on its first record once constructed
// and is moved on by next(). Records built by Classic are read through read_records on a handle
// the test opens and closes itself. The fixture fixes the clock and sets up the log host before
// each test, and injected failures are cleared again afterwards. The variant_to_text tests need no
// log and run without the fixture.
constexpr std::uint64_t kNow = 134000000000000000ull;  // a FILETIME in 2025
// FILETIME counts in units of 100 ns, so one second is 10,000,000 of them.
constexpr std::uint64_t kSecond = 10000000ull;

class WelReaderTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // Record times are set relative to kNow, so the host must take kNow as the present too; with
    // the real clock the records would drift out of the query's time window.
    clock_ = std::make_shared<platform::ManualClock>(kNow);
    platform::SetClock(clock_);
    ASSERT_EQ(el::InitHost(), 0u);
    el::ChannelInfo channel;
    channel.name = u"Velta-Wel/Operational";
    ASSERT_EQ(el::test::AddChannel(channel), 0u);
  }
  void TearDown() override {
    // Runs even when an ASSERT_ has ended the test early, so a failure still armed at that point
    // does not reach the next test.
    el::test::ResetFailures();
    platform::SetClock(nullptr);
    HostRootTest::TearDown();
  }

  // Builds a record for the channel that SetUp adds. The age is subtracted from kNow: an age of
  // 100 seconds gives kNow - 1,000,000,000.
  static el::EventRecord Modern(std::uint16_t id, std::uint64_t age_seconds,
                                std::vector<el::EventValue> values = {}) {
    el::EventRecord r;
    r.channel = u"Velta-Wel/Operational";
    r.provider = u"Velta-Wel";
    r.event_id = id;
    r.level = 2;
    r.time_created = kNow - age_seconds * kSecond;
    r.computer = u"HOST1";
    r.values = std::move(values);
    return r;
  }

  std::shared_ptr<platform::ManualClock> clock_;
};

// The records are added oldest first with ages of 600, 100 and 50 seconds. Only the last two fall
// inside the window, and they must come back in that same order.
TEST_F(WelReaderTest, TheTimeWindowQueryReadsRecentRecordsOldestFirstWithTheirValues) {
  auto old_one = Modern(1, 600);
  auto first = Modern(
      7, 100, {el::EventValue::String(u"User", u"alice"), el::EventValue::UInt32(u"Count", 42)});
  auto second = Modern(8, 50);
  ASSERT_EQ(el::test::AddRecord(&old_one), 0u);
  ASSERT_EQ(el::test::AddRecord(&first), 0u);
  ASSERT_EQ(el::test::AddRecord(&second), 0u);

  // timediff yields milliseconds, so 200000 is a window of 200 seconds: the record aged 600
  // seconds is left out, those aged 100 and 50 stay in.
  evt_reader reader(L"Velta-Wel/Operational",
                    L"Event/System[TimeCreated[timediff(@SystemTime) <= 200000]]", 0x101);
  ASSERT_FALSE(reader.at_end());
  const system_values s = reader.system();
  EXPECT_EQ(s.event_id, 7);
  EXPECT_EQ(s.provider, L"Velta-Wel");
  EXPECT_EQ(s.channel, L"Velta-Wel/Operational");
  EXPECT_EQ(s.level, 2);
  EXPECT_EQ(s.time_created, kNow - 100 * kSecond);
  // Modern sets no record id; the local record gets it through the pointer passed to AddRecord.
  EXPECT_EQ(s.record_id, first.record_id);
  // Values come back as text in record order and without their names, so the UInt32 42 reads as
  // "42".
  EXPECT_EQ(reader.user_values(), (std::vector<std::wstring>{L"alice", L"42"}));
  const std::wstring xml = reader.render_xml();
  EXPECT_NE(xml.find(L"<Data Name='User'>alice</Data>"), std::wstring::npos) << xml;
  // A string built from the whole render buffer, terminator included, would fail here.
  EXPECT_EQ(xml.find(L'\0'), std::wstring::npos);

  reader.next();
  ASSERT_FALSE(reader.at_end());
  EXPECT_EQ(reader.system().event_id, 8);
  reader.next();
  EXPECT_TRUE(reader.at_end());
}

TEST_F(WelReaderTest, AnEmptyResultIsAtItsEndAtOnce) {
  evt_reader reader(L"Velta-Wel/Operational", L"", 0x101);
  EXPECT_TRUE(reader.at_end());
}

TEST_F(WelReaderTest, FailuresThrowTheWindowsErrorWithTheCallsText) {
  struct Case {
    const char* function;
    DWORD code;
    const char* text;
  };
  for (const Case& c :
       {Case{"EvtQuery", 15007, "EvtQuery failed"},
        Case{"EvtCreateRenderContext", 5, "EvtCreateRenderContext(EvtRenderContextSystem) failed"},
        Case{"EvtNext", 1460, "EvtNext failed"}}) {
    SCOPED_TRACE(c.function);
    // The failure is armed before construction because the constructor itself makes all three
    // calls, the first EvtNext included.
    el::test::FailNextCall(c.function, c.code);
    try {
      evt_reader reader(L"Velta-Wel/Operational", L"", 0x101);
      ADD_FAILURE() << "no exception";
    } catch (const error::win32exception& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    // Clears the failure before the next case, so that each case sees only its own.
    el::test::ResetFailures();
  }
  // An unknown channel is the query's failure.
  EXPECT_THROW(evt_reader(L"No-Such/Channel", L"", 0x101), error::win32exception);
}

TEST_F(WelReaderTest, OnWindowsXpTheModernReaderRefusesWith1168) {
  platform::OsIdentity xp;
  xp.major_version = 5;
  xp.minor_version = 1;
  xp.build_number = 2600;
  platform::SetOsIdentity(xp);
  try {
    evt_reader reader(L"Velta-Wel/Operational", L"", 0x101);
    ADD_FAILURE() << "no exception";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), 1168u);
    EXPECT_NE(std::string(e.what()).find("Unable to load wevtapi.dll on Windows XP"),
              std::string::npos);
  }
  // The identity is set for the whole platform layer, so it has to be put back by hand. An ASSERT_
  // added above would return past this line.
  platform::ResetOsIdentity();
}

// Builds a record in the style of the classic API: the strings become unnamed values, and
// data_size bytes of filler form the binary data, none by default.
el::EventRecord Classic(std::uint16_t id, std::vector<std::u16string> strings,
                        std::size_t data_size = 0) {
  el::EventRecord r;
  r.channel = u"Application";
  r.provider = u"VeltaSource";
  r.classic = true;
  r.event_id = id;
  // Ends up in the upper half of the classic 32-bit EventID, so id 101 reads back as 0x40000065.
  r.qualifiers = 0x4000;
  r.event_type = el::EVENTLOG_WARNING_TYPE;
  r.level = el::LevelOfEventType(r.event_type);
  r.time_created = kNow;
  r.computer = u"HOST1";
  for (auto& s : strings) r.values.push_back(el::EventValue::String(u"", s));
  r.data.assign(data_size, 0xAB);
  return r;
}

TEST_F(WelReaderTest, TheClassicReaderReadsBackwardsWithSourceAndStrings) {
  auto a = Classic(100, {u"one", u"two"});
  auto b = Classic(101, {u"three"});
  ASSERT_EQ(el::test::AddRecord(&a), 0u);
  ASSERT_EQ(el::test::AddRecord(&b), 0u);
  HANDLE log = el::OpenEventLogW(nullptr, L"Application");
  ASSERT_NE(log, nullptr);
  std::vector<std::uint8_t> buffer;
  std::vector<std::pair<DWORD, std::vector<std::wstring>>> seen;
  // One read may return several records, and an empty result marks the end of the log. What is
  // kept from a record is copied into seen before the next read reuses the buffer.
  for (;;) {
    auto records =
        read_records(log, el::EVENTLOG_SEQUENTIAL_READ | el::EVENTLOG_BACKWARDS_READ, buffer);
    if (records.empty()) break;
    for (const EVENTLOGRECORD* r : records) {
      EXPECT_EQ(source_name(*r), L"VeltaSource");
      // Masks off the qualifiers in the upper 16 bits, leaving the id given to Classic.
      seen.emplace_back(r->EventID & 0xFFFF, insertion_strings(*r));
    }
  }
  // Closed before the ASSERT_ on the count, which would otherwise leave the handle open when it
  // fails.
  el::CloseEventLog(log);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, 101u);
  EXPECT_EQ(seen[0].second, std::vector<std::wstring>{L"three"});
  EXPECT_EQ(seen[1].first, 100u);
  EXPECT_EQ(seen[1].second, (std::vector<std::wstring>{L"one", L"two"}));
}

TEST_F(WelReaderTest, AClassicRecordLargerThanTheBufferIsStillRead) {
  auto big = Classic(200, {u"big"}, 70000);
  ASSERT_EQ(el::test::AddRecord(&big), 0u);
  HANDLE log = el::OpenEventLogW(nullptr, L"Application");
  // Starts empty, so read_records has to size it for a record of 70000 data bytes plus its header
  // and strings.
  std::vector<std::uint8_t> buffer;
  auto records =
      read_records(log, el::EVENTLOG_SEQUENTIAL_READ | el::EVENTLOG_BACKWARDS_READ, buffer);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ((*records.begin())->DataLength, 70000u);
  EXPECT_EQ(insertion_strings(**records.begin()), std::vector<std::wstring>{L"big"});
  el::CloseEventLog(log);
}

// One variant is reused throughout: Type decides which member of the union is read, so both are
// set before each conversion.
TEST(WelVariantText, ValuesReadAsTheirTexts) {
  EVT_VARIANT v{};
  v.Type = platform::eventlog::EvtVarTypeHexInt32;
  v.UInt32Val = 0x1F;
  EXPECT_EQ(variant_to_text(v), L"0x1f");
  v.Type = platform::eventlog::EvtVarTypeInt32;
  v.Int32Val = -5;
  EXPECT_EQ(variant_to_text(v), L"-5");
  v.Type = platform::eventlog::EvtVarTypeBoolean;
  v.BooleanVal = 1;
  EXPECT_EQ(variant_to_text(v), L"true");
  const std::uint8_t bytes[] = {0x4D, 0x5A};
  v.Type = platform::eventlog::EvtVarTypeBinary;
  // The variant holds only a pointer, so the array must outlive the conversion; Count gives its
  // length in bytes.
  v.BinaryVal = bytes;
  v.Count = 2;
  EXPECT_EQ(variant_to_text(v), L"4d5a");
  // Count and the pointer still hold the binary value here, so this also shows that a null type
  // ignores them.
  v.Type = platform::eventlog::EvtVarTypeNull;
  EXPECT_EQ(variant_to_text(v), L"");
}

// A FILETIME value is written as the convertor writes any FILETIME, with its
// nanoseconds: the real date before 1970 (0 is the FILETIME epoch) and
// zeroed fields at 2^63 and above, where there is no calendar date.
TEST(WelVariantText, FileTimesKeepTheDateTimeFormAtEveryValue) {
  for (const auto& edge : system_audit::testing::kPreciseTimeEdges) {
    EVT_VARIANT v{};
    v.Type = platform::eventlog::EvtVarTypeFileTime;
    v.FileTimeVal = edge.filetime;
    EXPECT_EQ(platform::WideToUtf8(variant_to_text(v)), edge.text) << edge.filetime;
  }
}

}  // namespace
}  // namespace winapi::eventlog
