/*
 * Exercises the process rule filter from rule text to match result. A rule becomes productions,
 * with its path normalised and sometimes doubled for WOW64, and an event becomes a fixed sequence
 * of facts that the rule network compares with them. Path normalisation, production building, fact
 * creation, matching and document loading are each tested alone and then together. Fact objects
 * are reused between events on a thread and one filter may serve several threads, so some tests
 * repeat or overlap events to show that no decision leaks into another. The WOW64 flag is shared
 * state that must be set before a filter is built and reset after the test.
 */
#include "velta/filters/exec_image_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "platform/module/kernel32.h"
#include "rete/network.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/filter_log.h"
#include "velta/filters/rule_network.h"
#include "velta/filters/tests/filters_test_support.h"

namespace VELTA::BL {
namespace {

using testing::Info;
using testing::MakeRule;

class ExecImageFilterTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // The simulated WOW64 state is global to the process, so it is cleared both before and after a
    // test; otherwise a flag left on would give later tests additional productions.
    platform::wow64_testing::Reset();
    ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\data"), 0u);
    testing::WriteText(L"C:\\data\\filters.xsd", testing::ReadSourceFile(FILTERS_SCHEMA));
  }
  void TearDown() override {
    platform::wow64_testing::Reset();
    HostRootTest::TearDown();
  }
  // The name is widened character by character, which is right for ASCII file names only.
  static void CopyFixture(const std::string& name) {
    testing::WriteText(L"C:\\data\\" + std::wstring(name.begin(), name.end()),
                       testing::ReadSourceFile(std::string(FILTERS_TEST_DATA) + "/" + name));
  }
  // Returns the names in the order Match gives them. Callers compare whole vectors, so that order
  // is part of what they check.
  static std::vector<std::wstring> Matched(const ExecImageFilter& filter,
                                           const ExecImageFacts& facts) {
    std::vector<std::wstring> ids;
    // The result is kept in a local variable. Looping directly over *filter.Match(facts) could,
    // before C++23, destroy a temporary owner before the first iteration.
    const auto matched = filter.Match(facts);
    for (const auto& production : *matched) ids.push_back(production->name());
    return ids;
  }
};

// The rule has no wildcard, so the whole path has to be equal: NOTEPAD.EXE in System32 does not
// match a pattern that expands to C:\WINDOWS\NOTEPAD.EXE.
TEST_F(ExecImageFilterTest, WindirRuleMatchesTheUpperCasedImagePathOfTheHostRoot) {
  ExecImageFilter filter({MakeRule(Info(L"notepad", L"%windir%\\notepad.exe"))}, L"CustomInclude");
  ExecImageFacts facts;
  facts.path = L"C:\\WINDOWS\\NOTEPAD.EXE";  // as the process filter upper-cases it
  EXPECT_TRUE(filter.IsMatched(facts));
  facts.path = L"C:\\Windows\\System32\\NOTEPAD.EXE";
  EXPECT_FALSE(filter.IsMatched(facts));
  EXPECT_EQ(Filter::NormalizePath(L"%windir%\\notepad.exe"), L"C:\\WINDOWS\\NOTEPAD.EXE");
}

// Normalising replaces the alias, expands variables and upper-cases the result. An unknown
// variable is left standing, so %UNKNOWNVAR%\a becomes %UNKNOWNVAR%\A, and a relative path stays
// relative.
TEST_F(ExecImageFilterTest, PathAliasesAreReplacedOnceEachAndExpanded) {
  struct Case {
    const wchar_t* rule;
    const wchar_t* normalised;
  } cases[] = {
      {L"%OSDRIVE%\\x", L"C:\\X"},
      {L"%system32%\\cmd.exe", L"C:\\WINDOWS\\SYSTEM32\\CMD.EXE"},
      {L"%ProgramFiles%\\App\\*", L"C:\\PROGRAM FILES\\APP\\*"},
      {L"%WINDIR%\\%WINDIR%", L"C:\\WINDOWS\\C:\\WINDOWS"},  // the second is a plain variable
      {L"%UNKNOWNVAR%\\a", L"%UNKNOWNVAR%\\A"},
      {L"relative\\path", L"RELATIVE\\PATH"},
  };
  for (const auto& c : cases) EXPECT_EQ(Filter::NormalizePath(c.rule), c.normalised) << c.rule;
}

// A 32-bit process under WOW64 sees system files at redirected paths, so one rule yields two
// productions there. Both carry the rule's id, which lets a match on either path report the same
// rule.
TEST_F(ExecImageFilterTest, Wow64GivesASysWow64TwinWithTheSameId) {
  const auto rule = MakeRule(Info(L"cmd", L"%SYSTEM32%\\CMD.EXE"));
  EXPECT_EQ(ExecImageFilter::CreateProductions(*rule).size(), 1u);

  // Productions depend on this flag at the moment they are created: the same rule gave one
  // production just above and gives two from here on.
  platform::wow64_testing::Current().is_wow64 = true;
  const auto productions = ExecImageFilter::CreateProductions(*rule);
  ASSERT_EQ(productions.size(), 2u);
  EXPECT_EQ(productions.front()->name(), L"cmd");
  EXPECT_EQ(productions.back()->name(), L"cmd");

  // Built after the flag is set, so that the filter contains the twin. Each fact path satisfies
  // just one of the two productions, hence a single "cmd" in each result.
  ExecImageFilter filter({rule}, L"PredefinedExclude");
  ExecImageFacts facts;
  facts.path = L"C:\\WINDOWS\\SYSWOW64\\CMD.EXE";
  EXPECT_EQ(Matched(filter, facts), std::vector<std::wstring>{L"cmd"});
  facts.path = L"C:\\WINDOWS\\SYSTEM32\\CMD.EXE";
  EXPECT_EQ(Matched(filter, facts), std::vector<std::wstring>{L"cmd"});

  // Program files get the 64-bit folder; other paths no twin.
  EXPECT_EQ(Filter::Wow64TwinPath(L"%programfiles%\\a.exe"), L"%ProgramW6432%\\A.EXE");
  // Only the first alias is turned into its twin; a second one further along the path is left
  // alone.
  EXPECT_EQ(Filter::Wow64TwinPath(L"%SYSTEM32%\\%PROGRAMFILES%"),
            L"%SystemRoot%\\SysWOW64\\%PROGRAMFILES%");
  // The flag is still on here, so the count of one comes from the path having no alias to
  // redirect.
  EXPECT_EQ(ExecImageFilter::CreateProductions(*MakeRule(Info(L"n", L"C:\\n.exe"))).size(), 1u);
}

// Pins the order and the values of the facts. Text without a value is sent as the marker
// %QV_UNDEF%, not left out, so the count is fixed and a "*" pattern can still match a missing
// field. The administrator flag becomes accountType 1, and the MD5 keeps its lower case.
TEST_F(ExecImageFilterTest, FactsAreFourteenInOrderWithTheUndefinedMarker) {
  ExecImageFacts facts;
  facts.path = L"C:\\A.EXE";
  facts.md5 = L"00ff";
  facts.logonType = 3;
  facts.isAdministrator = true;
  // Set in order to show that it is ignored: no fact in the expected list carries it.
  facts.grandParentPath = L"not a fact";
  std::deque<rete::working_memory_element> out;
  ASSERT_TRUE(ExecImageFilter::CreateFacts(facts, out));
  const std::vector<std::pair<std::wstring, rete::value>> expected = {
      {L"path", std::wstring(L"C:\\A.EXE")},   {L"cmdline", std::wstring(L"%QV_UNDEF%")},
      {L"descr", std::wstring(L"%QV_UNDEF%")}, {L"oname", std::wstring(L"%QV_UNDEF%")},
      {L"product", std::wstring(L"%QV_UNDEF%")}, {L"version", std::wstring(L"%QV_UNDEF%")},
      {L"subject", std::wstring(L"%QV_UNDEF%")}, {L"issuer", std::wstring(L"%QV_UNDEF%")},
      {L"md5", std::wstring(L"00ff")},          {L"sha256", std::wstring(L"%QV_UNDEF%")},
      {L"parentPath", std::wstring(L"%QV_UNDEF%")},
      {L"parentCmdline", std::wstring(L"%QV_UNDEF%")},
      {L"accountType", std::int64_t{1}},        {L"logonType", std::int64_t{3}},
  };
  // The sizes must agree before the loop, which indexes both sequences with one counter.
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Field 0 is "*" in every fact, field 1 names the attribute and field 2 holds its value.
    EXPECT_EQ(out[i].get(0).get_value(), rete::value(std::wstring(L"*"))) << i;
    EXPECT_EQ(out[i].get(1).get_value(), rete::value(expected[i].first)) << i;
    EXPECT_EQ(out[i].get(2).get_value(), expected[i].second) << i;
  }
}

// Facts a thread built before are handed out again only when nothing holds
// them: equal facts of one event, or of an event whose facts are still kept,
// never share bookkeeping; the values are the same whichever way they came.
TEST_F(ExecImageFilterTest, RepeatedFactsAreSharedOnlyOnceNothingHoldsThem) {
  ExecImageFacts facts;
  facts.path = L"C:\\A.EXE";
  std::deque<rete::working_memory_element> first, second;
  ASSERT_TRUE(ExecImageFilter::CreateFacts(facts, first));
  ASSERT_TRUE(ExecImageFilter::CreateFacts(facts, second));  // `first` still holds its facts
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    // same_as compares identity and == compares content. Equal but distinct is the required
    // outcome, since the first event still holds its facts while the second is built.
    EXPECT_FALSE(first[i].same_as(second[i])) << i;
    EXPECT_TRUE(first[i] == second[i]) << i;
  }
  // Within one event: two facts of one attribute and value stay two facts.
  std::deque<rete::working_memory_element> twice;
  Filter::AddTextFact(twice, L"path", L"C:\\B.EXE");
  Filter::AddTextFact(twice, L"path", L"C:\\B.EXE");
  EXPECT_FALSE(twice[0].same_as(twice[1]));
  // Released, a fact comes back for an equal one, and never for another value.
  const rete::working_memory_element kept = first[2];  // "descr", undefined
  first.clear();
  second.clear();
  std::deque<rete::working_memory_element> third;
  ASSERT_TRUE(ExecImageFilter::CreateFacts(facts, third));
  EXPECT_FALSE(third[2].same_as(kept));  // still held here
  facts.path = L"C:\\C.EXE";
  std::deque<rete::working_memory_element> fourth;
  // Releasing the third set before the next call makes its facts available for reuse. The new path
  // must then show up in place of C:\A.EXE, while the unchanged command line still reads as the
  // marker.
  third.clear();
  ASSERT_TRUE(ExecImageFilter::CreateFacts(facts, fourth));
  EXPECT_EQ(fourth[0].get(2).get_value(), rete::value(std::wstring(L"C:\\C.EXE")));
  EXPECT_EQ(fourth[1].get(2).get_value(), rete::value(std::wstring(L"%QV_UNDEF%")));
}

// One thread's events in a row reuse the facts of the event before for their
// own values: each decides as it would alone, whatever came before it, and a
// fact kept by a caller is never changed under it.
TEST_F(ExecImageFilterTest, EventsInARowDecideAsEachAlone) {
  auto with_logon = [](Settings::ExecImageInfo info, std::int32_t logon) {
    info.LogonType = logon;
    return info;
  };
  auto with_md5 = [](Settings::ExecImageInfo info, std::wstring md5) {
    info.MD5 = std::move(md5);
    return info;
  };
  // The rules test path, command line, logon type with path, and MD5, so that neighbouring events
  // differ in which facts matter.
  const ExecImageFilter filter(
      {MakeRule(Info(L"tools", L"C:\\TOOLS\\*.EXE")), MakeRule(Info(L"switch", L"", L"*-x*")),
       MakeRule(with_logon(Info(L"service", L"C:\\SVC\\*"), 5)),
       MakeRule(with_md5(Info(L"hash", L""), L"00ff"))},
      L"CustomExclude");
  struct Event {
    std::wstring path, cmdline, md5;
    std::int32_t logon;
    std::vector<std::wstring> matched;
  };
  // The order is deliberate. Neighbours change one or more values, the 200-character name forces a
  // reused string to grow, and the empty path after it must not keep the long text. The last event
  // repeats the first, which must give the same answer after all the others. "00FF" matches the
  // rule "00ff", while "00fe" matches nothing.
  const Event events[] = {
      {L"C:\\TOOLS\\A.EXE", L"a", L"", 2, {L"tools"}},
      {L"C:\\TOOLS\\A.DLL", L"a -x", L"", 2, {L"switch"}},
      {L"C:\\SVC\\B.EXE", L"b", L"00FF", 5, {L"service", L"hash"}},
      {L"C:\\SVC\\B.EXE", L"b", L"00fe", 2, {}},
      {L"C:\\TOOLS\\" + std::wstring(200, L'C') + L".EXE", L"", L"", 5, {L"tools"}},
      {L"", L"-x", L"00ff", 0, {L"switch", L"hash"}},
      {L"C:\\TOOLS\\A.EXE", L"a", L"", 2, {L"tools"}},
  };
  std::deque<rete::working_memory_element> kept;
  // In the first round facts are free to be reused. In the second, each event's facts are also
  // held in kept, so matching has to cope with facts it may not overwrite.
  for (std::size_t round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(events); ++i) {
      const Event& e = events[i];
      ExecImageFacts facts;
      facts.path = e.path;
      facts.cmdline = e.cmdline;
      facts.md5 = e.md5;
      facts.logonType = e.logon;
      EXPECT_EQ(Matched(filter, facts), e.matched) << "round " << round << ", event " << i;
      EXPECT_EQ(filter.IsMatched(facts), !e.matched.empty())
          << "round " << round << ", event " << i;
      // The second time round the facts of every event stay held here.
      if (round == 1) {
        // The new facts are appended to those already held, fourteen per event in event order.
        ASSERT_TRUE(ExecImageFilter::CreateFacts(facts, kept));
      }
    }
  }
  // Event i starts at i * 14 with its path and ends at i * 14 + 13 with its logon type; for event
  // 2 these are elements 28 and 41. The values are read after all events have run, so a fact
  // changed under its holder would show here.
  for (std::size_t i = 0; i < std::size(events); ++i) {
    const rete::value path(events[i].path.empty() ? std::wstring(Filter::kUndefinedFactValue)
                                                  : events[i].path);
    EXPECT_EQ(kept[i * 14].get(2).get_value(), path) << i;
    EXPECT_EQ(kept[i * 14 + 13].get(2).get_value(), rete::value(std::int64_t{events[i].logon}))
        << i;
  }
}

TEST_F(ExecImageFilterTest, RuleFieldsDecideAsWildcardsOverTheFacts) {
  ExecImageFacts process;
  process.path = L"C:\\TOOLS\\A.EXE";
  process.cmdline = L"C:\\Tools\\a.exe -FOO";
  process.descr = L"Tool";
  process.isAdministrator = false;
  process.logonType = 2;
  struct Case {
    const char* what;
    Settings::ExecImageInfo rule;
    bool matches;
  };
  // Starts from a rule that has only an id and lets the callback fill in fields, so that each row
  // shows just the conditions it is about.
  auto with = [](auto set) {
    Settings::ExecImageInfo info = Info(L"r", L"");
    set(info);
    return info;
  };
  // The pattern "*-fo" fails on "-FOO" because one O is left over. "1.*" and "C:*" fail because
  // the missing fields hold %QV_UNDEF%, which starts with neither, while a plain "*" accepts it.
  // In the row with two conditions the path fits, but the description "Tool" is not "Other". A
  // rule field without a fact, such as UserSid, neither helps nor blocks a match.
  const Case cases[] = {
      {"command line pattern ignores case", Info(L"r", L"", L"*-foo*"), true},
      {"whole text must be consumed", Info(L"r", L"", L"*-fo"), false},
      {"? takes one character", Info(L"r", L"C:\\TOOLS\\?.EXE"), true},
      {"FileVersion 1.* never matches a process", with([](auto& i) { i.FileVersion = L"1.*"; }),
       false},
      {"FileVersion * matches the undefined marker", with([](auto& i) { i.FileVersion = L"*"; }),
       true},
      {"every condition must hold",
       with([](auto& i) {
         i.Path = L"C:\\TOOLS\\*";
         i.FileDescription = L"Other";
       }),
       false},
      {"AccountType 1 needs an administrator", with([](auto& i) { i.AccountType = 1; }), false},
      {"AccountType 2 is any other account", with([](auto& i) { i.AccountType = 2; }), true},
      {"LogonType compares exactly", with([](auto& i) { i.LogonType = 2; }), true},
      {"LogonType other", with([](auto& i) { i.LogonType = 10; }), false},
      {"parent path pattern against the marker", with([](auto& i) { i.ParentPath = L"C:*"; }),
       false},
      {"fields the module does not use give no condition",
       with([](auto& i) {
         i.UserSid = L"S-1-5-18";
         i.Path = L"*";
       }),
       true},
  };
  for (const auto& c : cases) {
    ExecImageFilter filter({MakeRule(c.rule)}, L"CustomInclude");
    EXPECT_EQ(filter.IsMatched(process), c.matches) << c.what;
  }
  // The same process with only the administrator flag changed now meets AccountType 1, which it
  // failed in the table.
  ExecImageFacts admin = process;
  admin.isAdministrator = true;
  EXPECT_TRUE(ExecImageFilter({MakeRule(with([](auto& i) { i.AccountType = 1; }))}, L"n")
                  .IsMatched(admin));
}

// A rule without conditions would otherwise match everything, which in an exclude list means
// dropping every process. It gives a null node instead, and the filter skips it just as it skips a
// null rule pointer.
TEST_F(ExecImageFilterTest, RuleWithOnlyAnIdContributesNothing) {
  const auto rule = MakeRule(Info(L"only-id", L""));
  EXPECT_EQ(ExecImageFilter::CreateProductionNode(*rule), nullptr);
  ExecImageFilter filter({rule, nullptr}, L"CustomExclude");
  EXPECT_EQ(filter.ProductionCount(), 0u);
  EXPECT_FALSE(filter.IsMatched(ExecImageFacts{}));
}

TEST_F(ExecImageFilterTest, MatchedRulesCarryIdAndTelemetryFiltersAndAreLogged) {
  Settings::ExecImageInfo first = Info(L"first", L"*\\A.EXE");
  first.TelemetryFilters = 0x11;
  Settings::ExecImageInfo second = Info(L"second", L"", L"*");
  // This value is 2 to the power of 37, so it arrives intact only if the flags stay 64 bits wide
  // all the way from rule to match.
  second.TelemetryFilters = 0x2000000000ull;
  ExecImageFilter filter({MakeRule(first), MakeRule(second), MakeRule(Info(L"no", L"B"))},
                         L"CustomInclude");
  (void)Filter::FilterLogger();
  logging::testing::ScopedCapture capture("bl");
  ExecImageFacts facts;
  facts.path = L"C:\\A.EXE";
  std::vector<ExecImageMatch> matches;
  ASSERT_TRUE(filter.GetMatchedRules(facts, matches));
  // Sorting by id makes the comparison independent of the order in which the matches are reported.
  std::sort(matches.begin(), matches.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  EXPECT_EQ(matches, (std::vector<ExecImageMatch>{{L"first", 0x11}, {L"second", 0x2000000000ull}}));
  // Two lines for three rules: the rule "no" has the path "B" and does not match. The rule
  // "second" matches although the command line is empty, because its "*" accepts the marker.
  EXPECT_EQ(capture->Count("ExecImageFilter(CustomInclude): matched rule="), 2u);
  EXPECT_EQ(capture->Count("400 ExecImageFilter(CustomInclude): matched rule=first, path=C:\\A.EXE"),
            1u);
  facts.path = L"C:\\B.EXE";
  facts.cmdline.clear();
  // Emptied first, so that the size checked below counts the matches of this call alone.
  matches.clear();
  EXPECT_TRUE(filter.GetMatchedRules(facts, matches));  // "*" takes the marker
  EXPECT_EQ(matches.size(), 1u);
}

// Threads matching one filter at once (more of them than the filter has
// networks) decide as one thread does, and every one is handed the filter's
// own productions, with their rule data.
TEST_F(ExecImageFilterTest, ThreadsMatchingAtOnceDecideAsOneThreadAndGetTheFiltersProductions) {
  std::vector<std::shared_ptr<Settings::ExecImageMatchRule>> rules;
  for (int i = 0; i < 40; ++i) {
    // The pattern for 1 is T1*, which also covers T10 to T19 followed by anything. Some paths
    // therefore match two rules: T12X gives r1 and r12.
    Settings::ExecImageInfo info =
        Info(L"r" + std::to_wstring(i), L"C:\\TOOLS\\T" + std::to_wstring(i) + L"*.EXE");
    info.TelemetryFilters = static_cast<std::uint64_t>(i);
    rules.push_back(MakeRule(info));
  }
  ExecImageFilter filter(rules, L"CustomInclude");
  auto facts_of = [](int k) {
    ExecImageFacts facts;
    // Forty rules face fifty paths. T40X to T49X have no rule of their own number but still match
    // r4 through T4*.
    facts.path = L"C:\\TOOLS\\T" + std::to_wstring(k % 50) + L"X.EXE";
    return facts;
  };
  std::vector<std::vector<std::wstring>> expected;
  // The reference answers are computed on one thread before any other starts, and the threads
  // afterwards only read them.
  for (int k = 0; k < 50; ++k) expected.push_back(Matched(filter, facts_of(k)));
  ASSERT_EQ(expected[1], std::vector<std::wstring>{L"r1"});  // "T1X" is no "T10*".."T19*"
  ASSERT_EQ(expected[12], (std::vector<std::wstring>{L"r1", L"r12"}));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Four threads more than the filter has slots, so that some of them have to match while all
  // slots may be taken.
  for (std::size_t t = 0; t < Filter::RuleNetwork::kSlots + 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are running;
    // everything else is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int k = 0; k < 400; ++k) {
        // The offset of 7 per thread makes them ask about different paths at the same time: thread
        // 0 starts at path 0, thread 1 at path 7. Four hundred steps take each thread through all
        // fifty paths eight times.
        const int n = static_cast<int>((k + 7 * t) % 50);
        const auto matched = filter.Match(facts_of(n));
        std::vector<std::wstring> ids;
        for (const auto& production : *matched) {
          ids.push_back(production->name());
          const auto* node = dynamic_cast<const ExecImageNode*>(production.get());
          // Rule r12 carries the flags value 12, so the digits in the name tell which data must
          // come with it. The null test comes first, as the cast fails for a production that is
          // not one of the filter's nodes.
          if (!node || node->TelemetryFilters() != std::stoull(production->name().substr(1)))
            ++wrong;
        }
        if (ids != expected[static_cast<std::size_t>(n)]) ++wrong;
      }
    });
  }
  // All threads are joined before the counter is read, so the total is final.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ExecImageFilterTest, LoadRulesReadsEveryFieldOfTheDocument) {
  CopyFixture("process.exclude.filters.xml");
  const ExecImageRules rules =
      ExecImageFilter::LoadRules(L"C:\\data\\process.exclude.filters.xml", L"C:\\data\\filters.xsd");
  ASSERT_EQ(rules.size(), 3u);
  // Values come back as the document spells them, with variables, wildcards and case untouched;
  // normalising happens when productions are built.
  const Settings::ExecImageInfo& updater = rules[1]->Inclusion;
  EXPECT_EQ(updater.Id, L"updater");
  EXPECT_EQ(updater.Path, L"%PROGRAMFILES%\\Updater\\*.exe");
  EXPECT_EQ(updater.FileDescription, L"Updater*");
  EXPECT_EQ(updater.ProductName, L"*");
  EXPECT_EQ(updater.OriginalFileName, L"upd.exe");
  EXPECT_EQ(updater.FileVersion, L"*");
  EXPECT_EQ(updater.SHA256, L"*");
  EXPECT_EQ(updater.MD5, L"");  // a missing attribute reads empty
  EXPECT_EQ(rules[0]->Inclusion.CmdLine, L"*-k netsvcs*");
  EXPECT_EQ(rules[1]->Exclusion.Path, L"");  // only Inclusion is filled
}

TEST_F(ExecImageFilterTest, ChildNamesCompareWithoutCase) {
  testing::WriteText(L"C:\\data\\free.xml",
                     "<Filters><Image Id='x'><hash MD5='ab'/><SIGNATURE Subject='s'/>"
                     "<Other MD5='no'/></Image></Filters>");
  // The empty schema name lets this document load with its unusual element spellings. The hash
  // stays "ab", so the MD5 attribute of the unrelated Other element is not picked up.
  const ExecImageRules rules = ExecImageFilter::LoadRules(L"C:\\data\\free.xml", L"");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]->Inclusion.MD5, L"ab");
  EXPECT_EQ(rules[0]->Inclusion.Subject, L"s");
}

// A failure part-way through is not all-or-nothing: rules read before the bad element are
// returned, and the rest of the document is given up with one log line. 0x80004005 is the general
// failure code E_FAIL.
TEST_F(ExecImageFilterTest, BrokenThirdElementKeepsTheFirstTwoRulesAndLogsTheHresult) {
  CopyFixture("process.broken.filters.xml");
  (void)Filter::FilterLogger();
  logging::testing::ScopedCapture capture("bl");
  const ExecImageRules rules =
      ExecImageFilter::LoadRules(L"C:\\data\\process.broken.filters.xml", L"C:\\data\\filters.xsd");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]->Inclusion.Id, L"first");
  EXPECT_EQ(rules[1]->Inclusion.MD5, L"aa");
  EXPECT_EQ(capture->Count("200 unable to load filter: C:\\data\\process.broken.filters.xml"
                           ", hresult=0x80004005, Unable to get child attributes"),
            1u)
      << ::testing::PrintToString(capture->lines());
}

// Covers three ways to fail: a file that does not exist, well-formed XML with an attribute the
// schema rejects, and XML that ends before its elements are closed. Each gives an empty list and
// one log line, and the caller sees no exception.
TEST_F(ExecImageFilterTest, UnloadableDocumentsGiveNoRulesAndALog) {
  testing::WriteText(L"C:\\data\\invalid.xml", "<Filters><Image Bogus='1'/></Filters>");
  testing::WriteText(L"C:\\data\\torn.xml", "<Filters><Image Id='a'>");
  (void)Filter::FilterLogger();
  logging::testing::ScopedCapture capture("bl");
  for (const wchar_t* path :
       {L"C:\\data\\missing.xml", L"C:\\data\\invalid.xml", L"C:\\data\\torn.xml"}) {
    EXPECT_TRUE(ExecImageFilter::LoadRules(path, L"C:\\data\\filters.xsd").empty()) << path;
  }
  EXPECT_EQ(capture->Count("200 unable to load filter: C:\\data\\"), 3u)
      << ::testing::PrintToString(capture->lines());
  // A schema that cannot be read refuses every document.
  CopyFixture("process.include.filters.xml");
  // Naming a schema that is not there differs from naming none: the empty name used for free.xml
  // loads the document, while this one refuses it.
  EXPECT_TRUE(
      ExecImageFilter::LoadRules(L"C:\\data\\process.include.filters.xml", L"C:\\data\\none.xsd")
          .empty());
}

}  // namespace
}  // namespace VELTA::BL
