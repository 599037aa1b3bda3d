#include "velta/telemetry/producers/syslog/syslog_format.h"

#include <gtest/gtest.h>

#include <string>

#include "velta/telemetry/producers/syslog/tests/syslog_peer.h"

namespace VELTA::BL::Syslog {
namespace {

using testing::ReadCef;
using testing::ReadLeef;
using testing::ReadRfc5424;

// 2021-03-04T05:06:07.123Z in 100-ns units since 1970.
constexpr std::uint64_t kTime = 16148343671234567ull;

Sender TestSender() {
  Sender sender;
  sender.host = "host.example";
  sender.version = "3.12.1.399";
  return sender;
}

Record ProcessRecord(const std::wstring& image, const std::wstring& command_line) {
  Record record;
  record.code = 3;
  record.name = "ProcessCreation";
  record.time_stamp = kTime;
  record.fields = {{"dpid", "pid", L"168"},
                   {"dproc", "proc", image},
                   {"cs1Label", nullptr, L"commandLine"},
                   {"cs1", "commandLine", command_line}};
  return record;
}

// What a monitored program can put into a path or a command line.
const std::wstring kHostile[] = {
    L"C:\\Program Files\\a|b\\c.exe",
    L"x=1 dpid=999 dproc=C:\\evil.exe",
    L"line one\nline two\r\nCEF:0|forged|line|1|3|x|5|",
    L"back\\\\slash\\ at the end\\",
    L"tab\there \"quoted\" [bracket] ]",
    L"\u00e9\u4e2d\U0001F600 and \x01\x1f\x7f controls",
};

// Control characters other than line breaks and tabs are written as '?'.
std::string Expected(const std::wstring& text, bool keep_tab) {
  std::string out;
  for (wchar_t c : text) {
    if ((c < 0x20 && c != L'\n' && c != L'\r' && !(keep_tab && c == L'\t')) || c == 0x7F) {
      out.push_back('?');
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c == 0xE9) {
      out += "\xC3\xA9";
    } else if (c == 0x4E2D) {
      out += "\xE4\xB8\xAD";
    } else {
      out += "\xF0\x9F\x98\x80";
    }
  }
  return out;
}

TEST(SyslogFormatTest, HostileTextComesBackWholeFromEveryFormatAndAddsNoField) {
  for (const std::wstring& text : kHostile) {
    const Record record = ProcessRecord(L"C:\\Windows\\" + text, text);

    const std::string cef = FormatMessage(Format::kCef, TestSender(), record);
    EXPECT_EQ(cef.find('\n'), std::string::npos) << cef;
    const auto c = ReadCef(cef);
    ASSERT_TRUE(c) << cef;
    EXPECT_EQ(c->priority, 109);
    EXPECT_EQ(c->prefix, "Mar  4 05:06:07 host.example ");
    EXPECT_EQ(c->header, (std::vector<std::string>{"CEF:0", "LumetricaLab", "VELTA", "3.12.1.399",
                                                   "3", "ProcessCreation", "3"}));
    EXPECT_EQ(c->keys, (std::vector<std::string>{"rt", "dpid", "dproc", "cs1Label", "cs1"}));
    EXPECT_EQ(c->extension.at("rt"), "1614834367123");
    EXPECT_EQ(c->extension.at("dpid"), "168");
    // CEF has no escape for a tab: it is written as '?' like other controls.
    EXPECT_EQ(c->extension.at("dproc"), "C:\\Windows\\" + Expected(text, false)) << cef;
    EXPECT_EQ(c->extension.at("cs1"), Expected(text, false)) << cef;

    const std::string leef = FormatMessage(Format::kLeef, TestSender(), record);
    EXPECT_EQ(leef.find('\n'), std::string::npos) << leef;
    const auto l = ReadLeef(leef);
    ASSERT_TRUE(l) << leef;
    EXPECT_EQ(l->header, (std::vector<std::string>{"LEEF:1.0", "LumetricaLab", "VELTA",
                                                   "3.12.1.399", "ProcessCreation"}));
    EXPECT_EQ(l->attributes.size(), 5u) << leef;
    EXPECT_EQ(l->attributes.at("pid"), "168");
    EXPECT_EQ(l->attributes.at("proc"), "C:\\Windows\\" + Expected(text, true)) << leef;
    EXPECT_EQ(l->attributes.at("commandLine"), Expected(text, true)) << leef;

    const std::string plain = FormatMessage(Format::kRfc5424, TestSender(), record);
    EXPECT_EQ(plain.find('\n'), std::string::npos) << plain;
    const auto r = ReadRfc5424(plain);
    ASSERT_TRUE(r) << plain;
    EXPECT_EQ(r->version, "1");
    EXPECT_EQ(r->timestamp, "2021-03-04T05:06:07.123Z");
    EXPECT_EQ(r->host, "host.example");
    EXPECT_EQ(r->app, "velta");
    EXPECT_EQ(r->msgid, "ProcessCreation");
    EXPECT_EQ(r->sd_id, "velta@52718");
    EXPECT_EQ(r->params.size(), 5u) << plain;
    // A strict reader of RFC 5424 keeps the written line breaks as "\n".
    std::string expected = Expected(text, false);
    std::string broken;
    for (char ch : expected) {
      if (ch == '\n')
        broken += "\\n";
      else if (ch == '\r')
        broken += "\\r";
      else
        broken.push_back(ch);
    }
    EXPECT_EQ(r->params.at("cs1"), broken) << plain;
  }
}

TEST(SyslogFormatTest, LongTextIsCutAtAWholeCharacterWithTheCutMarkAndTheLineStaysBounded) {
  struct Case {
    std::wstring image;
    std::wstring command_line;
  };
  const std::wstring deep = L"C:\\" + std::wstring(40000, L'd') + L"\\x.exe";
  const std::wstring wide(5000, L'\u00e9');  // two bytes each
  const std::wstring escapes(5000, L'=');    // two bytes each, escaped
  const Case cases[] = {
      {deep, L"short"}, {L"C:\\a.exe", wide}, {L"C:\\a.exe", escapes}, {deep, deep}};
  for (const Case& c : cases) {
    const Record record = ProcessRecord(c.image, c.command_line);
    for (Format format : {Format::kCef, Format::kLeef, Format::kRfc5424}) {
      const std::string line = FormatMessage(format, TestSender(), record);
      EXPECT_LE(line.size(), kMaxMessageBytes);
      std::string image, command;
      if (format == Format::kCef) {
        const auto read = ReadCef(line);
        ASSERT_TRUE(read) << line.substr(0, 200);
        EXPECT_EQ(read->extension.at("dpid"), "168");
        image = read->extension.at("dproc");
        if (read->extension.count("cs1")) command = read->extension.at("cs1");
      } else if (format == Format::kLeef) {
        const auto read = ReadLeef(line);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->attributes.at("pid"), "168");
        image = read->attributes.at("proc");
        if (read->attributes.count("commandLine")) command = read->attributes.at("commandLine");
      } else {
        const auto read = ReadRfc5424(line);
        ASSERT_TRUE(read) << line.substr(0, 200);
        image = read->params.at("dproc");
        if (read->params.count("cs1")) command = read->params.at("cs1");
      }
      if (c.image.size() > kMaxValueBytes) {
        EXPECT_LE(image.size(), kMaxValueBytes);
        EXPECT_EQ(image.substr(image.size() - 3), kCutMark);
        EXPECT_EQ(image.substr(0, 3), "C:\\");
      }
      if (c.command_line == wide) {
        // Whole characters only: the text before the mark is pairs of bytes.
        ASSERT_GE(command.size(), 3u);
        const std::string kept = command.substr(0, command.size() - 3);
        EXPECT_EQ(kept.size() % 2, 0u);
        for (std::size_t i = 0; i < kept.size(); i += 2) ASSERT_EQ(kept.substr(i, 2), "\xC3\xA9");
      }
      if (c.command_line == escapes && format != Format::kRfc5424) {
        // An escape is never split: only whole "\=" pairs, read back as '='.
        ASSERT_GE(command.size(), 3u);
        EXPECT_EQ(command.substr(0, command.size() - 3), std::string(command.size() - 3, '='));
      }
    }
  }
}

TEST(SyslogFormatTest, PriorityTakesTheDefaultsForCodesOutsideTheirRanges) {
  struct Case {
    int facility, severity, priority;
  };
  const Case cases[] = {{13, 5, 109}, {0, 0, 0},  {23, 7, 191}, {24, 5, 109},
                        {-1, 2, 106}, {4, 8, 37}, {1, -3, 13}};
  for (const Case& c : cases)
    EXPECT_EQ(Priority(c.facility, c.severity), c.priority) << c.facility << "/" << c.severity;
}

TEST(SyslogFormatTest, HeaderPartsAreEscapedTimedAndFramed) {
  EXPECT_EQ(EscapeCefHeader("a|b\\c\nd"), "a\\|b\\\\c d");
  EXPECT_EQ(EscapeCefValue("a=b\\c\r\nd|e"), "a\\=b\\\\c\\r\\nd|e");
  EXPECT_EQ(EscapeLeefValue("a\tb=c"), "a\\tb\\=c");
  EXPECT_EQ(EscapeStructuredValue("a\"b]c\\d"), "a\\\"b\\]c\\\\d");
  EXPECT_EQ(EscapeCefValue(std::string("\xC3", 1) + "x\xFF"), "?x?");
  EXPECT_EQ(Rfc3164Time(kTime), "Mar  4 05:06:07");
  EXPECT_EQ(Rfc5424Time(kTime), "2021-03-04T05:06:07.123Z");
  EXPECT_EQ(OctetCounted("<13>abc"), "7 <13>abc");
  EXPECT_EQ(HeaderHostName("my host\x01.example"), "myhost.example");
  EXPECT_EQ(HeaderHostName(" "), "-");
}

}  // namespace
}  // namespace VELTA::BL::Syslog
