/*
 * Tests the account-logon rules on two levels: the matcher itself, built from documents or from
 * settings, and the session filter that feeds it from logon messages. Most tests write small rule
 * documents or build rules in memory, construct a filter and compare its answer for hand-made
 * facts. The two levels answer in opposite senses: `Match` is true when the event passes,
 * `IsFiltered` is true when it is dropped. The second fixture derives from the first and adds a
 * message builder.
 */
#include "velta/filters/account_logon_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/filter_log.h"
#include "velta/filters/tests/filters_test_support.h"
#include "velta/messages/logon_messages.h"

namespace VELTA::BL {
namespace {

using Settings::AccountLogonSettings;
using Settings::ArithmeticExpression;
using Settings::ConjunctionExpression;

// Builds one rule from (field, operand, value) triples, all of which must hold for the rule to
// match. In these tests operand 1 compares the exact text and operand 6 is a wildcard pattern that
// ignores case.
std::shared_ptr<ConjunctionExpression> LogonRule(
    std::wstring id, std::vector<std::tuple<std::wstring, std::int32_t, std::wstring>> conditions) {
  auto rule = std::make_shared<ConjunctionExpression>();
  rule->Id = std::move(id);
  for (auto& [field, operand, value] : conditions) {
    auto condition = std::make_shared<ArithmeticExpression>();
    condition->Field = field;
    condition->Operand = operand;
    condition->Value = value;
    rule->Conjunctions.push_back(condition);
  }
  return rule;
}

// Fields not given here stay empty, which matters for rules that test them: an empty fact can
// still match a lone asterisk.
AccountLogonFacts Facts(std::wstring logon_type, std::wstring user, std::wstring path = L"") {
  AccountLogonFacts facts;
  facts.logonType = std::move(logon_type);
  facts.targetUserName = std::move(user);
  facts.path = std::move(path);
  return facts;
}

class AccountLogonFilterTest : public testing::RuleDocumentTest {
 protected:
  // Reads one document without building a filter, so a test can look at the rules themselves.
  static LogonRules Load(const wchar_t* name) {
    LogonRules rules;
    AccountLogonFilter::LoadRules(std::wstring(L"C:\\data\\") + name, L"C:\\data\\filters.xsd",
                                  rules);
    return rules;
  }
};

struct LogonMatchCase {
  const char* what;
  std::string include;  // LogonSession elements
  std::string exclude;
  AccountLogonFacts facts;
  // The expected result of `Match`: true keeps the event.
  bool passes;
};

TEST_F(AccountLogonFilterTest, DocumentRulesDecideAsIncludeAndExcludeNetworks) {
  const std::string admin_network = "<LogonSession Id='a' LogonType='3' TargetUserName='ADMIN*'/>";
  // A few rows depend on fine points. "03" fails against "3" because the type is compared as text,
  // not as a number. In the last row the path fits the first Process element but the empty command
  // line fails the second; had each element become its own rule, the first would have matched and
  // the event would have passed. The row with an empty LogonType passes type 7 because the dropped
  // rule leaves no include rule to restrict anything.
  const LogonMatchCase cases[] = {
      {"no rules at all pass everything", "", "", Facts(L"2", L"bob"), true},
      {"a wildcard user in any case, exact type", admin_network, "", Facts(L"3", L"administrator"),
       true},
      {"the type compares its whole text", admin_network, "", Facts(L"03", L"administrator"),
       false},
      {"include rules only: no rule matches", admin_network, "", Facts(L"3", L"bob"), false},
      {"exclude rules only: one matches", "", admin_network, Facts(L"3", L"Admin"), false},
      {"exclude rules only: none matches", "", admin_network, Facts(L"2", L"Admin"), true},
      {"included, then excluded", "<LogonSession Id='i' LogonType='3'/>", admin_network,
       Facts(L"3", L"admin"), false},
      {"included and not excluded", "<LogonSession Id='i' LogonType='3'/>", admin_network,
       Facts(L"3", L"bob"), true},
      {"a rule without conditions is dropped", "<LogonSession Id='empty' LogonType=''/>", "",
       Facts(L"7", L"x"), true},
      {"a path rule does not match an empty path", "<LogonSession Id='p'><Process Path='C:\\*'/></LogonSession>",
       "", Facts(L"2", L"bob"), false},
      {"a single asterisk matches an empty path",
       "<LogonSession Id='p'><Process Path='*'/></LogonSession>", "", Facts(L"2", L"bob"), true},
      {"the rule's path is normalised and expanded",
       "<LogonSession Id='p'><Process Path='%windir%\\system32\\cmd.exe'/></LogonSession>", "",
       Facts(L"2", L"bob", L"c:\\windows\\system32\\cmd.exe"), true},
      {"conditions of two Process elements form one rule",
       "<LogonSession Id='p'><Process Path='*\\cmd.exe'/><Process CmdLine='*/c*'/></LogonSession>",
       "", Facts(L"2", L"bob", L"C:\\cmd.exe"), false},
  };
  for (const auto& c : cases) {
    // Both documents are rewritten for each case, even with no elements, so no rule of the
    // previous case stays in force.
    WriteDocument(L"logonsession.include.filters.xml", c.include);
    WriteDocument(L"logonsession.exclude.filters.xml", c.exclude);
    const auto filter = AccountLogonFilter::FromFiles(L"C:\\data\\logonsession.include.filters.xml",
                                                      L"C:\\data\\logonsession.exclude.filters.xml",
                                                      L"C:\\data\\filters.xsd");
    // Loading can give a null filter, so the test stops here before it is dereferenced.
    ASSERT_TRUE(filter) << c.what;
    EXPECT_EQ(filter->Match(c.facts), c.passes) << c.what;
  }
}

TEST_F(AccountLogonFilterTest, ElementsBecomeConditionsInOrder) {
  // Uses the sample document from the source tree, copied to the path that `Load` reads.
  testing::WriteText(L"C:\\data\\logonsession.exclude.filters.xml",
                     testing::ReadSourceFile(FILTERS_TEST_DATA "/logonsession.exclude.filters.xml"));
  const LogonRules rules = Load(L"logonsession.exclude.filters.xml");
  // The checks below index rules 0 to 3, so a wrong count has to end the test first.
  ASSERT_EQ(rules.size(), 4u);
  // Flattens a rule to "field|operand|value" strings, so one comparison covers the content, the
  // operand and the order of the conditions.
  auto texts = [](const ConjunctionExpression& rule) {
    std::vector<std::wstring> out;
    for (const auto& condition : rule.Conjunctions) {
      out.push_back(condition->Field + L"|" + std::to_wstring(condition->Operand) + L"|" +
                    condition->Value);
    }
    return out;
  };
  EXPECT_EQ(rules[0]->Id, L"machine");
  EXPECT_EQ(texts(*rules[0]), (std::vector<std::wstring>{L"LogonType|1|3", L"TargetUserName|6|*$"}));
  EXPECT_EQ(texts(*rules[1]), (std::vector<std::wstring>{L"TargetUserSid|1|S-1-5-18"}));
  // The richest rule shows the mapping: the logon type comes first, then the process path in upper
  // case, then the command line and the image description. Patterns get operand 6, while the logon
  // type and the md5 get operand 1.
  EXPECT_EQ(texts(*rules[2]),
            (std::vector<std::wstring>{
                L"LogonType|1|5", L"path|6|C:\\WINDOWS\\SYSTEM32\\SERVICES.EXE", L"cmdline|6|*",
                L"descr|6|Services*", L"oname|6|services.exe", L"product|6|*",
                L"version|6|10.*", L"subject|6|*Windows*", L"issuer|6|*",
                L"md5|1|0123456789abcdef0123456789abcdef"}));
  EXPECT_EQ(texts(*rules[3]), (std::vector<std::wstring>{L"IpAddress|6|10.0.*"}));
  EXPECT_TRUE(rules[0]->Name.empty());
}

TEST_F(AccountLogonFilterTest, HashesCompareExactly) {
  WriteDocument(L"inc.xml",
                         "<LogonSession Id='h'><Process><Hash MD5='AABB' SHA256='cc*'/></Process>"
                         "</LogonSession>");
  WriteDocument(L"exc.xml", "");
  const auto filter = AccountLogonFilter::FromFiles(L"C:\\data\\inc.xml", L"C:\\data\\exc.xml",
                                                    L"C:\\data\\filters.xsd");
  ASSERT_TRUE(filter);
  // The sha256 fact repeats the rule's text, asterisk included, so the md5's case is the only
  // difference in the first check. Once the md5 agrees the rule matches, and "ccdd" then shows
  // that "cc*" is not expanded.
  AccountLogonFacts facts;
  facts.md5 = L"aabb";
  facts.sha256 = L"cc*";
  EXPECT_FALSE(filter->Match(facts)) << "an upper-case hash never matches lower-case text";
  facts.md5 = L"AABB";
  EXPECT_TRUE(filter->Match(facts));
  facts.sha256 = L"ccdd";
  EXPECT_FALSE(filter->Match(facts)) << "a hash is no pattern";
}

TEST_F(AccountLogonFilterTest, SettingsRulesUseTheEffectiveListsAndTheirOperands) {
  AccountLogonSettings settings;
  // The include rule admits type 2, so each result in the first block depends on the exclude rule
  // alone.
  settings.IncludeFilter.Local.push_back(LogonRule(L"local", {{L"LogonType", 1, L"2"}}));
  settings.ExcludeFilter.Local.push_back(
      LogonRule(L"svc", {{L"TargetUserName", 6, L"svc_*"}, {L"IpAddress", 1, L"10.0.0.1"}}));
  {
    const AccountLogonFilter filter(settings);
    AccountLogonFacts facts = Facts(L"2", L"SVC_backup");
    EXPECT_TRUE(filter.Match(facts));
    facts.ipAddress = L"10.0.0.1";
    EXPECT_FALSE(filter.Match(facts));
    facts.ipAddress = L"10.0.0.*";
    EXPECT_TRUE(filter.Match(facts)) << "operand 1 is no pattern";
  }
  // Locking the include list puts the enforced rules in place of the local ones: type 2 was
  // admitted only by the local rule and now fails, while type 10 passes. The exclude list is not
  // locked and keeps its local rule, hence one rule on each side.
  settings.IncludeFilter.Locked = true;
  settings.IncludeFilter.Enforced.push_back(LogonRule(L"policy", {{L"LogonType", 1, L"10"}}));
  const AccountLogonFilter locked(settings);
  EXPECT_FALSE(locked.Match(Facts(L"2", L"bob")));
  EXPECT_TRUE(locked.Match(Facts(L"10", L"bob")));
  EXPECT_EQ(locked.IncludeCount(), 1u);
  EXPECT_EQ(locked.ExcludeCount(), 1u);
}

TEST_F(AccountLogonFilterTest, AFileThatFailsGivesNoFilterAndTheLogText) {
  WriteDocument(L"good.xml", "<LogonSession Id='a' LogonType='3'/>");
  // Written as raw text, root element included, with an attribute that the load is expected to
  // reject. The file missing.xml is never created, which covers the other kind of failure.
  testing::WriteText(L"C:\\data\\invalid.xml", "<Filters><LogonSession Bogus='1'/></Filters>");
  (void)Filter::FilterLogger();
  logging::testing::ScopedCapture capture("bl");
  for (const auto& [include, exclude, bad] :
       {std::tuple{L"good.xml", L"invalid.xml", "C:\\data\\invalid.xml"},
        std::tuple{L"invalid.xml", L"good.xml", "C:\\data\\invalid.xml"},
        std::tuple{L"good.xml", L"missing.xml", "C:\\data\\missing.xml"}}) {
    // One bad document is enough to get no filter, whichever side it is on and although the other
    // one loads.
    EXPECT_FALSE(AccountLogonFilter::FromFiles(std::wstring(L"C:\\data\\") + include,
                                               std::wstring(L"C:\\data\\") + exclude,
                                               L"C:\\data\\filters.xsd"))
        << bad;
    // Either wording is accepted, since the test cares that the failing path is logged and not at
    // which stage the load failed.
    EXPECT_GE(capture->Count(std::string("unable to load filter: ") + bad) +
                  capture->Count(std::string("unable to load or parse filter: ") + bad),
              1u)
        << bad << ::testing::PrintToString(capture->lines());
  }
}

// One filter is shared by 8 threads making 300 matches each, 2400 in all, to show that facts of
// simultaneous matches do not mix.
TEST_F(AccountLogonFilterTest, ThreadsMatchAsOne) {
  AccountLogonSettings settings;
  settings.ExcludeFilter.Local.push_back(LogonRule(L"x", {{L"TargetUserName", 6, L"x*"}}));
  const AccountLogonFilter filter(settings);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Alternates per iteration and is shifted by the thread number, so neighbouring threads
        // tend to ask for opposite answers at the same time. For t = 1 and i = 0 the user is
        // "user" and must pass.
        const bool excluded = (i + t) % 2 == 0;
        // The right answer is the opposite of `excluded`, so equality counts as an error. Errors
        // go to an atomic counter that is checked once all threads have joined.
        if (filter.Match(Facts(L"2", excluded ? L"xuser" : L"user")) == excluded) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The logon-session filter over the predefined documents and the settings.
class LogonSessionFilterTest : public AccountLogonFilterTest {
 protected:
  // The message names lsass.exe while the optional process is winlogon.exe, so a test can tell
  // which of the two supplied the path.
  static Messages::AccountLogon Logon(std::uint32_t type, std::wstring user,
                                      bool with_process = false) {
    Messages::AccountLogon::Data data;
    data.LogonType = type;
    data.TargetUserName = std::move(user);
    data.TargetUserSid = L"S-1-5-21-1-2-3-500";
    data.IpAddress = L"192.168.1.5";
    data.ProcessName = L"C:\\Windows\\System32\\lsass.exe";
    Messages::AccountLogon::ProcessPtr process;
    if (with_process) {
      process = testing::MakeProcess(L"C:\\Windows\\System32\\winlogon.exe", L"\"winlogon.exe\" -x",
                                     L"S-1-5-18", {0xAB, 0x01});
    }
    return Messages::AccountLogon(1, process, data);
  }
};

TEST_F(LogonSessionFilterTest, ExactlyOneRuleSetIsInForce) {
  WriteDocument(L"logonsession.include.filters.xml", "");
  WriteDocument(L"logonsession.exclude.filters.xml",
                         "<LogonSession Id='net' LogonType='3'/>");
  // The default settings leave the custom rules off, so the first block runs on the documents:
  // type 3 is dropped and type 2 is kept.
  AccountLogonSettings settings;
  {
    const Filters::LogonSessionFilter filter(settings, L"logonsession.include.filters.xml",
                                             L"logonsession.exclude.filters.xml", L"C:\\data\\");
    EXPECT_FALSE(filter.UsesCustomRules());
    EXPECT_TRUE(filter.IsFiltered(Logon(3, L"bob")));
    EXPECT_FALSE(filter.IsFiltered(Logon(2, L"bob")));
  }
  // With the switch on, the documents no longer count, even though they are still there and still
  // named. Logon type 3 for bob, dropped a moment ago, is now kept.
  settings.UseFilter = true;
  settings.ExcludeFilter.Local.push_back(LogonRule(L"alice", {{L"TargetUserName", 6, L"alice"}}));
  const Filters::LogonSessionFilter custom(settings, L"logonsession.include.filters.xml",
                                           L"logonsession.exclude.filters.xml", L"C:\\data\\");
  EXPECT_FALSE(custom.IsFiltered(Logon(3, L"bob"))) << "the predefined exclude no longer applies";
  EXPECT_TRUE(custom.IsFiltered(Logon(3, L"ALICE")));
}

// Neither document exists, yet the session filter is still constructed and keeps the event, unlike
// `FromFiles`, which gives no filter when a file is missing.
TEST_F(LogonSessionFilterTest, WithoutDocumentsNothingIsDropped) {
  const Filters::LogonSessionFilter filter(AccountLogonSettings{}, L"none.include.xml",
                                           L"none.exclude.xml", L"C:\\data\\");
  EXPECT_FALSE(filter.IsFiltered(Logon(3, L"bob")));
}

TEST_F(LogonSessionFilterTest, FactsComeFromTheMessageAndItsProcess) {
  AccountLogonFacts facts;
  // Without a process the path falls back to the process name in the message, and the fields that
  // only a process can supply stay empty.
  Filters::LogonSessionFilter::CreateFacts(facts, Logon(10, L"bob"));
  EXPECT_EQ(facts.logonType, L"10");
  EXPECT_EQ(facts.targetUserName, L"bob");
  EXPECT_EQ(facts.targetUserSid, L"S-1-5-21-1-2-3-500");
  EXPECT_EQ(facts.ipAddress, L"192.168.1.5");
  EXPECT_EQ(facts.path, L"C:\\Windows\\System32\\lsass.exe");
  EXPECT_TRUE(facts.cmdline.empty());
  EXPECT_TRUE(facts.md5.empty());

  // The same facts object is filled again, so this also shows that the process's path replaces the
  // earlier one. The quotes leave the command line, and the bytes AB 01 become the lower-case text
  // "ab01".
  Filters::LogonSessionFilter::CreateFacts(facts, Logon(2, L"bob", true));
  EXPECT_EQ(facts.path, L"C:\\Windows\\System32\\winlogon.exe");
  EXPECT_EQ(facts.cmdline, L"winlogon.exe -x");
  EXPECT_EQ(facts.md5, L"ab01");
  EXPECT_TRUE(facts.descr.empty());

  // Facts the event lacks are matched as the undefined marker.
  AccountLogonSettings settings;
  settings.UseFilter = true;
  // All three conditions must see the marker. A logon without a process lacks the command line and
  // both hashes, so it is dropped; with the process, the command line and md5 hold real text and
  // the rule fails.
  settings.ExcludeFilter.Local.push_back(LogonRule(L"undef", {{L"cmdline", 6, L"%QV_UNDEF%"},
                                                        {L"md5", 1, L"%QV_UNDEF%"},
                                                        {L"sha256", 1, L"%QV_UNDEF%"}}));
  settings.ExcludeFilter.Local.push_back(LogonRule(L"signer", {{L"subject", 6, L"Microsoft*"}}));
  // The document names lead nowhere, which does not matter here because the custom rules are in
  // force.
  const Filters::LogonSessionFilter filter(settings, L"none.xml", L"none.xml", L"C:\\data\\");
  EXPECT_TRUE(filter.IsFiltered(Logon(2, L"bob")));
  EXPECT_FALSE(filter.IsFiltered(Logon(2, L"bob", true)));
}

}  // namespace
}  // namespace VELTA::BL
