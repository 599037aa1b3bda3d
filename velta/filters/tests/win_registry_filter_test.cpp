/*
 * Exercises the registry filter at the level of single rules and facts: hive translation, the
 * condition each rule field adds, and the XML reader that produces rules. Most matching tests
 * start from one baseline set of facts and change a single field on either side, so a result can
 * be traced to that field. Facts carry kernel-style key paths, while rules may use hive names, and
 * values are compared as hex text. The reader tests write documents under the host root and load
 * them with or without the schema.
 */
#include "velta/filters/win_registry_filter.h"

#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "velta/filters/tests/filters_test_support.h"

namespace VELTA::BL {
namespace {

using Rule = Settings::WinRegistryMatchRule;

class WinRegistryFilterTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // The folder has to exist before the schema is written into it; the tests then place their
    // documents beside it.
    ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\data"), 0u);
    testing::WriteText(L"C:\\data\\filters.xsd", testing::ReadSourceFile(FILTERS_SCHEMA));
  }
  // The callback sets just the fields under test. Fields left at their defaults add no condition,
  // so each rule tests what its callback wrote.
  static std::shared_ptr<Rule> Make(const std::function<void(Rule&)>& fill) {
    auto rule = std::make_shared<Rule>();
    rule->Id = L"rule";
    fill(*rule);
    return rule;
  }
  // Baseline facts for a REG_DWORD value of 1. Key path and value name are upper case, while the
  // process path keeps its mixed case. The four bytes 1, 0, 0, 0 become the text "01000000", two
  // hex digits per byte in memory order.
  static WinRegistryFacts RunKeyFacts() {
    WinRegistryFacts facts;
    facts.keyPath = L"\\REGISTRY\\MACHINE\\SOFTWARE\\RUN";
    facts.valueName = L"UPDATER";
    facts.type = 4;
    facts.value = WinRegistryFilter::ValueFactText({1, 0, 0, 0});
    facts.operation = 2;
    facts.path = L"C:\\Tools\\writer.exe";
    return facts;
  }
};

TEST_F(WinRegistryFilterTest, OnlyTheTwoHivesWithBothBackslashesAreTranslated) {
  // The prefix must match exactly, including case and both the leading and the following
  // backslash. In the first row the hive part is replaced and "Software\\Run" is copied without a
  // case change. Input that does not qualify comes back unchanged rather than as an error.
  const struct {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"\\HKEY_LOCAL_MACHINE\\Software\\Run", L"\\REGISTRY\\MACHINE\\Software\\Run"},
      {L"\\HKEY_USERS\\.DEFAULT\\Software", L"\\REGISTRY\\USER\\.DEFAULT\\Software"},
      {L"HKEY_LOCAL_MACHINE\\Software", L"HKEY_LOCAL_MACHINE\\Software"},
      {L"\\hkey_local_machine\\Software", L"\\hkey_local_machine\\Software"},
      {L"\\HKEY_CURRENT_USER\\Software", L"\\HKEY_CURRENT_USER\\Software"},
      {L"\\HKEY_LOCAL_MACHINE", L"\\HKEY_LOCAL_MACHINE"},
  };
  for (const auto& c : cases) EXPECT_EQ(WinRegistryFilter::ToKernelPath(c.in), c.out);
}

TEST_F(WinRegistryFilterTest, RuleFieldsDecideAsTheirFactsAllow) {
  std::vector<std::uint8_t> big(600);
  // The cast wraps at 256, so byte 256 is 0 again and the 600 bytes repeat a known pattern.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  const std::wstring first512 =
      WinRegistryFilter::ValueFactText(std::vector<std::uint8_t>(big.begin(), big.begin() + 512));
  // 512 bytes at two digits each give 1024 digits, the longest text a value fact can have. The
  // table below relies on this string being exactly that long.
  ASSERT_EQ(first512.size(), 1024u);
  // A null facts callback means the baseline is used as it is. Operation 3 stands for a rename and
  // the baseline has 2, so the same rule fails in one row and matches in the next once the fact is
  // changed. The previous type row fails because the baseline leaves that fact unset.
  const struct {
    const char* name;
    std::function<void(Rule&)> rule;
    std::function<void(WinRegistryFacts&)> facts;
    bool matched;
  } cases[] = {
      {"hive translated, any case",
       [](Rule& r) { r.KeyPath = L"\\HKEY_LOCAL_MACHINE\\Software\\run"; }, nullptr, true},
      {"no leading backslash: never a kernel path",
       [](Rule& r) { r.KeyPath = L"HKEY_LOCAL_MACHINE\\Software\\Run"; }, nullptr, false},
      {"type 4 matches REG_DWORD", [](Rule& r) { r.KeyType = 4; }, nullptr, true},
      {"type 4 refuses REG_SZ", [](Rule& r) { r.KeyType = 4; },
       [](WinRegistryFacts& f) { f.type = 1; }, false},
      {"dword 1 little-endian", [](Rule& r) { r.KeyValue = L"01000000"; }, nullptr, true},
      {"600-byte value on its first 512 bytes", [&](Rule& r) { r.KeyValue = first512; },
       [&](WinRegistryFacts& f) { f.value = WinRegistryFilter::ValueFactText(big); }, true},
      {"renamed only", [](Rule& r) { r.Operation = 3; }, nullptr, false},
      {"renamed on a rename", [](Rule& r) { r.Operation = 3; },
       [](WinRegistryFacts& f) { f.operation = 3; }, true},
      {"process path alone meets the path condition",
       [](Rule& r) { r.Process.Path = L"c:\\tools\\WRITER.exe"; }, nullptr, true},
      {"name * without a value name", [](Rule& r) { r.KeyName = L"*"; },
       [](WinRegistryFacts& f) { f.valueName.clear(); }, true},
      {"previous path", [](Rule& r) { r.KeyPrevPath = L"\\HKEY_USERS\\S-1-5-18\\Old"; },
       [](WinRegistryFacts& f) { f.prevKeyPath = L"\\REGISTRY\\USER\\S-1-5-18\\OLD"; }, true},
      {"previous type", [](Rule& r) { r.KeyPrevType = 3; }, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WinRegistryFilter filter({Make(c.rule)}, L"CustomInclude");
    WinRegistryFacts facts = RunKeyFacts();
    // An empty std::function throws when called, so rows without a change to the facts must be
    // skipped here.
    if (c.facts) c.facts(facts);
    EXPECT_EQ(filter.IsMatched(facts), c.matched);
  }
  // The 600 bytes' text is cut to 1024 digits, so a rule on the 513th byte fails.
  EXPECT_EQ(WinRegistryFilter::ValueFactText(big), first512);
}

TEST_F(WinRegistryFilterTest, ARuleWithoutFieldsAddsNoProduction) {
  Rule empty;
  // The process id identifies the process element and is not a match field, so setting it still
  // leaves the rule without conditions.
  empty.Process.Id = L"only an id";
  EXPECT_EQ(WinRegistryFilter::CreateProductionNode(empty), nullptr);
  EXPECT_TRUE(WinRegistryFilter::CreateProductions(empty).empty());
  WinRegistryFilter filter({std::make_shared<Rule>(empty)}, L"PredefinedExclude");
  // A rule without conditions matches nothing. If it matched everything instead, one blank entry
  // in an exclude document would drop all registry events.
  EXPECT_FALSE(filter.IsMatched(RunKeyFacts()));
}

TEST_F(WinRegistryFilterTest, TheReaderTrimsPathsAndNamesOperations) {
  // The raw string keeps backslashes literal, so the path ends in one backslash and the previous
  // path in two.
  testing::WriteText(L"C:\\data\\registry.include.filters.xml", R"(<?xml version="1.0"?>
<Filters>
  <Registry Id="a" Path="\HKEY_LOCAL_MACHINE\Software\Run\" PrevPath="\HKEY_USERS\x\\"
            Type="4" PrevType="" Operation="rEnAmEd">
    <Process Id="p" Path="%windir%\x.exe" CmdLine="-c">
      <VersionInfo FileDescription="d" ProductName="p" OriginalName="o" FileVersion="1"/>
      <Signature Subject="s" Issuer="i"/>
      <Hash MD5="m" SHA256="h"/>
    </Process>
  </Registry>
  <Registry Id="b" Name="LanguageList" Operation="Moved"/>
</Filters>)");
  const auto rules = WinRegistryFilter::LoadRules(L"C:\\data\\registry.include.filters.xml",
                                                  L"C:\\data\\filters.xsd");
  ASSERT_EQ(rules.size(), 2u);
  // One trailing backslash is removed, not all of them: the previous path below had two and keeps
  // one.
  EXPECT_EQ(rules[0]->KeyPath, L"\\HKEY_LOCAL_MACHINE\\Software\\Run");
  EXPECT_EQ(rules[0]->KeyPrevPath, L"\\HKEY_USERS\\x\\");
  EXPECT_EQ(rules[0]->KeyType, 4u);
  // An empty type attribute reads as 0 and does not end the document, unlike text that is not a
  // number.
  EXPECT_EQ(rules[0]->KeyPrevType, 0u);
  // Operation names are compared without regard to case, so "rEnAmEd" gives 3. An unknown name
  // such as "Moved" gives -1 below, and its rule is still loaded.
  EXPECT_EQ(rules[0]->Operation, 3);
  EXPECT_EQ(rules[0]->Process.Path, L"%windir%\\x.exe");
  EXPECT_EQ(rules[0]->Process.CmdLine, L"-c");
  EXPECT_EQ(rules[0]->Process.FileDescription, L"d");
  EXPECT_EQ(rules[0]->Process.OriginalFileName, L"o");
  EXPECT_EQ(rules[0]->Process.Subject, L"s");
  EXPECT_EQ(rules[0]->Process.SHA256, L"h");
  EXPECT_EQ(rules[1]->KeyName, L"LanguageList");
  EXPECT_EQ(rules[1]->Operation, -1);
}

TEST_F(WinRegistryFilterTest, ANonNumericTypeEndsTheDocumentAfterTheRulesBeforeIt) {
  // The managed-protection document is read with the same reader; without a
  // schema only the reader's own number check stands.
  testing::WriteText(L"C:\\data\\mdr.registry.filters.xml", R"(<?xml version="1.0"?>
<Filters>
  <Registry Id="1" Path="\HKEY_USERS\a"/>
  <Registry Id="2" Type="7"/>
  <Registry Id="3" Type="four"/>
  <Registry Id="4" Type="1"/>
</Filters>)");
  // An empty schema path turns schema validation off. Rules 1 and 2 are kept, "four" stops the
  // reading, and rule 4 is not reached although its type is valid.
  const auto rules = WinRegistryFilter::LoadRules(L"C:\\data\\mdr.registry.filters.xml", L"");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[1]->KeyType, 7u);
  // With the schema the document is refused as a whole.
  EXPECT_TRUE(
      WinRegistryFilter::LoadRules(L"C:\\data\\mdr.registry.filters.xml", L"C:\\data\\filters.xsd")
          .empty());
}

}  // namespace
}  // namespace VELTA::BL
