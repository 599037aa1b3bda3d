/*
 * Tests the command that shows, switches and edits the prevention rules. A test serves a record,
 * runs one or more commands and inspects the last record written, or the text and code when the
 * command is refused. Rules have no stored identifier: the id shown and accepted is the position
 * in the list, so it shifts when an earlier rule is removed.
 */
#include <gtest/gtest.h>

#include "agent/tests/agent_fixture.h"
#include "settings/settings_ser/prevention_settings.h"

namespace agent::testing {
namespace {

namespace vs = VELTA::Settings;
using vs::PreventionMode;
using vs::PreventionTarget;

// Letters of both cases, to show that the digest is stored as typed and is not folded to one case.
constexpr const char* kMd5 = "0123456789abcdef0123456789ABCDEF";

std::shared_ptr<vs::PreventionRule> Rule(PreventionTarget target, const wchar_t* md5) {
  auto rule = std::make_shared<vs::PreventionRule>();
  rule->Target = target;
  rule->UseMd5 = true;
  rule->Md5 = md5;
  return rule;
}

class PreventionTest : public AgentTest {
 protected:
  // Returns the newest of any number of writes, so a test may run several storing commands on one
  // server. With none, the check fails and a default record avoids calling back() on an empty
  // vector.
  vs::PreventionSettings Last() {
    const auto written = Written<vs::PreventionSettings>();
    EXPECT_FALSE(written.empty());
    return written.empty() ? vs::PreventionSettings() : written.back();
  }
  // After a local change the revision must be zero in both its local and its enforced value, and
  // the lock must be gone.
  static void ExpectRevisionReset(const vs::PreventionSettings& s) {
    EXPECT_EQ(s.Base.Revision.Local, 0u);
    EXPECT_EQ(s.Base.Revision.Enforced, 0u);
    EXPECT_FALSE(s.Base.Revision.Locked);
  }
};

TEST_F(PreventionTest, ShowListsTheEffectiveRules) {
  vs::PreventionSettings settings;
  settings.Enable = true;
  settings.Mode = PreventionMode::Prevent;
  auto dll = Rule(PreventionTarget::Dll, L"AA");
  // The MD5 text "AA" stays in the rule but its switch is off, so the list has to print an empty
  // md5 line for it.
  dll->UseMd5 = false;
  dll->UsePathPattern = true;
  dll->PathPattern = L"C:\\*.dll";
  dll->CaseSensitive = true;
  settings.Rules.Enforced = vs::PreventionRuleList{Rule(PreventionTarget::File, L"ab"), dll};
  // The lock makes the enforced list count. The local Script rule is therefore missing from the
  // output, and the ids 0 and 1 are positions in the enforced list.
  settings.Rules.Locked = true;
  settings.Rules.Local = vs::PreventionRuleList{Rule(PreventionTarget::Script, L"cd")};
  Serve(settings);
  EXPECT_EQ(Run({"--prevention", "show"}), 0);
  EXPECT_EQ(
      Output(),
      "prevention.enable=true\nprevention.mode=Prevent\nprevention.rules\n"
      "\tid: 0\n\ttarget: File\n\tmd5: ab\n\tsha256: \n\tpattern: \n\tcase-sensitive: false\n\n"
      "\tid: 1\n\ttarget: Dll\n\tmd5: \n\tsha256: \n\tpattern: C:\\*.dll\n"
      "\tcase-sensitive: true\n\n");
  EXPECT_EQ(WriteCount(), 0u);
}

// Walks through the switch in order: each accepted result is served again as the starting point of
// the next step.
TEST_F(PreventionTest, EnableAndDisableFollowTheLocalSwitchAndMode) {
  vs::PreventionSettings settings;
  settings.Mode = PreventionMode::Prevent;
  // A revision that is set and locked at the start gives ExpectRevisionReset something to detect.
  settings.Base.Revision = std::uint64_t{5};
  settings.Base.Revision.Locked = true;
  Serve(settings);
  // The served record is disabled by default, so there is nothing to change and the command
  // answers with code 9.
  EXPECT_EQ(Run({"--prevention", "disable"}), 9);
  EXPECT_EQ(Output(), "failed: Prevention already disabled.\n");
  // Enable keeps the stored mode without "mode".
  EXPECT_EQ(Run({"--prevention", "enable"}), 0);
  vs::PreventionSettings written = Last();
  EXPECT_TRUE(written.Enable.Local);
  EXPECT_EQ(written.Mode.Local, PreventionMode::Prevent);
  ExpectRevisionReset(written);

  Serve(written);
  EXPECT_EQ(Run({"--prevention", "enable"}), 9);
  EXPECT_EQ(Output(), "failed: Prevention already enabled.\n");
  // Asking for the mode that is already active counts as no change, while another valid mode is a
  // change even though prevention is already on.
  EXPECT_EQ(Run({"--prevention", "enable", "--mode", "prevent"}), 9);
  EXPECT_EQ(Run({"--prevention", "enable", "--mode", "block"}), 4);
  EXPECT_EQ(Output(), "failed: Invalid mode type. should be 'audit', 'prevent'\n");
  EXPECT_EQ(Run({"--prevention", "enable", "--mode", "AUDIT"}), 0);
  EXPECT_EQ(Last().Mode.Local, PreventionMode::Audit);
  Serve(Last());
  EXPECT_EQ(Run({"--prevention", "disable"}), 0);
  EXPECT_FALSE(Last().Enable.Local);
  // Enable, the switch to audit and disable each wrote once; the refusals wrote nothing.
  EXPECT_EQ(WriteCount(), 3u);
}

TEST_F(PreventionTest, AddAppendsARuleOfTheGivenConditions) {
  vs::PreventionSettings settings;
  settings.Rules = vs::PreventionRuleList{Rule(PreventionTarget::File, L"ab")};
  Serve(settings);
  EXPECT_EQ(Run({"--prevention", "add", "--target", "Process", "--md5", kMd5}), 0);
  vs::PreventionSettings written = Last();
  ASSERT_EQ(written.Rules.Local.size(), 2u);
  // Index 1 is the new rule: it goes behind the one that was served. Only the condition given on
  // the command line is switched on.
  const vs::PreventionRule& md5 = *written.Rules.Local[1];
  EXPECT_EQ(md5.Target, PreventionTarget::Process);
  EXPECT_TRUE(md5.UseMd5);
  EXPECT_EQ(md5.Md5, platform::Utf8ToWide(kMd5));
  EXPECT_FALSE(md5.UseSha256);
  EXPECT_FALSE(md5.UsePathPattern);
  ExpectRevisionReset(written);

  struct Case {
    std::vector<const char*> extra;
    bool case_sensitive;
  } cases[] = {
      {{}, false}, {{"--case-sensitive", "no"}, false}, {{"--case-sensitive", "YES"}, true}};
  // Case sensitivity is off when the option is absent. The target is given here in lower case and
  // above with a capital, and both are accepted.
  for (const Case& c : cases) {
    std::vector<std::wstring> args = {L"--prevention", L"add",       L"--target",
                                      L"document",     L"--pattern", L"%windir%\\*.docm"};
    for (const char* a : c.extra) args.push_back(platform::Utf8ToWide(a));
    EXPECT_EQ(RunCommandLine(args), 0);
    // The list is copied out of the temporary record, which keeps the rule alive for the reference
    // taken below.
    const auto rules = Last().Rules.Local;
    ASSERT_FALSE(rules.empty());
    const vs::PreventionRule& rule = *rules[rules.size() - 1];
    EXPECT_EQ(rule.Target, PreventionTarget::Document);
    EXPECT_TRUE(rule.UsePathPattern);
    EXPECT_EQ(rule.PathPattern, L"%windir%\\*.docm");
    EXPECT_EQ(rule.CaseSensitive, c.case_sensitive);
  }
}

TEST_F(PreventionTest, RemoveTakesTheRuleAtItsPosition) {
  vs::PreventionSettings settings;
  settings.Rules =
      vs::PreventionRuleList{Rule(PreventionTarget::File, L"a"), Rule(PreventionTarget::File, L"b"),
                             Rule(PreventionTarget::File, L"c")};
  Serve(settings);
  // Counting starts at 0, so id 1 takes out "b", and "a" and "c" keep their order.
  EXPECT_EQ(Run({"--prevention", "remove", "--rule-id", "1"}), 0);
  const auto rules = Last().Rules.Local;
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]->Md5, L"a");
  EXPECT_EQ(rules[1]->Md5, L"c");
  // With three rules the last valid id is 2; 3 is the first one past the end.
  EXPECT_EQ(Run({"--prevention", "remove", "--rule-id", "3"}), 4);
  EXPECT_EQ(Output(), "failed: rule not found\n");
}

// Bad arguments first, then refusals by the service. The served record has no rules, so even id 0
// is not found. The dll target, which show can print, is not accepted by add, and case sensitivity
// alone does not count as a condition.
TEST_F(PreventionTest, Refusals) {
  vs::PreventionSettings settings;
  Serve(settings);
  struct Case {
    std::vector<const char*> args;
    int code;
    const char* output;
  } cases[] = {
      {{"--prevention", "list"},
       4,
       "failed: Invalid action type. should be 'enable', 'disable', 'show', 'add', 'remove'\n"},
      {{"--prevention", "add", "--md5", kMd5}, 1, "failed: target of rule is required\n"},
      {{"--prevention", "add", "--target", "dll", "--md5", kMd5},
       4,
       "failed: Invalid mode type. should be 'script', 'process', 'document', 'file'\n"},
      {{"--prevention", "add", "--target", "file", "--case-sensitive", "yes"},
       1,
       "failed: 'md5', 'sha256', 'pattern' are required\n"},
      {{"--prevention", "remove"}, 1, "failed: rule-id is required\n"},
      {{"--prevention", "remove", "--rule-id", "0"}, 4, "failed: rule not found\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), c.code) << c.output;
    EXPECT_EQ(Output(), c.output);
  }
  EXPECT_EQ(WriteCount(), 0u);

  // On a read the status 5 has its own text and code 8, while another status such as 7 falls back
  // to the general error with code 2.
  Refuse<vs::PreventionSettings>(5);
  EXPECT_EQ(Run({"--prevention", "show"}), 8);
  EXPECT_EQ(Output(), "Access denied\n");
  EXPECT_TRUE(Logged("200 Unable to get settings: status=0x5"));
  Refuse<vs::PreventionSettings>(7);
  EXPECT_EQ(Run({"--prevention", "show"}), 2);
  EXPECT_EQ(Output(), "General error\n");
  Serve(settings);
  // The record must be readable again to get as far as the write. There the same status 5 gives
  // code 2 and is printed as a number.
  server_->AnswerWhen<cr::SetSettings>(Field(std::int64_t{22}), 5);
  EXPECT_EQ(Run({"--prevention", "enable"}), 2);
  EXPECT_EQ(Output(), "failed: 5\n");
}

}  // namespace
}  // namespace agent::testing
