#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "interpreter/recognition.h"

namespace {

using namespace interpreter::services::recognition;
using Files = std::vector<std::wstring>;

const RecognizerEngine& Engine() {
  static const RecognizerEngine engine;
  return engine;
}

// The table's pattern texts, written from the published table (id, name, text).
TEST(RecognizerPatterns, EveryEntryCompilesTheGoldenText) {
  const char* dir = std::getenv("VELTA_TEST_DATA");
  ASSERT_NE(dir, nullptr);
  std::wifstream in(std::string(dir) + "/recognizer_patterns.txt");
  ASSERT_TRUE(in);
  std::wstring line;
  std::size_t count = 0;
  while (std::getline(in, line)) {
    std::wistringstream fields(line);
    std::wstring id, name, pattern;
    std::getline(fields, id, L'\t');
    std::getline(fields, name, L'\t');
    std::getline(fields, pattern);
    SCOPED_TRACE(name);
    const auto found = Engine().entries().find(std::stoi(id));
    ASSERT_NE(found, Engine().entries().end());
    const auto* recognizer = found->second.target<RegexRecognizer>();
    ASSERT_NE(recognizer, nullptr);
    EXPECT_EQ(recognizer->expression().pattern(), pattern);
    EXPECT_EQ(MakeRecognizerPattern(recognizer->extensions()), pattern);
    EXPECT_EQ(recognizer->filter() != nullptr, id == L"1");
    ++count;
  }
  EXPECT_EQ(count, 31u);
  EXPECT_EQ(Engine().entries().size(), 31u);
}

TEST(RecognizerPatterns, CommandProcessorPatternIsTheDocumentedText) {
  EXPECT_EQ(
      MakeRecognizerPattern({L"bat", L"cmd"}),
      LR"((?:[\w]\:|\\?)(\\|\/|[^<>:"\?\*\|])+(\.(([\w]*)|bat|cmd))(:[^\\ / :\\*\\ ? \"<>\\|]*)*)");
}

struct Case {
  const char* name;
  RecognizeRequest request;
  Files expected;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class RecognizeTest : public ::testing::TestWithParam<Case> {};

TEST_P(RecognizeTest, FindsTheFiles) {
  EXPECT_EQ(Engine().Recognize(GetParam().request).Files, GetParam().expected);
}

constexpr wchar_t kCmdImage[] = L"C:\\Windows\\System32\\cmd.exe";

RecognizeRequest Args(std::int32_t id, Files args, std::wstring cwd = L"C:\\work",
                      std::wstring image = L"C:\\Windows\\System32\\x.exe") {
  return {id, std::move(image), std::move(cwd), std::move(args), false};
}
RecognizeRequest ByExt(std::int32_t id, Files args) {
  return {id, L"C:\\p\\x.exe", L"C:\\work", std::move(args), true};
}

INSTANTIATE_TEST_SUITE_P(
    ArgumentMode, RecognizeTest,
    ::testing::Values(
        Case{"NoEntryFor17", Args(17, {L"msbuild.exe", L"C:\\a.proj"}), {}},
        Case{"NoEntryFor20", Args(20, {L"installutil.exe", L"C:\\a.dll"}), {}},
        Case{"NoEntryFor13", Args(13, {L"x.exe", L"C:\\a.txt"}), {}},
        Case{"NoEntryFor0", Args(0, {L"x.exe", L"C:\\a.txt"}), {}},
        Case{"FewerThanTwoArguments", Args(1, {L"a.bat"}), {}},
        Case{"CurrentDirectoryFirstThenImageDirectory",
             Args(1, {L"cmd.exe", L"/c", L"script.bat"}, L"C:\\work", kCmdImage),
             {L"C:\\work\\script.bat", L"C:\\Windows\\System32\\script.bat"}},
        Case{"SameDirectoriesGiveOnePath",
             Args(1, {L"cmd.exe", L"/c", L"script.bat"}, L"C:\\Windows\\System32", kCmdImage),
             {L"C:\\Windows\\System32\\script.bat"}},
        Case{"DirectoriesDifferingInCaseGiveBoth",
             Args(1, {L"cmd.exe", L"script.bat"}, L"c:\\windows\\system32", kCmdImage),
             {L"c:\\windows\\system32\\script.bat", L"C:\\Windows\\System32\\script.bat"}},
        Case{
            "CommandProcessorSkipsSwitchesAndEmptyArguments",
            Args(1, {L"cmd.exe", L"/x.bat", L"-y.bat", L"", L"z.bat"}, L"C:\\w", L"C:\\w\\cmd.exe"),
            {L"C:\\w\\z.bat"}},
        Case{"PowershellExaminesSwitches",
             Args(21, {L"powershell.exe", L"-File", L"-s.ps1"}, L"C:\\w", L"C:\\w\\p.exe"),
             {L"C:\\w\\-s.ps1"}},
        Case{"AnyDottedPathMatchesInArgumentMode",
             Args(1, {L"cmd.exe", L"notes.txt"}, L"C:\\w", L"C:\\w\\cmd.exe"),
             {L"C:\\w\\notes.txt"}},
        Case{"AbsoluteWithSlashesOnce",
             Args(21, {L"powershell.exe", L"C:/scripts/run.ps1"}),
             {L"C:\\scripts\\run.ps1"}},
        Case{"UncIsAbsolute",
             Args(5, {L"cscript.exe", L"\\\\server\\share\\a.vbs"}),
             {L"\\\\server\\share\\a.vbs"}},
        Case{"RelativeIsJoinedNotNormalised",
             Args(5, {L"cscript.exe", L"..\\a.js"}),
             {L"C:\\work\\..\\a.js", L"C:\\Windows\\System32\\..\\a.js"}},
        Case{"TrailingBackslashGetsNoSecond",
             Args(5, {L"cscript.exe", L"a.js"}, L"C:\\work\\", L"C:\\work\\cscript.exe"),
             {L"C:\\work\\a.js", L"C:\\work\\a.js"}},
        Case{"StreamSuffixIsKept",
             Args(28, {L"winword.exe", L"C:\\x\\a.txt:hidden"}),
             {L"C:\\x\\a.txt:hidden"}},
        Case{"NoDotNoFile", Args(22, {L"perl.exe", L"-e", L"C:\\scripts\\run"}), {}},
        Case{"SeveralMatchesInOneArgument",
             Args(23, {L"python.exe", L"a.py|c:\\b.py"}),
             {L"C:\\work\\a.py", L"C:\\Windows\\System32\\a.py", L"c:\\b.py"}},
        Case{"EmptyCurrentDirectoryKeepsTheMatchAlone",
             Args(23, {L"python.exe", L"dir/a.py"}, L"", L"C:\\py\\python.exe"),
             {L"dir\\a.py", L"C:\\py\\dir\\a.py"}},
        Case{"ImageAtTheRoot",
             Args(23, {L"python.exe", L"a.py"}, L"D:\\w", L"C:\\python.exe"),
             {L"D:\\w\\a.py", L"C:\\a.py"}},
        Case{"QuotedPathStopsAtTheQuote",
             Args(24, {L"ruby.exe", L"\"C:\\r\\a.rb\""}),
             {L"C:\\r\\a.rb"}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    ExtensionMode, RecognizeTest,
    ::testing::Values(
        Case{"UpperCaseExtensionReturnedUnchanged",
             ByExt(28, {L"winword.exe", L"C:\\docs\\report.DOCX"}),
             {L"C:\\docs\\report.DOCX"}},
        Case{"OnlyTheLastExtensionCounts",
             ByExt(28, {L"winword.exe", L"C:\\docs\\archive.tar.gz"}),
             {}},
        Case{"NameEndingInADot", ByExt(28, {L"winword.exe", L"C:\\x\\file."}), {}},
        Case{"DotInTheDirectoryOnly", ByExt(28, {L"winword.exe", L"C:\\dir.old\\file"}), {}},
        Case{"FilterIsIgnored", ByExt(1, {L"cmd.exe", L"C:\\a\\b.cmd"}), {L"C:\\a\\b.cmd"}},
        Case{"SwitchLikeArgumentIsExaminedToo", ByExt(1, {L"cmd.exe", L"-b.BAT"}), {L"-b.BAT"}},
        Case{"TxtIsNotACommandFile", ByExt(1, {L"cmd.exe", L"C:\\a\\b.txt"}), {}},
        Case{"DotAlone", ByExt(28, {L"winword.exe", L"."}), {}},
        Case{"ForwardSlashSeparatesTheName", ByExt(28, {L"winword.exe", L"C:/a.doc/x"}), {}},
        Case{"NoEntry", ByExt(17, {L"msbuild.exe", L"a.proj"}), {}},
        Case{"ProgramItselfIsNotExamined", ByExt(28, {L"a.doc"}), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageDirectory, RemovesTheLastComponentButNeverTheRoot) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"C:\\Windows\\System32\\cmd.exe", L"C:\\Windows\\System32"},
      {L"C:\\cmd.exe", L"C:\\"},
      {L"C:/a/b.exe", L"C:\\a"},
      {L"C:\\a\\\\b.exe", L"C:\\a"},
      {L"cmd.exe", L""},
      {L"C:cmd.exe", L"C:"},
      {L"C:\\", L"C:\\"},
      {L"\\\\srv\\share\\x.exe", L"\\\\srv\\share"},
      {L"\\\\srv\\x.exe", L"\\\\srv\\"},
      {L"", L""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(ImageDirectory(path), expected) << path;
}

TEST(WindowsPath, AbsoluteNeedsARootNameAndARootDirectory) {
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"C:\\a.txt", true}, {L"c:\\", true},       {L"C:a.txt", false},
      {L"\\a.txt", false},  {L"\\\\srv\\a", true}, {L"\\\\srv", false},
      {L"\\\\\\a", false},  {L"1:\\a.txt", false}, {L"a.txt", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(IsAbsoluteWindowsPath(path), expected) << path;
  }
  EXPECT_EQ(JoinWindowsPath(L"C:", L"a.txt"), L"C:a.txt");
  EXPECT_EQ(JoinWindowsPath(L"C:/w", L"a.txt"), L"C:\\w\\a.txt");
  EXPECT_EQ(JoinWindowsPath(L"C:\\w", L"\\a.txt"), L"C:\\w\\a.txt");
  EXPECT_EQ(JoinWindowsPath(L"", L"a.txt"), L"a.txt");
  EXPECT_EQ(JoinWindowsPath(L"C:\\w", L""), L"C:\\w");
}

}  // namespace
