/*
 * Covers wildcard matching by itself and then whole searches over folders built for each test. A
 * search hands out its first entry from the opening call and the rest from FindNextFile, until
 * that fails with the last error saying there are no more files. The tests compare the complete
 * list of names in order, so sorting, dot entries and filtering are checked together. Failed
 * searches are checked by the error code they write.
 */
#include "platform/fs/find.h"

#include <gtest/gtest.h>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"

namespace platform::fs {
namespace {

TEST(MatchesWindowsPattern, WildcardRules) {
  // "*.*" matches a name without a dot, while "*." matches just such names. The pattern has to use
  // up the whole name: "*a*b" takes "xxaYYb" but not "xxaYYbc", where a "c" is left over. A "?"
  // needs a character to stand for, so "a?c" does not match "ac".
  struct Case {
    const wchar_t* pattern;
    const wchar_t* name;
    bool match;
  } cases[] = {
      {L"*", L"anything.txt", true},   {L"*.*", L"noext", true},         {L"*.txt", L"A.TXT", true},
      {L"*.txt", L"a.txt.bak", false}, {L"a?c", L"abc", true},           {L"a?c", L"ac", false},
      {L"*a*b", L"xxaYYb", true},      {L"*a*b", L"xxaYYbc", false},     {L"*.", L"noext", true},
      {L"*.", L"has.ext", false},      {L"log?.txt", L"LOG1.txt", true}, {L"exact", L"EXACT", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesWindowsPattern(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

class FindTest : public platform::testing::HostRootTest {
 protected:
  // Collects the names of a search in the order given. A search that cannot start returns an empty
  // list without failing the test, so callers that care about the reason have to look at the error
  // themselves.
  std::vector<std::wstring> List(std::wstring_view pattern) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    FindHandle h = FindFirstFile(pattern, &data);
    if (!h) return names;
    do {
      names.push_back(data.cFileName);
    } while (FindNextFile(h, &data));
    // Tells a search that ran to its end from one that broke off, and has to come right after the
    // FindNextFile that failed, before another call can change the last error.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    return names;
  }
};

TEST_F(FindTest, ListsDotsThenMatchingEntriesSortedWithoutCase) {
  ASSERT_EQ(CreateDirectories(L"C:\\d\\Sub"), ERROR_SUCCESS);
  for (const wchar_t* name : {L"C:\\d\\b.txt", L"C:\\d\\A.txt", L"C:\\d\\c.log"}) {
    ASSERT_EQ(WriteFileBytes(name, "12345", 5), ERROR_SUCCESS);
  }
  // Sub comes last although it is a folder: folders are not grouped, and case is ignored. Ordering
  // by character code would put "Sub" before "b.txt", as capitals come before small letters.
  EXPECT_EQ(List(L"C:\\d\\*"),
            (std::vector<std::wstring>{L".", L"..", L"A.txt", L"b.txt", L"c.log", L"Sub"}));
  EXPECT_EQ(List(L"c:\\D\\*.TXT"), (std::vector<std::wstring>{L"A.txt", L"b.txt"}));
  WIN32_FIND_DATAW data;
  FindHandle h = FindFirstFile(L"C:\\d\\c.log", &data);
  ASSERT_TRUE(h);
  EXPECT_EQ(data.nFileSizeLow, 5u);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
  // The dot entries do not match "s*", so the first entry returned is already Sub.
  h = FindFirstFile(L"C:\\d\\s*", &data);
  ASSERT_TRUE(h);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(FindTest, MissingFolderAndNoMatchGiveTheirErrors) {
  ASSERT_EQ(CreateDirectories(L"C:\\d"), ERROR_SUCCESS);
  WIN32_FIND_DATAW data;
  DWORD error = 0;
  EXPECT_FALSE(FindFirstFile(L"C:\\none\\*", &data, &error));
  EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(FindFirstFile(L"C:\\d\\*.txt", &data, &error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(List(L"C:\\*"), std::vector<std::wstring>{L"d"}) << "a drive root has no dot entries";
}

// FindFirstFileExW: the standard and basic levels list what FindFirstFileW
// lists; the case-sensitive flag matches the pattern with case; large fetch
// is only a hint; other levels, searches and flags are refused.
TEST_F(FindTest, FindFirstFileExHonoursCaseAndRefusesWhatItDoesNotKnow) {
  ASSERT_EQ(CreateDirectories(L"C:\\d"), ERROR_SUCCESS);
  for (const wchar_t* name : {L"C:\\d\\A.TMP", L"C:\\d\\b.tmp", L"C:\\d\\c.log"})
    ASSERT_EQ(WriteFileBytes(name, "x", 1), ERROR_SUCCESS);
  // Follows the same loop as List but takes the level and flags. An empty result does not say why,
  // so the refusals further down call FindFirstFileEx directly and read the error.
  auto list = [](std::wstring_view pattern, DWORD level, DWORD flags) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    FindHandle h = FindFirstFileEx(pattern, level, &data, FindExSearchNameMatch, flags);
    if (!h) return names;
    do {
      names.push_back(data.cFileName);
    } while (FindNextFile(h, &data));
    return names;
  };
  const std::vector<std::wstring> both{L"A.TMP", L"b.tmp"};
  EXPECT_EQ(list(L"C:\\d\\*.tmp", FindExInfoStandard, 0), both);
  EXPECT_EQ(list(L"C:\\d\\*.tmp", FindExInfoBasic, FIND_FIRST_EX_LARGE_FETCH), both);
  EXPECT_EQ(list(L"C:\\d\\*.tmp", FindExInfoStandard, FIND_FIRST_EX_CASE_SENSITIVE),
            std::vector<std::wstring>{L"b.tmp"});
  EXPECT_EQ(list(L"C:\\d\\*", FindExInfoStandard,
                 FIND_FIRST_EX_CASE_SENSITIVE | FIND_FIRST_EX_LARGE_FETCH),
            (std::vector<std::wstring>{L".", L"..", L"A.TMP", L"b.tmp", L"c.log"}));
  WIN32_FIND_DATAW data;
  DWORD error = 0;
  // With case, "*.Tmp" fits neither A.TMP nor b.tmp, so this is an ordinary search without a match
  // and not a refused flag.
  EXPECT_FALSE(FindFirstFileEx(L"C:\\d\\*.Tmp", FindExInfoStandard, &data, FindExSearchNameMatch,
                               FIND_FIRST_EX_CASE_SENSITIVE, &error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  // Each row spoils one argument and keeps the other two acceptable, and the pattern would find
  // entries, so the error can be put down to that argument.
  const struct {
    DWORD level, search, flags;
  } refused[] = {{2, FindExSearchNameMatch, 0}, {FindExInfoStandard, 1, 0},
                 {FindExInfoStandard, FindExSearchNameMatch, 0x8}};
  for (const auto& r : refused) {
    EXPECT_FALSE(FindFirstFileEx(L"C:\\d\\*", r.level, &data, r.search, r.flags, &error));
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
  }
}

}  // namespace
}  // namespace platform::fs
