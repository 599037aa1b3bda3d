/*
 * Runs single processor methods against small registry trees and files that the tests build, and
 * checks what comes out in three ways: the return value, the log lines and the records. A test
 * first creates its files with MakeFile and its keys with Regtool, then makes a Processor, calls
 * one method and compares Lines and Summary with the expected text. Records and log lines pile up
 * across the processors of one test, so a test that wants a fresh start clears records_ or calls
 * Mark. The order of the expected lines is part of the check, as it shows the order of the walk.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/registry/registry.h"
#include "tool/system_audit/autoruns/tests/autoruns_fixture.h"

namespace {

using namespace autoruns_testing;
using autoruns::areas::type;
using Lines_t = std::vector<std::string>;

class AutorunProcessorsTest : public AutorunsTest {
 protected:
  // Injected registry faults live outside the fixture and would reach the next test. Clearing them
  // here works even when a failed ASSERT leaves the test body early.
  void TearDown() override {
    platform::registry::ClearFaultsForTesting();
    AutorunsTest::TearDown();
  }
  // The expected lines as written, each at level 500.
  static Lines_t Golden(std::initializer_list<const char*> lines) {
    Lines_t out;
    for (const char* line : lines) out.push_back(std::string("500 ") + line);
    return out;
  }
};

// The pattern needs at least one digit and must cover the whole name, with case ignored.
// "ProviderFilename" fails for want of a digit, and "xproviderfilename1" fails on its leading x,
// although a plain search would find a match inside it.
TEST_F(AutorunProcessorsTest, ValueNamesMustMatchThePatternWhole) {
  for (const char* name :
       {"ProviderFilename1", "providerfilename12", "ProviderFilename", "xproviderfilename1"}) {
    MakeFile(L"C:\\P\\" + std::wstring(name, name + std::strlen(name)) + L".dll");
    // The rejected names point to existing files too, so the pattern alone keeps them out of the
    // records.
    Regtool(std::string("set 'HKLM\\SOFTWARE\\Prov' ") + name + " REG_SZ 'C:\\P\\" + name +
            ".dll'");
  }
  const auto processor = Processor();
  EXPECT_TRUE(processor->a_14(type::network, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Prov", L"",
                              L"providerfilename\\d+", L"", L""));
  EXPECT_EQ(
      Lines("a_14 :"),
      Golden({"a_14 : beg",
              R"(a_14 : key : "HKEY_LOCAL_MACHINE\SOFTWARE\Prov" : r_val : "providerfilename\d+")",
              R"(a_14 : matched : val : "ProviderFilename1")",
              R"(a_14 : matched : val : "providerfilename12")", "a_14 : end"}));
  EXPECT_EQ(records().size(), 2u);
}

// Below Cls the tree has a handler under A, an empty key B in the first Wow6432Node, and another
// handler in a Wow6432Node inside that one. The walk has to log B, which shows that it entered the
// first node, and nothing of C, which shows that it left out the nested one.
TEST_F(AutorunProcessorsTest, TheHandlerSearchEntersOneWow6432NodeAndSkipsANestedOne) {
  const std::string id = "{0F0F0F0F-1111-2222-3333-444455556666}";
  MakeFile(L"C:\\Ext\\menu.dll");
  Regtool("set 'HKLM\\SOFTWARE\\Cls\\A\\ShellEx\\ContextMenuHandlers\\Foo' '' REG_SZ '" + id + "'");
  Regtool("add 'HKLM\\SOFTWARE\\Cls\\Wow6432Node\\B'");
  // IconHandler fits the handler pattern and carries the same class id, so entering the nested
  // node would add lines to the log expected below.
  Regtool(
      "set 'HKLM\\SOFTWARE\\Cls\\Wow6432Node\\Wow6432Node\\C\\ShellEx\\IconHandler' '' REG_SZ '" +
      id + "'");
  Regtool("set 'HKLM\\SOFTWARE\\Classes\\CLSID\\" + id +
          "\\InProcServer32' '' REG_SZ 'C:\\Ext\\menu.dll'");
  const auto processor = Processor();
  EXPECT_TRUE(processor->a_18(type::shell_extensions, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Cls",
                              L"ShellEx", L"\\w*handler\\w*", L"", L""));
  // At each key the walk first looks for ShellEx below the children and reports the hits, then
  // descends into those children. Foo is thus reported once, while the walk stands at Cls, and the
  // later visits to A, ShellEx, ContextMenuHandlers and Foo log just their key. The double space
  // before one "full matched subkey" belongs to the text.
  EXPECT_EQ(
      Lines("a_18 :"),
      Golden(
          {"a_18 : beg",
           R"(a_18 : key : "HKEY_LOCAL_MACHINE\SOFTWARE\Cls")",
           R"(a_18 : subkey : "HKEY_LOCAL_MACHINE\SOFTWARE\Cls\A\ShellEx")",
           R"(a_18 : full matched key : "HKEY_LOCAL_MACHINE\SOFTWARE\Cls\A\ShellEx\ContextMenuHandlers")",
           R"(a_18 :  full matched subkey : "HKEY_LOCAL_MACHINE\SOFTWARE\Cls\A\ShellEx\ContextMenuHandlers\Foo")",
           R"(a_18 : full matched subkey val : "{0F0F0F0F-1111-2222-3333-444455556666}")",
           "a_18 : beg",
           R"(a_18 : key : "HKEY_LOCAL_MACHINE\SOFTWARE\Cls\A")",
           "a_18 : beg",
           R"(a_18 : key : "HKEY_LOCAL_MACHINE\SOFTWARE\Cls\A\ShellEx")",
           "a_18 : beg",
           R"(a_18 : key : "HKEY_LOCAL_MACHINE\SOFTWARE\Cls\A\ShellEx\ContextMenuHandlers")",
           "a_18 : beg",
           R"(a_18 : key : "HKEY_LOCAL_MACHINE\SOFTWARE\Cls\A\ShellEx\ContextMenuHandlers\Foo")",
           "a_18 : end",
           "a_18 : end",
           "a_18 : end",
           "a_18 : end",
           "a_18 : beg",
           R"(a_18 : key : "HKEY_LOCAL_MACHINE\SOFTWARE\Cls\Wow6432Node")",
           "a_18 : beg",
           R"(a_18 : key : "HKEY_LOCAL_MACHINE\SOFTWARE\Cls\Wow6432Node\B")",
           "a_18 : end",
           "a_18 : end",
           "a_18 : end"}));
  // The merged view HKEY_CLASSES_ROOT shows the machine's class first; the
  // machine's own key names the same file, already attached, and its direct
  // hit is reported without it.
  EXPECT_EQ(Summary(),
            (std::vector<std::wstring>{L"HKEY_CLASSES_ROOT\\CLSID\\{0F0F0F0F-1111-2222-3333-"
                                       L"444455556666}\\InProcServer32||c:\\ext\\menu.dll",
                                       L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\{0F0F0F0F-"
                                       L"1111-2222-3333-444455556666}\\InProcServer32||"}));
}

// The chain is Deep plus 520 nested keys, 521 in all, which is more than the walk may enter. It
// enters Deep and the 511 keys below it, then turns back and still returns true, so reaching the
// limit is no failure.
TEST_F(AutorunProcessorsTest, TheHandlerSearchDoesNotDescendBelowTheDeepestKeyWindowsAllows) {
  std::string path = "HKLM\\SOFTWARE\\Deep";
  for (int i = 0; i < 520; ++i) path += "\\k";
  Regtool("add '" + path + "'");
  int stops_checked = 0;
  // The counter is raised before it is compared, so this callback returns true whenever it is
  // called, and the walk goes on to its full depth with it.
  const auto processor = Processor(0, 0, [&] { return ++stops_checked > 0; });
  EXPECT_TRUE(processor->a_18(type::shell_extensions, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Deep",
                              L"ShellEx", L"\\w*handler\\w*", L"", L""));
  EXPECT_EQ(Lines("a_18 : beg").size(), 512u);
  // As many ends as beginnings: the levels that were entered are also left in the normal way.
  EXPECT_EQ(Lines("a_18 : end").size(), 512u);
}

TEST_F(AutorunProcessorsTest, SubkeyPatternsAndDataPatternsMatchWhole) {
  // The value further down holds the bare name notepad.exe, which resolves through Path because
  // the processor is made with search_path.
  platform::SetEnvironmentVariable(L"Path", L"C:\\Windows");
  MakeFile(L"C:\\Windows\\notepad.exe");
  // This key has a ShellNew as well, but its name lacks the leading dot and is not "*", so it must
  // not appear among the matches.
  Regtool("add 'HKLM\\SOFTWARE\\Ext\\txtfile\\ShellNew'");
  Regtool("add 'HKLM\\SOFTWARE\\Ext\\.txt\\ShellNew\\{11111111-2222-3333-4444-555555555555}'");
  Regtool("add 'HKLM\\SOFTWARE\\Ext\\*\\ShellNew'");
  Regtool("set 'HKLM\\SOFTWARE\\Exts\\.txt\\OpenWithList' a REG_SZ 'notepad.exe'");
  // The fifth-string counterpart here is a pattern on the data, not on the name: "notepad.exe"
  // fits .+\.exe and "ab" does not, so MRUList gives no match.
  Regtool("set 'HKLM\\SOFTWARE\\Exts\\.txt\\OpenWithList' MRUList REG_SZ 'ab'");
  const auto processor = Processor(system_audit::area_scanner::options::search_path);
  EXPECT_TRUE(processor->a_19(type::explorer, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Ext", L"\\.\\w*|\\*",
                              L"ShellNew", L"", L""));
  EXPECT_TRUE(processor->a_21(type::explorer, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Exts", L"\\.\\w+",
                              L"OpenWithList", L".+\\.exe", L""));
  // "*" comes before ".txt" although it was added later, so the expected order is not that of
  // creation.
  EXPECT_EQ(
      Lines("matched"),
      Golden({R"(a_19 : matched : key : "*")", R"(a_19 : matched : key : ".txt")",
              R"(a_21 : matched : key : ".txt")", R"(a_21 : matched : val : "notepad.exe")"}));
  // The class id key under .txt\ShellNew shows up in a line of a_6, which means a_19 passes the
  // key it matched on to a_6.
  EXPECT_EQ(Lines("a_6 : subkey"),
            Golden({R"(a_6 : subkey : "{11111111-2222-3333-4444-555555555555}")"}));
  EXPECT_EQ(
      Summary(),
      (std::vector<std::wstring>{
          L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Exts\\.txt\\OpenWithList|a|C:\\Windows\\notepad.exe"}));
}

// The script's full path is put together from FileSysPath, the folder that goes with the key's
// last name, and the Script value: C:\Policy, Startup and a.cmd give
// c:\policy\scripts\startup\a.cmd.
TEST_F(AutorunProcessorsTest, PolicyScriptsComeFromTheirOwnScriptsFolder) {
  const struct {
    const char* key;
    const wchar_t* folder;
  } cases[] = {{"Startup", L"c:\\policy\\scripts\\startup\\"},
               {"Shutdown", L"c:\\policy\\scripts\\shutdown\\"}};
  for (const auto& c : cases) {
    // Records of the round before would otherwise come first in Summary and break the comparison.
    records_.clear();
    const std::string key = std::string("HKLM\\SOFTWARE\\Group Policy\\Scripts\\") + c.key;
    Regtool("set '" + key + "\\0' FileSysPath REG_SZ 'C:\\Policy'");
    Regtool("set '" + key + "\\0\\0' Script REG_SZ 'a.cmd'");
    Regtool("set '" + key + "\\0\\1' Script REG_SZ 'b.cmd'");
    // Neither the records nor the log lines expected below hold anything from this branch.
    Regtool("set '" + key + "\\Wow6432Node\\0' Script REG_SZ 'a.cmd'");
    MakeFile(std::wstring(c.folder) + L"a.cmd");
    MakeFile(std::wstring(c.folder) + L"b.cmd");
    const auto processor = Processor();
    // Skips the five characters of "HKLM\" so that the long root name can be put in front.
    const std::wstring wkey(key.begin() + 5, key.end());
    EXPECT_TRUE(processor->a_30(type::logon, L"HKEY_LOCAL_MACHINE\\" + wkey, L"", L"", L"", L""));
    const std::wstring base = L"HKEY_LOCAL_MACHINE\\" + wkey + L"\\0\\";
    EXPECT_EQ(Summary(), (std::vector<std::wstring>{base + L"0||" + c.folder + L"a.cmd",
                                                    base + L"1||" + c.folder + L"b.cmd"}))
        << c.key;
  }
  // The log is not cut between the rounds, unlike the records, so one line from Startup and one
  // from Shutdown are expected.
  EXPECT_EQ(Lines("a_30 : val name"),
            Golden({R"(a_30 : val name : FileSysPath val : "C:\Policy")",
                    R"(a_30 : val name : FileSysPath val : "C:\Policy")"}));
}

// Two walks over the same three services. a_7 passes over A and C, which have no Parameters key,
// and goes on; a_4 ends at B once B cannot be opened, so C is never reached. Both return true, so
// the result alone does not tell a caller that a walk was cut short.
TEST_F(AutorunProcessorsTest, ServiceWalksSkipOrEndAtUnreadableServices) {
  MakeFile(L"C:\\Svc\\b.dll");
  MakeFile(L"C:\\Svc\\a.exe");
  MakeFile(L"C:\\Svc\\c.exe");
  Regtool("set 'HKLM\\SOFTWARE\\Services\\A' ImagePath REG_SZ 'C:\\Svc\\a.exe'");
  Regtool("set 'HKLM\\SOFTWARE\\Services\\B\\Parameters' ServiceDll REG_SZ 'C:\\Svc\\b.dll'");
  Regtool("set 'HKLM\\SOFTWARE\\Services\\C' ImagePath REG_SZ 'C:\\Svc\\c.exe'");
  const std::wstring services = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Services";
  {
    const auto processor = Processor();
    EXPECT_TRUE(processor->a_7(type::services, services, L"Parameters", L"ServiceDll", L"", L""));
    EXPECT_EQ(Lines("a_7 : subkey"),
              Golden({R"(a_7 : subkey : "HKEY_LOCAL_MACHINE\SOFTWARE\Services\B\Parameters")"}));
  }
  // Must come after the a_7 walk, which still has to read below B.
  platform::registry::InjectFaultForTesting(platform::registry::FaultPoint::kOpen,
                                            services + L"\\B", ERROR_ACCESS_DENIED);
  {
    const auto processor = Processor();
    EXPECT_TRUE(processor->a_4(type::services, services, L"", L"ImagePath", L"", L""));
    EXPECT_EQ(Lines("a_4 :"),
              Golden({"a_4 : beg", R"(a_4 : key : "HKEY_LOCAL_MACHINE\SOFTWARE\Services")",
                      R"(a_4 : subkey : "HKEY_LOCAL_MACHINE\SOFTWARE\Services\A")", "a_4 : end"}));
  }
  // The records of both walks stand in the order of the calls. C is missing although its program
  // exists, because a_4 ended before it.
  EXPECT_EQ(Summary(),
            (std::vector<std::wstring>{services + L"\\B\\Parameters|ServiceDll|c:\\svc\\b.dll",
                                       services + L"\\A|ImagePath|c:\\svc\\a.exe"}));
}

// First a_1 is stopped: it returns false and its log breaks off without an "end" line. Then a_25
// runs unhindered over both users, and the one value found under each gives two records.
TEST_F(AutorunProcessorsTest,
       SingleValueProcessorsHandAStopStraightBackAndPerUserFormsRunTheirBase) {
  MakeFile(L"C:\\Apps\\one.exe");
  MakeFile(L"C:\\Apps\\two.exe");
  Regtool("set 'HKLM\\SOFTWARE\\Users\\S-1\\Run' go REG_SZ 'C:\\Apps\\one.exe'");
  Regtool("set 'HKLM\\SOFTWARE\\Users\\S-2\\Run' go REG_SZ 'C:\\Apps\\two.exe'");
  {
    const auto processor = Processor(0, 1);
    EXPECT_FALSE(processor->a_1(type::run, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Users\\S-1\\Run", L"",
                                L"go", L"", L""));
    EXPECT_EQ(Lines("a_1 :"),
              Golden({"a_1 : beg",
                      R"(a_1 : key : "HKEY_LOCAL_MACHINE\SOFTWARE\Users\S-1\Run" : val : "go")"}));
  }
  // Drops what the stopped run left, so that the count at the end covers a_25 alone.
  records_.clear();
  const auto processor = Processor();
  EXPECT_TRUE(
      processor->a_25(type::run, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Users", L"Run", L"go", L"", L""));
  EXPECT_EQ(
      Lines("a_25 :"),
      Golden({"a_25 : beg", R"(a_25 : key : "HKEY_LOCAL_MACHINE\SOFTWARE\Users")",
              R"(a_25 : subkey : "HKEY_LOCAL_MACHINE\SOFTWARE\Users\S-1\Run")",
              R"(a_25 : subkey : "HKEY_LOCAL_MACHINE\SOFTWARE\Users\S-2\Run")", "a_25 : end"}));
  EXPECT_EQ(records().size(), 2u);
}

// Each per-subkey form runs its base on key\S\second with the strings moved
// along as the base expects them: the base's key line shows them.
TEST_F(AutorunProcessorsTest, PerSubkeyFormsHandTheirStringsToTheirBase) {
  // The key holds no values: the base gets far enough to log its key line and has nothing to
  // resolve.
  Regtool("add 'HKLM\\SOFTWARE\\PerUser\\S-1\\Sub'");
  using processor_fn =
      bool (reg_key_processor::*)(type, const std::wstring&, const std::wstring&,
                                  const std::wstring&, const std::wstring&, const std::wstring&);
  const std::string p = R"(HKEY_LOCAL_MACHINE\SOFTWARE\PerUser\S-1\Sub)";
  // The strings "3rd", "4th" and "5th" differ so that a base's key line shows which one landed
  // where. For a_22, the base a_21 must show "3rd" as its key pattern and "5th" as its value
  // pattern.
  const struct {
    const char* label;
    processor_fn fn;
    std::string base_key_line;
  } cases[] = {
      {"a_10", &reg_key_processor::a_10, "a_2 : key : \"" + p + "\""},
      {"a_11", &reg_key_processor::a_11, "a_4 : key : \"" + p + "\""},
      {"a_15", &reg_key_processor::a_15, "a_14 : key : \"" + p + "\" : r_val : \"3rd\""},
      {"a_16", &reg_key_processor::a_16, "a_6 : key : \"" + p + "\""},
      {"a_17", &reg_key_processor::a_17, "a_12 : key : \"" + p + "\""},
      {"a_20", &reg_key_processor::a_20, "a_19 : key : \"" + p + "\" : r_key : \"3rd\""},
      {"a_22", &reg_key_processor::a_22,
       "a_21 : key : \"" + p + "\" : r_key : \"3rd\" : r_val : \"5th\""},
      {"a_23", &reg_key_processor::a_23, "a_18 : key : \"" + p + "\""},
      {"a_25", &reg_key_processor::a_25, "a_1 : key : \"" + p + "\" : val : \"3rd\""},
      {"a_27", &reg_key_processor::a_27, "a_8 : key : \"" + p + "\""},
  };
  for (const auto& c : cases) {
    Mark();
    const auto processor = Processor();
    // The inner parentheses are needed because a call binds tighter than the .* operator.
    EXPECT_TRUE(((*processor).*c.fn)(type::run, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\PerUser", L"Sub",
                                     L"3rd", L"4th", L"5th"))
        << c.label;
    const std::string label = c.label;
    EXPECT_EQ(Lines(label + " :"),
              Golden({(label + " : beg").c_str(),
                      (label + R"( : key : "HKEY_LOCAL_MACHINE\SOFTWARE\PerUser")").c_str(),
                      (label + " : subkey : \"" + p + "\"").c_str(), (label + " : end").c_str()}))
        << label;
    // One user key means one run of the base, so its key line must appear exactly once.
    EXPECT_EQ(Lines(c.base_key_line).size(), 1u) << label << ": " << c.base_key_line;
  }
  // a_26 runs a_25 per user, which runs a_1 per class below it.
  Mark();
  // Traced through the calls: a_26 goes from PerUser to S-1\Sub, a_25 goes from there to
  // {C}\InprocServer32, and a_1 logs that full path as its key.
  Regtool("set 'HKLM\\SOFTWARE\\PerUser\\S-1\\Sub\\{C}\\InprocServer32' '' REG_SZ 'x'");
  EXPECT_TRUE(Processor()->a_26(type::com, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\PerUser", L"Sub",
                                L"InprocServer32", L"", L""));
  EXPECT_EQ(
      Lines("a_1 : key"),
      Golden(
          {R"(a_1 : key : "HKEY_LOCAL_MACHINE\SOFTWARE\PerUser\S-1\Sub\{C}\InprocServer32" : val : "")"}));
}

}  // namespace
