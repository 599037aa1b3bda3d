// The "LogEvent(" lines and the XML document of a classic record, checked
// against texts written out by hand; every document also passes xmllint.
#include "tool/system_audit/wel/event_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "platform/base/testing/host_root_test.h"
#include "platform/etw/tdh.h"
#include "tool/system_audit/wel/tests/classic_record.h"

namespace system_audit::wel {
namespace {

namespace pe = platform::eventlog;
using winapi::eventlog::EVENTLOGRECORD;
using winapi::eventlog::EVT_VARIANT;

// Owns the raw bytes of one classic record. Each record gets event type 8 and category 12, which
// return as 0x8 and 0xc in the expected lines and as decimal numbers in the XML.
struct ClassicRecord {
  std::vector<std::uint8_t> bytes;

  ClassicRecord(const std::u16string& source, DWORD event_id,
                const std::vector<std::u16string>& strings, DWORD number = 42,
                DWORD time = 0x5f5e1000)
      : bytes(testing::classic_record_bytes(source, strings, {number, time, event_id, 8, 12})) {}
  // The reference points into bytes, so it is good only while this object lives.
  const EVENTLOGRECORD& get() const {
    return *reinterpret_cast<const EVENTLOGRECORD*>(bytes.data());
  }
};

// The formatters take the strings beside the record, so a test can pass these or, as for the high
// event id below, an empty list.
std::vector<std::wstring> Strings(const ClassicRecord& record) {
  return winapi::eventlog::insertion_strings(record.get(), 50);
}

// Metadata of a table: names by event id, messages by number (a missing
// number throws, as a failing look-up does).
event_metadata TableMetadata(std::vector<std::wstring> names,
                             std::map<std::uint32_t, std::wstring> messages) {
  // Both callbacks hold their own copy of the table, so the result may outlive the arguments. They
  // ignore the first argument, and parameter_names ignores the event id too: each record gets the
  // same names.
  event_metadata m;
  m.parameter_names = [names](const std::wstring&, std::uint32_t) { return names; };
  m.message_text = [messages](const std::wstring&, std::uint32_t number) {
    const auto it = messages.find(number);
    if (it == messages.end()) throw std::runtime_error("no message");
    return it->second;
  };
  return m;
}

// xmllint reads the document and finds it well formed.
void ExpectWellFormed(const std::string& document) {
  // mkstemp writes the chosen name over the six X characters, so the path has to be a writable
  // array.
  char path[] = "/tmp/wel-xml-XXXXXX";
  const int fd = mkstemp(path);
  // ASSERT leaves only this helper; the calling test goes on.
  ASSERT_GE(fd, 0);
  // The stream takes over the descriptor, so the fclose below closes both. It must come before
  // xmllint runs, or the buffered text might not be in the file yet.
  FILE* file = fdopen(fd, "w");
  std::fwrite(document.data(), 1, document.size(), file);
  std::fclose(file);
  const std::string command = std::string("xmllint --noout ") + path + " 2>&1";
  // A non-zero exit status fails, which includes a host where xmllint is not installed. EXPECT
  // lets the function go on to remove the file.
  EXPECT_EQ(std::system(command.c_str()), 0) << document;
  std::remove(path);
}

TEST(WelEventText, ClassicLineOfTheSecurityLog) {
  const ClassicRecord record(u"Microsoft-Windows-Security-Auditing", 4624, {u"S-1-5-18", u"x"});
  EXPECT_EQ(log_event_line_xp(L"Security", record.get(), Strings(record)),
            "SecurityLogEvent(0x2a, 0x5f5e1000, 0, 0x1210, 0x8, 0xc, "
            "\"Microsoft-Windows-Security-Auditing\", \"S-1-5-18\", \"x\");");
  // An event id is written as two halves: 0xC0000005 gives 0xc000 and then 0x5, while 4624 above
  // gives 0 and 0x1210. Zero has no 0x prefix, as the record number 0 shows, and without strings
  // the line ends after the source.
  const ClassicRecord high(u"Service Control Manager", 0xC0000005u, {}, 0);
  EXPECT_EQ(log_event_line_xp(L"System", high.get(), {}),
            "SystemLogEvent(0, 0x5f5e1000, 0xc000, 0x5, 0x8, 0xc, \"Service Control Manager\");");
}

// The system values of a rendered event, indexed by their property ids.
struct Rendered {
  // The values below point into these two strings, so the strings must live as long as the array
  // and stay unchanged.
  std::u16string provider;
  std::u16string channel = u"Application";
  // The braces zero the array, so an id that the constructor does not set keeps type 0, the null
  // type.
  EVT_VARIANT values[pe::EvtSystemPropertyIdEND]{};

  explicit Rendered(std::u16string provider_name) : provider(std::move(provider_name)) {
    // An empty name leaves the provider value unset, to test a line for an event without one.
    if (!provider.empty()) {
      values[pe::EvtSystemProviderName].Type = pe::EvtVarTypeString;
      values[pe::EvtSystemProviderName].StringVal = provider.c_str();
    }
    values[pe::EvtSystemChannel].Type = pe::EvtVarTypeString;
    values[pe::EvtSystemChannel].StringVal = channel.c_str();
    values[pe::EvtSystemEventRecordId].Type = pe::EvtVarTypeUInt64;
    // Wider than 32 bits on purpose: the expected lines show 0x7, so only the low half of the
    // record id is written.
    values[pe::EvtSystemEventRecordId].UInt64Val = 0x100000007ull;
    values[pe::EvtSystemTimeCreated].Type = pe::EvtVarTypeFileTime;
    // The first number is 1970-01-01 as a FILETIME, which counts 100 ns ticks. Adding 16 seconds
    // of 10000000 ticks makes the line show the Unix time 0x10.
    values[pe::EvtSystemTimeCreated].FileTimeVal = 116444736000000000ull + 0x10ull * 10000000ull;
    values[pe::EvtSystemQualifiers].Type = pe::EvtVarTypeUInt16;
    values[pe::EvtSystemQualifiers].UInt16Val = 0x8000;
    values[pe::EvtSystemEventID].Type = pe::EvtVarTypeUInt16;
    values[pe::EvtSystemEventID].UInt16Val = 1000;
    values[pe::EvtSystemLevel].Type = pe::EvtVarTypeByte;
    // Level 3 comes out as 0x2 in the lines, because the classic event type for a warning is 2.
    values[pe::EvtSystemLevel].ByteVal = 3;
    values[pe::EvtSystemTask].Type = pe::EvtVarTypeUInt16;
    values[pe::EvtSystemTask].UInt16Val = 0;
  }
  // A copy would carry pointers into the strings of its source, so copying is ruled out.
  Rendered(const Rendered&) = delete;
};

TEST(WelEventText, RenderedLineWritesEachUserValueByType) {
  ::setenv("TZ", "UTC", 1);
  // Without a provider the channel name takes its place, so the expected line has "Application"
  // both in front of LogEvent and as the quoted source.
  Rendered system(u"");
  // Each byte is written in hex on its own and without padding, and zero loses its prefix: 1a, 20,
  // 00 become 0x1a, 0x20, 0, joined to "0x1a0x200".
  const std::uint8_t bytes[] = {0x1a, 0x20, 0x00};
  const std::u16string text = u"say";
  const GUID guid{0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}};
  EVT_VARIANT user[8]{};
  user[0].Type = pe::EvtVarTypeBinary;
  user[0].BinaryVal = bytes;
  user[0].Count = 3;
  user[1].Type = pe::EvtVarTypeString;
  user[1].StringVal = text.c_str();
  user[2].Type = pe::EvtVarTypeSByte;
  // Signed values are written as the unsigned number of the same width: -1 becomes 255 here and
  // 18446744073709551615 for the 64-bit value below.
  user[2].SByteVal = -1;
  user[3].Type = pe::EvtVarTypeInt64;
  user[3].Int64Val = -1;
  user[4].Type = pe::EvtVarTypeDouble;
  // A double is skipped without leaving an empty argument: eight values go in and seven strings
  // come out, with the GUID directly after the 64-bit number.
  user[4].DoubleVal = 2.5;
  user[5].Type = pe::EvtVarTypeGuid;
  user[5].GuidVal = &guid;
  user[6].Type = pe::EvtVarTypeHexInt32;
  user[6].UInt32Val = 0xbeef;
  user[7].Type = pe::EvtVarTypeBoolean;
  user[7].BooleanVal = 1;
  EXPECT_EQ(log_event_line(system.values, std::size(system.values), user, 8),
            "ApplicationLogEvent(0x7, 0x10, 0x8000, 0x3e8, 0x2, 0, \"Application\", "
            "\"0x1a0x200\", \"say\", \"255\", \"18446744073709551615\", "
            "\"{01020304-0506-0708-090a-0b0c0d0e0f10}\", \"0xbeef\", \"1\");");
  // A value of a type the line leaves out still leaves the provider and the end.
  EXPECT_EQ(log_event_line(system.values, std::size(system.values), &user[4], 1),
            "ApplicationLogEvent(0x7, 0x10, 0x8000, 0x3e8, 0x2, 0, \"Application\");");
}

TEST(WelEventText, ValuesCannotCloseTheirQuotesInTheLines) {
  Rendered system(u"Provider");
  // Written unescaped, this value would close its quotes and look like two arguments. The expected
  // text keeps it as one, with a backslash before each inner quote.
  const std::u16string forged = u"x\", \"forged";
  const std::u16string slash = u"back\\slash";
  const std::u16string breaks = u"line\r\nbreak";
  EVT_VARIANT user[3]{};
  user[0].Type = user[1].Type = user[2].Type = pe::EvtVarTypeString;
  user[0].StringVal = forged.c_str();
  user[1].StringVal = slash.c_str();
  user[2].StringVal = breaks.c_str();
  const std::string line = log_event_line(system.values, std::size(system.values), user, 3);
  // The searched text runs from the provider to the closing bracket, so an extra argument among
  // the three values would break the match.
  EXPECT_NE(line.find(", \"Provider\", \"x\\\", \\\"forged\", \"back\\\\slash\", "
                      "\"line\\r\\nbreak\");"),
            std::string::npos)
      << line;
  const ClassicRecord record(u"S\"rc", 1, {u"a\"b", u"c\x01"});
  EXPECT_EQ(log_event_line_xp(L"System", record.get(), Strings(record)),
            "SystemLogEvent(0x2a, 0x5f5e1000, 0, 0x1, 0x8, 0xc, \"S\\\"rc\", \"a\\\"b\", "
            "\"c\\u0001\");");
}

TEST(WelEventText, ParameterReferencesAreExpandedWithinTheirLimits) {
  // Number 7 has an empty text, which must give another result than a number that is missing and
  // makes the look-up throw.
  const std::map<std::uint32_t, std::wstring> messages{{1833, L"Yes"}, {7, L""}, {123456789, L"N"}};
  const auto lookup = [&](std::uint32_t n) {
    const auto it = messages.find(n);
    if (it == messages.end()) throw std::runtime_error("no message");
    return it->second;
  };
  // A reference is "%%" with the digits after it. When it is dropped, the digits go too, and a
  // bare "%%" vanishes as well. Nine digits always fit in the 32-bit number given to the look-up;
  // ten may not, so a longer run is dropped whole.
  const struct {
    const wchar_t* text;
    const wchar_t* expanded;
  } cases[] = {
      {L"Logon %%1833 failed", L"Logon Yes failed"},
      {L"Logon %%7 failed", L"Logon %%7 failed"},  // an empty message keeps the reference
      {L"100%%", L"100"},
      {L"a%%0b", L"ab"},
      {L"a%%00b", L"ab"},
      {L"gone %%99 here", L"gone  here"},  // a failed look-up drops it
      {L"%%123456789", L"N"},              // nine digits are read
      {L"x%%1234567890y", L"xy"},          // ten are not
      {L"x%%99999999999999999999y", L"xy"},
      {L"%%1833%%1833", L"YesYes"},
      {L"no references", L"no references"},
      {L"", L""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(expand_parameter_references(c.text, lookup), c.expanded) << c.text;

  // Two references more than the limit of 50. The last two must stay as written, not be dropped
  // like a failed look-up.
  std::wstring many;
  for (int i = 0; i < 52; ++i) many += L"%%1833,";
  // Counts the look-ups themselves, since the text alone would not show that they stop at the
  // limit.
  std::size_t calls = 0;
  const std::wstring expanded = expand_parameter_references(many, [&](std::uint32_t) {
    ++calls;
    return std::wstring(L"Y");
  });
  EXPECT_EQ(calls, kMaxParameterLookups);
  std::wstring expected;
  for (int i = 0; i < 50; ++i) expected += L"Y,";
  EXPECT_EQ(expanded, expected + L"%%1833,%%1833,");
}

TEST(WelEventText, ClassicXmlTakesTheTemplateNamesAndExpandsTheStrings) {
  // Three strings meet two template names below, so "third" has no element in the document.
  const ClassicRecord record(u"Security", 4625, {u"Logon %%1833 failed", u"100%%", u"third"}, 7,
                             1700000000);
  const std::string xml =
      event_record_to_xml(L"Security", record.get(), Strings(record),
                          TableMetadata({L"Status", L"Share"}, {{1833, L"Yes"}}));
  // The named strings come first and the fixed fields follow. Numbers are decimal here, unlike the
  // hex of the "LogEvent(" line.
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<Event>\n"
            "\t<Status>Logon Yes failed</Status>\n"
            "\t<Share>100</Share>\n"
            "\t<Channel>Security</Channel>\n"
            "\t<EventID>4625</EventID>\n"
            "\t<RecordNumber>7</RecordNumber>\n"
            "\t<TimeCreated>1700000000</TimeCreated>\n"
            "\t<EventType>8</EventType>\n"
            "\t<EventCategory>12</EventCategory>\n"
            "\t<Provider>Security</Provider>\n"
            "</Event>\n");
  ExpectWellFormed(xml);
}

TEST(WelEventText, ClassicXmlEscapesAndStaysWellFormed) {
  // The high half of the id must not reach EventID, which shows 7036. The literal is split after
  // \x1f because a hex escape takes in every hex digit that follows, and the "e" of "end" is one.
  const ClassicRecord record(
      u"Src", 0x40000000u | 7036u,
      {u"a<b&\"c'>", u"", u"   ",
       u"ctl\x01\x1f"
       u"end",
       u"Channel-value", std::u16string(u"lone ") + char16_t(0xD800) + u" surrogate"},
      12, 0);
  // "Channel" is also the name of a fixed field, and "bad name:x" holds two characters that are
  // replaced by underscores in the element name.
  const std::string xml = event_record_to_xml(
      L"System", record.get(), Strings(record),
      TableMetadata({L"P", L"Empty", L"Spaces", L"Ctl", L"Channel", L"bad name:x"}, {}));
  // There is one Channel element: it stands at the place of the template name but holds the log
  // name, and "Channel-value" is left out. Each control character and the lone surrogate become
  // U+FFFD, the bytes ef bf bd. Of three spaces only the first is written as a character
  // reference.
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<Event>\n"
            "\t<P>a&lt;b&amp;&quot;c&apos;&gt;</P>\n"
            "\t<Empty/>\n"
            "\t<Spaces>&#32;  </Spaces>\n"
            "\t<Ctl>ctl\xef\xbf\xbd\xef\xbf\xbd"
            "end</Ctl>\n"
            "\t<Channel>System</Channel>\n"
            "\t<bad_name_x>lone \xef\xbf\xbd surrogate</bad_name_x>\n"
            "\t<EventID>7036</EventID>\n"
            "\t<RecordNumber>12</RecordNumber>\n"
            "\t<TimeCreated>0</TimeCreated>\n"
            "\t<EventType>8</EventType>\n"
            "\t<EventCategory>12</EventCategory>\n"
            "\t<Provider>Src</Provider>\n"
            "</Event>\n");
  ExpectWellFormed(xml);
}

TEST(WelEventText, WithoutTemplateNamesTheStringsAreNumbered) {
  // With no names at all each string is kept under P and its index from 0, whereas a string beyond
  // a partial list of names is dropped.
  const ClassicRecord record(u"Src", 1, {u"zero", u"one"});
  const std::string xml =
      event_record_to_xml(L"Application", record.get(), Strings(record), TableMetadata({}, {}));
  EXPECT_NE(
      xml.find("<Event>\n\t<P0>zero</P0>\n\t<P1>one</P1>\n\t<Channel>Application</Channel>\n"),
      std::string::npos)
      << xml;
  ExpectWellFormed(xml);
}

class WelEventTextMetadataTest : public platform::testing::HostRootTest {};

TEST_F(WelEventTextMetadataTest, TheInstalledTemplateNamesTheStrings) {
  // Event 10 uses the template "Two", whose data names User and Result must become the element
  // names.
  constexpr const char* kManifest = R"man(<?xml version="1.0" encoding="UTF-8"?>
<instrumentationManifest xmlns="http://schemas.microsoft.com/win/2004/08/events"
    xmlns:win="http://manifests.microsoft.com/win/2004/08/windows/events">
  <instrumentation>
    <events>
      <provider name="Velta-Text-Test" guid="{6B1D2A40-1C2D-4E5F-8A9B-0C1D2E3F4A5C}"
          symbol="TextTest" resourceFileName="x.exe" messageFileName="x.exe">
        <channels>
          <channel name="Velta-Text-Test/Operational" chid="op" type="Operational"/>
        </channels>
        <templates>
          <template tid="Two">
            <data name="User" inType="win:UnicodeString"/>
            <data name="Result" inType="win:UnicodeString"/>
          </template>
        </templates>
        <events>
          <event value="10" version="0" level="win:Informational" channel="op" template="Two"/>
        </events>
      </provider>
    </events>
  </instrumentation>
</instrumentationManifest>
)man";
  const auto path = host_root() / "text-test.man";
  // The temporary stream is destroyed at the end of this statement, so the file is complete before
  // InstallManifest reads it.
  std::ofstream(path) << kManifest;
  ASSERT_EQ(platform::etw::InstallManifest(path), 0u);

  // Three strings, two names: the third string has no element.
  const ClassicRecord record(u"Velta-Text-Test", 10, {u"alice", u"ok %%5", u"extra"});
  // No metadata is passed, so the names have to come from the manifest installed above, found
  // through the record's source and event id.
  const std::string xml = event_record_to_xml(L"Application", record.get(), Strings(record));
  // rfind from position 0 tests for a prefix. "%%5" stays as written, as it does for a message
  // whose text is empty.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Event>\n\t<User>alice</User>\n"
                      "\t<Result>ok %%5</Result>\n\t<Channel>Application</Channel>\n",
                      0),
            0u)
      << xml;
  // The dropped string must not turn up under any other element either.
  EXPECT_EQ(xml.find("extra"), std::string::npos);
  ExpectWellFormed(xml);
}

TEST(WelEventText, Utf8RefusesTextThatIsNoUnicode) {
  EXPECT_EQ(to_utf8(L""), "");
  EXPECT_EQ(to_utf8(L"\u00e9"), "\xc3\xa9");
  try {
    // A low surrogate on its own. Here the conversion throws, while the XML document replaces such
    // a character with U+FFFD.
    to_utf8(std::wstring(1, static_cast<wchar_t>(0xDC00)));
    // FAIL returns from the test and does not throw, so the catch below cannot hide it.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "conv_to_utf8 called failed.");
  }
}

}  // namespace
}  // namespace system_audit::wel
