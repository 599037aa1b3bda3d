// Event records, facts, the "LogEvent" line, the JSON form and the XML of a
// classic record, checked against texts written out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "logging/testing/capture_sink.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "rete/model.h"
#include "tool/system_audit/logger.h"
#include "tool/system_audit/wel/event_record.h"
#include "tool/system_audit/wel/tests/classic_record.h"

namespace system_audit::wel {
namespace {

using winapi::eventlog::EVENTLOGRECORD;
using winapi::eventlog::EVT_VARIANT;

// System values as the system render context lays them out.
struct RenderedSystem {
  // The variants below point into these members, so they must live as long as the values are used.
  std::u16string provider = u"Microsoft-Windows-Security-Auditing";
  std::u16string channel = u"Security";
  std::vector<std::uint8_t> sid{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
  // Zeroed, so each property the constructor does not set has the null type.
  EVT_VARIANT values[platform::eventlog::EvtSystemPropertyIdEND]{};

  RenderedSystem() {
    namespace pe = platform::eventlog;
    values[pe::EvtSystemProviderName].Type = pe::EvtVarTypeString;
    values[pe::EvtSystemProviderName].StringVal = provider.c_str();
    values[pe::EvtSystemChannel].Type = pe::EvtVarTypeString;
    values[pe::EvtSystemChannel].StringVal = channel.c_str();
    values[pe::EvtSystemEventID].Type = pe::EvtVarTypeUInt16;
    values[pe::EvtSystemEventID].UInt16Val = 4688;
    values[pe::EvtSystemUserID].Type = pe::EvtVarTypeSid;
    values[pe::EvtSystemUserID].SidVal = sid.data();
  }
  // A copied array would still point into the strings and SID of the object it came from.
  RenderedSystem(const RenderedSystem&) = delete;
};

// Pins the key order of a modern record: the system keys, user values numbered from p7, the extra
// pairs handed in by the caller, then the user SID as p1003.
TEST(WelEventRecord, ModernRecordsCarryTheirKeysInOrder) {
  RenderedSystem system;
  const std::u16string alice = u"alice", cmd = u"cmd.exe";
  EVT_VARIANT user[2]{};
  user[0].Type = platform::eventlog::EvtVarTypeString;
  user[0].StringVal = alice.c_str();
  user[1].Type = platform::eventlog::EvtVarTypeString;
  user[1].StringVal = cmd.c_str();
  const auto record = make_event_record(system.values, std::size(system.values), user, 2,
                                        {{L"p1000", L"user"}, {L"p1001", L"00ff"}});
  const std::vector<event_record::value_type> expected{
      {L"ostype", L"Vista+"}, {L"channel", L"Security"},
      {L"evtid", L"4688"},    {L"provider", L"Microsoft-Windows-Security-Auditing"},
      {L"p7", L"alice"},      {L"p8", L"cmd.exe"},
      {L"p1000", L"user"},    {L"p1001", L"00ff"},
      {L"p1003", L"S-1-5-18"}};
  EXPECT_EQ(record.values(), expected);
  ASSERT_NE(record.find(L"evtid"), nullptr);
  EXPECT_EQ(*record.find(L"evtid"), L"4688");
  // Two user values fill p7 and p8, so no p9 may appear.
  EXPECT_EQ(record.find(L"p9"), nullptr);

  std::deque<rete::working_memory_element> facts;
  ASSERT_TRUE(make_facts(record, facts));
  ASSERT_EQ(facts.size(), expected.size());
  // Each pair becomes one fact of three fields: "*", the key and the value. Index 2 is the third
  // pair, evtid.
  EXPECT_EQ(facts[2].get(0).get_value(), rete::value(std::wstring(L"*")));
  EXPECT_EQ(facts[2].get(1).get_value(), rete::value(std::wstring(L"evtid")));
  EXPECT_EQ(facts[2].get(2).get_value(), rete::value(std::wstring(L"4688")));

  std::deque<rete::working_memory_element> none;
  // An empty record is reported with false and must leave the list untouched.
  EXPECT_FALSE(make_facts(event_record(), none));
  EXPECT_TRUE(none.empty());
}

TEST(WelEventRecord, ClassicRecordsUnderAnXpIdentity) {
  platform::OsIdentity xp;
  xp.major_version = 5;
  xp.minor_version = 1;
  // The identity is shared by the whole process, so it is reset right after the record is made and
  // before the checks, and later tests do not run as XP.
  platform::SetOsIdentity(xp);
  const auto bytes =
      testing::classic_record_bytes(u"Service Control Manager", {u"Spooler", u"running"});
  // The record is a view into `bytes`, which has to outlive it.
  const auto& classic = *reinterpret_cast<const EVENTLOGRECORD*>(bytes.data());
  const auto record = make_event_record(L"System", classic, {L"Spooler", L"running"});
  platform::ResetOsIdentity();
  const std::vector<event_record::value_type> expected{
      {L"ostype", L"XP"},  {L"channel", L"System"},
      {L"evtid", L"7036"}, {L"provider", L"Service Control Manager"},
      {L"p7", L"Spooler"}, {L"p8", L"running"}};
  EXPECT_EQ(record.values(), expected);
}

// Fact texts follow other rules than variant_to_text: signed numbers appear as the unsigned value
// of the same width, GUIDs have no braces, a boolean is "1" and a hexadecimal zero is a bare "0".
// Times, doubles and sizes give an empty text.
TEST(WelEventRecord, UserValueTextsOfTheRules) {
  namespace pe = platform::eventlog;
  // Each byte is written without a leading zero, so 0a 00 ff becomes "a", "0", "ff", together
  // "a0ff".
  const std::uint8_t bytes[] = {0x0a, 0x00, 0xff};
  const GUID guid{0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}};
  // Two little-endian sub-authorities follow the 8-byte head: 32, and 0x20 + 2 * 256 = 544.
  const std::uint8_t sid[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
  const std::u16string text = u"t\u00e9xt";
  // Starts from a zeroed variant, so a case sets only its type and the union member that belongs
  // to it.
  const auto make = [](DWORD type, auto set) {
    EVT_VARIANT v{};
    v.Type = type;
    set(v);
    return v;
  };
  const struct {
    EVT_VARIANT value;
    const wchar_t* text;
  } cases[] = {
      {make(pe::EvtVarTypeString, [&](EVT_VARIANT& v) { v.StringVal = text.c_str(); }),
       L"t\u00e9xt"},
      {make(pe::EvtVarTypeAnsiString, [](EVT_VARIANT& v) { v.AnsiStringVal = "ansi"; }), L"ansi"},
      {make(pe::EvtVarTypeSByte, [](EVT_VARIANT& v) { v.SByteVal = -1; }), L"255"},
      {make(pe::EvtVarTypeByte, [](EVT_VARIANT& v) { v.ByteVal = 255; }), L"255"},
      {make(pe::EvtVarTypeInt16, [](EVT_VARIANT& v) { v.Int16Val = -2; }), L"65534"},
      {make(pe::EvtVarTypeInt32, [](EVT_VARIANT& v) { v.Int32Val = -1; }), L"4294967295"},
      {make(pe::EvtVarTypeUInt32, [](EVT_VARIANT& v) { v.UInt32Val = 7; }), L"7"},
      {make(pe::EvtVarTypeInt64, [](EVT_VARIANT& v) { v.Int64Val = -1; }), L"18446744073709551615"},
      {make(pe::EvtVarTypeBoolean, [](EVT_VARIANT& v) { v.BooleanVal = 1; }), L"1"},
      {make(pe::EvtVarTypeBinary,
            [&](EVT_VARIANT& v) {
              v.BinaryVal = bytes;
              v.Count = 3;
            }),
       L"a0ff"},
      {make(pe::EvtVarTypeGuid, [&](EVT_VARIANT& v) { v.GuidVal = &guid; }),
       L"01020304-0506-0708-090a-0b0c0d0e0f10"},
      {make(pe::EvtVarTypeSid, [&](EVT_VARIANT& v) { v.SidVal = sid; }), L"S-1-5-32-544"},
      {make(pe::EvtVarTypeHexInt32, [](EVT_VARIANT& v) { v.UInt32Val = 0x1f; }), L"0x1f"},
      {make(pe::EvtVarTypeHexInt64, [](EVT_VARIANT& v) { v.UInt64Val = 0; }), L"0"},
      {make(pe::EvtVarTypeFileTime, [](EVT_VARIANT& v) { v.FileTimeVal = 1; }), L""},
      {make(pe::EvtVarTypeDouble, [](EVT_VARIANT& v) { v.DoubleVal = 1.5; }), L""},
      {make(pe::EvtVarTypeSizeT, [](EVT_VARIANT& v) { v.SizeTVal = 3; }), L""},
      {make(pe::EvtVarTypeNull, [](EVT_VARIANT&) {}), L""},
  };
  // The type is printed on failure because the table's cases have no names.
  for (const auto& c : cases) EXPECT_EQ(fact_value_text(c.value), c.text) << c.value.Type;
}

TEST(WelEventRecord, AnUnreadableUserSidIsLoggedWithTheFullEventId) {
  RenderedSystem system;
  namespace pe = platform::eventlog;
  system.sid[0] = 9;  // no SID of revision 1
  system.values[pe::EvtSystemQualifiers].Type = pe::EvtVarTypeUInt16;
  system.values[pe::EvtSystemQualifiers].UInt16Val = 0x8000;
  system.values[pe::EvtSystemEventID].UInt16Val = 4624;
  system_audit::logger();
  logging::testing::ScopedCapture capture("saudit");
  const auto record = make_event_record(system.values, std::size(system.values), nullptr, 0, {});
  // An SID that cannot be read costs the record its p1003 key only; the other keys are still
  // there.
  EXPECT_EQ(record.find(L"p1003"), nullptr);
  EXPECT_EQ(*record.find(L"evtid"), L"4624");
  // The logged id joins the qualifiers as the upper half with the event id: 0x8000 * 65536 + 4624
  // = 2147488272. The evtid key holds 4624 alone.
  EXPECT_EQ(capture->Count("200 unable to read SID for eventId=2147488272, e="), 1u);
}

// Covers the exact layout: four spaces of indent, keys in the order they were added, escaped
// quotes and a closing line break, which the empty object has as well.
TEST(WelEventRecord, TheJsonFormIsAnIndentedObjectOfTexts) {
  event_record record;
  record.add(L"evtid", L"1");
  record.add(L"p1", L"say \"hi\"");
  EXPECT_EQ(to_json(record), "{\n    \"evtid\": \"1\",\n    \"p1\": \"say \\\"hi\\\"\"\n}\n");
  EXPECT_EQ(to_json(event_record()), "{}\n");
}

TEST(WelEventRecord, ClassicTimesConvertBothWays) {
  // Classic times count seconds from 1970 and FILETIMEs count 100 ns steps from 1601, so second 0
  // maps to the distance between the two epochs.
  EXPECT_EQ(classic_time_to_filetime(0), 116444736000000000ull);
  EXPECT_EQ(filetime_to_classic_time(classic_time_to_filetime(1700000000)), 1700000000u);
  // A FILETIME before 1970 has no classic time and gives 0 instead of a wrapped number.
  EXPECT_EQ(filetime_to_classic_time(0), 0u);
}

}  // namespace
}  // namespace system_audit::wel
