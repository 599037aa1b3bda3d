/*
 * Checks the threat detection rules on three levels: the rule network on its own, the loading of
 * rules from XML documents, and the whole filter with its modes and message forms. A detection
 * record is first turned into facts about its process or object and its content, and the rules are
 * then matched against those facts. Content is compared as decoded text or as hex digits,
 * depending on its type text. Filter tests write their documents before constructing the filter,
 * which reads them at that moment. An include network here restricts what passes, and an exclude
 * rule drops even what was included.
 */
#include "velta/filters/threat_detect_filter.h"

#include <gtest/gtest.h>

#include "logging/testing/capture_sink.h"
#include "platform/base/text.h"
#include "velta/filters/filter_log.h"
#include "velta/filters/tests/filters_test_support.h"
#include "velta/messages/threat_messages.h"

namespace VELTA::BL {
namespace {

using Filters::ThreatDetectFilter;
using Messages::ThreatDetectRecord;
using Settings::ThreatDetectMatchRule;
using Settings::ThreatDetectNotificationSettings;

// Copies by the string's length, so NUL bytes survive. Literals with a NUL inside have to be built
// with an explicit length for that to work.
std::vector<std::uint8_t> DetectBytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Zero for the size or type and an empty text mean that the rule does not test that field. With
// all of them left out the rule has no condition at all.
std::shared_ptr<ThreatDetectMatchRule> DetectRule(std::wstring id, std::uint32_t max_size,
                                                  std::uint32_t type, std::wstring content,
                                                  std::wstring path = L"",
                                                  std::wstring cmdline = L"") {
  auto rule = std::make_shared<ThreatDetectMatchRule>();
  rule->Id = std::move(id);
  rule->ObjectContentSize = max_size;
  rule->ObjectContentType = type;
  rule->ObjectContent = std::move(content);
  rule->Process.Path = std::move(path);
  rule->Process.CmdLine = std::move(cmdline);
  return rule;
}

// The record of a detection without a process: the object's name, the
// content type text and the content.
ThreatDetectRecord ThreatDetection(std::optional<std::string> content,
                                   std::optional<std::wstring> type = L"text.script",
                                   std::wstring object_name = L"C:\\Temp\\drop.js") {
  ThreatDetectRecord record;
  record.verdictName = L"HEUR:Trojan.Script.Generic";
  record.object.objectType = Messages::kThreatObjectFile;
  record.object.objectName = std::move(object_name);
  // Absent content and empty content are different: with nullopt the field stays unset and no
  // size, type or value fact arises, so a caller has to pass an empty string to mean content of
  // zero bytes.
  if (content) record.amsiInfo.content = DetectBytes(*content);
  record.amsiInfo.contentType = std::move(type);
  return record;
}

// Takes the same two parts of the record that MakeFacts needs: the object, which may carry a
// process, and the scanned content.
ThreatDetectFacts DetectFactsOf(const ThreatDetectRecord& record) {
  ThreatDetectFacts facts;
  ThreatDetectFilter::MakeFacts(facts, record.object, record.amsiInfo);
  return facts;
}

// Asks one network directly, without modes or an include and exclude pair, so a result here
// depends on the rules alone.
bool DetectMatches(const ThreatDetectRules& rules, const ThreatDetectRecord& record) {
  return rules.IsMatched(DetectFactsOf(record));
}

// Each row has one rule and one detection, so a wrong result points to a single condition.
TEST(ThreatDetectRulesTest, ContentRulesMatchSizeTypeAndText) {
  // The length is given because the fourth byte is a NUL, which would otherwise end the string. As
  // hex the five bytes read 4d5a900003, which 4d5a9000* matches.
  const std::string mz("MZ\x90\x00\x03", 5);
  struct Case {
    const char* what;
    std::shared_ptr<ThreatDetectMatchRule> rule;
    ThreatDetectRecord detection;
    bool matched;
  };
  const Case cases[] = {
      {"1000 bytes are at most 1000", DetectRule(L"s", 1000, 0, L""),
       ThreatDetection(std::string(1000, 'a')), true},
      {"1001 bytes are more", DetectRule(L"s", 1000, 0, L""),
       ThreatDetection(std::string(1001, 'a')), false},
      {"no content gives no size fact", DetectRule(L"s", 1000, 0, L""),
       ThreatDetection(std::nullopt), false},
      {"\"text.\" anywhere gives type 1", DetectRule(L"t", 0, 1, L""),
       ThreatDetection("x", L"application/text.plain"), true},
      {"\"Text.\" is not \"text.\"", DetectRule(L"t", 0, 1, L""),
       ThreatDetection("x", L"Text.Script"), false},
      {"any other type text gives 3", DetectRule(L"b", 0, 3, L""),
       ThreatDetection("x", L"binary_unknown"), true},
      {"no type text matches neither 1", DetectRule(L"t", 0, 1, L""),
       ThreatDetection("x", std::nullopt), false},
      {"no type text matches neither 3", DetectRule(L"b", 0, 3, L""),
       ThreatDetection("x", std::nullopt), false},
      {"binary content is lower-case hex", DetectRule(L"mz", 0, 3, L"4d5a9000*"),
       ThreatDetection(mz, L"binary_unknown"), true},
      {"the wildcard ignores the hex digits' case", DetectRule(L"mz", 0, 0, L"4D5A*"),
       ThreatDetection(mz, L"pe"), true},
      {"a leading # is any one character", DetectRule(L"h", 0, 0, L"#!/bin/sh*"),
       ThreatDetection("x!/bin/sh -c"), true},
      {"a leading # still asks for a character", DetectRule(L"h", 0, 0, L"#!/bin/sh*"),
       ThreatDetection("!/bin/sh -c"), false},
      {"a CR becomes an LF: two characters for CRLF", DetectRule(L"l", 0, 1, L"one??two"),
       ThreatDetection("one\r\ntwo"), true},
      {"one character does not span CRLF", DetectRule(L"l", 0, 1, L"one?two"),
       ThreatDetection("one\r\ntwo"), false},
      {"the text ends at a NUL", DetectRule(L"n", 0, 1, L"head"),
       ThreatDetection(std::string("head\0tail", 9)), true},
      {"content without a type has no text", DetectRule(L"v", 0, 0, L"*"),
       ThreatDetection("x", std::nullopt), false},
      {"a path through the wildcard", DetectRule(L"p", 0, 0, L"", L"*\\drop.JS"),
       ThreatDetection("x"), true},
      {"every condition must hold", DetectRule(L"p", 10, 1, L"x", L"*\\drop.js"),
       ThreatDetection(std::string(11, 'x')), false},
      {"a detection without anything fails a text condition",
       DetectRule(L"c", 0, 0, L"", L"", L"x*"), ThreatDetection(std::nullopt, std::nullopt, L""),
       false},
  };
  for (const Case& c : cases) {
    const ThreatDetectRules rules({c.rule}, L"CustomExclude");
    // A rule that has any condition gives one production. This makes sure that a row expecting no
    // match does not pass merely because its rule was left out.
    EXPECT_EQ(rules.ProductionCount(), 1u) << c.what;
    EXPECT_EQ(DetectMatches(rules, c.detection), c.matched) << c.what;
  }
}

// A rule without conditions must match nothing rather than everything: as an exclude rule it would
// otherwise drop each detection. It is left out when the network is built, so no production exists
// for it.
TEST(ThreatDetectRulesTest, ARuleWithOnlyAnIdContributesNothing) {
  EXPECT_EQ(ThreatDetectRules::CreateProductionNode(*DetectRule(L"only-id", 0, 0, L"")), nullptr);
  const ThreatDetectRules exclude({DetectRule(L"only-id", 0, 0, L"")}, L"CustomExclude", false);
  EXPECT_EQ(exclude.ProductionCount(), 0u);
  EXPECT_FALSE(DetectMatches(exclude, ThreatDetection("anything")));
}

// Type 3 gives two lower-case hex digits a byte, including NUL bytes; the other types used here
// are read as UTF-8 text. An invalid byte such as 0xff becomes U+FFFD instead of failing, and the
// text stops at the first NUL, so a content that begins with one is empty.
TEST(ThreatDetectRulesTest, ContentTextAndEscape) {
  EXPECT_EQ(ThreatDetectRules::ContentText({0x4D, 0x5A, 0x00, 0xFF}, 3), L"4d5a00ff");
  EXPECT_EQ(ThreatDetectRules::ContentText({}, 1), L"");
  EXPECT_EQ(ThreatDetectRules::ContentText(DetectBytes("a\rb\r\nc"), 1), L"a\nb\n\nc");
  EXPECT_EQ(ThreatDetectRules::ContentText(DetectBytes("\xc3\xa9\xff"), 7), L"\u00e9\ufffd");
  EXPECT_EQ(ThreatDetectRules::ContentText(DetectBytes(std::string("\0abc", 4)), 1), L"");
  // Only the first character is replaced. A # later in the pattern is an ordinary character and
  // stays.
  EXPECT_EQ(ThreatDetectRules::EscapeLeadingHash(L"#a#"), L"?a#");
  EXPECT_EQ(ThreatDetectRules::EscapeLeadingHash(L"a#"), L"a#");
  EXPECT_EQ(ThreatDetectRules::EscapeLeadingHash(L""), L"");
}

// One thread's detections in a row: the content fact of the one before takes
// the next content in place (a short one; a long one is built anew), and
// each detection decides as it would alone.
TEST(ThreatDetectRulesTest, ContentsInARowDecideAsEachAlone) {
  // The rules are chosen so that content left over from the detection before would change the
  // result. The rule "empty" takes any content of type 1, "small" needs at most 100 bytes, and
  // "mz" and "tail" are hex patterns that text content cannot fit.
  const ThreatDetectRules rules(
      {DetectRule(L"eval", 0, 1, L"*EVAL(*"), DetectRule(L"small", 100, 0, L"*download*"),
       DetectRule(L"mz", 0, 3, L"4d5a*"), DetectRule(L"empty", 0, 1, L"*"),
       DetectRule(L"tail", 0, 0, L"*3B3B656E64")},
      L"CustomExclude");
  // 5007 bytes, long enough to be a long content in the sense above. As type 1 it would match
  // *EVAL(*, but the rows give it as binary, where only its hex digits count.
  const std::string long_eval = std::string(5000, 'x') + "eval(1)";
  const struct {
    // Traced: "download " with 200 letters is 209 bytes, too many for "small"; as text.js the rule
    // "empty" still takes it, as bin nothing does. Adding ;;end to the long content makes its hex
    // end in 3b3b656e64, which "tail" wants, while ;;en ends one byte short. The row without
    // content must not match "empty" with the text of an earlier row.
    std::optional<std::string> content;
    std::wstring type;
    bool matched;
  } detections[] = {
      {"var a = eval(b);", L"text.js", true},
      {"download it", L"text.js", true},
      {"download " + std::string(200, 'y'), L"text.js", true},  // "empty" takes any text
      {"download " + std::string(200, 'y'), L"bin", false},
      {std::string("MZ\x90", 3), L"bin", true},
      {long_eval, L"bin", false},
      {long_eval + ";;end", L"bin", true},
      {"nothing;;en", L"bin", false},
      {std::nullopt, L"text.js", false},
      {"var a = eval(b);", L"text.js", true},
  };
  // The second round starts from the state the first one left behind, so the first row too is
  // decided after another detection.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(detections); ++i) {
      const auto& d = detections[i];
      EXPECT_EQ(DetectMatches(rules, ThreatDetection(d.content, d.type)), d.matched)
          << "round " << round << ", detection " << i;
    }
  }
}

// Three sources of facts: a scan without a process, a record with a process, and a record with
// only an object. A known process takes precedence over the object's own name and hashes.
TEST(ThreatDetectRulesTest, FactsOfAProcessAndOfAnAmsiScanWithoutOne) {
  Messages::AmsiInfo scanned;
  scanned.content = DetectBytes("Invoke-Expression");
  scanned.contentType = L"text.powershell";
  ThreatDetectFacts facts;
  // An empty object and no process leave the texts empty and the logon type 0. That is no failure,
  // since the content can still be matched.
  ThreatDetectFilter::MakeFacts(facts, Messages::ThreatObject{}, scanned);
  EXPECT_EQ(facts.path, L"");
  EXPECT_EQ(facts.cmdline, L"");
  EXPECT_EQ(facts.md5, L"");
  EXPECT_EQ(facts.logonType, 0);
  EXPECT_EQ(facts.contentType, 1);
  std::deque<rete::working_memory_element> out;
  EXPECT_TRUE(ThreatDetectRules::CreateFacts(facts, out));
  EXPECT_EQ(out.size(), 9u);  // four texts, account and logon types, size, type, value

  ThreatDetectRecord detect;
  detect.object.process = testing::MakeProcess(L"C:\\Windows\\System32\\wscript.exe",
                                        L"\"C:\\Windows\\System32\\wscript.exe\" a.js", L"S-1-5-18",
                                        {0xAB, 0x01}, 5);
  // The name and hash of the object are filled in only to show that they lose to the process: path
  // and md5 below come from the process.
  detect.object.objectName = L"ignored when a process is known";
  detect.object.md5 = "ignored";
  const ThreatDetectFacts process_facts = DetectFactsOf(detect);
  EXPECT_EQ(process_facts.path, L"C:\\WINDOWS\\SYSTEM32\\WSCRIPT.EXE");
  // The quotes around the program are removed while the rest of the command line keeps its case;
  // the path, by contrast, is upper-cased. The same holds for an object without a process.
  EXPECT_EQ(process_facts.cmdline, L"C:\\Windows\\System32\\wscript.exe a.js");
  EXPECT_EQ(process_facts.md5, L"ab01");
  EXPECT_EQ(process_facts.logonType, 5);
  // Type 0 means that there is no type text; it is not one of the types a rule can ask for.
  EXPECT_EQ(process_facts.contentType, 0);
  std::deque<rete::working_memory_element> no_content;
  ThreatDetectRules::CreateFacts(process_facts, no_content);
  // Without content the size, type and value elements are missing, which leaves six of the nine. A
  // condition on any of them then cannot hold.
  EXPECT_EQ(no_content.size(), 6u);

  ThreatDetectRecord object;
  object.object.objectName = L"c:\\temp\\x.exe";
  object.object.md5 = "00ff";
  object.object.sha256 = "abcd";
  object.object.commandLine = L"\"x.exe\" -run";
  const ThreatDetectFacts object_facts = DetectFactsOf(object);
  EXPECT_EQ(object_facts.path, L"C:\\TEMP\\X.EXE");
  EXPECT_EQ(object_facts.md5, L"00ff");
  EXPECT_EQ(object_facts.sha256, L"abcd");
  EXPECT_EQ(object_facts.cmdline, L"x.exe -run");
}

class ThreatDetectDocumentTest : public testing::RuleDocumentTest {
 protected:
  // Rules are loaded against the schema in the same folder. A failure does not throw; it shows as
  // a shorter or empty list.
  static ThreatDetectRuleList Load(const wchar_t* name) {
    return ThreatDetectRules::LoadRules(std::wstring(L"C:\\data\\") + name,
                                        L"C:\\data\\filters.xsd");
  }
};

TEST_F(ThreatDetectDocumentTest, ReadsAttributesProcessAndHashAmongWhiteSpace) {
  testing::WriteText(L"C:\\data\\detects.include.filters.xml",
                     testing::ReadSourceFile(FILTERS_TEST_DATA "/detects.include.filters.xml"));
  const auto rules = Load(L"detects.include.filters.xml");
  // A fatal check, because the next line reads the first element and the list may be empty after a
  // failed load.
  ASSERT_EQ(rules.size(), 1u);
  const ThreatDetectMatchRule& rule = *rules[0];
  EXPECT_EQ(rule.Id, L"amsi-script");
  // Loading keeps the leading # as written. It is given its meaning of any one character only when
  // the network is built.
  EXPECT_EQ(rule.ObjectContent, L"#!*");
  EXPECT_EQ(rule.ObjectContentType, 1u);
  EXPECT_EQ(rule.ObjectContentSize, 4096u);
  EXPECT_EQ(rule.Process.Id, L"p");
  EXPECT_EQ(rule.Process.Path, L"*\\wscript.exe");
  EXPECT_EQ(rule.Process.CmdLine, L"*");
  EXPECT_EQ(rule.Process.MD5, L"*");
  EXPECT_EQ(rule.Process.SHA256, L"*");

  // Other kinds' elements are not read, a process's version information
  // takes no part, and white space inside a pattern stays.
  WriteDocument(L"detects.exclude.filters.xml",
                "<Image Id='not-a-detect' Path='x'/>\n"
                "<Detect Id='spaces' ContentValue='  a  b '>\n"
                "  <Process Path='C:\\x.exe'>\n"
                "    <VersionInfo ProductName='p'/>\n"
                "    <Hash MD5='m'/>\n"
                "  </Process>\n"
                "</Detect>\n");
  const auto more = Load(L"detects.exclude.filters.xml");
  // One rule, although the document has two elements: the Image element belongs to another kind of
  // filter and is skipped without ending the load.
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0]->ObjectContent, L"  a  b ");
  EXPECT_EQ(more[0]->Process.ProductName, L"");
  // The Hash element is found although a VersionInfo element, which is ignored, comes before it.
  EXPECT_EQ(more[0]->Process.MD5, L"m");
}

// The size 99999999999 does not fit into 32 bits, whose largest value is 4294967295, so reading
// stops at rule c. Rules a and b remain in use and d is lost although it is valid. The order of
// elements in a document therefore matters once one of them fails.
TEST_F(ThreatDetectDocumentTest, AFailureKeepsTheRulesReadBeforeIt) {
  WriteDocument(L"detects.exclude.filters.xml",
                "<Detect Id='a' MaxContentSize='10'/>\n"
                "<Detect Id='b' ContentType='3'/>\n"
                "<Detect Id='c' MaxContentSize='99999999999'/>\n"
                "<Detect Id='d' ContentType='1'/>\n");
  (void)Filter::FilterLogger();
  logging::testing::ScopedCapture capture("bl");
  const auto rules = Load(L"detects.exclude.filters.xml");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[1]->Id, L"b");
  // The failure is logged once, for the document as a whole, and the line names the document.
  EXPECT_EQ(capture->Count("200 unable to load filter: C:\\data\\detects.exclude.filters.xml"), 1u)
      << ::testing::PrintToString(capture->lines());

  // A missing document and one that fails the schema give no rules.
  EXPECT_TRUE(Load(L"missing.xml").empty());
  // The schema refuses the word where a number is expected, and then nothing is kept. The
  // oversized number above gets past the schema and fails only while the rules are read.
  WriteDocument(L"invalid.xml", "<Detect Id='a' ContentType='one'/>");
  EXPECT_TRUE(Load(L"invalid.xml").empty());
}

// One row: the section, the two predefined documents, a detection and the
// decision.
struct ThreatDecisionCase {
  const char* what;
  // The requested mode. Filtered takes effect only if one of the two custom lists below is in use.
  EventTransferMode transfer_mode;
  std::vector<std::shared_ptr<ThreatDetectMatchRule>> include_rules;  // in use when not empty
  std::vector<std::shared_ptr<ThreatDetectMatchRule>> exclude_rules;
  std::string include_document;  // Detect elements
  std::string exclude_document;
  // Goes into the detection with the type text text.script, so the patterns are compared with it
  // as text.
  std::string content;
  bool filtered;
};

class ThreatDetectFilterTest : public testing::RuleDocumentTest {
 protected:
  // The two documents and the schema are read here. Changing a document afterwards does not change
  // a filter already made, so a test writes first and calls this second.
  static std::unique_ptr<ThreatDetectFilter> Make(const ThreatDetectNotificationSettings& s) {
    return std::make_unique<ThreatDetectFilter>(s, L"C:\\data\\detects.include.filters.xml",
                                                L"C:\\data\\detects.exclude.filters.xml",
                                                L"C:\\data\\filters.xsd");
  }
};

ThreatDetectNotificationSettings ThreatSettingsOf(const ThreatDecisionCase& c) {
  ThreatDetectNotificationSettings settings;
  settings.TransferMode = c.transfer_mode;
  testing::SetFilterRules(settings, c.include_rules, c.exclude_rules);
  return settings;
}

// One table covers both modes; the content is matched by a*, ab*, b* and bc*, so a row can be
// included, excluded, both or neither.
TEST_F(ThreatDetectFilterTest, DecisionsFollowModesAndRules) {
  const auto kAll = EventTransferMode::All;
  const auto kFiltered = EventTransferMode::Filtered;
  const std::string keep_a = "<Detect Id='pi' ContentValue='a*'/>";
  const std::string drop_ab = "<Detect Id='pe' ContentValue='ab*'/>";
  // Two rules that test nothing. As an include document they must not give an empty network,
  // because such a network would match nothing and so drop each detection.
  const std::string id_only = "<Detect Id='x'/><Detect Id='y'/>";
  const auto custom_b = DetectRule(L"ci", 0, 0, L"b*");
  const auto custom_bc = DetectRule(L"ce", 0, 0, L"bc*");
  // In All mode the documents decide: with a* included, zzz is dropped and azz kept, while abz is
  // included but dropped by ab*. In Filtered mode only the custom lists count, so azz is dropped
  // by the include list b* although the document would keep it. With just an exclude list in use
  // nothing restricts, and zzz passes. Without any custom list Filtered becomes All, and the
  // documents apply again.
  const ThreatDecisionCase cases[] = {
      {"no documents, no rules: kept", kAll, {}, {}, "", "", "abc", false},
      {"predefined include restricts", kAll, {}, {}, keep_a, "", "zzz", true},
      {"predefined include keeps", kAll, {}, {}, keep_a, "", "azz", false},
      {"predefined exclude drops", kAll, {}, {}, keep_a, drop_ab, "abz", true},
      {"without a predefined include only the exclude drops",
       kAll,
       {},
       {},
       "",
       drop_ab,
       "zzz",
       false},
      {"no custom rules in use: Filtered becomes All", kFiltered, {}, {}, "", drop_ab, "abz", true},
      {"Filtered, custom include restricts alone",
       kFiltered,
       {custom_b},
       {},
       keep_a,
       "",
       "azz",
       true},
      {"Filtered, custom include keeps", kFiltered, {custom_b}, {}, "", drop_ab, "bzz", false},
      {"Filtered, included and excluded", kFiltered, {custom_b}, {custom_bc}, "", "", "bcz", true},
      {"Filtered, only custom exclude: predefined exclude plays no part",
       kFiltered,
       {},
       {custom_bc},
       keep_a,
       drop_ab,
       "abz",
       false},
      {"Filtered, only custom exclude: predefined include plays no part",
       kFiltered,
       {},
       {custom_bc},
       keep_a,
       "",
       "zzz",
       false},
      {"Filtered, only custom exclude drops", kFiltered, {}, {custom_bc}, "", "", "bcd", true},
      {"All mode ignores the custom rules",
       kAll,
       {custom_b},
       {custom_bc},
       "",
       drop_ab,
       "bcd",
       false},
      {"an include document of Id-only rules drops nothing",
       kAll,
       {},
       {},
       id_only,
       "",
       "abc",
       false},
      {"an exclude document of Id-only rules drops nothing",
       kAll,
       {},
       {},
       "",
       id_only,
       "abc",
       false},
  };
  for (const ThreatDecisionCase& c : cases) {
    // Both documents are replaced for each row, so no rule of an earlier row remains when the
    // filter is built.
    WriteDocument(L"detects.include.filters.xml", c.include_document);
    WriteDocument(L"detects.exclude.filters.xml", c.exclude_document);
    const auto filter = Make(ThreatSettingsOf(c));
    // Each message form decides alike on content without a process.
    const ThreatDetectRecord record = ThreatDetection(c.content);
    EXPECT_EQ(filter->IsFiltered(Messages::ThreatDetect(record)), c.filtered) << c.what;
    EXPECT_EQ(filter->IsFiltered(Messages::SilentDetect(record)), c.filtered) << c.what;
    // The scan carries no object name, so the three forms can agree only because the rules of this
    // table test nothing but content.
    EXPECT_EQ(filter->IsFiltered(Messages::AmsiScan(nullptr, record.amsiInfo, 0)), c.filtered)
        << c.what;
  }
}

// The detect forms read the record's object (its process first) and content;
// the scan form only the scan's process and content, never an object name.
TEST_F(ThreatDetectFilterTest, EachMessageFormDecidesOnItsOwnParts) {
  // No include rules, so nothing is dropped for not being named. Each decision below comes from
  // one of the three exclude rules.
  WriteDocument(L"detects.include.filters.xml", "");
  WriteDocument(L"detects.exclude.filters.xml",
                "<Detect Id='drop'><Process Path='*\\DROP.JS'/></Detect>\n"
                "<Detect Id='wscript'><Process Path='*\\wscript.exe'/></Detect>\n"
                "<Detect Id='md5'><Process><Hash MD5='00ff*'/></Process></Detect>\n");
  const auto filter = Make(ThreatDetectNotificationSettings{});
  const auto wscript = testing::MakeProcess(L"C:\\Windows\\System32\\wscript.exe",
                                            L"wscript.exe a.js", L"S-1-5-18", {0xAB, 0x01});
  const auto notepad = testing::MakeProcess(L"C:\\Windows\\notepad.exe");

  ThreatDetectRecord dropped = ThreatDetection("x");  // object C:\Temp\drop.js
  EXPECT_TRUE(filter->IsFiltered(Messages::ThreatDetect(dropped)));
  EXPECT_TRUE(filter->IsFiltered(Messages::SilentDetect(dropped)));
  // The scan has no object: without a process its facts are empty.
  EXPECT_FALSE(filter->IsFiltered(Messages::AmsiScan(nullptr, dropped.amsiInfo, 0)));
  // The content is the same as in the scan just before; the process alone makes the difference,
  // through the rule "wscript".
  EXPECT_TRUE(filter->IsFiltered(Messages::AmsiScan(wscript, dropped.amsiInfo, 7)));
  EXPECT_FALSE(filter->IsFiltered(Messages::AmsiScan(notepad, dropped.amsiInfo, 7)));

  // A process behind the object replaces its name and hashes.
  dropped.object.process = notepad;
  // The object is still called drop.js, but with a process known its name is no longer looked at,
  // and notepad.exe matches no rule.
  EXPECT_FALSE(filter->IsFiltered(Messages::ThreatDetect(dropped)));
  dropped.object.process = wscript;
  EXPECT_TRUE(filter->IsFiltered(Messages::SilentDetect(dropped)));

  // Without a process the object's narrow hash texts are the facts.
  ThreatDetectRecord hashed = ThreatDetection(std::nullopt, std::nullopt, L"C:\\x.exe");
  hashed.object.md5 = "00ff11";
  EXPECT_TRUE(filter->IsFiltered(Messages::ThreatDetect(hashed)));
  // The same digits in another order: the pattern 00ff* has to fit from the first character on, so
  // a hash that merely contains them is kept.
  hashed.object.md5 = "11ff00";
  EXPECT_FALSE(filter->IsFiltered(Messages::ThreatDetect(hashed)));
}

// A custom list is in use only if it is switched on and not empty. Here the include list is empty
// and the exclude list is switched off, so neither has a network and the requested Filtered mode
// falls back to All.
TEST_F(ThreatDetectFilterTest, ModeAndNetworksOfTheConstruction) {
  WriteDocument(L"detects.include.filters.xml", "");
  WriteDocument(L"detects.exclude.filters.xml", "<Detect Id='pe' ContentType='3'/>");
  ThreatDetectNotificationSettings settings;
  settings.TransferMode = EventTransferMode::Filtered;
  settings.UseIncludeFilter = true;  // with an empty list: not in use
  settings.UseExcludeFilter = false;
  settings.ExcludeFilterRules.Local.push_back(DetectRule(L"off", 0, 1, L""));
  (void)Filter::FilterLogger();
  logging::testing::ScopedCapture capture("bl");
  auto filter = Make(settings);
  EXPECT_EQ(filter->Mode(), EventTransferMode::All);
  EXPECT_FALSE(filter->CustomIncludeInUse());
  EXPECT_FALSE(filter->CustomExcludeInUse());
  EXPECT_EQ(filter->CustomInclude(), nullptr);
  EXPECT_EQ(filter->CustomExclude(), nullptr);
  EXPECT_EQ(filter->PredefinedInclude(), nullptr);  // a document without rules: no network
  ASSERT_NE(filter->PredefinedExclude(), nullptr);
  EXPECT_EQ(filter->PredefinedExclude()->Name(), L"PredefinedExclude");
  // The exclude size is 1 although that list is switched off: the log gives the number of rules
  // listed, not of those in effect.
  const std::vector<std::string> expected = {
      "400 ThreatDetectFilter include filter size = 0",
      "400 ThreatDetectFilter exclude filter size = 1",
      "400 ThreatDetectFilter predefined exclude filter size = 1 path = "
      "C:\\data\\detects.exclude.filters.xml",
      "400 ThreatDetectFilter predefined include filter size = 0 path = "
      "C:\\data\\detects.include.filters.xml"};
  // The whole list is compared, so the order of the four lines is fixed and any further line
  // during construction fails the test.
  EXPECT_EQ(capture->lines(), expected);

  // The same settings with the one switch turned on. The rule was there all along, so the switch
  // alone brings the network and the Filtered mode.
  settings.UseExcludeFilter = true;
  filter = Make(settings);
  EXPECT_EQ(filter->Mode(), EventTransferMode::Filtered);
  EXPECT_TRUE(filter->CustomExcludeInUse());
  ASSERT_NE(filter->CustomExclude(), nullptr);
  EXPECT_EQ(filter->CustomExclude()->Name(), L"CustomExclude");
}

TEST_F(ThreatDetectFilterTest, AMatchLogsTheRuleTheCommandLineAndTheType) {
  WriteDocument(L"detects.include.filters.xml", "");
  WriteDocument(L"detects.exclude.filters.xml", "<Detect Id='ps' ContentValue='*Expression*'/>");
  const auto filter = Make(ThreatDetectNotificationSettings{});
  ThreatDetectRecord detection = ThreatDetection("Invoke-Expression", L"text.powershell");
  // Without a process the command line comes from the object. The log line shows it as the facts
  // hold it, with the quotes around the program gone.
  detection.object.commandLine = L"\"powershell.exe\" -enc";
  (void)Filter::FilterLogger();
  logging::testing::ScopedCapture capture("bl");
  EXPECT_TRUE(filter->IsFiltered(Messages::ThreatDetect(detection)));
  // The line names the network as well as the rule, so the same rule Id in two lists can be told
  // apart. The type 1 comes from "text." in text.powershell.
  EXPECT_EQ(capture->Count("400 ThreatDetectFilter(PredefinedExclude): matched rule=ps, "
                           "CmdLine=powershell.exe -enc, cntType=1"),
            1u)
      << ::testing::PrintToString(capture->lines());
}

// Runs the documents from the test data through the loader, one network and the complete filter,
// with processes and contents on both sides of their limits.
TEST_F(ThreatDetectFilterTest, TheHandWrittenDocumentsDecide) {
  for (const char* name : {"detects.include.filters.xml", "detects.exclude.filters.xml"}) {
    testing::WriteText(L"C:\\data\\" + platform::Utf8ToWide(name),
                       testing::ReadSourceFile(std::string(FILTERS_TEST_DATA "/") + name));
  }
  const auto exclude_rules = ThreatDetectRules::LoadRules(L"C:\\data\\detects.exclude.filters.xml",
                                                          L"C:\\data\\filters.xsd");
  ASSERT_EQ(exclude_rules.size(), 4u);
  const ThreatDetectRules exclude(exclude_rules, L"PredefinedExclude");
  // Four rules are read but three productions exist, so the number of rules in a document is not
  // the number of productions.
  EXPECT_EQ(exclude.ProductionCount(), 3u);  // "name-only" tests nothing

  ThreatDetectRecord agent = ThreatDetection("Get-Process", L"text.powershell");
  agent.object.process = testing::MakeProcess(L"C:\\Program Files\\Velta Agent\\collector.exe",
                                       L"collector.exe -collect processes");
  EXPECT_TRUE(DetectMatches(exclude, agent));
  // The command line is the same and only the folder differs, so the rule has to look at the path
  // too.
  agent.object.process = testing::MakeProcess(L"C:\\Program Files\\Other\\collector.exe",
                                       L"collector.exe -collect processes");
  EXPECT_FALSE(DetectMatches(exclude, agent));
  // Replacing the second M with a Z keeps the length, so the content starts with MZ and has
  // exactly 65536 bytes. One byte more is over the limit and no longer matches.
  EXPECT_TRUE(DetectMatches(
      exclude, ThreatDetection(std::string(65536, 'M').replace(1, 1, "Z"), L"binary_unknown")));
  EXPECT_FALSE(DetectMatches(
      exclude, ThreatDetection(std::string(65537, 'M').replace(1, 1, "Z"), L"binary_unknown")));
  // As text the two letters are compared as they are and not as hex, so a rule meant for binary
  // content does not take them.
  EXPECT_FALSE(DetectMatches(exclude, ThreatDetection("MZ", L"text.plain")));

  const auto filter = Make(ThreatDetectNotificationSettings{});
  ASSERT_NE(filter->PredefinedInclude(), nullptr);
  const auto wscript =
      testing::MakeProcess(L"C:\\Windows\\System32\\wscript.exe", L"wscript.exe run.js");
  struct Case {
    const char* what;
    std::shared_ptr<system_audit::runtime_process_info> process;
    std::string content;
    bool filtered;
  };
  // The limit of 4096 bytes includes the two characters of #!: with 4095 letters the content has
  // 4097 bytes and is dropped as not included, with 4094 it has exactly 4096 and is kept. The
  // /bin/sh row satisfies the include rule as well but is dropped, since exclusion wins. The last
  // row has fitting content but the wrong process.
  const Case cases[] = {
      {"a script of wscript is kept", wscript, "#!/usr/bin/env node", false},
      {"a shell script is excluded", wscript, "#!/bin/sh -e", true},
      {"more than 4096 bytes are not included", wscript, "#!" + std::string(4095, 'x'), true},
      {"4096 bytes are included", wscript, "#!" + std::string(4094, 'x'), false},
      {"another process is not included", testing::MakeProcess(L"C:\\notepad.exe"), "#!x", true},
  };
  for (const Case& c : cases) {
    ThreatDetectRecord detection = ThreatDetection(c.content, L"text.jscript");
    // The same process goes into the record and into the scan message, so both forms see equal
    // facts and must decide alike.
    detection.object.process = c.process;
    EXPECT_EQ(filter->IsFiltered(Messages::ThreatDetect(detection)), c.filtered) << c.what;
    EXPECT_EQ(filter->IsFiltered(Messages::AmsiScan(c.process, detection.amsiInfo, 1)), c.filtered)
        << c.what;
  }
}

}  // namespace
}  // namespace VELTA::BL
