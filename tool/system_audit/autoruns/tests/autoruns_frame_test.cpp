/*
 * Checks the scan machinery through records, log lines and return values. Most tests build files
 * and registry values under a temporary host root, run an area body such as a_2 or a_4 on a
 * processor from the fixture, and compare what the callback collected. Others call the path and
 * shortcut helpers directly. The last one runs many area tasks at once on one processor to check
 * the state they share. Files and keys must exist before the body runs, since it reads them as it
 * goes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "platform/shell/shell_link.h"
#include "tool/system_audit/autoruns/file_references.h"
#include "tool/system_audit/autoruns/tests/autoruns_fixture.h"

namespace {

using namespace autoruns_testing;
using autoruns::areas::type;
using system_audit::area_scanner;

TEST(AutorunAreas, DisplayNamesAndSelection) {
  EXPECT_STREQ(autoruns::areas::display_name(type::logon), L"Logon");
  EXPECT_STREQ(autoruns::areas::display_name(type::internet_explorer), L"Internet Explorer");
  EXPECT_STREQ(autoruns::areas::display_name(type::shell_extensions), L"Shell Extensions");
  // Area values run from 1 to 20, so 0 and 21 test both sides of the range.
  EXPECT_STREQ(autoruns::areas::display_name(static_cast<type>(0)), L"Unspecified");
  EXPECT_STREQ(autoruns::areas::display_name(static_cast<type>(21)), L"Unspecified");

  // An empty selection means no area, not all of them.
  area_scanner none({}, {});
  EXPECT_FALSE(none.implementation().is_area_selected(type::run));
  area_scanner some({{type::codecs, type::run}, 0x40000003, false}, {});
  EXPECT_TRUE(some.implementation().is_area_selected(type::run));
  EXPECT_TRUE(some.implementation().is_area_selected(type::codecs));
  EXPECT_FALSE(some.implementation().is_area_selected(type::logon));
}

TEST_F(AutorunsTest, SearchFoldersComeFromPathAndTheSystemRootFromItsVariable) {
  platform::SetEnvironmentVariable(L"Path", L";C:\\Tools;;D:\\Bin\\;");
  platform::SetEnvironmentVariable(L"SystemRoot", L"C:\\Windows");
  // Each flag fills only its own member, although both variables are set in every case; the last
  // row turns both on.
  const struct {
    std::uint32_t flags;
    std::vector<std::wstring> directories;
    std::wstring system_root;
  } cases[] = {
      {0, {}, L""},
      {area_scanner::options::search_path, {L"C:\\Tools\\", L"D:\\Bin\\"}, L""},
      {area_scanner::options::expand_system_root, {}, L"C:\\Windows\\"},
      {0x40000003, {L"C:\\Tools\\", L"D:\\Bin\\"}, L"C:\\Windows\\"},
  };
  for (const auto& c : cases) {
    const auto processor = Processor(c.flags);
    EXPECT_EQ(processor->search_directories(), c.directories) << c.flags;
    EXPECT_EQ(processor->system_root(), c.system_root) << c.flags;
  }
}

TEST_F(AutorunsTest, AMissingKeyWritesOnlyTheBeginAndEndLines) {
  const auto processor = Processor();
  EXPECT_TRUE(
      processor->a_2(type::run, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing", L"", L"", L"", L""));
  // An unknown root must behave just like a missing key: the call returns true and logs no error.
  EXPECT_TRUE(processor->a_4(type::services, L"HKEY_NOWHERE\\X", L"", L"", L"", L""));
  // Compares the full list of lines, so one extra line between begin and end would fail the test.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"500 a_2 : beg", "500 a_2 : end", "500 a_4 : beg",
                                               "500 a_4 : end"}));
}

TEST_F(AutorunsTest, ACallbackFalseOnItsFirstCallStopsWithTheStoppedLine) {
  MakeFile(L"C:\\Apps\\one.exe");
  MakeFile(L"C:\\Apps\\two.exe");
  Regtool("set 'HKLM\\SOFTWARE\\Run' one REG_SZ 'C:\\Apps\\one.exe'");
  Regtool("set 'HKLM\\SOFTWARE\\Run' two REG_SZ 'C:\\Apps\\two.exe'");
  // No flags, and a callback that answers false on call 1. It stores the record before answering,
  // so the refused record still shows up in the summary.
  const auto processor = Processor(0, 1);
  EXPECT_FALSE(processor->a_2(type::run, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Run", L"", L"", L"", L""));
  EXPECT_EQ(
      Summary(),
      (std::vector<std::wstring>{L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Run|one|c:\\apps\\one.exe"}));
  EXPECT_EQ(Lines("a_2 :").back(), "500 a_2 : stopped");
  // The stopped line takes the place of the end line.
  EXPECT_TRUE(Lines("a_2 : end").empty());
  // No line at all mentions the second value, which shows that it was not even read.
  EXPECT_TRUE(Lines("two").empty());
}

TEST_F(AutorunsTest, AContinuePredicateFalseIsSeenAtTheNextCheck) {
  MakeFile(L"C:\\Apps\\one.exe");
  MakeFile(L"C:\\Apps\\two.exe");
  Regtool("set 'HKLM\\SOFTWARE\\Svc\\A' ImagePath REG_SZ 'C:\\Apps\\one.exe'");
  Regtool("set 'HKLM\\SOFTWARE\\Svc\\B' ImagePath REG_SZ 'C:\\Apps\\two.exe'");
  int checks = 0;
  // The counter is already 1 at the first question, and 1 < 1 is false, so the very first check
  // asks for a stop.
  const auto processor = Processor(0, 0, [&] { return ++checks < 1; });
  EXPECT_FALSE(processor->a_4(type::services, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Svc", L"",
                              L"ImagePath", L"", L""));
  // The first subkey is read whole; the check after it ends the walk.
  EXPECT_EQ(Summary(), (std::vector<std::wstring>{
                           L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Svc\\A|ImagePath|c:\\apps\\one.exe"}));
  // One question in total: none before the first subkey was read, and none after the refusal.
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(Lines("a_4 :").back(), "500 a_4 : stopped");
}

TEST_F(AutorunsTest, AFileIsAttachedToOneEntryPerScan) {
  const auto processor = Processor();
  autoruns::entry first;
  processor->add_file(first, L"C:\\Apps\\Tool.exe", L"");
  // Paths are compared without regard to case, and the spelling that came first is the one kept.
  processor->add_file(first, L"c:\\apps\\tool.EXE", L"");
  processor->add_file(first, L"C:\\Apps\\Other.exe", L"");
  autoruns::entry second;
  // The set of attached files belongs to the processor, not the entry, so a second entry cannot
  // take the same file.
  processor->add_file(second, L"C:\\APPS\\TOOL.EXE", L"");
  processor->add_file(second, L"C:\\Apps\\Third.exe", L"");
  ASSERT_EQ(first.files.size(), 2u);
  EXPECT_EQ(first.files[0].path, L"C:\\Apps\\Tool.exe");
  EXPECT_EQ(first.files[1].path, L"C:\\Apps\\Other.exe");
  ASSERT_EQ(second.files.size(), 1u);
  EXPECT_EQ(second.files[0].path, L"C:\\Apps\\Third.exe");
  // A new scan has its own set.
  autoruns::entry again;
  Processor()->add_file(again, L"C:\\Apps\\Tool.exe", L"");
  EXPECT_EQ(again.files.size(), 1u);
}

TEST(AutorunFileReferences, ToSysWow64ReplacesTheFirstSystem32Only) {
  // The match needs a separator on both sides: a path that ends in \System32 stays as it is, which
  // is why search folders carry a closing backslash. In the row with two matches only the first
  // changes.
  const struct {
    const wchar_t* path;
    bool flag;
    const wchar_t* expected;
  } cases[] = {
      {L"C:\\Windows\\system32\\drv.dll", true, L"C:\\Windows\\SysWOW64\\drv.dll"},
      {L"C:\\Windows\\system32\\drv.dll", false, L"C:\\Windows\\system32\\drv.dll"},
      {L"C:\\Windows\\System32\\x\\System32\\y", true, L"C:\\Windows\\SysWOW64\\x\\System32\\y"},
      {L"C:\\Windows\\drv.dll", true, L"C:\\Windows\\drv.dll"},
      {L"C:\\Windows\\System32", true, L"C:\\Windows\\System32"},
  };
  for (const auto& c : cases) {
    std::wstring path = c.path;
    autoruns::detail::to_syswow64(path, c.flag);
    EXPECT_EQ(path, c.expected) << c.path;
  }
}

TEST_F(AutorunsTest, ShortcutsResolveToTheirTargetAndDamagedOnesGiveFalse) {
  // Every variant overwrites the same file, so a result always comes from the bytes just placed.
  const auto place = [](const std::vector<std::uint8_t>& bytes) {
    MakeFile(L"C:\\Links\\x.lnk", std::string(bytes.begin(), bytes.end()));
    return std::wstring(L"C:\\Links\\x.lnk");
  };
  // A marker text, to show that a failed call leaves the target alone.
  std::wstring target = L"unchanged";
  EXPECT_FALSE(autoruns::detail::resolve_shortcut(L"", target));
  EXPECT_FALSE(autoruns::detail::resolve_shortcut(L"C:\\Links\\none.lnk", target));
  EXPECT_EQ(target, L"unchanged");

  const std::string local_bytes = LinkFixture("local.lnk");
  const std::vector<std::uint8_t> local(local_bytes.begin(), local_bytes.end());
  ASSERT_FALSE(local.empty());
  // The whole shortcut must resolve first; otherwise the failures of its cut versions below would
  // prove nothing.
  ASSERT_TRUE(autoruns::detail::resolve_shortcut(place(local), target));
  EXPECT_EQ(target, L"C:\\Program Files\\Velta\\velta.exe");
  EXPECT_EQ(target.find(L'\0'), std::wstring::npos);

  // Cuts at nothing, at the header's size field alone, at the complete 76-byte header with no data
  // after it, and in the middle of the file.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{4}, std::size_t{76}, local.size() / 2}) {
    EXPECT_FALSE(autoruns::detail::resolve_shortcut(
        place(std::vector<std::uint8_t>(local.begin(), local.begin() + static_cast<long>(size))),
        target))
        << size;
  }
  std::vector<std::uint8_t> bad = local;
  // The first byte of the header size goes from 0x4C, which is 76, to 0x4D.
  bad[0] = 0x4D;  // a header size no shortcut has
  EXPECT_FALSE(autoruns::detail::resolve_shortcut(place(bad), target));
}

// Twenty area bodies on twenty threads share one processor object; every
// body reads the same Run key, so each file can go to one record only.
TEST_F(AutorunsTest, TwentyAreaTasksShareTheSetsAndAttachEachFileOnce) {
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    MakeFile(L"C:\\Apps\\p" + std::to_wstring(i) + L".exe");
    // With " /x" at the end the whole text names no file, so each path is found only after the
    // command line is split.
    Regtool("set 'HKLM\\SOFTWARE\\Shared' v" + n + " REG_SZ 'C:\\Apps\\p" + n + ".exe /x'");
  }
  Regtool("set 'HKLM\\SOFTWARE\\Shared' cls REG_SZ '{11111111-2222-3333-4444-555555555555}'");
  // The class's server is p0.exe, which v0 names as well, so the expected total stays at eight
  // files.
  Regtool(
      "set "
      "'HKLM\\SOFTWARE\\Classes\\CLSID\\{11111111-2222-3333-4444-555555555555}\\InProcServer32' '' "
      "REG_SZ 'C:\\Apps\\p0.exe'");

  std::vector<autoruns::areas::type> all;
  for (int a = 1; a <= 20; ++a) all.push_back(static_cast<type>(a));
  area_scanner scanner({all, 0, true}, {});
  std::shared_ptr<reg_key_processor> processor = Processor();
  const auto prepare = [](const std::shared_ptr<reg_key_processor>& p,
                          std::vector<autoruns::detail::area_location>& list) {
    autoruns::detail::area_location location;
    location.area = type::run;
    location.key = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Shared";
    reg_key_processor* raw = p.get();
    // The plain pointer is enough because the shared pointer outlives the threads, which are
    // joined before the test ends.
    location.processor = [raw](type area, const std::wstring& key, const std::wstring& b,
                               const std::wstring& c, const std::wstring& d,
                               const std::wstring& e) { return raw->a_2(area, key, b, c, d, e); };
    list.push_back(location);
  };
  std::vector<std::thread> threads;
  for (int a = 1; a <= 20; ++a) {
    // The loop variable is captured by value because it changes while the threads start; the rest
    // is shared by reference until the join.
    threads.emplace_back([&, a] {
      autoruns::detail::run_area_task(processor, scanner.implementation(), static_cast<type>(a),
                                      prepare);
    });
  }
  for (auto& t : threads) t.join();

  std::map<std::wstring, int> attached;
  for (const auto& record : records())
    for (const auto& file : record.files) ++attached[file.path];
  // All eight files must be there, so a file lost between threads fails the test just as one
  // attached twice does.
  ASSERT_EQ(attached.size(), 8u);
  for (const auto& [path, count] : attached) EXPECT_EQ(count, 1) << path;
  // One line for each CLSID root, logged before the key is opened, so absent keys count too.
  // Twenty tasks meet the class id but one looks it up; without the shared set there would be 100
  // lines.
  EXPECT_EQ(Lines("get_ar_by_clsid : key : ").size(), 5u);
}

}  // namespace
