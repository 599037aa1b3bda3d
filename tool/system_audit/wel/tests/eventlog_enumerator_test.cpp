// The event-log reader over records the feeder writes from another process.
#include "tool/system_audit/wel/eventlog_enumerator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/eventlog/host.h"
#include "platform/eventlog/test_control.h"
#include "tool/system_audit/logger.h"

namespace system_audit {
namespace {

namespace el = platform::eventlog;
// One second in FILETIME ticks of 100 ns.
constexpr std::uint64_t kSecond = 10000000ull;
constexpr const wchar_t* kLog = L"Velta-Reader/Operational";

// Gives each test a host with the channel kLog names, a way to feed it from another process and a
// way to read a log into a vector.
class EventlogEnumeratorTest : public platform::testing::HostRootTest {
 protected:
  // The base sets up its host root first; the event-log host and the channel are then built on it.
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(el::InitHost(), 0u);
    el::ChannelInfo channel;
    channel.name = u"Velta-Reader/Operational";
    ASSERT_EQ(el::test::AddChannel(channel), 0u);
    logger();
  }
  // Injected failures and the Windows version are process-wide settings, so they are reset here
  // even when a test ended early; otherwise the next test would run with them.
  void TearDown() override {
    el::test::ResetFailures();
    platform::ResetOsIdentity();
    HostRootTest::TearDown();
  }

  // The feeder writes the script's records from its own process.
  void Feed(const std::string& lines) {
    const auto path = host_root() / "feed.jsonl";
    // The temporary stream closes at the end of the statement, so the feeder started below sees
    // the whole file.
    std::ofstream(path) << lines;
    // The feeder has ended when system returns, so its records are written before the test reads.
    // A failed ASSERT leaves only this helper, not the test.
    ASSERT_EQ(std::system((std::string(FEEDER_PATH) + " " + path.string()).c_str()), 0) << lines;
  }

  // A moment that many seconds back, as decimal FILETIME text to splice into the "time" of a
  // script line.
  static std::string Ago(std::uint64_t seconds) {
    return std::to_string(platform::GetSystemTimeAsFileTime() - seconds * kSecond);
  }

  static std::vector<eventlog_record> Read(const std::wstring& log, std::uint64_t start,
                                           DWORD flags, std::size_t stop_after = 0) {
    std::vector<eventlog_record> records;
    // The enumerator takes the start by pointer and gets the address of this function's own copy.
    // A start of 0 sets no time limit.
    eventlog_enumerator::enumerate(log, &start, flags, [&](const eventlog_record& r) {
      records.push_back(r);
      // With stop_after 1 the first record makes the size 1, the comparison is false and the
      // reading ends; 0 never stops it.
      return stop_after == 0 || records.size() < stop_after;
    });
    return records;
  }
};

TEST_F(EventlogEnumeratorTest, RecordsOfAnotherProcessReadBackWithTheirValues) {
  // The line break inside the second raw string separates the two records, since each line of the
  // script is one JSON object.
  Feed(
      R"({"channel": "Velta-Reader/Operational", "provider": "Velta-Reader", "id": 5, "level": 4, "task": 12, "pid": 44, "tid": 45, "sid": "S-1-5-18", "computer": "HOST1", "time": )" +
      Ago(7200) +
      R"(, "values": [{"name": "a", "i8": -1}, {"name": "b", "u8": 255}, {"name": "c", "i64": 255}, {"name": "d", "hex": "01ab"}, {"name": "e", "hex": "ff"}, {"name": "f", "wstring": "text"}, {"name": "g", "u32": 7}]}
{"channel": "Velta-Reader/Operational", "provider": "Velta-Reader", "id": 6, "level": 2, "time": )" +
      Ago(60) + "}\n");
  const auto records = Read(kLog, 0, 257);
  ASSERT_EQ(records.size(), 2u);
  const eventlog_record& r = records[0];
  EXPECT_EQ(r.event_id, 5u);
  EXPECT_EQ(r.level, 4u);
  EXPECT_EQ(r.level_name, L"Information");
  EXPECT_EQ(r.task, 12u);
  // With no metadata to name the task, its number stands in brackets.
  EXPECT_EQ(r.task_name, L"(12)");
  EXPECT_EQ(r.process_id, 44u);
  EXPECT_EQ(r.thread_id, 45u);
  EXPECT_EQ(r.channel, kLog);
  EXPECT_EQ(r.provider, L"Velta-Reader");
  EXPECT_EQ(r.computer, L"HOST1");
  EXPECT_EQ(r.user_sid, L"S-1-5-18");
  EXPECT_FALSE(r.user_name.empty());
  EXPECT_EQ(r.time_created, r.time_written);
  EXPECT_EQ(r.reserved, 0u);
  // The type decides the form: 255 is "255" as an 8-bit value but "0xff" as a 64-bit one. Bytes
  // are written in hex without padding, so 01 ab becomes "1ab".
  EXPECT_EQ(r.data_strings,
            (std::vector<std::wstring>{L"-1", L"255", L"0xff", L"1ab", L"ff", L"text", L"7"}));
  // Two values are binary, and the first one is kept here, not the last.
  EXPECT_EQ(r.binary_data, (std::vector<std::uint8_t>{0x01, 0xab}));
  EXPECT_TRUE(r.message.empty()) << "no metadata for the provider";
  EXPECT_EQ(records[1].level_name, L"Error");
  // The second record was fed without a sid, and here that gives an empty text; the classic reader
  // further down gives S-1-0-0.
  EXPECT_TRUE(records[1].user_sid.empty());
  EXPECT_LT(records[0].record_id, records[1].record_id);

  // A window of one hour leaves the older record out.
  const std::uint64_t hour_ago = platform::GetSystemTimeAsFileTime() - 3600 * kSecond;
  // The records are 7200 and 60 seconds old, so a window of 3600 seconds keeps just the second.
  const auto recent = Read(kLog, hour_ago, 257);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].event_id, 6u);
  // The callback's false ends the reading after its record.
  EXPECT_EQ(Read(kLog, 0, 257, 1).size(), 1u);
}

TEST(EventlogEnumeratorText, TheWindowIsInMilliseconds) {
  const std::uint64_t now = 133000000000000000ull;
  // The span is 3600 seconds and 5000 ticks, or 3600000.5 ms, and the fraction is cut off. A start
  // of 0 gives no query at all.
  EXPECT_EQ(eventlog_enumerator::time_query(now, now - 3600 * kSecond - 5000),
            L"Event/System[TimeCreated[timediff(@SystemTime) <= 3600000]]");
  EXPECT_EQ(eventlog_enumerator::time_query(now, 0), L"");
  const std::uint64_t started = platform::GetSystemTimeAsFileTime() - 3600 * kSecond;
  // The clock is read again after the start was taken, so the span can only be a little over an
  // hour. The upper bound leaves a minute for a slow machine.
  const std::wstring text =
      eventlog_enumerator::time_query(platform::GetSystemTimeAsFileTime(), started);
  const std::wstring prefix = L"Event/System[TimeCreated[timediff(@SystemTime) <= ";
  ASSERT_EQ(text.rfind(prefix, 0), 0u);
  ASSERT_EQ(text.substr(text.size() - 2), L"]]");
  // Takes the digits between the prefix and the two closing brackets.
  const auto ms = std::stoull(text.substr(prefix.size(), text.size() - prefix.size() - 2));
  EXPECT_GE(ms, 3600000u);
  EXPECT_LT(ms, 3600000u + 60000u);
  // Level 0 has the same name as level 4.
  EXPECT_EQ(event_level_name(0), L"Information");
  EXPECT_EQ(event_level_name(1), L"Critical");
  EXPECT_EQ(event_level_name(5), L"Verbose");
  EXPECT_EQ(event_level_name(6), L"Unknown");
}

TEST_F(EventlogEnumeratorTest, UnderWindowsXpTheClassicLogIsReadEitherWay) {
  // Oldest first in the log: new, old, new.
  std::string script;
  // The middle record is the old one, so skipping it and stopping at it give different results.
  const std::uint64_t ages[] = {60, 7200, 30};
  for (std::size_t i = 0; i < 3; ++i)
    script += R"({"channel": "System", "provider": "Src", "classic": true, "id": )" +
              std::to_string(100 + i) + R"(, "type": 4, "category": 3, "time": )" + Ago(ages[i]) +
              (i == 0 ? R"(, "sid": "S-1-5-18")" : "") +
              R"(, "values": [{"name": "", "wstring": "v)" + std::to_string(i) + R"("}]})" + "\n";
  // Fed before the version changes below, so only the reading runs as Windows XP, version 5.1.
  Feed(script);
  platform::OsIdentity xp;
  xp.major_version = 5;
  xp.minor_version = 1;
  platform::SetOsIdentity(xp);
  const std::uint64_t hour_ago = platform::GetSystemTimeAsFileTime() - 3600 * kSecond;
  std::vector<std::uint32_t> ids;
  // Each call refills ids, so the checks after it see the last reading only.
  auto read = [&](DWORD flags) {
    ids.clear();
    std::vector<eventlog_record> records = Read(L"System", hour_ago, flags);
    for (const auto& r : records) ids.push_back(r.event_id);
    return records;
  };
  const auto forwards = read(0x100);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{100, 102})) << "older records are skipped";
  // Reading from the newest, 102 is inside the window and 101 is not, so the reading ends there
  // and never reaches 100, although that record is recent enough.
  read(0);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{102})) << "backwards stops at the older one";
  ASSERT_EQ(forwards.size(), 2u);
  EXPECT_EQ(forwards[0].user_sid, L"S-1-5-18");
  // Only the first record was fed with a sid; the others get the null SID.
  EXPECT_EQ(forwards[1].user_sid, L"S-1-0-0");
  EXPECT_EQ(forwards[1].channel, L"System");
  EXPECT_EQ(forwards[1].provider, L"Src");
  // A classic record has no task or level of its own: the category 3 becomes the task and the type
  // 4 the level.
  EXPECT_EQ(forwards[1].task, 3u);
  EXPECT_EQ(forwards[1].level, 4u);
  EXPECT_EQ(forwards[1].data_strings, std::vector<std::wstring>{L"v2"});
  // The message of a classic record is its XML document. No template names the string, so it is
  // called P0.
  EXPECT_EQ(forwards[1].message.rfind(L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Event>\n"
                                      L"\t<P0>v2</P0>\n\t<Channel>System</Channel>\n",
                                      0),
            0u)
      << forwards[1].message.size();

  // Starts after the successful readings, so the count below covers just the two failures.
  logging::testing::ScopedCapture capture("saudit");
  // Neither failure reaches the caller as an exception: the reading gives no records and logs one
  // line.
  el::test::FailNextCall("OpenEventLogW", ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Read(L"System", 0, 0).empty());
  el::test::FailNextCall("ReadEventLogW", ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(Read(L"System", 0, 0).empty());
  const auto lines = capture->lines();
  // Must stop the test when it fails, as the checks below index both lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "200 eventlog_enumerator::enumerate_xp failed: unable to open event log=System, err=0x5");
  // The source position in this message can change with the code, so only the text before it and
  // the error text after it are compared.
  EXPECT_EQ(lines[1].rfind("200 eventlog_enumerator::enumerate_xp failed: unable to open event "
                           "log=System, e: winapi error occured at source ",
                           0),
            0u)
      << lines[1];
  EXPECT_NE(lines[1].find("error code 87, ReadEventLogW failed"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace system_audit
