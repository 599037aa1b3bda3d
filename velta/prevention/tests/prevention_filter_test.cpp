// The prevention rules compiled into the filter: which objects each kind of
// condition matches, the notify answer, and a network empty after each check.
#include "velta/prevention/prevention_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velta/prevention_rpc/verdict_records.h"

namespace VELTA::BL {
namespace {

using Settings::PreventionRule;
using Settings::PreventionRuleList;
using Settings::PreventionTarget;

// MD5 "0cc175b9c0f1b6a831c399e269772661" of "a".
const std::vector<std::uint8_t> kMd5A = {0x0c, 0xc1, 0x75, 0xb9, 0xc0, 0xf1, 0xb6, 0xa8,
                                         0x31, 0xc3, 0x99, 0xe2, 0x69, 0x77, 0x26, 0x61};
// Handed to each process and file built by the helpers below. The rules here set no SHA-256
// condition, so the value never decides a match.
const std::vector<std::uint8_t> kSha = std::vector<std::uint8_t>(32, 0xab);

// Sets the target and leaves the other members at their defaults, so the rule has no condition
// beyond its target. The two helpers below start from it.
PreventionRule Rule(PreventionTarget target) {
  PreventionRule rule;
  rule.Target = target;
  return rule;
}
// The text goes into the rule unchanged, which lets a case pass upper case, a wildcard such as
// 0cc1*61 or an incomplete hash.
PreventionRule Md5Rule(PreventionTarget target, std::wstring md5) {
  PreventionRule rule = Rule(target);
  rule.UseMd5 = true;
  rule.Md5 = std::move(md5);
  return rule;
}
PreventionRule PathRule(PreventionTarget target, std::wstring pattern, bool case_sensitive) {
  PreventionRule rule = Rule(target);
  rule.UsePathPattern = true;
  rule.PathPattern = std::move(pattern);
  rule.CaseSensitive = case_sensitive;
  return rule;
}

// Takes the vector by value and moves each rule into a shared object of its own, so a caller's
// rules stay untouched.
PreventionRuleList List(std::vector<PreventionRule> rules) {
  PreventionRuleList list;
  for (auto& rule : rules) list.push_back(std::make_shared<PreventionRule>(std::move(rule)));
  return list;
}

// An MD5 other than the default makes the hash conditions fail while the path stays the same.
ProcessData Process(const std::wstring& path, std::vector<std::uint8_t> md5 = kMd5A) {
  ProcessData p;
  p.ProcessImagePath = path;
  p.MD5 = std::move(md5);
  p.SHA256 = kSha;
  return p;
}
// Kind 1 is a script and 2 a document. Passing {} leaves the MD5 empty, although the SHA-256 is
// still filled in.
FileData File(const std::wstring& path, std::uint32_t kind, std::vector<std::uint8_t> md5 = kMd5A) {
  FileData f;
  f.FileDosPath = path;
  f.FileMD5 = std::move(md5);
  f.FileSHA256 = kSha;
  f.Kind = kind;
  return f;
}

// The first member is the notify answer, the second whether a rule matched.
constexpr PreventionMatch kNone{false, false};
constexpr PreventionMatch kMatched{false, true};

TEST(PreventionFilter, AnEmptyListGivesNoFilter) {
  EXPECT_EQ(PreventionFilter::Build({}), nullptr);
}

struct Case {
  const char* what;
  PreventionRule rule;
  PreventionMatch process;   // C:\Tools\a.exe, MD5 of "a"
  PreventionMatch script;    // C:\Tools\s.ps1 (kind 1)
  PreventionMatch document;  // C:\Docs\d.docx (kind 2)
};

// Each row builds a filter of its own and asks it about all three objects, so a row also shows
// what its rule must leave alone.
TEST(PreventionFilter, EachConditionMatchesItsObjects) {
  const std::wstring upper = L"0CC175B9C0F1B6A831C399E269772661";
  const Case cases[] = {
      {"target Process alone: every start", Rule(PreventionTarget::Process), kMatched, kNone,
       kNone},
      {"target Script alone: every script", Rule(PreventionTarget::Script), kNone, kMatched, kNone},
      {"target Document alone", Rule(PreventionTarget::Document), kNone, kNone, kMatched},
      {"target File: nothing asks for it", Rule(PreventionTarget::File), kNone, kNone, kNone},
      {"target Dll: nothing asks for it", Rule(PreventionTarget::Dll), kNone, kNone, kNone},
      {"hash with target 0: everywhere",
       Md5Rule(PreventionTarget::Unknown, L"0cc175b9c0f1b6a831c399e269772661"), kMatched, kMatched,
       kMatched},
      {"upper-case hash", Md5Rule(PreventionTarget::Process, upper), kMatched, kNone, kNone},
      {"other hash", Md5Rule(PreventionTarget::Unknown, L"00"), kNone, kNone, kNone},
      {"hash with wildcards", Md5Rule(PreventionTarget::Unknown, L"0cc1*61"), kMatched, kMatched,
       kMatched},
      {"path, case ignored", PathRule(PreventionTarget::Unknown, L"c:\\tools\\*", false), kMatched,
       kMatched, kNone},
      {"path, case kept", PathRule(PreventionTarget::Unknown, L"c:\\tools\\*", true), kNone, kNone,
       kNone},
      {"path with forward slashes", PathRule(PreventionTarget::Unknown, L"C:/Docs/*", true), kNone,
       kNone, kMatched},
      {"no condition: dropped", Rule(PreventionTarget::Unknown), kNone, kNone, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto filter = PreventionFilter::Build(List({c.rule}));
    // Even the row whose one rule is dropped gets a filter; the null result belongs to an empty
    // list.
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->MatchProcess(Process(L"C:\\Tools\\a.exe")), c.process);
    EXPECT_EQ(filter->MatchFile(File(L"C:\\Tools\\s.ps1", 1)), c.script);
    EXPECT_EQ(filter->MatchFile(File(L"C:\\Docs\\d.docx", 2)), c.document);
    // A fact that stayed in the network could take part in the check of the next object.
    EXPECT_EQ(filter->FactCount(), 0);
  }
}

// The first object meets both conditions. The next two each break one of them, so a rule that
// joined its conditions with "or" would fail here.
TEST(PreventionFilter, AllConditionsOfARuleMustHold) {
  PreventionRule rule = PathRule(PreventionTarget::Process, L"*\\a.exe", false);
  rule.UseMd5 = true;
  rule.Md5 = L"0cc175b9c0f1b6a831c399e269772661";
  const auto filter = PreventionFilter::Build(List({rule}));
  EXPECT_EQ(filter->MatchProcess(Process(L"C:\\x\\a.exe")), kMatched);
  EXPECT_EQ(filter->MatchProcess(Process(L"C:\\x\\b.exe")), kNone);
  EXPECT_EQ(filter->MatchProcess(Process(L"C:\\x\\a.exe", {1, 2})), kNone);
  // The path condition is not met by an object without a path.
  EXPECT_EQ(filter->MatchProcess(Process(L"")), kNone);
}

// The star has to match an empty MD5 too, and the second file shows that a missing path does not
// matter to a hash rule.
TEST(PreventionFilter, AStarHashMatchesAnObjectWithoutDigests) {
  const auto filter = PreventionFilter::Build(List({Md5Rule(PreventionTarget::Script, L"*")}));
  EXPECT_EQ(filter->MatchFile(File(L"C:\\s.ps1", 1, {})), kMatched);
  EXPECT_EQ(filter->MatchFile(File(L"", 1, {})), kMatched);
}

// With the MD5 of "a", quiet and loud match and loud asks for the notice, which gives {true,
// true}. With the MD5 0x11 quiet alone matches, and the notify request of the unmatched rules must
// not leak into the answer.
TEST(PreventionFilter, NotifyWhenAnyMatchedRuleAsks) {
  PreventionRule quiet = Rule(PreventionTarget::Process);
  PreventionRule loud = Md5Rule(PreventionTarget::Process, L"0CC*");
  loud.NotifyUser = true;
  PreventionRule other = Md5Rule(PreventionTarget::Process, L"FF*");
  other.NotifyUser = true;
  const auto filter = PreventionFilter::Build(List({quiet, loud, other}));
  EXPECT_EQ(filter->ProductionCount(), 3u);
  EXPECT_EQ(filter->MatchProcess(Process(L"C:\\a.exe")), (PreventionMatch{true, true}));
  EXPECT_EQ(filter->MatchProcess(Process(L"C:\\a.exe", {0x11})), kMatched);
  EXPECT_EQ(filter->FactCount(), 0);
}

// Two rules went in and no production came out, yet the filter exists and can be asked.
TEST(PreventionFilter, RulesWithoutConditionsLeaveANetworkThatMatchesNothing) {
  const auto filter = PreventionFilter::Build(
      List({Rule(PreventionTarget::Unknown), Rule(PreventionTarget::Unknown)}));
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->ProductionCount(), 0u);
  EXPECT_EQ(filter->MatchProcess(Process(L"C:\\a.exe")), kNone);
}

}  // namespace
}  // namespace VELTA::BL
