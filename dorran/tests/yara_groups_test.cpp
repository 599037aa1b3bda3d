#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dorran/orsaserveragent_payload.h"

namespace VELTA::Agents {
namespace {

using Result = Settings::YaraScannerResult;

std::shared_ptr<Result::Rule> Rule(const wchar_t* name) {
  auto rule = std::make_shared<Result::Rule>();
  rule->Name = name;
  return rule;
}

std::shared_ptr<Result::ScanResult> Scan(const wchar_t* object,
                                         std::vector<std::shared_ptr<Result::Rule>> rules) {
  auto scan = std::make_shared<Result::ScanResult>();
  scan->ObjectName = object;
  for (auto& r : rules) scan->Rules.push_back(r);
  return scan;
}

std::shared_ptr<Result::AuxFile> File(const wchar_t* object) {
  auto aux = std::make_shared<Result::AuxFile>();
  aux->ObjectName = object;
  return aux;
}

// The groups as (rule name, object names) in map order.
template <class Groups>
std::vector<std::pair<std::wstring, std::vector<std::wstring>>> Shape(const Groups& groups) {
  std::vector<std::pair<std::wstring, std::vector<std::wstring>>> shape;
  for (const auto& [rule, records] : groups) {
    std::vector<std::wstring> objects;
    for (const auto& r : records) objects.push_back(r->ObjectName);
    shape.emplace_back(rule->Name, objects);
  }
  return shape;
}

TEST(YaraGroups, FilesJoinEveryRuleOfEveryMatchingResult) {
  Result result;
  const auto a = Rule(L"A"), b = Rule(L"B"), a_again = Rule(L"A");
  result.FilesScanResult.push_back(Scan(L"C:\\one.exe", {a, b}));
  result.FilesScanResult.push_back(Scan(L"C:\\two.exe", {a_again}));
  result.FilesScanResult.push_back(Scan(L"C:\\one.exe", {b}));
  result.FilesScanResult.push_back(Scan(L"c:\\ONE.exe", {a}));  // names compare exactly
  result.FilesScanAux.push_back(File(L"C:\\two.exe"));
  result.FilesScanAux.push_back(File(L"C:\\one.exe"));
  result.FilesScanAux.push_back(File(L"C:\\none.exe"));

  const YaraFileGroups groups = YaraFilesByRule(result);
  ASSERT_EQ(groups.size(), 3u);  // two records named "A" make two groups
  EXPECT_EQ(Shape(YaraFilesByRule(result)), Shape(groups));  // same result, same order
  // b matched one.exe in two results: the record joins its group twice.
  EXPECT_EQ(Shape(YaraFileGroups{{b, groups.at(b)}}).at(0).second,
            (std::vector<std::wstring>{L"C:\\one.exe", L"C:\\one.exe"}));
  EXPECT_EQ(groups.at(a).size(), 1u);  // "c:\ONE.exe" has no auxiliary record
  EXPECT_EQ(groups.at(a_again).size(), 1u);
  EXPECT_EQ(groups.at(a_again)[0]->ObjectName, L"C:\\two.exe");
}

TEST(YaraGroups, RulesCopiedTogetherStayApart) {
  // A copied result holds its records in shared allocations; each rule is
  // still a group of its own.
  Result source;
  source.MemoryScanResult.push_back(Scan(L"1234", {Rule(L"X"), Rule(L"Y"), Rule(L"X")}));
  auto process = std::make_shared<Result::AuxMemory>();
  process->ObjectName = L"1234";
  source.MemoryScanAux.push_back(process);
  const Result copy = source;
  const YaraProcessGroups groups = YaraProcessesByRule(copy);
  EXPECT_EQ(groups.size(), 3u);
  for (const auto& [rule, records] : groups) EXPECT_EQ(records.size(), 1u);
  EXPECT_TRUE(YaraFilesByRule(copy).empty());
}

}  // namespace
}  // namespace VELTA::Agents
