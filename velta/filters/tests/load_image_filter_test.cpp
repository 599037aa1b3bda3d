// The load-image rule module: the reader's handling of exclusion entries by
// their own names, path aliases written exactly, per-rule exclusions with
// their names, the WOW64 twin, the match that drops excluded activations and
// the same answers and lines on many threads.
#include "velta/filters/load_image_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "logging/testing/capture_sink.h"
#include "platform/module/kernel32.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/filter_log.h"
#include "velta/filters/tests/filters_test_support.h"

namespace VELTA::BL {
namespace {

using Settings::LoadImageInfo;
using Settings::LoadImageMatchRule;

// The WOW64 answers live in state that outlasts a test. Resetting them on both sides keeps a test
// that turns WOW64 on, or makes its query fail, from changing how many productions later tests
// get.
class LoadImageFilterTest : public testing::RuleDocumentTest {
 protected:
  void SetUp() override {
    RuleDocumentTest::SetUp();
    platform::wow64_testing::Reset();
  }
  void TearDown() override {
    platform::wow64_testing::Reset();
    RuleDocumentTest::TearDown();
  }
  static LoadImageRules Load(const wchar_t* name) {
    // Reads the document from C:\data and checks it against the schema that the base SetUp put
    // there, so a test has only to write the document first.
    return LoadImageFilter::LoadRules(std::wstring(L"C:\\data\\") + name, L"C:\\data\\filters.xsd");
  }
};

// Sets the module path and nothing else, so what the rule matches depends on the path and on the
// exclusions a test adds.
std::shared_ptr<LoadImageMatchRule> ModuleRule(std::wstring id, std::wstring path) {
  auto rule = std::make_shared<LoadImageMatchRule>();
  rule->Id = std::move(id);
  rule->Inclusion.Module.Path = std::move(path);
  return rule;
}

std::shared_ptr<LoadImageInfo> SignerExclusion(std::wstring subject) {
  auto entry = std::make_shared<LoadImageInfo>();
  entry->Module.Subject = std::move(subject);
  return entry;
}

// These facts go straight to the rule module without passing through ImageLoadFilter, so the text
// must already be in capitals. The host path and command line are fixed, and several tests aim
// exclusions at them. An empty subject stands for an unsigned module.
LoadImageFacts ModuleFacts(std::wstring path, std::wstring subject = L"") {
  LoadImageFacts facts;
  facts.path = std::move(path);
  facts.subject = std::move(subject);
  facts.processPath = L"C:\\APPS\\HOST.EXE";
  facts.cmdline = L"C:\\APPS\\HOST.EXE -RUN";
  return facts;
}

// Names come back in network order, so comparing them checks order as well as numbering.
std::vector<std::wstring> ExclusionNames(const LoadImageNode& node) {
  std::vector<std::wstring> names;
  for (const auto& production : node.ExcludeNetwork().productions())
    names.push_back(production->name());
  return names;
}

// Each case runs one rule against one set of facts, covering alias spelling, exclusions, the
// command line and a rule without conditions.
TEST_F(LoadImageFilterTest, RulesMatchByPathSignerAndProcessAsTheEdgeCasesSay) {
  auto system32 = ModuleRule(L"sys32", L"%SystemRoot%\\System32\\*.dll");
  // Written in mixed case, yet it has to hit CONTOSO LTD: the rule's text is brought to capitals
  // just as the facts are.
  system32->Exclusions.push_back(SignerExclusion(L"Contoso*"));
  // The aliases are looked up exactly as spelled, in capitals. This one is left as text, and the
  // rule then waits for a path that literally begins with %SYSTEM32%.
  auto lower_alias = ModuleRule(L"lower", L"%system32%\\kernel32.dll");
  auto upper_alias = ModuleRule(L"upper", L"%SYSTEM32%\\kernel32.dll");
  auto windir = ModuleRule(L"windir", L"%windir%\\notepad.exe");
  auto cmdline = std::make_shared<LoadImageMatchRule>();
  cmdline->Id = L"cmd";
  cmdline->Inclusion.Process.CmdLine = L"*-run";
  // An Id is not a condition. With nothing to test, the rule makes no production and so cannot
  // match.
  auto id_only = std::make_shared<LoadImageMatchRule>();
  id_only->Id = L"only-id";

  struct Case {
    const char* what;
    std::shared_ptr<LoadImageMatchRule> rule;
    LoadImageFacts facts;
    bool matched;
  };
  LoadImageFacts other_process = ModuleFacts(L"C:\\X.DLL");
  // The path is the same as in the matching case and only the ending changes, from -RUN to -STOP,
  // so the command line alone makes the difference.
  other_process.cmdline = L"C:\\APPS\\HOST.EXE -STOP";
  const Case cases[] = {
      {"System32 DLL signed by another signer", system32,
       ModuleFacts(L"C:\\WINDOWS\\SYSTEM32\\A.DLL", L"OTHER SIGNER"), true},
      {"System32 DLL signed by the excluded signer", system32,
       ModuleFacts(L"C:\\WINDOWS\\SYSTEM32\\A.DLL", L"CONTOSO LTD"), false},
      {"System32 DLL without signer (the exclusion sees the marker)", system32,
       ModuleFacts(L"C:\\WINDOWS\\SYSTEM32\\B.DLL"), true},
      {"a DLL elsewhere", system32, ModuleFacts(L"C:\\APPS\\A.DLL", L"OTHER"), false},
      {"lower-case %system32% is never replaced", lower_alias,
       ModuleFacts(L"C:\\WINDOWS\\SYSTEM32\\KERNEL32.DLL"), false},
      {"upper-case %SYSTEM32% is replaced and expanded", upper_alias,
       ModuleFacts(L"C:\\WINDOWS\\SYSTEM32\\KERNEL32.DLL"), true},
      {"%windir% is expanded by the environment", windir, ModuleFacts(L"C:\\WINDOWS\\NOTEPAD.EXE"),
       true},
      {"a process command-line rule", cmdline, ModuleFacts(L"C:\\X.DLL"), true},
      {"the same rule on another command line", cmdline, other_process, false},
      {"an Id-only rule", id_only, ModuleFacts(L"C:\\X.DLL"), false},
  };
  for (const Case& c : cases) {
    // The filter holds a single rule, so the answer cannot come from another one.
    const LoadImageFilter filter({c.rule}, L"CustomExclude");
    EXPECT_EQ(filter.IsMatched(c.facts), c.matched) << c.what;
  }
  // Capitals are applied after the aliases are replaced. The other way round, %system32% would
  // first turn into %SYSTEM32% and then be expanded like the next example.
  EXPECT_EQ(LoadImageFilter::NormalizePath(L"%system32%\\kernel32.dll"),
            L"%SYSTEM32%\\KERNEL32.DLL");
  EXPECT_EQ(LoadImageFilter::NormalizePath(L"%SYSTEM32%\\kernel32.dll"),
            L"C:\\WINDOWS\\SYSTEM32\\KERNEL32.DLL");
  // Each alias is replaced where it stands, with no check that the result is a usable path: the
  // first gives C:, the second gives C:\Program Files, and the text between them stays.
  EXPECT_EQ(LoadImageFilter::NormalizePath(L"%OSDRIVE%\\%PROGRAMFILES%\\x"),
            L"C:\\C:\\PROGRAM FILES\\X");
  // No productions: nothing matches, unlike the console-input networks.
  const LoadImageFilter empty({id_only}, L"CustomInclude");
  EXPECT_EQ(empty.ProductionCount(), 0u);
  EXPECT_FALSE(empty.IsMatched(ModuleFacts(L"C:\\X.DLL")));
}

// Exclusion names are a ten-digit counter after "excl". Counting belongs to one rule and skips
// entries without conditions, so a number is not the entry's position in the list.
TEST_F(LoadImageFilterTest, ExclusionNamesRestartForEveryRuleAndEmptyEntriesTakeNoNumber) {
  auto first = ModuleRule(L"first", L"*.DLL");
  first->Exclusions.push_back(SignerExclusion(L"A*"));
  // Placed between two real entries on purpose to show the numbering: the hash entry is third in
  // the list but gets number 2.
  first->Exclusions.push_back(std::make_shared<LoadImageInfo>());  // nothing takes part
  auto by_hash = std::make_shared<LoadImageInfo>();
  by_hash->Module.MD5 = L"00ff";
  first->Exclusions.push_back(by_hash);
  auto second = ModuleRule(L"second", L"*.EXE");
  second->Exclusions.push_back(SignerExclusion(L"B*"));
  auto bare = std::make_shared<LoadImageMatchRule>();  // exclusions alone make no production
  bare->Exclusions.push_back(SignerExclusion(L"C*"));

  // Both rules share this factory, yet the second rule's names start at 1 again, so the counter is
  // not kept in the factory.
  const auto factory = rete::make_node_factory();
  const auto first_nodes = LoadImageFilter::CreateProductions(*first, factory);
  // Fatal, because the checks that follow take the first node of the list.
  ASSERT_EQ(first_nodes.size(), 1u);
  EXPECT_EQ(first_nodes.front()->name(), L"first");
  EXPECT_EQ(ExclusionNames(*first_nodes.front()),
            (std::vector<std::wstring>{L"excl0000000001", L"excl0000000002"}));
  // Three entries were added, and the one without conditions is not counted.
  EXPECT_EQ(first_nodes.front()->ExclusionCount(), 2);
  EXPECT_TRUE(first_nodes.front()->IncludeNetwork().empty());
  const auto second_nodes = LoadImageFilter::CreateProductions(*second, factory);
  ASSERT_EQ(second_nodes.size(), 1u);
  EXPECT_EQ(ExclusionNames(*second_nodes.front()), std::vector<std::wstring>{L"excl0000000001"});
  // An exclusion can only narrow what the inclusion matched. With an empty inclusion there is
  // nothing to narrow, so the rule yields no nodes at all.
  EXPECT_TRUE(LoadImageFilter::CreateProductions(*bare, factory).empty());
}

// A rule whose conditions hold but whose exclusion applies must leave no trace, neither in the
// answer nor in the log, and must not keep another rule from matching.
TEST_F(LoadImageFilterTest, AnExcludedActivationIsNeitherCountedNorLogged) {
  auto excluded = ModuleRule(L"excluded", L"C:\\APPS\\*");
  auto process_exclusion = std::make_shared<LoadImageInfo>();
  // The host that ModuleFacts puts into its facts, so this rule is excluded for each load in this
  // test.
  process_exclusion->Process.Path = L"C:\\Apps\\host.exe";
  excluded->Exclusions.push_back(process_exclusion);
  auto kept = ModuleRule(L"kept", L"*.DLL");
  // An exclusion that is examined and does not apply. The rule therefore has to get past its check
  // and not merely lack one.
  kept->Exclusions.push_back(SignerExclusion(L"NOBODY"));

  (void)Filter::FilterLogger();
  logging::testing::ScopedCapture capture("bl");
  const LoadImageFilter only_excluded({excluded}, L"PredefinedExclude");
  // The path condition holds for this module, so the false answer comes from the exclusion.
  EXPECT_FALSE(only_excluded.IsMatched(ModuleFacts(L"C:\\APPS\\A.DLL")));
  EXPECT_EQ(capture->Count("matched rule="), 0u);

  // Both rules fit A.DLL. The first is dropped by its exclusion and the search goes on to the
  // second, which gives the answer and the single log line.
  const LoadImageFilter both({excluded, kept}, L"PredefinedExclude");
  EXPECT_TRUE(both.IsMatched(ModuleFacts(L"C:\\APPS\\A.DLL")));
  EXPECT_EQ(capture->Count("400 LoadImageFilter(PredefinedExclude): matched rule=kept, "
                           "module=C:\\APPS\\A.DLL"),
            1u)
      << ::testing::PrintToString(capture->lines());
  EXPECT_EQ(capture->Count("matched rule=excluded"), 0u);
  // The facts leave the networks after every match, the sub-networks too.
  EXPECT_TRUE(both.IsMatched(ModuleFacts(L"C:\\APPS\\A.DLL")));
  // The path fits the first rule, which is excluded, and not *.DLL. Had the A.DLL fact of the
  // previous call stayed behind, the second rule would still match and this would be true.
  EXPECT_FALSE(both.IsMatched(ModuleFacts(L"C:\\APPS\\A.EXE")));
}

// Under WOW64 a rule on System32 is compiled twice, once as written and once for SysWOW64, because
// a 32-bit process has its System32 accesses redirected there.
TEST_F(LoadImageFilterTest, Wow64GivesTwoProductionsOfTheSameIdAndAFailingTestThrows) {
  auto rule = ModuleRule(L"cmd", L"%SYSTEM32%\\cmd.dll");
  rule->Exclusions.push_back(SignerExclusion(L"X*"));
  const auto factory = rete::make_node_factory();
  // The starting point without WOW64: one production.
  EXPECT_EQ(LoadImageFilter::CreateProductions(*rule, factory).size(), 1u);

  platform::wow64_testing::Current().is_wow64 = true;
  // The flag is read when productions are made. The rule itself is unchanged, and the same call
  // now gives two.
  const auto twins = LoadImageFilter::CreateProductions(*rule, factory);
  ASSERT_EQ(twins.size(), 2u);
  // The twins share the rule's Id, so a log line shows which rule matched by name, and only the
  // module path tells the folders apart.
  EXPECT_EQ(twins.front()->name(), L"cmd");
  EXPECT_EQ(twins.back()->name(), L"cmd");
  // The twin gets the exclusions too, numbered from 1 again.
  EXPECT_EQ(ExclusionNames(*twins.back()), std::vector<std::wstring>{L"excl0000000001"});
  const LoadImageFilter filter({rule}, L"CustomInclude");
  EXPECT_TRUE(filter.IsMatched(ModuleFacts(L"C:\\WINDOWS\\SYSWOW64\\CMD.DLL")));
  EXPECT_TRUE(filter.IsMatched(ModuleFacts(L"C:\\WINDOWS\\SYSTEM32\\CMD.DLL")));
  // XY fits X*, so the exclusion works in the SysWOW64 twin as well. A twin without exclusions
  // would answer true here.
  EXPECT_FALSE(filter.IsMatched(ModuleFacts(L"C:\\WINDOWS\\SYSWOW64\\CMD.DLL", L"XY")));

  // When the WOW64 query fails, building the filter throws instead of going on with the System32
  // production alone, which would silently miss loads from SysWOW64. The error stays set until
  // TearDown resets it.
  platform::wow64_testing::Current().is_wow64_error = 5;
  EXPECT_ANY_THROW((void)LoadImageFilter({rule}, L"CustomInclude"));
}

// Runs the cases on one thread first and takes those answers and log lines as the measure for
// eight threads sharing one filter.
TEST_F(LoadImageFilterTest, EightThreadsGiveEveryLoadTheSingleThreadAnswerAndLines) {
  // Threads past the first check on copies of the exclusion networks, those of
  // the WOW64 twins included.
  platform::wow64_testing::Current().is_wow64 = true;
  // Two exclusions on one rule are alternatives: either the signer or the host is enough to drop
  // it. The host is the one ModuleFacts uses by default, so this rule can match only where a case
  // names another process.
  auto system32 = ModuleRule(L"sys32", L"%SYSTEM32%\\*.dll");
  system32->Exclusions.push_back(SignerExclusion(L"CONTOSO*"));
  auto by_host = std::make_shared<LoadImageInfo>();
  by_host->Process.Path = L"C:\\Apps\\host.exe";
  system32->Exclusions.push_back(by_host);
  auto apps = ModuleRule(L"apps", L"C:\\APPS\\*");
  auto by_version = std::make_shared<LoadImageInfo>();
  by_version->Module.FileVersion = L"1.*";
  apps->Exclusions.push_back(by_version);
  // Overlaps both rules above for DLLs, so many cases depend on which of several activations
  // survive. A load counts as matched when at least one rule does.
  auto any_dll = ModuleRule(L"dll", L"*.DLL");
  any_dll->Exclusions.push_back(SignerExclusion(L"FABRIKAM*"));
  any_dll->Exclusions.push_back(SignerExclusion(L"CONTOSO*"));

  struct Case {
    const char* what;
    LoadImageFacts facts;
    bool matched;
  };
  // The facts are taken by value, so the change stays in the copy that is returned.
  auto versioned = [](LoadImageFacts facts, std::wstring version) {
    facts.version = std::move(version);
    return facts;
  };
  auto hosted = [](LoadImageFacts facts, std::wstring process) {
    facts.processPath = std::move(process);
    return facts;
  };
  // In the first case the host drops the sys32 rule, but the signer OTHER is not excluded from the
  // *.DLL rule, so the answer is true. In the third, FABRIKAM drops the *.DLL rule, while the
  // other host lets the SysWOW64 twin of sys32 match. In the fifth, version 1.2 drops the apps
  // rule and CONTOSO drops the *.DLL rule, which leaves nothing.
  const Case cases[] = {
      {"System32 DLL loaded by the excluded host",
       ModuleFacts(L"C:\\WINDOWS\\SYSTEM32\\A.DLL", L"OTHER"), true},
      {"System32 DLL of the signer both rules exclude",
       ModuleFacts(L"C:\\WINDOWS\\SYSTEM32\\A.DLL", L"CONTOSO LTD"), false},
      {"SysWOW64 twin by another host",
       hosted(ModuleFacts(L"C:\\WINDOWS\\SYSWOW64\\A.DLL", L"FABRIKAM"), L"C:\\X.EXE"), true},
      {"SysWOW64 twin by the excluded host of a signer the DLL rule excludes",
       ModuleFacts(L"C:\\WINDOWS\\SYSWOW64\\A.DLL", L"FABRIKAM"), false},
      {"an application DLL of an excluded version",
       versioned(ModuleFacts(L"C:\\APPS\\B.DLL", L"CONTOSO"), L"1.2"), false},
      {"an application DLL of another version",
       versioned(ModuleFacts(L"C:\\APPS\\B.DLL", L"CONTOSO"), L"2.0"), true},
      {"an application program", ModuleFacts(L"C:\\APPS\\B.EXE"), true},
      {"a program elsewhere", ModuleFacts(L"C:\\OTHER\\B.EXE"), false},
  };
  constexpr std::size_t kCases = sizeof(cases) / sizeof(cases[0]);

  (void)Filter::FilterLogger();
  // Begins before the filter is built, so a line logged during construction would land in the
  // single-pass list and upset the multiplication below. The counts thus also require that
  // construction logs nothing here.
  logging::testing::ScopedCapture capture("bl");
  const LoadImageFilter filter({system32, apps, any_dll}, L"CustomExclude");
  for (const Case& c : cases) EXPECT_EQ(filter.IsMatched(c.facts), c.matched) << c.what;
  const std::vector<std::string> single = capture->lines();
  // With no lines the comparisons below would hold trivially, so the test stops here instead.
  ASSERT_FALSE(single.empty());

  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < kCases; ++i) {
          // Thread t starts at case t and wraps round: thread 3 runs 3 to 7 and then 0 to 2. With
          // eight cases and eight threads, each starts on a different case, so unlike loads meet
          // in the shared filter.
          const Case& c = cases[(i + static_cast<std::size_t>(t)) % kCases];
          if (filter.IsMatched(c.facts) != c.matched) ++wrong;
        }
      }
    });
  }
  // Both the counter and the captured lines are complete only after the join.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Every line of the single pass, once per pass of every thread, and no other.
  const std::vector<std::string> all = capture->lines();
  // The single pass plus 8 threads of 25 rounds makes 201 passes, so each line of the single pass
  // stands for 201 in the end.
  EXPECT_EQ(all.size(), single.size() * (1 + kThreads * kRounds));
  for (const std::string& line : single) {
    std::size_t in_single = 0;
    // A line may occur more than once within one pass; one seen twice must be found 402 times.
    // Order is left out of the comparison, since the threads' lines interleave.
    for (const std::string& other : single) in_single += other == line;
    std::size_t in_all = 0;
    for (const std::string& other : all) in_all += other == line;
    EXPECT_EQ(in_all, in_single * (1 + kThreads * kRounds)) << line;
  }
}

// A network is given only the facts that its conditions test. An exclusion on a field the rule
// itself does not mention must still receive that fact, or it would never apply.
TEST_F(LoadImageFilterTest, EachNetworkGetsTheFactsItsConditionsNameAndExclusionsOfEveryKindHold) {
  // Exclusions on integers, the command line and a process hash, each on a
  // rule that names only the path.
  struct Exclusion {
    const char* what;
    // The two functions form a pair: set gives the exclusion one condition, and unset changes the
    // one fact that meets it. Neither captures anything, so plain function pointers are enough.
    void (*set)(LoadImageInfo&);
    void (*unset)(LoadImageFacts&);
  };
  const Exclusion exclusions[] = {
      {"logon type", [](LoadImageInfo& e) { e.Process.LogonType = 10; },
       [](LoadImageFacts& f) { f.logonType = 2; }},
      {"account type", [](LoadImageInfo& e) { e.Process.AccountType = 1; },
       [](LoadImageFacts& f) { f.isAdministrator = false; }},
      {"command line", [](LoadImageInfo& e) { e.Process.CmdLine = L"*-RUN"; },
       [](LoadImageFacts& f) { f.cmdline = L"HOST -STOP"; }},
      {"process hash", [](LoadImageInfo& e) { e.Process.MD5 = L"00ff"; },
       [](LoadImageFacts& f) { f.processMd5.clear(); }},
  };
  for (const Exclusion& e : exclusions) {
    auto rule = ModuleRule(L"r", L"*.DLL");
    auto entry = std::make_shared<LoadImageInfo>();
    e.set(*entry);
    rule->Exclusions.push_back(entry);
    const LoadImageFilter filter({rule}, L"CustomExclude");
    LoadImageFacts excluded = ModuleFacts(L"C:\\A.DLL");
    // From here the facts meet each of the four exclusions, but the filter under test contains
    // just one. After unset the other three values still stand, so the changed answer comes from
    // the field being tested.
    excluded.logonType = 10;
    excluded.isAdministrator = true;
    // The rule spells this hash 00ff. It applies all the same, because the rule's hash is brought
    // to capitals.
    excluded.processMd5 = L"00FF";
    EXPECT_FALSE(filter.IsMatched(excluded)) << e.what;
    LoadImageFacts kept = excluded;
    e.unset(kept);
    EXPECT_TRUE(filter.IsMatched(kept)) << e.what;
    // Lifting or meeting the exclusion does not matter when the rule's own path condition fails.
    EXPECT_FALSE(filter.IsMatched(ModuleFacts(L"C:\\A.EXE"))) << e.what;
  }

  // The bits follow CreateFacts' order; none leaves the path alone.
  LoadImageFacts facts = ModuleFacts(L"C:\\A.DLL", L"SIGNER");
  facts.logonType = 3;
  std::deque<rete::working_memory_element> all, some, none;
  ASSERT_TRUE(LoadImageFilter::CreateFacts(facts, all));
  // Bits 5, 9 and 20 pick the subject, the process path and the logon type, and the facts come out
  // in bit order. Bit 0 is not set and the size is 3, so the path is not added when other facts
  // were chosen.
  LoadImageFilter::CreateTestedFacts(facts, (1u << 5) | (1u << 9) | (1u << 20), some);
  ASSERT_EQ(some.size(), 3u);
  EXPECT_EQ(some[0], all[5]);
  EXPECT_EQ(some[1], all[9]);
  EXPECT_EQ(some[2], all[20]);
  LoadImageFilter::CreateTestedFacts(facts, 0, none);
  ASSERT_EQ(none.size(), 1u);
  // With an empty mask the path is still handed over, so the network is given at least one fact.
  EXPECT_EQ(none[0], all[0]);
}

// Fixes the layout that the mask bits depend on: nine module facts at 0 to 8, the same nine for
// the process at 9 to 17, then command line, account type and logon type. Moving or inserting a
// fact shifts the meaning of the bits after it.
TEST_F(LoadImageFilterTest, FactsAreTwentyOneInOrderWithTheUndefinedMarker) {
  LoadImageFacts facts;
  facts.path = L"C:\\A.DLL";
  facts.processMd5 = L"00FF";
  facts.cmdline = L"HOST -X";
  facts.logonType = 3;
  facts.isAdministrator = true;
  std::deque<rete::working_memory_element> out;
  ASSERT_TRUE(LoadImageFilter::CreateFacts(facts, out));
  const wchar_t* const kAttributes[] = {L"path",
                                        L"descr",
                                        L"oname",
                                        L"product",
                                        L"version",
                                        L"subject",
                                        L"issuer",
                                        L"md5",
                                        L"sha256",
                                        L"ProcessPath",
                                        L"ProcessDescr",
                                        L"ProcessOname",
                                        L"ProcessProduct",
                                        L"ProcessVersion",
                                        L"ProcessSubject",
                                        L"ProcessIssuer",
                                        L"ProcessMd5",
                                        L"ProcessSha256",
                                        L"ProcessCmdline",
                                        L"ProcessAccountType",
                                        L"ProcessLogonType"};
  ASSERT_EQ(out.size(), 21u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Each fact is a triple of "*", the attribute name and the value; the same first field in each
    // leaves the attribute to tell them apart.
    EXPECT_EQ(out[i].get(0), rete::field(L"*"));
    EXPECT_EQ(out[i].get(1), rete::field(kAttributes[i])) << i;
  }
  EXPECT_EQ(out[0].get(2), rete::field(L"C:\\A.DLL"));
  // The description was left empty. It becomes the marker instead of being left out, so the
  // positions after it do not move.
  EXPECT_EQ(out[1].get(2), rete::field(Filter::kUndefinedFactValue));
  // The module hash is at 7 and the process block starts 9 later, which gives 16.
  EXPECT_EQ(out[16].get(2), rete::field(L"00FF"));
  EXPECT_EQ(out[18].get(2), rete::field(L"HOST -X"));
  // Administrator is the number 1 and any other account 2, stored as 64-bit integers and not as
  // text. A rule's AccountType is compared with these values.
  EXPECT_EQ(out[19].get(2), rete::field(std::int64_t{1}));
  EXPECT_EQ(out[20].get(2), rete::field(std::int64_t{3}));
  facts.isAdministrator = false;
  // Emptied so that index 19 can only be the fact of the second call.
  out.clear();
  LoadImageFilter::CreateFacts(facts, out);
  EXPECT_EQ(out[19].get(2), rete::field(std::int64_t{2}));
}

// The name of an exclusion element decides which of its attributes are read and whether they go to
// the module, the process or both. The same document also shows how a bad Image element ends the
// reading.
TEST_F(LoadImageFilterTest, TheReaderLetsAnExclusionsOwnNameDecideWhatElseItSets) {
  WriteDocument(L"dll.include.filters.xml",
                "<Image Id='r1' Path='%SYSTEM32%\\*.dll' CmdLine='*svchost*'>"
                " <VersionInfo FileDescription='d' ProductName='p' OriginalName='o'"
                "  FileVersion='v'/>"
                " <Signature Subject='s' Issuer='i'/>"
                " <Exclusions>"
                "  <Process Path='C:\\p.exe' CmdLine='c1' UserSid='S-1-5-18'/>"
                "  <Hash Path='C:\\h.dll' CmdLine='c2' MD5='aa' SHA256='bb'/>"
                "  <Anything Path='C:\\any.dll'/>"
                " </Exclusions>"
                "</Image>"
                "<Image Id='r2' CmdLine='kept?'>"
                " <Process Path='C:\\host.exe' UserSid='S-1-1-0'><Hash MD5='cc'/></Process>"
                "</Image>"
                "<Image Id='r3'><Exclusions><!-- not an entry --></Exclusions></Image>"
                "<Image Id='r4' Path='never read'/>");
  (void)Filter::FilterLogger();
  logging::testing::ScopedCapture capture("bl");
  const LoadImageRules rules = Load(L"dll.include.filters.xml");
  // Of four Image elements two arrive. Reading stops at r3, whose exclusions hold a comment where
  // an entry is expected; r1 and r2, read before it, are kept, and r4 is not reached although it
  // is well formed.
  ASSERT_EQ(rules.size(), 2u);
  const LoadImageMatchRule& r1 = *rules[0];
  EXPECT_EQ(r1.Id, L"r1");
  // The alias is still unexpanded: the reader keeps the text as written, and paths are normalized
  // later, when the productions are made.
  EXPECT_EQ(r1.Inclusion.Module.Path, L"%SYSTEM32%\\*.dll");
  // A CmdLine on the Image element describes the loading process, while Path beside it describes
  // the module.
  EXPECT_EQ(r1.Inclusion.Process.CmdLine, L"*svchost*");
  EXPECT_EQ(r1.Inclusion.Module.FileDescription, L"d");
  EXPECT_EQ(r1.Inclusion.Module.ProductName, L"p");
  EXPECT_EQ(r1.Inclusion.Module.OriginalFileName, L"o");
  EXPECT_EQ(r1.Inclusion.Module.FileVersion, L"v");
  EXPECT_EQ(r1.Inclusion.Module.Subject, L"s");
  EXPECT_EQ(r1.Inclusion.Module.Issuer, L"i");
  ASSERT_EQ(r1.Exclusions.size(), 3u);
  // "Process": Path lands on the module and on the process.
  EXPECT_EQ(r1.Exclusions[0]->Module.Path, L"C:\\p.exe");
  EXPECT_EQ(r1.Exclusions[0]->Process.Path, L"C:\\p.exe");
  EXPECT_EQ(r1.Exclusions[0]->Process.CmdLine, L"c1");
  EXPECT_EQ(r1.Exclusions[0]->Process.UserSid, L"S-1-5-18");
  // "Hash": module path, process command line and the module hashes.
  EXPECT_EQ(r1.Exclusions[1]->Module.Path, L"C:\\h.dll");
  EXPECT_EQ(r1.Exclusions[1]->Process.CmdLine, L"c2");
  EXPECT_EQ(r1.Exclusions[1]->Module.MD5, L"aa");
  EXPECT_EQ(r1.Exclusions[1]->Module.SHA256, L"bb");
  // Unlike the Process entry, this one leaves the process path empty, so it does not depend on the
  // program that loads the module.
  EXPECT_TRUE(r1.Exclusions[1]->Process.Path.empty());
  // Any other name: Path and CmdLine only.
  EXPECT_EQ(r1.Exclusions[2]->Module.Path, L"C:\\any.dll");
  EXPECT_TRUE(r1.Exclusions[2]->Module.MD5.empty());
  // A Process child sets the process's fields, its missing CmdLine as empty.
  const LoadImageMatchRule& r2 = *rules[1];
  EXPECT_EQ(r2.Inclusion.Process.Path, L"C:\\host.exe");
  EXPECT_EQ(r2.Inclusion.Process.UserSid, L"S-1-1-0");
  EXPECT_EQ(r2.Inclusion.Process.MD5, L"cc");
  // The Image element said 'kept?', but the Process child is applied after it and overwrites that
  // with its own missing value. A command line has to be written on the Process element when there
  // is one.
  EXPECT_TRUE(r2.Inclusion.Process.CmdLine.empty());
  // A Hash inside Process belongs to the process, so the module gets no hash condition from it.
  EXPECT_TRUE(r2.Inclusion.Module.MD5.empty());
  // The failure is reported once, with the document's path, and does not reach the caller as an
  // exception.
  EXPECT_EQ(capture->Count("200 unable to load filter: C:\\data\\dll.include.filters.xml"
                           ", hresult=0x80004005, Unable to get image node"),
            1u)
      << ::testing::PrintToString(capture->lines());
  // A missing document gives an empty list and no exception, so a caller cannot tell it from a
  // document without rules by the result alone.
  EXPECT_TRUE(Load(L"missing.filters.xml").empty());
}

// Takes a rule document from the test data through the whole way: schema check, reading, compiling
// and matching.
TEST_F(LoadImageFilterTest, TheShippedFixtureLoadsAndCompiles) {
  // The fixture is copied into the host root first, because Load looks in C:\data.
  testing::WriteText(
      L"C:\\data\\dll.include.filters.xml",
      testing::ReadSourceFile(std::string(FILTERS_TEST_DATA) + "/dll.include.filters.xml"));
  const LoadImageRules rules = Load(L"dll.include.filters.xml");
  // Fatal, since the next line reads the first rule.
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]->Exclusions.size(), 2u);
  const LoadImageFilter filter(rules, L"PredefinedInclude");
  ASSERT_EQ(filter.ProductionCount(), 1u);
  LoadImageFacts facts = ModuleFacts(L"C:\\WINDOWS\\SYSTEM32\\AMSI.DLL");
  facts.oname = L"AMSI.DLL";
  facts.processPath = L"C:\\TOOLS\\POWERSHELL.EXE";
  EXPECT_TRUE(filter.IsMatched(facts));
  // The path, original name and process are those that matched just before. Only the hash is new,
  // so the answer turns because of the exclusion.
  facts.md5 = L"00112233445566778899AABBCCDDEEFF";  // the Hash exclusion
  EXPECT_FALSE(filter.IsMatched(facts));
}

}  // namespace
}  // namespace VELTA::BL
