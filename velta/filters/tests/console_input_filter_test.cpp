/*
 * Checks how console, pipe and Amsi input is kept or dropped, first at the level of whole
 * decisions and then at the level of single rule lists. The decision table writes an include and
 * an exclude document, adds custom rules to the settings, builds an InteractiveInputFilter and
 * asks it about one message. The later tests go one layer down and put facts straight to a
 * ConsoleInputFilter, or read rules back from a document. Documents have to be on disk before the
 * filter that uses them is built.
 */
#include "velta/filters/console_input_filter.h"

#include <gtest/gtest.h>

#include "platform/base/environment.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "velta/filters/tests/filters_test_support.h"
#include "velta/messages/ummon_messages.h"

namespace VELTA::BL::Filters {
namespace {

using Messages::ConsoleKeyboardInput;
using Settings::InteractiveInputMatchRule;
using Settings::InteractiveInputNotificationSettings;

class ConsoleInputFilterTest : public testing::RuleDocumentTest {
 protected:
  static ConsoleInputRules Load(const wchar_t* name) {
    return ConsoleInputFilter::LoadRules(std::wstring(L"C:\\data\\") + name,
                                         L"C:\\data\\filters.xsd");
  }
};

// Input types are 1 for interactive, 2 for pipe and 3 for Amsi, the same codes a rule's Source
// uses. Without with_process the message carries a null process pointer.
std::shared_ptr<ConsoleKeyboardInput> Input(std::int32_t type, const std::wstring& text,
                                            bool with_process = true) {
  Messages::ConsoleKeyboardInputInfo info;
  info.text = text;
  ConsoleKeyboardInput::ProcessPtr process;
  if (with_process) process = testing::MakeProcess(L"C:\\Windows\\System32\\cmd.exe", L"cmd /k");
  return std::make_shared<ConsoleKeyboardInput>(process, type, info);
}

// A Source of 0 or an empty Text adds no condition, so a rule can test the type alone, the text
// alone or, with the process fields, neither of them.
std::shared_ptr<InteractiveInputMatchRule> InputRule(std::wstring id, std::int32_t source,
                                                     std::wstring text) {
  auto rule = std::make_shared<InteractiveInputMatchRule>();
  rule->Id = std::move(id);
  rule->Source = source;
  rule->Text = std::move(text);
  return rule;
}

struct InputDecisionCase {
  const char* what;
  EventTransferMode transfer_mode;
  std::vector<std::shared_ptr<InteractiveInputMatchRule>> include_rules;
  std::vector<std::shared_ptr<InteractiveInputMatchRule>> exclude_rules;
  // The documents hold predefined rules, while include_rules and exclude_rules above are the
  // custom lists from the settings. The Filtered rows are about which of the two sources wins.
  std::string include_document;  // ConsoleInput elements
  std::string exclude_document;
  std::int32_t type;
  std::wstring text;
  bool filtered;
};

// In mode All an input must match the include document, if that has any real condition, and must
// then not match the exclude document. In Filtered mode a custom include list settles the matter
// together with the custom exclude list: type 3 is kept although the predefined exclude names
// Amsi. With a custom exclude list alone, that list is tried first and the predefined documents
// decide the rest, so "dir" is dropped by the custom rule, "cls" by the document, and "ver" is
// kept.
TEST_F(ConsoleInputFilterTest, DecisionsFollowModesAndRules) {
  const auto kAll = EventTransferMode::All;
  const auto kFiltered = EventTransferMode::Filtered;
  const std::string amsi_only = "<ConsoleInput Id='amsi' Type='Amsi'/>";
  const std::string whoami = "<ConsoleInput Id='who' Text='*whoami*'/>";
  const InputDecisionCase cases[] = {
      {"nothing at all keeps everything", kAll, {}, {}, "", "", 1, L"dir", false},
      {"an Amsi-only include drops console input", kAll, {}, {}, amsi_only, "", 1, L"dir", true},
      {"an Amsi-only include drops pipe input", kAll, {}, {}, amsi_only, "", 2, L"dir", true},
      {"an Amsi-only include keeps Amsi content", kAll, {}, {}, amsi_only, "", 3, L"x", false},
      {"the exclude drops included content",
       kAll,
       {},
       {},
       amsi_only,
       "<ConsoleInput Id='x' Text='bad*'/>",
       3,
       L"BAD stuff",
       true},
      {"an include of Id-only rules restricts nothing",
       kAll,
       {},
       {},
       "<ConsoleInput Id='a'/>",
       "",
       1,
       L"dir",
       false},
      {"an exclude of Id-only rules drops nothing",
       kAll,
       {},
       {},
       "",
       "<ConsoleInput Id='a'/>",
       1,
       L"dir",
       false},
      {"Type pipe in lower case is type 2: meets pipe",
       kAll,
       {},
       {},
       "",
       "<ConsoleInput Id='p' Type='pipe'/>",
       2,
       L"x",
       true},
      {"Type pipe in lower case is type 2: not console",
       kAll,
       {},
       {},
       "",
       "<ConsoleInput Id='p' Type='pipe'/>",
       1,
       L"x",
       false},
      {"an unknown Type tests nothing",
       kAll,
       {},
       {},
       "",
       "<ConsoleInput Id='c' Type='Console' Text='x'/>",
       2,
       L"x",
       true},
      {"text wildcards ignore case", kAll, {}, {}, "", whoami, 1, L"run WHOAMI /all", true},
      {"process version * meets every event",
       kAll,
       {},
       {},
       "",
       "<ConsoleInput Id='v'><Process><VersionInfo FileVersion='*'/></Process></ConsoleInput>",
       1,
       L"x",
       true},
      {"process path and parent command line",
       kAll,
       {},
       {},
       "",
       "<ConsoleInput Id='pp'><Process Path='*\\CMD.EXE' ParentCmdLine='*explorer*'/>"
       "</ConsoleInput>",
       1,
       L"x",
       true},
      {"Filtered custom include drops what it does not name",
       kFiltered,
       {InputRule(L"ci", 3, L"")},
       {},
       "",
       "",
       1,
       L"dir",
       true},
      {"Filtered custom include ignores a predefined include that keeps",
       kFiltered,
       {InputRule(L"ci", 3, L"")},
       {},
       "<ConsoleInput Id='pi' Type='Interactive'/>",
       "",
       1,
       L"dir",
       true},
      {"Filtered custom include keeps the named",
       kFiltered,
       {InputRule(L"ci", 3, L"")},
       {},
       "",
       "<ConsoleInput Id='pe' Type='Amsi'/>",
       3,
       L"dir",
       false},
      {"Filtered custom exclude after custom include",
       kFiltered,
       {InputRule(L"ci", 3, L"")},
       {InputRule(L"ce", 0, L"evil*")},
       "",
       "",
       3,
       L"evil",
       true},
      {"Filtered custom exclude drops what the predefined include keeps",
       kFiltered,
       {},
       {InputRule(L"ce", 0, L"dir")},
       "<ConsoleInput Id='pi' Type='Interactive'/>",
       "",
       1,
       L"dir",
       true},
      {"Filtered custom exclude only: predefined exclude decides the rest",
       kFiltered,
       {},
       {InputRule(L"ce", 0, L"dir")},
       "",
       "<ConsoleInput Id='pe' Text='cls'/>",
       1,
       L"cls",
       true},
      {"Filtered custom exclude only: the rest is kept",
       kFiltered,
       {},
       {InputRule(L"ce", 0, L"dir")},
       "",
       "<ConsoleInput Id='pe' Text='cls'/>",
       1,
       L"ver",
       false},
  };
  // Each row rewrites both documents and builds its own filter, so the rows do not depend on their
  // order.
  for (const auto& c : cases) {
    WriteDocument(L"consoleinput.include.filters.xml", c.include_document);
    WriteDocument(L"consoleinput.exclude.filters.xml", c.exclude_document);
    InteractiveInputNotificationSettings settings;
    settings.TransferMode = c.transfer_mode;
    testing::SetFilterRules(settings, c.include_rules, c.exclude_rules);
    const InteractiveInputFilter filter(settings, L"consoleinput.include.filters.xml",
                                        L"consoleinput.exclude.filters.xml", nullptr, nullptr,
                                        L"C:\\data\\");
    EXPECT_EQ(filter.IsFiltered(*Input(c.type, c.text)), c.filtered) << c.what;
  }
}

// The rule Text='*' drops the input when a process is present. The same input without one is kept,
// so a missing process ends the decision before the rules count.
TEST_F(ConsoleInputFilterTest, AMessageWithoutProcessIsKept) {
  WriteDocument(L"consoleinput.exclude.filters.xml", "<ConsoleInput Id='all' Text='*'/>");
  const InteractiveInputFilter filter(InteractiveInputNotificationSettings{}, L"none.xml",
                                      L"consoleinput.exclude.filters.xml", nullptr, nullptr,
                                      L"C:\\data\\");
  EXPECT_TRUE(filter.IsFiltered(*Input(1, L"dir")));
  EXPECT_FALSE(filter.IsFiltered(*Input(1, L"dir", false)));
}

// An include list drops what it does not name, so an empty one taken literally would drop all
// input. The filter therefore falls back to mode All, although the settings ask for Filtered and
// switch the include filter on.
TEST_F(ConsoleInputFilterTest, UseIncludeWithAnEmptyListKeepsModeAll) {
  InteractiveInputNotificationSettings settings;
  settings.TransferMode = EventTransferMode::Filtered;
  settings.UseIncludeFilter = true;
  const InteractiveInputFilter filter(settings, L"none.xml", L"none.xml", nullptr, nullptr,
                                      L"C:\\data\\");
  EXPECT_EQ(filter.Mode(), EventTransferMode::All);
  EXPECT_FALSE(filter.IsFiltered(*Input(1, L"dir")));
}

// Empty text yields nothing to compare, so even "*" does not match it. This differs from the
// process fields, where a "*" on the file version matches an event that has no version. Type 0
// likewise fails a rule that asks for type 1.
TEST_F(ConsoleInputFilterTest, TextConditionsNeedATextFact) {
  const ConsoleInputFilter star({InputRule(L"s", 0, L"*")}, L"CustomExclude", false);
  ConsoleInputFacts facts;
  facts.type = 1;
  EXPECT_FALSE(star.IsMatched(facts));
  facts.text = L"anything";
  EXPECT_TRUE(star.IsMatched(facts));
  const ConsoleInputFilter typed({InputRule(L"t", 1, L"")}, L"CustomExclude", false);
  facts.type = 0;
  EXPECT_FALSE(typed.IsMatched(facts));
}

// A variable in a ParentCmdLine pattern is expanded when the rule is built, but one in CmdLine
// stays as written. The same text in both facts therefore matches the parent rule, as
// C:\Windows\system32\cmd.exe*, and misses the other.
TEST_F(ConsoleInputFilterTest, ParentCommandLinesAreNormalisedTheProcessOnesNot) {
  platform::SetEnvironmentVariable(L"SystemRoot", std::wstring(L"C:\\Windows"));
  auto parent = InputRule(L"parent", 0, L"");
  parent->Process.ParentCmdLine = L"%SystemRoot%\\system32\\cmd.exe*";
  auto own = InputRule(L"own", 0, L"");
  own->Process.CmdLine = L"%SystemRoot%\\system32\\cmd.exe*";
  const ConsoleInputFilter parents({parent}, L"CustomExclude", false);
  const ConsoleInputFilter owns({own}, L"CustomExclude", false);
  ConsoleInputFacts facts;
  facts.process.parentCmdline = L"c:\\windows\\System32\\CMD.exe /c x";
  facts.process.cmdline = L"c:\\windows\\System32\\CMD.exe /c x";
  EXPECT_TRUE(parents.IsMatched(facts));
  EXPECT_FALSE(owns.IsMatched(facts));
  // The unexpanded pattern matches once the command line itself contains the literal %SystemRoot%,
  // which shows that the rule is intact and merely not expanded.
  facts.process.cmdline = L"%SystemRoot%\\system32\\cmd.exe /c x";
  EXPECT_TRUE(owns.IsMatched(facts));
}

TEST_F(ConsoleInputFilterTest, LoadRulesReadsEveryField) {
  testing::WriteText(
      L"C:\\data\\consoleinput.include.filters.xml",
      testing::ReadSourceFile(FILTERS_TEST_DATA "/consoleinput.include.filters.xml"));
  const ConsoleInputRules rules = Load(L"consoleinput.include.filters.xml");
  // Asserted, not just expected, because rules[0] is dereferenced next.
  ASSERT_EQ(rules.size(), 1u);
  const InteractiveInputMatchRule& rule = *rules[0];
  EXPECT_EQ(rule.Id, L"ps");
  EXPECT_EQ(rule.Source, 3);
  EXPECT_EQ(rule.Text, L"*Invoke-Expression*");
  EXPECT_EQ(rule.Process.Path, L"*\\powershell.exe");
  // Loading keeps the variable as the document spells it; expansion is not part of LoadRules.
  EXPECT_EQ(rule.Process.ParentPath, L"%windir%\\explorer.exe");
  EXPECT_EQ(rule.Process.ParentCmdLine, L"*");
  EXPECT_EQ(rule.Process.GrandParentPath, L"*");
  EXPECT_EQ(rule.Process.GrandParentCmdLine, L"*");
  EXPECT_EQ(rule.Process.Subject, L"*");
  EXPECT_EQ(rule.Process.Issuer, L"*");
  // Names compare without case, as "pipe" and "AMSI" show. An unknown name gives 0, the same as an
  // absent one, so a rule with Type='Console' tests only its other fields.
  const std::pair<const wchar_t*, std::int32_t> types[] = {
      {L"Interactive", 1}, {L"pipe", 2}, {L"AMSI", 3}, {L"Console", 0}, {L"", 0}};
  for (const auto& [name, code] : types) EXPECT_EQ(ConsoleInputTypeCode(name), code) << name;
}

}  // namespace
}  // namespace VELTA::BL::Filters
