#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "interpreter/bounded_regex.h"
#include "platform/base/handle.h"
#include "platform/fs/file_handle.h"
#include "platform/module/kernel32.h"
#include "tool/system_audit/autoruns/tests/autoruns_fixture.h"

namespace {

using namespace autoruns_testing;
namespace detail = autoruns::detail;
using autoruns::areas::type;
using system_audit::area_scanner;

// The expressions as the product's texts write them, read by the standard
// library's ECMAScript engine.
const wchar_t* const kPatterns[] = {
    LR"(\s*(\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}))",
    LR"(^\s*(?:(?:[a-z]:)|(?:%)|(?:\\))[^,:*?"<>|]*(?:.(?:exe|com|bat|cmd|dll|ax)\s*(?:$|")))",
    LR"(\s*["](?:(?:[a-z]:)|(?:%)|(?:\\))(?:(\s*)[^\s,:*?"<>|])*["]|((?:(?:[a-z]:)|(?:%)|(?:\\))(?:[^\s,:*?"<>|])*))",
    LR"(^\s*["](?:(\s*)[^\s,*?"<>|])+["]|((?:[^\s,*?"<>|])+))",
};

TEST(AutorunExpressions, TheBoundedEngineFindsWhatStdRegexFinds) {
  const wchar_t* const texts[] = {
      L"",
      L"   ",
      L"C:\\Windows\\notepad.exe",
      L"  \"C:\\Program Files\\App\\App.exe\" /min",
      L"%SystemRoot%\\system32\\rundll32.exe shell32.dll,Control_RunDLL",
      L"rundll32.exe C:\\x\\y.dll,Entry",
      L"\\??\\C:\\drv\\x.sys",
      L"{AAAAAAAA-bbbb-CCCC-dddd-0123456789ab}",
      L"x {12345678-1234-1234-1234-123456789012} y",
      L"{12345678-1234-1234-1234-12345678901}",
      L"\"unterminated C:\\a b",
      L"a,b,,c",
      L"C:\\a.exe\"tail",
      L"\\\\server\\share\\tool.cmd",
      L"D:\\ax",
      L"notepad",
      L"\"C:\\with space\\x.ax\"",
      L"C:\\a.EXE ",
  };
  for (std::size_t p = 0; p < std::size(kPatterns); ++p) {
    const std::wregex standard(kPatterns[p], std::regex::ECMAScript | std::regex::icase);
    const detail::regex_set& set = detail::expressions();
    const interpreter::services::recognition::BoundedRegex* bounded[] = {
        &set.class_id, &set.program_at_start, &set.path_token, &set.first_token};
    for (const wchar_t* text : texts) {
      std::wcmatch m;
      const bool found = std::regex_search(text, m, standard);
      const auto hit = detail::find_match(*bounded[p], text);
      ASSERT_EQ(found, hit.has_value()) << p << " " << testing::PrintToString(std::wstring(text));
      if (found) {
        EXPECT_EQ(static_cast<std::size_t>(m.position(0)), hit->first) << p;
        EXPECT_EQ(static_cast<std::size_t>(m.length(0)), hit->second) << p;
      }
    }
  }
}

TEST(AutorunExpressions, CommandLinesSplitIntoPathTokens) {
  const struct {
    const wchar_t* text;
    std::vector<std::wstring> tokens;
  } cases[] = {
      {L"", {}},
      {L"   ", {}},
      {L"\"C:\\Program Files\\App\\App.exe\" /min", {L"C:\\Program Files\\App\\App.exe", L"/min"}},
      {L"rundll32.exe shell32.dll,Control_RunDLL",
       {L"rundll32.exe", L"shell32.dll", L"Control_RunDLL"}},
      // The program expression wants the name's end at the end of the text;
      // the path expression then takes the program without its options.
      {L"C:\\Windows\\System32\\svchost.exe -k netsvcs",
       {L"C:\\Windows\\System32\\svchost.exe", L"-k", L"netsvcs"}},
      {L"C:\\Windows\\System32\\svchost.exe", {L"C:\\Windows\\System32\\svchost.exe"}},
      // A path anywhere is taken before the words in front of it.
      {L"cmd /c C:\\x\\a.bat", {L"C:\\x\\a.bat"}},
      {L",,,", {}},
  };
  for (const auto& c : cases) {
    const auto [found, tokens] = detail::split_command_line(c.text);
    EXPECT_EQ(found, !c.tokens.empty()) << testing::PrintToString(std::wstring(c.text));
    EXPECT_EQ(tokens, c.tokens) << testing::PrintToString(std::wstring(c.text));
  }
  const auto next = detail::next_path_token(L"  \"C:\\a b\\c.exe\" -x");
  EXPECT_TRUE(next.found);
  EXPECT_EQ(next.token, L"C:\\a b\\c.exe");
  EXPECT_EQ(next.rest, L" -x");
}

TEST(AutorunExpressions, ClassIdsPathShapesAndWowKeys) {
  EXPECT_EQ(detail::find_clsid(L"x  {12345678-ABCD-1234-1234-123456789012}\\y"),
            std::make_pair(true, std::wstring(L"{12345678-ABCD-1234-1234-123456789012}")));
  EXPECT_FALSE(detail::find_clsid(L"{12345678-ABCD-1234-1234-12345678901}").first);
  EXPECT_TRUE(detail::is_path_like(L"\\??\\C:\\drv\\x.sys"));
  EXPECT_TRUE(detail::is_path_like(L"%SystemRoot%\\x.exe"));
  EXPECT_FALSE(detail::is_path_like(L"notepad.exe"));
  EXPECT_FALSE(detail::is_path_like(L"\\??\\"));
  EXPECT_TRUE(detail::is_wow6432_key(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432NODE\\x"));
  EXPECT_FALSE(detail::is_wow6432_key(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow64"));
}

TEST_F(AutorunsTest, OnlyFilesThatOpenExist) {
  MakeFile(L"C:\\Data\\file.txt");
  std::filesystem::create_directories(platform::fs::ToHostPath(L"C:\\Data\\Folder"));
  const auto fifo = platform::fs::ToHostPath(L"C:\\Data\\fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(detail::file_exists(L"C:\\Data\\file.txt"));
  EXPECT_TRUE(detail::file_exists(L"c:\\data\\FILE.TXT"));
  EXPECT_FALSE(detail::file_exists(L"C:\\Data\\Folder"));
  EXPECT_FALSE(detail::file_exists(L"C:\\Data\\missing.txt"));
  EXPECT_FALSE(detail::file_exists(L""));
  // A FIFO nobody writes opens without waiting and is closed at once.
  detail::file_exists(L"C:\\Data\\fifo");
  // The volume forms open the volume, never a file; the other prefixed forms
  // name the file.
  EXPECT_FALSE(detail::file_exists(L"\\\\.\\C:"));
  EXPECT_FALSE(detail::file_exists(L"\\\\?\\C:"));
  EXPECT_TRUE(detail::file_exists(L"\\\\?\\c:\\data\\file.txt"));
  EXPECT_TRUE(detail::file_exists(L"\\??\\C:\\Data\\file.txt"));
}

// The check opens the file for reading while others may read it: a file
// another open holds for writing, or without sharing reads, is not there for
// the scan; one only read by others is, and the check leaves no open behind.
TEST_F(AutorunsTest, AFileHeldByAnotherOpenCountsOnlyWhenItSharesReading) {
  namespace fs = platform::fs;
  MakeFile(L"C:\\Data\\held.exe");
  const struct {
    DWORD access;
    DWORD share;
    bool exists;
  } cases[] = {
      {fs::GENERIC_READ, fs::FILE_SHARE_READ, true},
      {fs::GENERIC_READ, fs::FILE_SHARE_READ | fs::FILE_SHARE_WRITE, true},
      {fs::GENERIC_READ, 0, false},
      {fs::GENERIC_WRITE, fs::FILE_SHARE_READ | fs::FILE_SHARE_WRITE, false},
  };
  for (const auto& c : cases) {
    HANDLE holder = fs::CreateFileW(L"C:\\Data\\held.exe", c.access, c.share, nullptr,
                                    fs::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(detail::file_exists(L"c:\\data\\held.exe"), c.exists) << c.access << " " << c.share;
    platform::CloseHandle(holder);
  }
  // Nothing of the checks stays open: a writer that shares nothing opens.
  HANDLE writer = fs::CreateFileW(L"C:\\Data\\held.exe", fs::GENERIC_WRITE, 0, nullptr,
                                  fs::OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  platform::CloseHandle(writer);
}

TEST_F(AutorunsTest, AQuotedProgramWithAnOptionReportsTheProgramInLowerCase) {
  MakeFile(L"C:\\Program Files\\App\\App.exe");
  Regtool("set 'HKLM\\SOFTWARE\\Run' app REG_SZ '\"C:\\Program Files\\App\\App.exe\" /min'");
  const auto processor = Processor();
  EXPECT_TRUE(
      processor->a_1(type::run, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Run", L"", L"app", L"", L""));
  EXPECT_EQ(Summary(),
            (std::vector<std::wstring>{
                L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Run|app|c:\\program files\\app\\app.exe"}));
  const auto r = records().at(0);
  EXPECT_TRUE(r.on_disk);
  EXPECT_EQ(r.value_type, 1u);
  EXPECT_EQ(Lines("cfe : \"c:"),
            (std::vector<std::string>{"500 cfe : \"c:\\program files\\app\\app.exe\""}));
}

TEST_F(AutorunsTest, BareNamesAreLookedUpInPathAndTheSystemFolders) {
  platform::SetEnvironmentVariable(L"Path", L"C:\\Tools;C:\\Windows\\System32");
  platform::SetEnvironmentVariable(L"SystemRoot", L"C:\\Windows");
  MakeFile(L"C:\\Windows\\System32\\rundll32.exe");
  MakeFile(L"C:\\Windows\\System32\\shell32.dll");
  MakeFile(L"C:\\Tools\\shell32.dll");
  Regtool("set 'HKLM\\SOFTWARE\\Run' a REG_SZ 'rundll32 shell32.dll'");
  Regtool("set 'HKLM\\SOFTWARE\\Run' b REG_SZ 'rundll32.exe'");
  const auto processor = Processor(0x3);
  EXPECT_TRUE(processor->a_2(type::run, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Run", L"", L"", L"", L""));
  // The whole line names nothing; each token's hits go into one report, and
  // the second value finds only files already attached.
  EXPECT_EQ(Summary(),
            (std::vector<std::wstring>{
                L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Run|a|C:\\Windows\\System32\\rundll32.exe",
                L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Run|a|C:\\Tools\\shell32.dll,C:"
                L"\\Windows\\System32\\shell32.dll"}));
  // Each hit is logged, attached or not: "rundll32" twice, "shell32.dll"
  // three times, "rundll32.exe" twice; each of the four checks looks in
  // System32 through %Path% and through the system root.
  EXPECT_EQ(Lines("cfext : ").size(), 7u);
  EXPECT_EQ(Lines("cfe : path : \"C:\\Windows\\System32\\\"").size(), 8u);
}

// A search folder missing at a scan's first look is not looked into again by
// that scan; a name that leads out of it still is, and the next scan looks
// into the folder again.
TEST_F(AutorunsTest, ASearchFolderFoundMissingIsLookedIntoAgainOnlyByTheNextScan) {
  platform::SetEnvironmentVariable(L"Path", L"C:\\Tools\\Bin");
  platform::SetEnvironmentVariable(L"SystemRoot", L"C:\\Windows");
  MakeFile(L"C:\\Tools\\tool.exe");
  Regtool("set 'HKLM\\SOFTWARE\\Run' a REG_SZ 'tool.exe'");
  Regtool("set 'HKLM\\SOFTWARE\\Run' b REG_SZ '../tool.exe'");
  const std::wstring key = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Run";
  const std::vector<std::wstring> first = {key + L"|b|C:\\Tools\\Bin\\../tool.exe"};
  const auto scan = Processor(0x3);
  EXPECT_TRUE(scan->a_2(type::run, key, L"", L"", L"", L""));
  EXPECT_EQ(Summary(), first);
  MakeFile(L"C:\\Tools\\Bin\\tool.exe");
  Mark();
  EXPECT_TRUE(scan->a_2(type::run, key, L"", L"", L"", L""));
  EXPECT_EQ(Summary(), first);
  // The lines are those of every search all the same.
  EXPECT_EQ(Lines("cfe : path : \"C:\\Tools\\Bin\\\"").size(), 2u);
  EXPECT_TRUE(Processor(0x3)->a_2(type::run, key, L"", L"", L"", L""));
  auto both = first;
  both.push_back(key + L"|a|C:\\Tools\\Bin\\tool.exe");
  both.push_back(first.front());
  EXPECT_EQ(Summary(), both);
}

// Whether the process runs under WOW64 is asked when the scan starts: a
// native process's checks switch nothing, a WOW64 process's switch
// redirection off and back around each check, and when the question fails
// every check fails with it, as each one asked.
TEST_F(AutorunsTest, WhetherTheProcessRunsUnderWow64IsAskedOncePerScan) {
  namespace wow64 = platform::wow64_testing;
  MakeFile(L"C:\\Apps\\a.exe");
  Regtool("set 'HKLM\\SOFTWARE\\Run' a REG_SZ 'C:\\Apps\\a.exe'");
  Regtool("set 'HKLM\\SOFTWARE\\Run' b REG_SZ 'C:\\Apps\\a.exe /x'");
  const struct {
    const char* what;
    bool is_wow64;
    DWORD error;
    int questions, switches;
    std::size_t records;
  } cases[] = {
      {"native", false, 0, 2, 0, 2},
      // Four checks: the whole text of each value, then b's two tokens.
      {"wow64", true, 0, 2 + 4, 4, 2},
      // Each value's first check fails, and with it the value.
      {"failing", false, ERROR_ACCESS_DENIED, 2 + 2, 0, 0},
  };
  for (const auto& c : cases) {
    wow64::Reset();
    wow64::Current().is_wow64 = c.is_wow64;
    wow64::Current().is_wow64_error = c.error;
    records_.clear();
    EXPECT_TRUE(
        Processor()->a_2(type::run, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Run", L"", L"", L"", L""))
        << c.what;
    EXPECT_EQ(records().size(), c.records) << c.what;
    EXPECT_EQ(wow64::Current().is_wow64_calls, c.questions) << c.what;
    EXPECT_EQ(wow64::Current().disable_calls, c.switches) << c.what;
    EXPECT_EQ(wow64::Current().revert_calls, c.switches) << c.what;
    EXPECT_FALSE(wow64::RedirectionDisabled()) << c.what;
  }
  wow64::Reset();
}

TEST_F(AutorunsTest, AClassIdResolvesOncePerScanAndTheFifthRootIsRead) {
  const std::string id = "{0A0B0C0D-1111-2222-3333-444455556666}";
  MakeFile(L"C:\\Com\\server.dll");
  MakeFile(L"C:\\Com\\helper.exe");
  Regtool("set 'HKLM\\SOFTWARE\\Wow6432Node\\Classes\\CLSID\\" + id +
          "\\InProcServer32' '' REG_SZ 'C:\\Com\\server.dll'");
  Regtool("set 'HKLM\\SOFTWARE\\Run' first REG_SZ '" + id + "'");
  Regtool("set 'HKLM\\SOFTWARE\\Run' second REG_SZ 'C:\\Com\\helper.exe " + id + "'");
  const auto processor = Processor();
  EXPECT_TRUE(processor->a_2(type::com, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Run", L"", L"", L"", L""));
  const std::wstring wid(id.begin(), id.end());
  EXPECT_EQ(Summary(), (std::vector<std::wstring>{
                           L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Classes\\CLSID\\" + wid +
                               L"\\InProcServer32||c:\\com\\server.dll",
                           L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Run|second|c:\\com\\helper.exe"}));
  EXPECT_EQ(Lines("get_ar_by_clsid : key : ").size(), 5u);
}

TEST_F(AutorunsTest, MultiStringsAndCommaListsGiveTheirNonEmptyItems) {
  MakeFile(L"C:\\Lib\\a.dll");
  MakeFile(L"C:\\Lib\\b.dll");
  Regtool("set 'HKLM\\SOFTWARE\\Multi' list REG_MULTI_SZ 'C:\\Lib\\a.dll' '' 'C:\\Lib\\b.dll'");
  Regtool("set 'HKLM\\SOFTWARE\\Multi' csv REG_SZ 'C:\\Lib\\a.dll,,C:\\Lib\\b.dll'");
  {
    const auto processor = Processor();
    EXPECT_TRUE(processor->a_5(type::session_manager, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Multi", L"",
                               L"list", L"", L""));
    EXPECT_EQ(Lines("get_cl_ar : ").size(), 2u);
  }
  {
    const auto processor = Processor();
    EXPECT_TRUE(
        processor->a_8(type::lsa, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Multi", L"", L"csv", L"", L""));
    EXPECT_EQ(Lines("get_cl_ar : ").size(), 4u);
  }
  EXPECT_EQ(Summary(),
            (std::vector<std::wstring>{L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Multi|list|c:\\lib\\a.dll",
                                       L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Multi|list|c:\\lib\\b.dll",
                                       L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Multi|csv|c:\\lib\\a.dll",
                                       L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Multi|csv|c:\\lib\\b.dll"}));
}

TEST_F(AutorunsTest, ANtPrefixCountsForTheShapeOnlyAndWowKeysSearchSysWow64) {
  platform::SetEnvironmentVariable(L"Path", L"C:\\Windows\\System32");
  platform::SetEnvironmentVariable(L"SystemRoot", L"C:\\Windows");
  MakeFile(L"C:\\Drv\\x.sys");
  MakeFile(L"C:\\Windows\\SysWOW64\\wow.dll");
  MakeFile(L"C:\\Windows\\System32\\wow.dll");
  const auto processor = Processor(0x3);
  autoruns::entry record;
  record.key = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\X";
  // The existence test opens the text with its prefix, as Windows does.
  EXPECT_TRUE(processor->cfe(record, L"\\??\\C:\\Drv\\x.sys"));
  EXPECT_TRUE(processor->cfe(record, L"wow.dll"));
  EXPECT_EQ(Summary(),
            (std::vector<std::wstring>{
                L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\X||\\??\\c:\\drv\\x.sys",
                L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\X||C:\\Windows\\SysWOW64\\wow.dll"}));
  EXPECT_EQ(Lines("cfe : path : "),
            (std::vector<std::string>{"500 cfe : path : \"C:\\Windows\\SysWOW64\\\"",
                                      "500 cfe : path : \"C:\\Windows\\\"",
                                      "500 cfe : path : \"C:\\Windows\\SysWOW64\\\""}));
}

// Registry data is written by any program; a megabyte of a command line
// built to make a backtracking engine explode is read in bounded time.
TEST_F(AutorunsTest, AMegabyteOfPathologicalCommandLineIsResolvedWithoutEnd) {
  const auto script = host_root() / "make_value.py";
  std::ofstream(script) << "import sys\n"
                           "kind = sys.argv[1]\n"
                           "if kind == 'quotes':\n"
                           "    text = '\"C:' + ' a' * 500000\n"
                           "elif kind == 'tokens':\n"
                           "    text = 'a ' * 500000\n"
                           "else:\n"
                           "    text = 'C:' + 'a' * 1048000 + '.exe!'\n"
                           "sys.stdout.write(text)\n";
  for (const char* kind : {"quotes", "tokens", "long"}) {
    const std::string command = "python3 '" + script.string() + "' " + kind;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string bytes;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      bytes.append(buffer, n);
    ::pclose(pipe);
    ASSERT_GT(bytes.size(), 900000u) << kind;
    const std::wstring text(bytes.begin(), bytes.end());
    const auto processor = Processor(0);
    autoruns::entry record;
    EXPECT_TRUE(processor->get_cl_ar(record, text, 3)) << kind;
    EXPECT_TRUE(records().empty()) << kind;
  }
}

}  // namespace

namespace {

TEST_F(AutorunsTest, ASearchStoppedAtItsLimitCountsAsNoMatchWithALine) {
  const interpreter::services::recognition::BoundedRegex explosive(
      L"(a|a)*[bc]", true, {1000, 1024}, nullptr,
      interpreter::services::recognition::RegexDialect::ecmascript);
  EXPECT_FALSE(detail::find_match(explosive, std::wstring(40, L'a')).has_value());
  EXPECT_EQ(Lines("regex : limit"),
            (std::vector<std::string>{"500 regex : limit : \"(a|a)*[bc]\" : length : \"40\""}));
  EXPECT_TRUE(detail::find_match(explosive, L"aab").has_value());

  // A location's pattern is compiled once per scan and matched whole.
  const auto processor = Processor();
  const auto* pattern = processor->whole_text_pattern(L"\\.\\w*|\\*");
  ASSERT_NE(pattern, nullptr);
  EXPECT_EQ(processor->whole_text_pattern(L"\\.\\w*|\\*"), pattern);
  EXPECT_EQ(processor->whole_text_pattern(L"(unclosed"), nullptr);
  for (const auto& [text, whole] : std::vector<std::pair<std::wstring, bool>>{
           {L".txt", true}, {L"*", true}, {L"txtfile", false}, {L"x.txt", false}, {L"**", false}})
    EXPECT_EQ(detail::matches_whole(*pattern, text), whole) << testing::PrintToString(text);
}

// The locations' own patterns, matched whole, mean what std::regex_match
// makes of them.
TEST_F(AutorunsTest, LocationPatternsMatchWholeAsStdRegexDoes) {
  const wchar_t* const patterns[] = {L"providerfilename\\d+", L"\\.\\w*|\\*", L".+\\.exe",
                                     L"\\w*handler\\w*", L"\\.\\w+"};
  const wchar_t* const texts[] = {L"",
                                  L"ProviderFilename1",
                                  L"providerfilename12",
                                  L"ProviderFilename",
                                  L"xproviderfilename1",
                                  L".txt",
                                  L"*",
                                  L"txtfile",
                                  L"notepad.exe",
                                  L"NOTEPAD.EXE",
                                  L"abc",
                                  L"notepad.exe x",
                                  L"ContextMenuHandlers",
                                  L"IconHandler",
                                  L"Handler_1",
                                  L"Shell Handler",
                                  L".",
                                  L"**"};
  const auto processor = Processor();
  for (const wchar_t* pattern : patterns) {
    const std::wregex standard(pattern, std::regex::ECMAScript | std::regex::icase);
    const auto* bounded = processor->whole_text_pattern(pattern);
    ASSERT_NE(bounded, nullptr);
    for (const wchar_t* text : texts)
      EXPECT_EQ(detail::matches_whole(*bounded, text), std::regex_match(text, standard))
          << testing::PrintToString(std::wstring(pattern)) << " "
          << testing::PrintToString(std::wstring(text));
  }
}

}  // namespace
