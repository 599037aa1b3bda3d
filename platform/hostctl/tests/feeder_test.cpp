// The event feeder, run as its own process, writes a script's events to a
// consumer in this process: 10,000 of them, none lost; a bad line fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/etw/tests/etw_fixture.h"
#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/store.h"

namespace platform::etw {
namespace {

const std::wstring kSession = L"Feeder Session";
// Must stay equal to the provider GUID spelled out in the scripts below; the session is enabled
// for this one.
constexpr GUID kProvider{
    0x33c1b2a0, 0x9d8e, 0x4f70, {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18}};

class FeederTest : public platform::testing::HostRootTest {
 protected:
  // Returns the status of std::system: 0 when the feeder ran and exited with 0. The temporary
  // stream is closed at the end of its statement, so the script is complete on disk before the
  // feeder opens it. A later call in the same test overwrites the file.
  int Feed(const std::string& script) {
    const auto path = host_root() / "script.jsonl";
    std::ofstream(path) << script;
    return std::system((std::string(FEEDER_PATH) + " " + path.string() + " 2>/dev/null").c_str());
  }
};

TEST_F(FeederTest, TenThousandEventsReachAConsumerInAnotherProcess) {
  TRACEHANDLE session = 0;
  // Session, provider and consumer are set up before Feed, so the provider is already enabled when
  // the first event arrives.
  ASSERT_EQ(testing::StartSession(kSession, &session), 0u);
  ASSERT_EQ(
      EnableTraceEx2(session, &kProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0, 0, 0, nullptr),
      0u);
  testing::RealTimeConsumer consumer(kSession);
  ASSERT_TRUE(consumer.Start());
  // The first JSON line gives 9,999 events and the second one more, 10,000 in total. The raw
  // string pieces join into a single line; line ends come only from the "\n" pieces. The closing
  // event has an id of its own, so the check on events.back() shows that the end of the script
  // arrived last.
  const std::string script =
      "# logons of a made-up process\n"
      R"({"provider": "{33C1B2A0-9D8E-4F70-A1B2-C3D4E5F60718}", "pid": 4242, "id": 4624,)"
      R"( "version": 2, "level": 4, "fields": [{"sid": "S-1-5-18"}, {"wstring": "SYSTEM"},)"
      R"( {"u64": 999}, {"u32": 5}], "repeat": 9999})"
      "\n"
      R"({"provider": "{33C1B2A0-9D8E-4F70-A1B2-C3D4E5F60718}", "pid": 4242, "id": 7})"
      "\n";
  ASSERT_EQ(Feed(script), 0);
  // 4242 is the pid the script claims for its events, not the feeder's own.
  ASSERT_TRUE(consumer.WaitForCount(4242, 10000));
  auto events = consumer.Events();
  ASSERT_EQ(events.size(), 10000u);
  EXPECT_EQ(events.back().id, 7);
  const auto& first = events.front();
  EXPECT_EQ(first.id, 4624);
  EXPECT_EQ(first.version, 2);
  // SID (12 bytes), L"SYSTEM\0" (14), u64, u32.
  ASSERT_EQ(first.data.size(), 12u + 14 + 8 + 4);
  // A binary SID starts with its revision, 1, and its number of sub-authorities, also 1 for
  // S-1-5-18.
  EXPECT_EQ(first.data[0], 1);
  EXPECT_EQ(first.data[1], 1);
  EXPECT_EQ(first.data[12], 'S');
  // The u64 starts at 12 + 14 = 26; 999 is 0x3E7, and little-endian order puts E7 first.
  EXPECT_EQ(first.data[26], 0xE7);  // 999
  EXPECT_EQ(etw::test::SessionCounters(kSession).events_lost, 0u);
  consumer.Stop();
  EXPECT_EQ(testing::StopSession(kSession), 0u);
}

TEST_F(FeederTest, EventLogRecordsAreWrittenFromOutside) {
  ASSERT_EQ(std::system((std::string(HOSTCTL_PATH) + " init > /dev/null").c_str()), 0);
  // One record in the manifest style, repeated three times, and one classic record with a type, a
  // user SID and binary data.
  const std::string script =
      R"({"channel": "Security", "provider": "Microsoft-Windows-Security-Auditing", "id": 4624,)"
      R"( "version": 2, "task": 12544, "keyword": 9232379236109516800, "pid": 600,)"
      R"( "computer": "HOST1", "values": [{"name": "TargetUserName", "wstring": "alice"},)"
      R"( {"name": "LogonType", "u32": 2}], "repeat": 3})"
      "\n"
      R"({"channel": "Application", "provider": "VeltaTest", "classic": true, "id": 7,)"
      R"( "type": 2, "sid": "S-1-5-18", "data": "0102", "values": [{"name": "", "wstring": "x"}]})"
      "\n";
  ASSERT_EQ(Feed(script), 0);
  auto store = eventlog::Store::Current();
  auto security = store->Read(u"Security", 0, false, 10);
  ASSERT_EQ(security.size(), 3u);
  // Record ids count from 1 in the order written, so the third record has id 3.
  EXPECT_EQ(security[2].record_id, 3u);
  // The script gives the provider by name alone; its GUID has to be found from that name.
  EXPECT_EQ(security[0].provider_guid, kSecurityAuditingProvider);
  EXPECT_EQ(security[0].pid, 600u);
  ASSERT_EQ(security[0].values.size(), 2u);
  EXPECT_EQ(eventlog::ValueText(security[0].values[0]), u"alice");
  EXPECT_EQ(security[0].values[1].type, static_cast<std::uint32_t>(eventlog::EvtVarTypeUInt32));
  auto application = store->Read(u"Application", 0, false, 10);
  ASSERT_EQ(application.size(), 1u);
  EXPECT_TRUE(application[0].classic);
  EXPECT_EQ(application[0].event_type, eventlog::EVENTLOG_WARNING_TYPE);
  // The script's "0102" is hexadecimal text for two bytes.
  EXPECT_EQ(application[0].data, (std::vector<std::uint8_t>{1, 2}));
  // S-1-5-18 takes 8 fixed bytes and 4 for its one sub-authority.
  EXPECT_EQ(application[0].user_sid.size(), 12u);
  EXPECT_NE(Feed(R"({"channel": "NoSuchLog", "provider": "X"})"
                 "\n"),
            0);
}

// A record of the main service's update event, written from outside after
// hostctl init installed the product manifest: the event log shows its
// errorReason through the UpdateErrors map, and a code the map lacks as the number.
TEST_F(FeederTest, ProductUpdateRecordsShowTheirReasonsMappedText) {
  ASSERT_EQ(std::system((std::string(HOSTCTL_PATH) + " init > /dev/null").c_str()), 0);
  // Builds one record line; the two records fed below differ only in errorReason, 33 being in the
  // map and 7 not.
  auto line = [](int id, int reason) {
    return R"({"channel": "Lumetrica-Security-Velta/Product", "provider": "Lumetrica-Security-Velta",)"
           R"( "id": )" +
           std::to_string(id) +
           R"(, "version": 1, "level": 3, "task": 12, "keyword": 9223372036854776832,)"
           R"( "values": [{"name": "rtid", "wstring": "task-1"},)"
           R"( {"name": "source", "wstring": "ftp://mirror"},)"
           R"( {"name": "errorReason", "u32": )" +
           std::to_string(reason) + "}]}\n";
  };
  ASSERT_EQ(Feed(line(74, 33) + line(74, 7)), 0);
  // Forward direction returns the oldest record first, so events[i] belongs to reasons[i].
  eventlog::EVT_HANDLE set =
      eventlog::EvtQuery(nullptr, L"Lumetrica-Security-Velta/Product", nullptr,
                         eventlog::EvtQueryChannelPath | eventlog::EvtQueryForwardDirection);
  ASSERT_NE(set, nullptr);
  eventlog::EVT_HANDLE events[2];
  DWORD returned = 0;
  // A timeout of 0 is enough: Feed has waited for the feeder to exit, so both records are already
  // written.
  ASSERT_TRUE(eventlog::EvtNext(set, 2, events, 0, 0, &returned));
  ASSERT_EQ(returned, 2u);
  const std::u16string start =
      u"Не удалось установить соединение с выбранным источником обновлений.\r\nSource: ftp://mirror"
      u"\r\nReason: ";
  const std::u16string reasons[] = {u"Failed to resolve source DNS name", u"7"};
  for (int i = 0; i < 2; ++i) {
    char16_t text[256];
    DWORD used = 0;
    // Without a publisher handle: the event's own publisher.
    ASSERT_TRUE(eventlog::EvtFormatMessage(nullptr, events[i], 0, 0, nullptr,
                                           eventlog::EvtFormatMessageEvent, 256, text, &used));
    EXPECT_EQ(std::u16string(text), start + reasons[i]);
    eventlog::EvtClose(events[i]);
  }
  eventlog::EvtClose(set);
}

// Each line gets a run of its own, so one failure cannot hide another line being accepted. They
// are: no JSON, neither provider nor channel, a provider that is no GUID, and a malformed SID
// under a well-formed provider GUID.
TEST_F(FeederTest, BadLinesFail) {
  for (const char* line : {"not json", R"({"id": 1})", R"({"provider": "x"})",
                           R"({"provider": "{33C1B2A0-9D8E-4F70-A1B2-C3D4E5F60718}",)"
                           R"( "fields": [{"sid": "S-x"}]})"}) {
    EXPECT_NE(Feed(std::string(line) + "\n"), 0) << line;
  }
}

TEST_F(FeederTest, ShippedDemonstrationScriptsFeedCleanly) {
  ASSERT_EQ(std::system((std::string(HOSTCTL_PATH) + " init > /dev/null").c_str()), 0);
  int scripts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(DEMO_DIR)) {
    if (entry.path().extension() != ".jsonl") continue;
    SCOPED_TRACE(entry.path().string());
    ++scripts;
    // Runs the feeder directly instead of through Feed, which leaves its error output visible.
    // EXPECT lets the loop go on to the remaining scripts after a failure.
    EXPECT_EQ(std::system((std::string(FEEDER_PATH) + " " + entry.path().string()).c_str()), 0);
  }
  // Without this the test would pass on a folder that holds no scripts.
  EXPECT_GT(scripts, 0);
}

}  // namespace
}  // namespace platform::etw
