#include "platform/fs/find.h"

#include <gtest/gtest.h>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"

namespace platform::fs {
namespace {

TEST(MatchesWindowsPattern, WildcardRules) {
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
  std::vector<std::wstring> List(std::wstring_view pattern) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    FindHandle h = FindFirstFile(pattern, &data);
    if (!h) return names;
    do {
      names.push_back(data.cFileName);
    } while (FindNextFile(h, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    return names;
  }
};

TEST_F(FindTest, ListsDotsThenMatchingEntriesSortedWithoutCase) {
  ASSERT_EQ(CreateDirectories(L"C:\\d\\Sub"), ERROR_SUCCESS);
  for (const wchar_t* name : {L"C:\\d\\b.txt", L"C:\\d\\A.txt", L"C:\\d\\c.log"}) {
    ASSERT_EQ(WriteFileBytes(name, "12345", 5), ERROR_SUCCESS);
  }
  EXPECT_EQ(List(L"C:\\d\\*"),
            (std::vector<std::wstring>{L".", L"..", L"A.txt", L"b.txt", L"c.log", L"Sub"}));
  EXPECT_EQ(List(L"c:\\D\\*.TXT"), (std::vector<std::wstring>{L"A.txt", L"b.txt"}));
  WIN32_FIND_DATAW data;
  FindHandle h = FindFirstFile(L"C:\\d\\c.log", &data);
  ASSERT_TRUE(h);
  EXPECT_EQ(data.nFileSizeLow, 5u);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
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

}  // namespace
}  // namespace platform::fs
