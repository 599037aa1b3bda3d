// Event records, facts, the "LogEvent" line, the JSON form and the XML of a
// classic record, checked against texts written out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "rete/model.h"
#include "tool/system_audit/wel/event_record.h"

namespace system_audit::wel {
namespace {

using winapi::eventlog::EVENTLOGRECORD;
using winapi::eventlog::system_values;

system_values System() {
  system_values s;
  s.provider = L"Microsoft-Windows-Security-Auditing";
  s.event_id = 4688;
  s.level = 0;
  s.record_id = 77;
  s.channel = L"Security";
  return s;
}

// A classic record built as the log lays it out: the fixed part, the source
// and computer names, then the strings.
std::vector<std::uint8_t> ClassicBytes(const std::u16string& source,
                                       const std::vector<std::u16string>& strings) {
  std::vector<std::uint8_t> bytes(sizeof(EVENTLOGRECORD));
  auto append = [&](const std::u16string& s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.c_str());
    bytes.insert(bytes.end(), p, p + (s.size() + 1) * 2);
  };
  append(source);
  append(u"HOST1");
  while (bytes.size() % 4 != 0) bytes.push_back(0);
  const auto string_offset = static_cast<DWORD>(bytes.size());
  for (const auto& s : strings) append(s);
  while (bytes.size() % 4 != 0) bytes.push_back(0);
  bytes.resize(bytes.size() + 4);
  EVENTLOGRECORD r{};
  r.Length = static_cast<DWORD>(bytes.size());
  r.Reserved = 0x654C664C;
  r.RecordNumber = 12;
  r.TimeGenerated = 1700000000;
  r.EventID = 0x40000000u | 7036u;
  r.EventType = 4;
  r.NumStrings = static_cast<WORD>(strings.size());
  r.EventCategory = 0;
  r.StringOffset = string_offset;
  std::memcpy(bytes.data(), &r, sizeof r);
  std::memcpy(bytes.data() + bytes.size() - 4, &r.Length, 4);
  return bytes;
}

TEST(WelEventRecord, ModernRecordsCarryTheirKeysInOrder) {
  const auto record = make_event_record(System(), {L"alice", L"cmd.exe"},
                                        {{L"p1000", L"user"}, {L"p1001", L"00ff"}});
  const std::vector<event_record::value_type> expected{
      {L"ostype", L"Vista+"}, {L"channel", L"Security"},
      {L"evtid", L"4688"},    {L"provider", L"Microsoft-Windows-Security-Auditing"},
      {L"p1", L"alice"},      {L"p2", L"cmd.exe"},
      {L"p1000", L"user"},    {L"p1001", L"00ff"}};
  EXPECT_EQ(record.values(), expected);
  ASSERT_NE(record.find(L"evtid"), nullptr);
  EXPECT_EQ(*record.find(L"evtid"), L"4688");
  EXPECT_EQ(record.find(L"p3"), nullptr);

  std::deque<rete::working_memory_element> facts;
  ASSERT_TRUE(make_facts(record, facts));
  ASSERT_EQ(facts.size(), expected.size());
  EXPECT_EQ(facts[2].get(0).get_value(), rete::value(std::wstring(L"*")));
  EXPECT_EQ(facts[2].get(1).get_value(), rete::value(std::wstring(L"evtid")));
  EXPECT_EQ(facts[2].get(2).get_value(), rete::value(std::wstring(L"4688")));

  std::deque<rete::working_memory_element> none;
  EXPECT_FALSE(make_facts(event_record(), none));
  EXPECT_TRUE(none.empty());
}

TEST(WelEventRecord, ClassicRecordsUnderAnXpIdentity) {
  platform::OsIdentity xp;
  xp.major_version = 5;
  xp.minor_version = 1;
  platform::SetOsIdentity(xp);
  const auto bytes = ClassicBytes(u"Service Control Manager", {u"Spooler", u"running"});
  const auto& classic = *reinterpret_cast<const EVENTLOGRECORD*>(bytes.data());
  const auto record = make_event_record(L"System", classic, {L"Spooler", L"running"});
  platform::ResetOsIdentity();
  const std::vector<event_record::value_type> expected{
      {L"ostype", L"XP"},  {L"channel", L"System"},
      {L"evtid", L"7036"}, {L"provider", L"Service Control Manager"},
      {L"p1", L"Spooler"}, {L"p2", L"running"}};
  EXPECT_EQ(record.values(), expected);

  EXPECT_EQ(make_log_event_text(classic, {L"Spooler", L"running"}),
            "LogEvent(7036, 12, 4, \"Service Control Manager\", \"Spooler\", \"running\");");
  EXPECT_EQ(make_legacy_event_xml(L"System", classic, {L"Spooler", L"a<b&\"c\""}),
            "<Event><Channel>System</Channel><EventID>7036</EventID>"
            "<RecordNumber>12</RecordNumber><EventType>4</EventType>"
            "<EventCategory>0</EventCategory>"
            "<TimeCreated SystemTime=\"2023-11-14T22:13:20.000000000Z\"/>"
            "<Provider Name=\"Service Control Manager\"/>"
            "<Data Name=\"p1\">Spooler</Data><Data Name=\"p2\">a&lt;b&amp;&quot;c&quot;</Data>"
            "</Event>");
}

// A classic record's time is 32-bit seconds since 1970: its texts run from
// 1970 to 2106 and never reach the dates before 1970 or beyond 2^63.
TEST(WelEventRecord, ClassicTimesSpanTheirWholeRange) {
  const struct {
    std::uint32_t seconds;
    const char* text;
  } cases[] = {{0, "1970-01-01T00:00:00.000000000Z"},
               {1, "1970-01-01T00:00:01.000000000Z"},
               {0xFFFFFFFFu, "2106-02-07T06:28:15.000000000Z"}};
  for (const auto& c : cases) {
    auto bytes = ClassicBytes(u"Source", {});
    reinterpret_cast<EVENTLOGRECORD*>(bytes.data())->TimeGenerated = c.seconds;
    const auto& classic = *reinterpret_cast<const EVENTLOGRECORD*>(bytes.data());
    EXPECT_NE(make_legacy_event_xml(L"System", classic, {})
                  .find(std::string("<TimeCreated SystemTime=\"") + c.text + "\"/>"),
              std::string::npos)
        << c.seconds;
  }
}

TEST(WelEventRecord, ValuesCannotCloseTheirQuotesInTheLogEventLine) {
  const std::string line =
      make_log_event_text(System(), {L"x\", \"forged", L"back\\slash", L"line\r\nbreak",
                                     std::wstring(L"nul\0", 4), L"\u00e9t\u00e9"});
  EXPECT_EQ(line,
            "LogEvent(4688, 77, 0, \"Microsoft-Windows-Security-Auditing\", "
            "\"x\\\", \\\"forged\", \"back\\\\slash\", \"line\\r\\nbreak\", "
            "\"nul\\u0000\", \"\xc3\xa9t\xc3\xa9\");");
}

TEST(WelEventRecord, TheJsonFormIsAnIndentedObjectOfTexts) {
  event_record record;
  record.add(L"evtid", L"1");
  record.add(L"p1", L"say \"hi\"");
  EXPECT_EQ(to_json(record), "{\n    \"evtid\": \"1\",\n    \"p1\": \"say \\\"hi\\\"\"\n}\n");
  EXPECT_EQ(to_json(event_record()), "{}\n");
}

TEST(WelEventRecord, ClassicTimesConvertBothWays) {
  EXPECT_EQ(classic_time_to_filetime(0), 116444736000000000ull);
  EXPECT_EQ(filetime_to_classic_time(classic_time_to_filetime(1700000000)), 1700000000u);
  EXPECT_EQ(filetime_to_classic_time(0), 0u);
}

}  // namespace
}  // namespace system_audit::wel
