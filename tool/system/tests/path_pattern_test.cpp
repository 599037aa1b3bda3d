#include "tool/system/path_pattern.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/base/text.h"

namespace {

struct Parts {
  std::wstring drive, directory, name, extension;
  bool operator==(const Parts&) const = default;
};

Parts Split(const std::wstring& path) {
  Parts p;
  tool::split_path(path, &p.drive, &p.directory, &p.name, &p.extension);
  return p;
}

TEST(SplitPath, Table) {
  const struct {
    const wchar_t* path;
    Parts parts;
  } cases[] = {
      {L"C:\\Windows\\system32\\notepad.exe", {L"C", L"\\Windows\\system32\\", L"notepad", L"exe"}},
      {L"notes", {L"", L"", L"notes", L""}},
      {L"C:", {L"C", L"", L"", L""}},
      {L"a.b\\c", {L"", L"a.b\\", L"c", L""}},
      {L"\\\\server\\share\\x.tar.gz", {L"", L"\\\\server\\share\\", L"x.tar", L"gz"}},
      {L"C:/dir/file.", {L"C", L"/dir/", L"file", L""}},
      {L"C:.hidden", {L"C", L"", L"", L"hidden"}},
      {L"", {L"", L"", L"", L""}},
      {L"x:\\a:b\\c.d", {L"x", L"\\a:b\\", L"c", L"d"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.path), c.parts) << testing::PrintToString(std::wstring(c.path));
  }
}

TEST(SplitPath, PartsNotAskedForAreSkippedAndLongComponentsKeptWhole) {
  const std::wstring name(1000, L'n');
  const std::wstring extension(700, L'e');
  std::wstring got_name, got_extension;
  tool::split_path(L"D:\\d\\" + name + L"." + extension, nullptr, nullptr, &got_name,
                   &got_extension);
  EXPECT_EQ(got_name, name);
  EXPECT_EQ(got_extension, extension);
}

TEST(IsPathSeparator, BothSlashesOnly) {
  EXPECT_TRUE(tool::is_path_separator(L'\\'));
  EXPECT_TRUE(tool::is_path_separator(L'/'));
  EXPECT_FALSE(tool::is_path_separator(L':'));
  EXPECT_FALSE(tool::is_path_separator(L'|'));
}

TEST(WildcardMatch, EdgeCases) {
  const struct {
    const wchar_t* pattern;
    const wchar_t* text;
    bool case_sensitive;
    bool plain;
    bool path;
  } cases[] = {
      {L"*.exe", L"NOTEPAD.EXE", false, true, true},
      {L"*.exe", L"NOTEPAD.EXE", true, false, false},
      {L"a?c", L"ac", false, false, false},
      {L"a*", L"a", false, true, true},
      {L"a**", L"a", false, true, true},
      {L"*", L"", false, true, true},
      {L"", L"", false, true, true},
      {L"", L"a", false, false, false},
      {L"C:\\Temp\\*\\x.dll", L"C:/Temp/sub/x.dll", false, false, true},
      {L"C:/Temp/*", L"c:\\temp\\a\\b", false, false, true},
      {L"a\\b", L"a/b", true, false, true},
      {L"a/b", L"a\\b", true, false, true},
      {L"a\\b", L"a|b", false, false, false},
      {L"?", L"", false, false, false},
      {L"*?", L"", false, false, false},
      {L"*b", L"aab", true, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool::wildcard_match(c.pattern, c.text, c.case_sensitive), c.plain)
        << testing::PrintToString(std::wstring(c.pattern)) << " "
        << testing::PrintToString(std::wstring(c.text));
    EXPECT_EQ(tool::path_wildcard_match(c.pattern, c.text, c.case_sensitive), c.path)
        << testing::PrintToString(std::wstring(c.pattern)) << " "
        << testing::PrintToString(std::wstring(c.text));
  }
}

// The recursive definition, written as it is specified: at a '*' the rest of
// the pattern is tried at every position of the rest of the text.
bool Reference(const wchar_t* p, const wchar_t* t, bool case_sensitive, bool paths) {
  for (; *p != L'*'; ++p, ++t) {
    if (*p == 0) return *t == 0;
    if (*p == L'?') {
      if (*t == 0) return false;
    } else if (paths && tool::is_path_separator(*p)) {
      if (!tool::is_path_separator(*t)) return false;
    } else {
      const wchar_t a = case_sensitive ? *p : platform::ToUpper(*p);
      const wchar_t b = case_sensitive ? *t : platform::ToUpper(*t);
      if (a != b) return false;
    }
  }
  ++p;
  if (*p == 0) return true;
  for (;; ++t) {
    if (Reference(p, t, case_sensitive, paths)) return true;
    if (*t == 0) return false;
  }
}

TEST(WildcardMatch, AgreesWithTheRecursiveDefinition) {
  std::mt19937 random(20261218);
  const wchar_t alphabet[] = L"aAb*?\\/.";
  auto make = [&](std::size_t max) {
    std::wstring s(random() % (max + 1), L' ');
    for (auto& c : s) c = alphabet[random() % (sizeof alphabet / sizeof alphabet[0] - 1)];
    return s;
  };
  for (int i = 0; i < 10000; ++i) {
    const std::wstring pattern = make(8);
    std::wstring text = make(10);
    std::erase(text, L'*');
    const bool case_sensitive = random() % 2 == 0;
    ASSERT_EQ(tool::wildcard_match(pattern, text, case_sensitive),
              Reference(pattern.c_str(), text.c_str(), case_sensitive, false))
        << testing::PrintToString(pattern) << " " << testing::PrintToString(text);
    ASSERT_EQ(tool::path_wildcard_match(pattern, text, case_sensitive),
              Reference(pattern.c_str(), text.c_str(), case_sensitive, true))
        << testing::PrintToString(pattern) << " " << testing::PrintToString(text);
  }
}

TEST(WildcardMatch, PathologicalPatternsAnswerWithoutExponentialWork) {
  // The recursive form explores an exponential number of splits here.
  const std::wstring text(10000, L'a');
  for (const wchar_t* pattern : {L"*a*a*a*a*a*b", L"*a*a*a*a*a*a*a*a*a*a*a*a*?b", L"*\\*\\*\\*x"}) {
    EXPECT_FALSE(tool::wildcard_match(pattern, text, false));
    EXPECT_FALSE(tool::path_wildcard_match(pattern, text, true));
  }
  EXPECT_TRUE(tool::wildcard_match(L"*a*a*a*a*a*b", text + L"b", true));
}

}  // namespace
