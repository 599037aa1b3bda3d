#include "component/predicates/predicates.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using VELTA::BL::ComparePredicate;
namespace filter = VELTA::BL::Filter;
namespace ioc = system_audit::ioc::builtin;

struct NamedCase {
  const ComparePredicate* predicate;
  const wchar_t* name;
  bool case_sensitive;
};

TEST(SharedPredicates, ReportNamesAndCaseRules) {
  const NamedCase cases[] = {
      {filter::SharedWildcardMatch(false).get(), L"wcm", false},
      {filter::SharedWildcardMatch(true).get(), L"wcm", true},
      {filter::SharedPathWildcardMatch(false).get(), L"pwcm", false},
      {filter::SharedPathWildcardMatch(true).get(), L"pwcm", true},
      {rete::SharedIequal().get(), L"icase", false},
      {ioc::SharedGreaterThanOrEqual().get(), L"grtoreq", false},
      {ioc::SharedLessThanOrEqual().get(), L"lstoreq", false},
      {ioc::SharedLessThanMatch().get(), L"LessThanMatch", false},
      {ioc::SharedMatches().get(), L"wmc", true},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.predicate, nullptr) << c.name;
    EXPECT_EQ(c.predicate->name(), c.name);
    EXPECT_EQ(c.predicate->case_sensitive(), c.case_sensitive) << c.name;
  }
}

TEST(SharedPredicates, SameInstanceEveryTime) {
  EXPECT_EQ(filter::SharedWildcardMatch(false), filter::SharedWildcardMatch(false));
  EXPECT_NE(filter::SharedWildcardMatch(false), filter::SharedWildcardMatch(true));
  EXPECT_EQ(rete::SharedIequal(), rete::SharedIequal());
  EXPECT_NE(ioc::SharedLessThanOrEqual(), ioc::SharedLessThanMatch());
}

struct MatchCase {
  const wchar_t* text;
  const wchar_t* pattern;
  bool no_case;    // result of the case-insensitive predicate
  bool with_case;  // result of the case-sensitive predicate
};

TEST(WildcardMatch, Table) {
  const MatchCase cases[] = {
      {L"", L"", true, true},
      {L"", L"*", true, true},
      {L"", L"?", false, false},
      {L"a", L"", false, false},
      {L"abc", L"abc", true, true},
      {L"abc", L"ab", false, false},
      {L"ab", L"abc", false, false},
      {L"abc", L"a?c", true, true},
      {L"ac", L"a?c", false, false},
      {L"abc", L"*", true, true},
      {L"abc", L"a*", true, true},
      {L"abc", L"*c", true, true},
      {L"abc", L"*b*", true, true},
      {L"abc", L"*d*", false, false},
      {L"aXbXc", L"a*c", true, true},
      {L"abcbd", L"a*b?", true, true},  // needs the star to absorb past the first "b"
      {L"mississippi", L"m*issip*", true, true},
      {L"abc", L"**a**", true, true},
      {L"abc", L"**x**", false, false},
      {L"abc", L"**c", true, true},
      // Lower-case pattern, upper-case text: only the case-insensitive one matches.
      {L"C:\\WINDOWS\\SYSTEM32\\CMD.EXE", L"*\\system32\\cmd.exe", true, false},
      {L"POWERSHELL.EXE", L"power*.exe", true, false},
      {L"\u00C9T\u00C9", L"\u00E9t?", true, false},
      {L"abc", L"ABC", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter::SharedWildcardMatch(false)->compare(c.text, c.pattern), c.no_case)
        << "no case: " << testing::PrintToString(std::wstring(c.text)) << " ~ "
        << testing::PrintToString(std::wstring(c.pattern));
    EXPECT_EQ(filter::SharedWildcardMatch(true)->compare(c.text, c.pattern), c.with_case)
        << "case: " << testing::PrintToString(std::wstring(c.text)) << " ~ "
        << testing::PrintToString(std::wstring(c.pattern));
    // The indicator "wmc" predicate is the case-sensitive wildcard match.
    EXPECT_EQ(ioc::SharedMatches()->compare(c.text, c.pattern), c.with_case);
  }
}

TEST(WildcardMatch, ManyStarsStayLinearInPractice) {
  // A naive recursive matcher explores an exponential number of splits here.
  const std::wstring text(5000, L'a');
  std::wstring pattern;
  for (int i = 0; i < 40; ++i) pattern += L"*a";
  pattern += L"*b";
  EXPECT_FALSE(filter::SharedWildcardMatch(false)->compare(text, pattern));
  EXPECT_FALSE(filter::SharedWildcardMatch(true)->compare(text, pattern));
  EXPECT_TRUE(filter::SharedWildcardMatch(true)->compare(text + L"b", pattern));
  EXPECT_FALSE(filter::SharedPathWildcardMatch(false)->compare(text, pattern));
}

TEST(PathWildcardMatch, Table) {
  const MatchCase cases[] = {
      {L"C:\\Windows\\System32\\cmd.exe", L"c:\\windows\\*\\cmd.exe", true, false},
      {L"C:/Windows/System32/cmd.exe", L"C:\\Windows\\*\\cmd.exe", true, true},
      {L"C:\\Windows\\System32\\cmd.exe", L"C:/Windows/System32/cmd.exe", true, true},
      {L"C:\\Windows\\cmd.exe", L"C:\\Windows\\?\\cmd.exe", false, false},
      {L"C:\\Program Files\\App\\app.exe", L"*\\app.exe", true, true},
      {L"C:\\Program Files\\App\\APP.EXE", L"*\\app.exe", true, false},
      {L"C:\\a\\b", L"C:\\a?b", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter::SharedPathWildcardMatch(false)->compare(c.text, c.pattern), c.no_case)
        << testing::PrintToString(std::wstring(c.text)) << " ~ "
        << testing::PrintToString(std::wstring(c.pattern));
    EXPECT_EQ(filter::SharedPathWildcardMatch(true)->compare(c.text, c.pattern), c.with_case)
        << testing::PrintToString(std::wstring(c.text)) << " ~ "
        << testing::PrintToString(std::wstring(c.pattern));
  }
}

TEST(Iequal, Table) {
  const struct {
    const wchar_t* a;
    const wchar_t* b;
    bool equal;
  } cases[] = {
      {L"", L"", true},
      {L"svchost.exe", L"SVCHOST.EXE", true},
      {L"\u00E9t\u00E9", L"\u00C9T\u00C9", true},
      {L"svchost.exe", L"svchost.ex", false},
      {L"a*", L"abc", false},  // no wildcards
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rete::SharedIequal()->compare(c.a, c.b), c.equal)
        << testing::PrintToString(std::wstring(c.a));
  }
}

TEST(OrderingPredicates, TextsOrderAsTextsAndIntegersAsNumbers) {
  const struct {
    const wchar_t* value;
    const wchar_t* operand;
    bool ge;
    bool le;
  } cases[] = {
      {L"10", L"9", false, true},  // texts: '1' < '9'
      {L"9", L"10", true, false},
      {L"-5", L"3", false, true},
      {L"+7", L"7", false, true},
      {L"007", L"7", false, true},
      {L"99999999999999999999", L"1", true, false},
      {L"2021-03-01T00:00:00Z", L"2021-02-28T23:59:59Z", true, false},
      {L"abc", L"ABC", true, true},  // not case-sensitive
      {L"abc", L"abd", false, true},
      {L"", L"", true, true},
      {L"", L"a", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ioc::SharedGreaterThanOrEqual()->compare(c.value, c.operand), c.ge)
        << testing::PrintToString(std::wstring(c.value))
        << " >= " << testing::PrintToString(std::wstring(c.operand));
    EXPECT_EQ(ioc::SharedLessThanOrEqual()->compare(c.value, c.operand), c.le)
        << testing::PrintToString(std::wstring(c.value))
        << " <= " << testing::PrintToString(std::wstring(c.operand));
    EXPECT_EQ(ioc::SharedLessThanMatch()->compare(c.value, c.operand), c.le);
  }
  // The filters' bounds give integers: those compare as numbers.
  const struct {
    std::int64_t value;
    std::int64_t operand;
    bool ge;
    bool le;
  } numbers[] = {{10, 9, true, false},
                 {9, 10, false, true},
                 {-5, 3, false, true},
                 {7, 7, true, true},
                 {INT64_MIN, INT64_MAX, false, true}};
  for (const auto& c : numbers) {
    EXPECT_EQ(ioc::SharedGreaterThanOrEqual()->compare(c.value, c.operand), c.ge) << c.value;
    EXPECT_EQ(ioc::SharedLessThanMatch()->compare(c.value, c.operand), c.le) << c.value;
  }
}

TEST(OrderingPredicates, CaseSensitiveOrderIsUtf16CodeUnitOrder) {
  const ioc::less_than_or_equal le(L"lstoreq", true);
  // U+10000 is the surrogate pair D800 DC00, below U+E000 in UTF-16.
  EXPECT_TRUE(le.compare(L"\U00010000", L"\uE000"));
  EXPECT_FALSE(le.compare(L"\uE000", L"\U00010000"));
}

TEST(OrderingPredicates, CaseSensitiveInstanceOrdersByCodeUnit) {
  const ioc::less_than_or_equal le(L"lstoreq", true);
  EXPECT_TRUE(le.compare(L"ABC", L"abc"));
  EXPECT_FALSE(le.compare(L"abc", L"ABC"));
}

// Every text of up to `length` characters over `alphabet`.
std::vector<std::wstring> AllTexts(std::wstring_view alphabet, std::size_t length) {
  std::vector<std::wstring> all{L""};
  for (std::size_t begin = 0, n = 0; n < length; ++n) {
    const std::size_t end = all.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (const wchar_t c : alphabet) all.push_back(all[i] + c);
    }
    begin = end;
  }
  return all;
}

// Every shared predicate that compiles its wildcard patterns.
std::vector<const ComparePredicate*> WildcardPredicates() {
  return {filter::SharedWildcardMatch(false).get(), filter::SharedWildcardMatch(true).get(),
          filter::SharedPathWildcardMatch(false).get(), filter::SharedPathWildcardMatch(true).get(),
          ioc::SharedMatches().get()};
}

TEST(CompiledWildcard, MatchesAsTheSharedPredicatesOnEveryShortPatternAndText) {
  // Stars, question marks, both separators, both cases and a character whose
  // upper case is outside ASCII, in every combination up to the lengths below.
  const auto patterns = AllTexts(L"*?a\\/\u00e9", 4);
  const auto texts = AllTexts(L"aA\\/\u00c9", 4);
  for (const ComparePredicate* predicate : WildcardPredicates()) {
    for (const auto& pattern : patterns) {
      const auto compiled = VELTA::BL::CompiledWildcard::For(*predicate, pattern);
      ASSERT_NE(compiled, nullptr);
      for (const auto& text : texts) {
        ASSERT_EQ(compiled->Match(text), predicate->match(text, pattern))
            << testing::PrintToString(predicate->name()) << " case " << predicate->case_sensitive()
            << ": " << testing::PrintToString(text) << " ~ " << testing::PrintToString(pattern);
      }
    }
  }
}

TEST(CompiledWildcard, LongPatternsMatchAsTheSharedPredicates) {
  // Each compared with what the shared predicates answer.
  const struct {
    const wchar_t* text;
    const wchar_t* pattern;
  } cases[] = {
      {L"C:\\Windows\\System32\\cmd.exe", L"c:\\windows\\*\\cmd.exe"},
      {L"C:/Windows/System32/cmd.exe", L"C:\\Windows\\*\\*.exe"},
      {L"mississippi", L"m*issip*"},
      {L"mississippi", L"m*iss*ipp*i"},
      {L"mississippi", L"m*iss*ipx*i"},
      {L"abcbd", L"a*b?"},
      {L"VAL19", L"*al3"},
      {L"val3", L"*AL3"},
      {L"val6x", L"val6*"},
      // Two characters at fixed places rule a text out: each must agree.
      {L"VAL83", L"*al3"},
      {L"val93x", L"*l3?"},
      {L"val3x", L"*l3?"},
      {L"val3", L"v?l3"},
      {L"vXl3", L"v?l3"},
      {L"C:/x", L"c:\\*"},
      // Characters beyond ASCII whose upper case may be an ASCII letter: the
      // quick check by one character must leave them to the matcher.
      {L"x\u0131", L"*I"},
      {L"\u0131", L"I"},
      {L"\u017F", L"s*"},
  };
  for (const auto& c : cases) {
    for (const ComparePredicate* predicate : WildcardPredicates()) {
      const auto compiled = VELTA::BL::CompiledWildcard::For(*predicate, c.pattern);
      const bool expected = predicate->match(c.text, c.pattern);
      EXPECT_EQ(compiled->Match(c.text), expected)
          << testing::PrintToString(std::wstring(c.text)) << " ~ "
          << testing::PrintToString(std::wstring(c.pattern));
      if (expected) {
        EXPECT_FALSE(compiled->Excludes(c.text));
      }
    }
  }
  std::wstring many(5000, L'a');
  std::wstring pattern;
  for (int i = 0; i < 40; ++i) pattern += L"*a";
  pattern += L"*b";
  const auto compiled = VELTA::BL::CompiledWildcard::For(*filter::SharedWildcardMatch(true), pattern);
  EXPECT_FALSE(compiled->Match(many));
  EXPECT_TRUE(compiled->Match(many + L"b"));
}

TEST(CompiledWildcard, OnlyTheSharedWildcardClassesCompile) {
  EXPECT_EQ(VELTA::BL::CompiledWildcard::For(*rete::SharedIequal(), L"a*"), nullptr);
  EXPECT_EQ(VELTA::BL::CompiledWildcard::For(*ioc::SharedLessThanOrEqual(), L"a*"), nullptr);
  // A subclass may compare otherwise.
  struct Other : filter::WildcardMatch {
    Other() : WildcardMatch(false) {}
  };
  EXPECT_EQ(VELTA::BL::CompiledWildcard::For(Other{}, L"a*"), nullptr);
}

}  // namespace
