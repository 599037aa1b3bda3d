#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interpreter/categorization.h"

namespace {

using namespace interpreter::services::categorization;

struct Case {
  const char* name;
  CategorizeRequest request;
  CategorizeResult expected;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class CategorizeTest : public ::testing::TestWithParam<Case> {};

TEST_P(CategorizeTest, AnswersTheWinningProduction) {
  auto engine = BuildReteCategorizerEngine();
  const CategorizeResult got = engine->Categorize(GetParam().request);
  EXPECT_EQ(got.Interpreter, GetParam().expected.Interpreter);
  EXPECT_EQ(got.Category, GetParam().expected.Category);
}

// Asked twice, the remembering categorizer answers as the rules do both times.
TEST_P(CategorizeTest, RememberedAnswersAreTheRulesAnswers) {
  RememberingCategorizer remembering(BuildReteCategorizerEngine());
  for (int round = 0; round < 2; ++round) {
    const CategorizeResult got = remembering.Categorize(GetParam().request);
    EXPECT_EQ(got, GetParam().expected) << round;
  }
}

CategorizeRequest Named(const wchar_t* file) {
  return {.FileName = file};
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CategorizeTest,
    ::testing::Values(
        Case{"Empty", {}, {0, 0}},
        Case{"NotepadWithoutVersionTexts", Named(L"notepad.exe"), {0, 0}},
        Case{"CmdUpperCase", Named(L"CMD.EXE"), {1, 1}},
        Case{"MsbuildHasNoRecognizerButACategory", Named(L"msbuild.exe"), {17, 1}},
        Case{"InstallUtil", Named(L"installutil.exe"), {20, 1}},
        Case{"ExcelAlone", Named(L"excel.exe"), {29, 2}},
        Case{"ExcelWithOfficeTexts",
             {.FileName = L"excel.exe",
              .VendorName = L"Microsoft Corporation",
              .ProductName = L"Microsoft Office"},
             {28, 2}},
        Case{"ExcelWithLowerCaseVendorIsNotExact",
             {.FileName = L"excel.exe",
              .VendorName = L"microsoft corporation",
              .ProductName = L"Microsoft Office"},
             {29, 2}},
        Case{"RenamedPowershellByVersionTexts",
             {.FileName = L"x.exe",
              .VendorName = L"Microsoft Corporation",
              .FileDescription = L"Windows PowerShell",
              .OriginalFileName = L"PowerShell.exe"},
             {21, 1}},
        Case{"RenamedPowershellVersionTextsIgnoreCase",
             {.FileName = L"x.exe",
              .VendorName = L"MICROSOFT CORPORATION",
              .FileDescription = L"windows powershell",
              .OriginalFileName = L"powershell.EXE"},
             {21, 1}},
        Case{"PowershellWithoutVendor",
             {.FileName = L"x.exe",
              .FileDescription = L"Windows PowerShell",
              .OriginalFileName = L"PowerShell.exe"},
             {0, 0}},
        Case{"PowershellWithoutDescription",
             {.FileName = L"x.exe",
              .VendorName = L"Microsoft Corporation",
              .OriginalFileName = L"PowerShell.exe"},
             {0, 0}},
        Case{"PowershellWithoutOriginalName",
             {.FileName = L"x.exe",
              .VendorName = L"Microsoft Corporation",
              .FileDescription = L"Windows PowerShell"},
             {0, 0}},
        Case{"PythonWithPublisherTexts",
             {.FileName = L"python.exe",
              .VendorName = L"Python Software Foundation",
              .ProductName = L"Python"},
             {23, 1}},
        Case{"PythonWithLowerCaseProduct",
             {.FileName = L"python.exe",
              .VendorName = L"Python Software Foundation",
              .ProductName = L"python"},
             {23, 1}},
        Case{"Pythonw", Named(L"PythonW.exe"), {23, 1}},
        Case{"RenamedRegByOriginalName",
             {.FileName = L"x.exe", .OriginalFileName = L"REG.EXE"},
             {2, 1}},
        Case{"RegByAnyField", {.FileName = L"x.exe", .FileDescription = L"Reg.exe"}, {2, 1}},
        Case{"RegByFileName", Named(L"reg.exe"), {2, 1}},
        Case{"RegeditAndRegTieGoesToTheEarlierAdded",
             {.FileName = L"regedit.exe", .OriginalFileName = L"reg.exe"},
             {2, 1}},
        Case{"RegOutranksCmd", {.FileName = L"cmd.exe", .OriginalFileName = L"reg.exe"}, {2, 1}},
        Case{"Regedt32", Named(L"regedt32.exe"), {4, 1}},
        Case{"Regsvr32", Named(L"REGSVR32.exe"), {14, 1}},
        Case{"Msedge", Named(L"msedge.exe"), {34, 2}},
        Case{"PdfReader", Named(L"MicrosoftPdfReader.exe"), {34, 2}},
        Case{"EdgeLowerCase", Named(L"microsoftedgecp.exe"), {34, 2}},
        Case{"BrowserBroker", Named(L"browser_broker.exe"), {34, 2}},
        Case{"AutoIt64", Named(L"autoit3_x64.exe"), {27, 1}},
        Case{"AutoHotkeyU64", Named(L"AutoHotkeyU64.exe"), {26, 1}},
        Case{"WordByOfficeTextsOutranksOtherNames",
             {.FileName = L"powerpnt.exe",
              .VendorName = L"Microsoft Corporation",
              .ProductName = L"Microsoft Office"},
             {28, 2}},
        Case{"FilePathIsNotAFileName", {.FilePath = L"cmd.exe"}, {0, 0}},
        Case{"AcrobatReader", Named(L"AcroRd32.exe"), {32, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Categorize, NoFactSurvivesACall) {
  auto engine = BuildReteCategorizerEngine();
  EXPECT_EQ(engine->Categorize(Named(L"cmd.exe")), (CategorizeResult{1, 1}));
  EXPECT_EQ(engine->Categorize({}), (CategorizeResult{0, 0}));
  EXPECT_EQ(engine->Categorize({.FileName = L"excel.exe",
                                .VendorName = L"Microsoft Corporation",
                                .ProductName = L"Microsoft Office"}),
            (CategorizeResult{28, 2}));
  EXPECT_EQ(engine->Categorize(Named(L"excel.exe")), (CategorizeResult{29, 2}));
  const auto& rete_engine = dynamic_cast<const ReteCategorizerEngine&>(*engine);
  EXPECT_EQ(rete_engine.network().facts(), 0);
  EXPECT_TRUE(rete_engine.network().activated_productions()->empty());
}

TEST(Categorize, FactsFollowTheFieldOrderWithProductBeforeVendor) {
  const auto facts = ReteCategorizerEngine::CreateFacts({.FileName = L"a.exe",
                                                         .FilePath = L"C:\\a.exe",
                                                         .VendorName = L"V",
                                                         .ProductName = L"P",
                                                         .FileDescription = L"D",
                                                         .OriginalFileName = L"O"});
  std::vector<std::wstring> got;
  for (const auto& f : facts) {
    EXPECT_EQ(std::get<std::wstring>(f.get(0).get_value()), L"*");
    got.push_back(std::get<std::wstring>(f.get(1).get_value()) + L"=" +
                  std::get<std::wstring>(f.get(2).get_value()));
  }
  EXPECT_EQ(got, (std::vector<std::wstring>{L"File.Name=a.exe", L"File.Path=C:\\a.exe",
                                            L"Product.Name=P", L"Vendor.Name=V",
                                            L"File.Description=D", L"File.OriginalName=O"}));
  EXPECT_TRUE(ReteCategorizerEngine::CreateFacts({.VendorName = L"V"}).size() == 1);
  EXPECT_TRUE(ReteCategorizerEngine::CreateFacts({}).empty());
}

// The productions in the order they enter the network, with their answers:
// ties between equal priorities are settled by this order.
TEST(Categorize, NetworkHoldsTheFiftyProductionsInTableOrder) {
  auto engine = BuildReteCategorizerEngine();
  const auto& network = dynamic_cast<const ReteCategorizerEngine&>(*engine).network();
  std::wstring got;
  for (const auto& p : network.productions()) {
    const auto& ip = dynamic_cast<const InterpreterProductionNode&>(*p);
    got += p->name() + L" " + std::to_wstring(ip.Interpreter) + L" " +
           std::to_wstring(ip.Category) + L" " + std::to_wstring(ip.Priority) + L" " +
           std::to_wstring(p->conditions().size()) + L"\n";
  }
  EXPECT_EQ(got,
            L"WindowsCommandProcessor 1 1 10 1\n"
            L"RegistryConsoleTool 2 1 70 1\n"
            L"RegistryEditor 3 1 70 1\n"
            L"RegistryEditorUtility 4 1 70 1\n"
            L"ConsoleBasedScriptHost 5 1 10 1\n"
            L"WindowsBasedScriptHost 6 1 10 1\n"
            L"MicrosoftManagementConsole 7 1 10 1\n"
            L"WindowsInstaller 8 1 10 1\n"
            L"HtmlApplicationHost 9 1 10 1\n"
            L"WindowsHostProcess 10 1 10 1\n"
            L"RunLegacyCplElevated 11 1 10 1\n"
            L"WindowsControlPanel 12 1 10 1\n"
            L"RegisterServer 14 1 70 1\n"
            L"WindowsApplicationAHost 15 1 10 1\n"
            L"HtmlHelpExecutable 16 1 10 1\n"
            L"MicrosoftBuildTool 17 1 10 1\n"
            L"NetServicesInstallationUtility 18 1 70 1\n"
            L"NetAssemblyRegistrationUtility 19 1 70 1\n"
            L"NetFrameworkInstallationUtility 20 1 70 1\n"
            L"PowershellInterpreter 21 1 10 1\n"
            L"PowershellInterpreter 21 1 90 3\n"
            L"PerlInterpreter 22 1 10 1\n"
            L"PythonInterpreter 23 1 50 1\n"
            L"PythonInterpreter 23 1 80 1\n"
            L"PythonInterpreter 23 1 100 3\n"
            L"RubyInterpreter 24 1 10 1\n"
            L"RubyInterpreter 24 1 10 1\n"
            L"JavaInterpreter 25 1 10 1\n"
            L"JavaInterpreter 25 1 10 1\n"
            L"AutoHotkeyInterpreter 26 1 10 1\n"
            L"AutoHotkeyInterpreter 26 1 10 1\n"
            L"AutoHotkeyInterpreter 26 1 10 1\n"
            L"AutoHotkeyInterpreter 26 1 10 1\n"
            L"AutoItInterpreter 27 1 10 1\n"
            L"AutoItInterpreter 27 1 10 1\n"
            L"AutoItInterpreter 27 1 10 1\n"
            L"WindowsWord 28 2 10 1\n"
            L"WindowsWord 28 2 100 2\n"
            L"WindowsExcel 29 2 10 1\n"
            L"WindowsWordpad 30 2 10 1\n"
            L"WindowsPowerpoint 31 2 10 1\n"
            L"AcrobatReader 32 2 10 1\n"
            L"GoogleChrome 33 2 10 1\n"
            L"MicrosoftEdge 34 2 10 1\n"
            L"MicrosoftEdge 34 2 10 1\n"
            L"MicrosoftEdge 34 2 10 1\n"
            L"MicrosoftEdge 34 2 10 1\n"
            L"MicrosoftEdge 34 2 10 1\n"
            L"MicrosoftEdge 34 2 10 1\n"
            L"msedge 34 2 10 1\n");
  EXPECT_EQ(network.productions().size(), 50u);
}

// Each condition as "identifier attribute predicate value", "=" standing for
// exact comparison: shows the variables, the one variable attribute and which
// values ignore case.
TEST(Categorize, ConditionsCarryTheVariablesAndPredicates) {
  auto engine = BuildReteCategorizerEngine();
  const auto& network = dynamic_cast<const ReteCategorizerEngine&>(*engine).network();
  auto text = [](const rete::field& f) { return std::get<std::wstring>(f.get_value()); };
  std::wstring got;
  for (const auto& p : network.productions()) {
    const auto& ip = dynamic_cast<const InterpreterProductionNode&>(*p);
    if (p->conditions().size() == 1 && ip.Interpreter != 2) continue;
    for (const auto& c : p->conditions()) {
      const auto& predicate = c.get(2).predicate();
      got += text(c.get(0)) + L" " + text(c.get(1)) + L" " +
             (predicate ? predicate->text() : std::wstring(L"=")) + L" " + text(c.get(2)) + L"\n";
      EXPECT_EQ(c.type(), rete::condition::positive);
    }
  }
  EXPECT_EQ(got,
            L"#File.Name #File.Name iequal reg.exe\n"
            L"#Vendor.Name Vendor.Name iequal Microsoft Corporation\n"
            L"#File.Description File.Description iequal Windows PowerShell\n"
            L"#File.OriginalName File.OriginalName iequal PowerShell.exe\n"
            L"#File.Name File.Name iequal python.exe\n"
            L"#Vendor.Name Vendor.Name = Python Software Foundation\n"
            L"#Product.Name Product.Name = Python\n"
            L"#Vendor.Name Vendor.Name = Microsoft Corporation\n"
            L"#Product.Name Product.Name = Microsoft Office\n");
}

// Counts the questions that reach it; its answer is the file name's length.
class CountingCategorizer : public Categorizer {
 public:
  explicit CountingCategorizer(int* asked) : asked_(asked) {}
  CategorizeResult Categorize(const CategorizeRequest& request) override {
    ++*asked_;
    return {static_cast<std::int32_t>(request.FileName.size()),
            static_cast<std::int32_t>(request.FilePath.size())};
  }

 private:
  int* asked_;
};

TEST(RememberingCategorizer, OnlyANewRequestReachesTheInnerCategorizer) {
  int asked = 0;
  RememberingCategorizer remembering(std::make_unique<CountingCategorizer>(&asked), 3);
  const CategorizeRequest base{.FileName = L"ab", .FilePath = L"c"};
  const struct {
    const char* name;
    CategorizeRequest request;
    bool reaches;
  } steps[] = {
      {"first", base, true},
      {"again", base, false},
      {"the same text split otherwise", {.FileName = L"a", .FilePath = L"bc"}, true},
      {"another vendor", {.FileName = L"ab", .FilePath = L"c", .VendorName = L"v"}, true},
      {"the original name alone differs",
       {.FileName = L"ab", .FilePath = L"c", .OriginalFileName = L"o"},
       true},
      {"a full table starts again", base, true},
      {"remembered after it", base, false},
  };
  for (const auto& step : steps) {
    const int before = asked;
    const CategorizeResult got = remembering.Categorize(step.request);
    EXPECT_EQ(asked - before, step.reaches ? 1 : 0) << step.name;
    EXPECT_EQ(got.Interpreter, static_cast<std::int32_t>(step.request.FileName.size()))
        << step.name;
    EXPECT_EQ(got.Category, static_cast<std::int32_t>(step.request.FilePath.size())) << step.name;
  }
}

}  // namespace
