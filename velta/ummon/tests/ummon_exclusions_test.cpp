#include "velta/ummon/ummon_exclusions.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "platform/base/environment.h"
#include "platform/base/testing/host_root_test.h"

namespace VELTA::BL {
namespace {

using Settings::ExecImageInfo;
using Settings::UserModeApiMonitorServiceSettings;

ServiceImageLookup Services(std::map<std::wstring, std::wstring> services) {
  return [services](const std::wstring& name) {
    auto it = services.find(name);
    return it == services.end() ? std::wstring() : it->second;
  };
}

std::shared_ptr<ExecImageInfo> Rule(std::wstring path, std::wstring cmd_line,
                                    std::uint64_t filters) {
  auto rule = std::make_shared<ExecImageInfo>(std::move(path), filters);
  rule->CmdLine = std::move(cmd_line);
  rule->Id = L"{user}";
  return rule;
}

class UmmonExclusionsTest : public platform::testing::HostRootTest {};

TEST_F(UmmonExclusionsTest, DefaultsGiveNoUserRulesAndServiceRulesApplyToTheServiceImage) {
  UserModeApiMonitorServiceSettings defaults;
  EXPECT_TRUE(CollectEffectiveRules(defaults, Services({})).empty());
  EXPECT_EQ(DescribeSettings(defaults),
            L"codeinjection.enable=true\r\ncodeinjection.use_exclude=false\r\n"
            L"codeinjection.excludes:\r\n");

  UserModeApiMonitorServiceSettings value;
  value.UseExcludeFilter.Local = true;
  value.ExcludeFilterRules.Local.push_back(Rule(L"C:\\tools\\a.exe", L"*-x*", 0x10));
  value.ExcludeFilterRules.Local.push_back(Rule(L"service://Spooler", L"*ignored*", 0x300));
  value.ExcludeFilterRules.Local.push_back(Rule(L"service://NoSuchService", L"", 0x1));
  const auto rules =
      CollectEffectiveRules(value, Services({{L"Spooler", L"C:\\Windows\\System32\\spoolsv.exe"}}));
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].Process.Path, L"C:\\tools\\a.exe");
  EXPECT_EQ(rules[0].Process.CmdLine, L"*-x*");
  EXPECT_EQ(rules[1].Process.Path, L"C:\\Windows\\System32\\spoolsv.exe");
  EXPECT_EQ(rules[1].Process.TelemetryFilters, 0x300u);
  EXPECT_EQ(rules[1].Process.CmdLine, L"");
  EXPECT_EQ(rules[1].Process.Id, L"");

  // A locked value decides over the local one.
  value.UseExcludeFilter.Locked = true;
  value.UseExcludeFilter.Enforced = false;
  EXPECT_TRUE(CollectEffectiveRules(value, Services({})).empty());
}

TEST_F(UmmonExclusionsTest, BuiltInRulesFollowTheirTable) {
  const auto lookup = Services({{L"Spooler", L"C:\\Windows\\System32\\spoolsv.exe"},
                                {L"zanfs", L"C:\\Program Files\\Zan\\zanfs.exe"},
                                {L"MSSQL$EASHAB", L"C:\\SQL\\sqlservr.exe"}});
  const auto value = BuildPredefinedExclusions(lookup, true);
  const auto& rules = value.ExcludeFilterRules.Get();
  std::map<std::wstring, std::shared_ptr<ExecImageInfo>> by_id;
  std::vector<std::wstring> paths;
  for (const auto& r : rules) {
    by_id[r->Id] = r;
    paths.push_back(r->Path);
  }
  // Services first, zanfs with its two helpers, then the system paths.
  ASSERT_GE(paths.size(), 4u);
  EXPECT_EQ(paths[0], L"C:\\Program Files\\Zan\\zanfs.exe");
  EXPECT_EQ(paths[1], L"C:\\Program Files\\Zan\\zanfswp.exe");
  EXPECT_EQ(paths[2], L"C:\\Program Files\\Zan\\zanfswh.exe");
  EXPECT_EQ(paths[3], L"C:\\Windows\\System32\\spoolsv.exe");
  EXPECT_EQ(paths[4], platform::ExpandEnvironmentStrings(L"%SystemRoot%\\System32\\WerFault.exe"));
  EXPECT_EQ(rules.size(), 4u + 17u + 31u);

  struct Expected {
    const wchar_t* id;
    std::wstring path;
    const wchar_t* cmd_line;
    const wchar_t* parent_cmd_line;
    std::uint64_t filters;
  } expected[] = {
      {L"{E0000000-0000-0000-0000-000000000000}",
       platform::ExpandEnvironmentStrings(L"%SystemRoot%\\System32\\cmd.exe"), L"*gmmq*", L"",
       0xFFFD0100},
      {L"{11000000-0000-0000-0000-000000000000}", L"*\\7z.exe", L"", L"*gmmq*", 0xFFFD0100},
      {L"{14000000-0000-0000-0000-000000000000}", L"service://MSSQL$EASHAB", L"", L"", 0xFFFD0300},
      {L"{170000000-0000-0000-0000-000000000000}",
       L"C:\\Users\\*LoginVSI*\\AppData\\Local\\Temp\\VSI\\RunTime\\*.exe", L"", L"", 0xFFFD0100},
      {L"{C0000000-0000-0000-0000-000000000000}",
       platform::ExpandEnvironmentStrings(L"%SystemRoot%\\SysWOW64\\conhost.exe"), L"", L"",
       0xFFFD0100},
  };
  for (const auto& e : expected) {
    auto it = by_id.find(e.id);
    ASSERT_NE(it, by_id.end()) << platform::WideToUtf8(e.id);
    EXPECT_EQ(it->second->Path, e.path);
    EXPECT_EQ(it->second->CmdLine, e.cmd_line);
    EXPECT_EQ(it->second->ParentCmdLine, e.parent_cmd_line);
    EXPECT_EQ(it->second->TelemetryFilters, e.filters);
  }
  // A "service://" rule shows in the description as written and applies to
  // the service's image once collected.
  EXPECT_NE(DescribeSettings(value).find(L"codeinjection.rule.path=service://MSSQL$EASHAB\r\n"
                                         L"codeinjection.rule.cmd_line=\r\n"
                                         L"codeinjection.rule.telemetry_filters=0xfffd0300\r\n"),
            std::wstring::npos);
  const auto collected = CollectEffectiveRules(value, lookup);
  EXPECT_EQ(collected.size(), rules.size() - 2);  // two of the three SQL services are missing
  EXPECT_EQ(BuildPredefinedExclusions(lookup, false).ExcludeFilterRules.Get().size(),
            rules.size() - 2);  // no 64-bit-only rules
}

}  // namespace
}  // namespace VELTA::BL
