#include "velta/filters/file_change_filter.h"

#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "velta/filters/tests/filters_test_support.h"
#include "velta/messages/file_messages.h"

namespace VELTA::BL::Filters {
namespace {

using Messages::FileChanged;
using Settings::FileChangeMatchRule;
using Settings::FileChangeNotificationSettings;

class FileChangeFilterTest : public testing::RuleDocumentTest {
 protected:
  static FileChangeRules Load(const wchar_t* name) {
    return FileChangeFilter::LoadRules(std::wstring(L"C:\\data\\") + name,
                                       L"C:\\data\\filters.xsd");
  }
};

std::shared_ptr<FileChanged> Event(const std::wstring& path, std::int32_t operation,
                                   bool with_process = true) {
  system_audit::image_info file;
  file.set_file_path(path);
  file.set_file_header({0x4D, 0x5A, 0x90});
  FileChanged::ProcessPtr process;
  if (with_process)
    process = testing::MakeProcess(L"C:\\Apps\\writer.exe", L"\"C:\\Apps\\writer.exe\" -w");
  return Messages::MakeFileChanged(1, operation, 0, 0, process, file, L"C:\\old\\name.txt");
}

std::shared_ptr<FileChangeMatchRule> Rule(std::wstring id, std::wstring file_path,
                                          std::uint32_t operation = 0,
                                          bool delete_after_reboot = false,
                                          std::uint32_t open_flags_mask = 0xFFFFFFFFu) {
  auto rule = std::make_shared<FileChangeMatchRule>();
  rule->Id = std::move(id);
  rule->FilePath = std::move(file_path);
  rule->OperationType = operation;
  rule->DeleteAfterReboot = delete_after_reboot;
  rule->OpenFlagsMask = open_flags_mask;
  return rule;
}

// One row: settings, the two predefined documents, one event and the decision.
struct FileDecisionCase {
  const char* what;
  EventTransferMode transfer_mode;
  std::vector<std::shared_ptr<FileChangeMatchRule>> include_rules;  // in use when not empty
  std::vector<std::shared_ptr<FileChangeMatchRule>> exclude_rules;
  std::string include_document;  // File elements
  std::string exclude_document;
  std::wstring path;
  std::int32_t operation;
  bool filtered;
};

FileChangeNotificationSettings FileSettingsOf(const FileDecisionCase& c) {
  FileChangeNotificationSettings settings;
  settings.TransferMode = c.transfer_mode;
  testing::SetFilterRules(settings, c.include_rules, c.exclude_rules);
  return settings;
}

TEST_F(FileChangeFilterTest, DecisionsFollowModesAndRules) {
  const auto kAll = EventTransferMode::All;
  const auto kFiltered = EventTransferMode::Filtered;
  const std::string data_include = "<File Id='pi' FilePath='C:\\DATA\\*'/>";
  const std::string tmp_exclude = "<File Id='pe' FilePath='*.tmp'/>";
  const std::string id_only = "<File Id='a'/><File Id='b'/>";
  const FileDecisionCase cases[] = {
      {"no rules keep everything", kAll, {}, {}, "", "", L"D:\\x.txt", 2, false},
      {"predefined include drops what it does not name",
       kAll,
       {},
       {},
       data_include,
       "",
       L"D:\\x.txt",
       2,
       true},
      {"predefined include keeps what it names, any case",
       kAll,
       {},
       {},
       data_include,
       "",
       L"c:\\data\\a.txt",
       2,
       false},
      {"without predefined include the exclude decides: drop",
       kAll,
       {},
       {},
       "",
       tmp_exclude,
       L"C:\\t\\a.tmp",
       1,
       true},
      {"without predefined include the exclude decides: keep",
       kAll,
       {},
       {},
       "",
       tmp_exclude,
       L"C:\\t\\a.txt",
       1,
       false},
      {"included and excluded is dropped",
       kAll,
       {},
       {},
       data_include,
       tmp_exclude,
       L"C:\\data\\a.tmp",
       1,
       true},
      {"an include document of Id-only rules restricts nothing",
       kAll,
       {},
       {},
       id_only,
       "",
       L"D:\\x.txt",
       2,
       false},
      {"an exclude document of Id-only rules drops nothing",
       kAll,
       {},
       {},
       "",
       id_only,
       L"D:\\x.txt",
       2,
       false},
      {"Filtered custom include drops the unnamed without any exclude",
       kFiltered,
       {Rule(L"ci", L"C:\\keep\\*")},
       {},
       "",
       "",
       L"D:\\x.txt",
       2,
       true},
      {"Filtered custom include keeps the named",
       kFiltered,
       {Rule(L"ci", L"C:\\keep\\*")},
       {},
       "",
       tmp_exclude,
       L"C:\\keep\\a.tmp",
       2,
       false},
      {"Filtered custom exclude wins over custom include",
       kFiltered,
       {Rule(L"ci", L"C:\\keep\\*")},
       {Rule(L"ce", L"*.log")},
       "",
       "",
       L"C:\\keep\\a.log",
       2,
       true},
      {"Filtered custom exclude only: outside predefined include is dropped",
       kFiltered,
       {},
       {Rule(L"ce", L"*.log")},
       data_include,
       "",
       L"D:\\x.txt",
       2,
       true},
      {"Filtered custom exclude only: its match is dropped",
       kFiltered,
       {},
       {Rule(L"ce", L"*.log")},
       data_include,
       "",
       L"C:\\data\\a.log",
       2,
       true},
      {"Filtered custom exclude only: predefined exclude decides the rest",
       kFiltered,
       {},
       {Rule(L"ce", L"*.log")},
       data_include,
       tmp_exclude,
       L"C:\\data\\a.tmp",
       2,
       true},
      {"Filtered custom exclude only: the rest is kept",
       kFiltered,
       {},
       {Rule(L"ce", L"*.log")},
       data_include,
       tmp_exclude,
       L"C:\\data\\a.txt",
       2,
       false},
      {"Filtered custom exclude of an Id-only rule drops nothing",
       kFiltered,
       {},
       {Rule(L"ce", L"")},
       "",
       "",
       L"C:\\data\\a.txt",
       2,
       false},
      {"custom rules outside Filtered mode are not asked",
       kAll,
       {},
       {Rule(L"ce", L"*")},
       "",
       "",
       L"C:\\data\\a.txt",
       2,
       false},
      {"deletion at reboot meets a Delete rule",
       kAll,
       {},
       {},
       "",
       "<File Id='d' Operation='delete'/>",
       L"C:\\a.txt",
       5,
       true},
      {"deletion at reboot meets a DeleteAfterReboot rule",
       kAll,
       {},
       {},
       "",
       "<File Id='d' DeleteAfterReboot='TRUE'/>",
       L"C:\\a.txt",
       5,
       true},
      {"a plain deletion does not meet a DeleteAfterReboot rule",
       kAll,
       {},
       {},
       "",
       "<File Id='d' DeleteAfterReboot='1'/>",
       L"C:\\a.txt",
       4,
       false},
      {"another operation does not meet a Delete rule",
       kAll,
       {},
       {},
       "",
       "<File Id='d' Operation='Delete'/>",
       L"C:\\a.txt",
       1,
       false},
      {"OpenFlagsMask 4 is met by every event",
       kAll,
       {},
       {},
       "",
       "<File Id='m' FilePath='C:\\*' OpenFlagsMask='4'/>",
       L"C:\\a.txt",
       1,
       true},
      {"OpenFlagsMask 0 never matches",
       kAll,
       {},
       {},
       "",
       "<File Id='m' FilePath='C:\\*' OpenFlagsMask='0'/>",
       L"C:\\a.txt",
       1,
       false},
      {"process conditions take part",
       kAll,
       {},
       {},
       "",
       "<File Id='p'><Process Path='*\\WRITER.EXE' CmdLine='C:\\Apps\\writer.exe -w'/></File>",
       L"C:\\a.txt",
       1,
       true},
      {"header and previous path take part",
       kAll,
       {},
       {},
       "",
       "<File Id='h' Header='4D5A*' PrevFilePath='C:\\OLD\\*'/>",
       L"C:\\a.txt",
       3,
       true},
  };
  for (const auto& c : cases) {
    WriteDocument(L"file.include.filters.xml", c.include_document);
    WriteDocument(L"file.exclude.filters.xml", c.exclude_document);
    const FileChangedFilter filter(FileSettingsOf(c), L"file.include.filters.xml",
                                   L"file.exclude.filters.xml", L"C:\\data\\");
    EXPECT_EQ(filter.IsFiltered(*Event(c.path, c.operation)), c.filtered) << c.what;
  }
}

TEST_F(FileChangeFilterTest, FactsOfAnEvent) {
  const FileChangedFilter filter(FileChangeNotificationSettings{}, L"none.xml", L"none.xml",
                                 L"C:\\data\\");
  FileChangeFacts facts;
  filter.CreateFacts(facts, *Event(L"C:\\a.txt", 5));
  EXPECT_EQ(facts.filePath, L"C:\\a.txt");
  EXPECT_EQ(facts.prevFilePath, L"C:\\old\\name.txt");
  EXPECT_EQ(facts.header, L"4d5a90");
  EXPECT_EQ(facts.operation, 4);
  EXPECT_TRUE(facts.deleteAfterReboot);
  EXPECT_EQ(facts.openFlags, 0xFFFFFFFFu);
  EXPECT_EQ(facts.processPath, L"C:\\Apps\\writer.exe");
  EXPECT_EQ(facts.cmdline, L"C:\\Apps\\writer.exe -w");

  // Without a process the file's own facts still decide; nothing is read
  // from the missing record.
  FileChangeFacts bare;
  filter.CreateFacts(bare, *Event(L"C:\\b.txt", 2, false));
  EXPECT_EQ(bare.filePath, L"C:\\b.txt");
  EXPECT_TRUE(bare.processPath.empty());
  WriteDocument(L"file.exclude.filters.xml", "<File Id='x' FilePath='C:\\B.TXT'/>");
  const FileChangedFilter excluding(FileChangeNotificationSettings{}, L"none.xml",
                                    L"file.exclude.filters.xml", L"C:\\data\\");
  EXPECT_TRUE(excluding.IsFiltered(*Event(L"C:\\b.txt", 2, false)));
}

TEST_F(FileChangeFilterTest, ProductionsHoldOnlyTheConditionsTheRuleSets) {
  EXPECT_EQ(FileChangeFilter::CreateProductionNode(*Rule(L"id-only", L"")), nullptr);
  EXPECT_TRUE(FileChangeFilter::CreateProductions(*Rule(L"id-only", L"")).empty());
  const auto all_bits = FileChangeFilter::CreateProductionNode(*Rule(L"a", L"C:\\*"));
  ASSERT_NE(all_bits, nullptr);
  EXPECT_EQ(all_bits->conditions().size(), 1u);
  const auto full = FileChangeFilter::CreateProductionNode(*Rule(L"f", L"C:\\*", 4, true, 4));
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->conditions().size(), 4u);
  EXPECT_EQ(full->name(), L"f");
  EXPECT_EQ(
      FileChangeFilter::CreateProductionNode(*Rule(L"m", L"", 0, false, 0))->conditions().size(),
      1u);
}

TEST(BitwiseMaskMatchTest, NeedsACommonBit) {
  const Filter::BitwiseMaskMatch mask;
  EXPECT_EQ(mask.text(), L"btws");
  EXPECT_TRUE(mask.compare(std::int64_t{0xFFFFFFFF}, std::int64_t{4}));
  EXPECT_TRUE(mask.compare(std::int64_t{6}, std::int64_t{3}));
  EXPECT_FALSE(mask.compare(std::int64_t{4}, std::int64_t{3}));
  EXPECT_FALSE(mask.compare(std::int64_t{0xFFFFFFFF}, std::int64_t{0}));
  EXPECT_FALSE(mask.compare(std::wstring(L"1"), std::wstring(L"1")));
}

TEST(FileOperationCodeTest, NamesOfTheDocument) {
  const std::pair<const wchar_t*, std::uint32_t> cases[] = {
      {L"Create", 1}, {L"modify", 2}, {L"RENAME", 3}, {L"Delete", 4}, {L"AttrsModify", 6},
      {L"Read", 7},   {L"Copy", 8},   {L"", 0},       {L"Move", 0},   {L"5", 0}};
  for (const auto& [name, code] : cases) EXPECT_EQ(FileOperationCode(name), code) << name;
}

TEST_F(FileChangeFilterTest, LoadRulesReadsEveryField) {
  testing::WriteText(L"C:\\data\\file.exclude.filters.xml",
                     testing::ReadSourceFile(FILTERS_TEST_DATA "/file.exclude.filters.xml"));
  const FileChangeRules rules = Load(L"file.exclude.filters.xml");
  ASSERT_EQ(rules.size(), 1u);
  const FileChangeMatchRule& rule = *rules[0];
  EXPECT_EQ(rule.Id, L"temp");
  EXPECT_EQ(rule.FilePath, L"%windir%\\Temp\\*");
  EXPECT_EQ(rule.FileHeader, L"4d5a*");
  EXPECT_EQ(rule.PrevFilePath, L"*");
  EXPECT_EQ(rule.OperationType, 2u);
  EXPECT_FALSE(rule.DeleteAfterReboot);
  EXPECT_EQ(rule.OpenFlagsMask, 0xFFFFFFFFu);
  EXPECT_EQ(rule.Process.Id, L"p");
  EXPECT_EQ(rule.Process.Path, L"*\\explorer.exe");
  EXPECT_EQ(rule.Process.CmdLine, L"*");
  EXPECT_EQ(rule.Process.UserSid, L"S-1-5-18");
  EXPECT_EQ(rule.Process.FileDescription, L"*");
  EXPECT_EQ(rule.Process.OriginalFileName, L"*");
  EXPECT_EQ(rule.Process.MD5, L"*");
}

TEST_F(FileChangeFilterTest, AMaskOutOf32BitsEndsTheDocument) {
  WriteDocument(L"file.include.filters.xml",
                "<File Id='one' OpenFlagsMask='+12'/><File Id='two' OpenFlagsMask='-2'/>"
                "<File Id='bad' OpenFlagsMask='4294967296'/><File Id='after' FilePath='x'/>");
  const FileChangeRules rules = Load(L"file.include.filters.xml");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]->OpenFlagsMask, 12u);
  EXPECT_EQ(rules[1]->OpenFlagsMask, 0xFFFFFFFEu);
  WriteDocument(L"file.include.filters.xml", "<File Id='max' OpenFlagsMask='4294967295'/>");
  ASSERT_EQ(Load(L"file.include.filters.xml").size(), 1u);
}

}  // namespace
}  // namespace VELTA::BL::Filters
