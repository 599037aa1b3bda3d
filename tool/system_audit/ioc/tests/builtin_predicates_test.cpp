/*
 * Holds the comparison predicates to fixed tables of verdicts for text, signed and unsigned
 * integers, and object attributes. A factory builds the eleven classes under one key and case rule
 * and files them by name, so a table row can pick its class with a string and reach it through the
 * base interface. One integer table serves both the signed and the unsigned test, so the two share
 * the same expected verdicts. The regexp class has further tests for bad patterns, runaway
 * backtracking and agreement with std::regex.
 */
#include "tool/system_audit/ioc/builtin_predicates.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>

#include "interpreter/bounded_regex.h"
#include "tool/system/error.h"

namespace {

namespace builtin = system_audit::ioc::builtin;
using Ptr = std::shared_ptr<const VELTA::BL::ComparePredicate>;

// Every class under one key and case rule.
std::map<std::string, Ptr> AllClasses(const std::wstring& key, bool case_sensitive) {
  // The tables below look classes up by these strings, and at() throws on a name not listed here.
  // The case rule is fixed at construction, so a test that varies it needs a new map.
  return {
      {"contains", std::make_shared<builtin::contains>(key, case_sensitive)},
      {"ends_with", std::make_shared<builtin::ends_with>(key, case_sensitive)},
      {"equal", std::make_shared<builtin::equal>(key, case_sensitive)},
      {"greater_than", std::make_shared<builtin::greater_than>(key, case_sensitive)},
      {"greater_than_or_equal",
       std::make_shared<builtin::greater_than_or_equal>(key, case_sensitive)},
      {"less_than", std::make_shared<builtin::less_than>(key, case_sensitive)},
      {"less_than_or_equal", std::make_shared<builtin::less_than_or_equal>(key, case_sensitive)},
      {"matches", std::make_shared<builtin::matches>(key, case_sensitive)},
      {"path_matches", std::make_shared<builtin::path_matches>(key, case_sensitive)},
      {"regexp", std::make_shared<builtin::regexp>(key, case_sensitive)},
      {"starts_with", std::make_shared<builtin::starts_with>(key, case_sensitive)},
  };
}

// Text orders character by character: for "10" against "9" the '1' sorts before the '9', so
// less_than holds. With the case flag off "b" and "B" are equal, which makes greater_than false
// and greater_than_or_equal true.
TEST(BuiltinPredicates, TextVerdicts) {
  const struct {
    const char* cls;
    bool case_sensitive;
    const wchar_t* value;
    const wchar_t* operand;
    bool verdict;
  } cases[] = {
      {"equal", false, L"C:\\Windows", L"c:\\windows", true},
      {"equal", true, L"C:\\Windows", L"c:\\windows", false},
      {"equal", true, L"abc", L"abc", true},
      {"greater_than", false, L"10", L"9", false},
      {"less_than", false, L"10", L"9", true},
      {"greater_than", true, L"b", L"B", true},
      {"greater_than", false, L"b", L"B", false},
      {"greater_than_or_equal", false, L"b", L"B", true},
      {"less_than_or_equal", true, L"B", L"b", true},
      {"less_than", true, L"ab", L"abc", true},
      {"ends_with", false, L"abcABC", L"abc", true},
      {"ends_with", true, L"abcABC", L"abc", false},
      {"ends_with", false, L"abc", L"abcd", false},
      {"ends_with", true, L"abc", L"", true},
      {"contains", false, L"AAAB", L"aab", true},
      {"contains", true, L"AAAB", L"aab", false},
      {"contains", true, L"", L"", true},
      {"starts_with", false, L"ABCdef", L"abc", true},
      {"starts_with", true, L"ABCdef", L"abc", false},
      {"starts_with", true, L"xabc", L"abc", false},
      {"matches", false, L"a.exe", L"*.exe", true},
      {"matches", false, L".exe", L"*.exe", true},
      {"matches", false, L"a", L"a?", false},
      {"matches", false, L"a", L"a**", true},
      {"matches", false, L"abc", L"A*", true},
      {"matches", true, L"abc", L"A*", false},
      {"path_matches", false, L"c:\\windows\\system32\\x.dll", L"C:/Windows/*/x.dll", true},
      {"path_matches", true, L"C:/dir/x.dll", L"C:\\*\\x.dll", true},
      {"path_matches", true, L"C:/dir/X.dll", L"C:\\*\\x.dll", false},
      {"regexp", false, L"abcdef", L"^abc", true},
      {"regexp", false, L"xabc", L"^abc", false},
      {"regexp", false, L"ABCdef", L"^abc", true},
      {"regexp", true, L"ABCdef", L"^abc", false},
      {"regexp", true, L"a\nb", L"a$", false},
      {"regexp", true, L"xaax", L"(a)\\1", true},
      {"regexp", true, L"A", L"\\u0041", true},
  };
  for (const auto& c : cases) {
    const auto all = AllClasses(L"FileItem/FullPath", c.case_sensitive);
    EXPECT_EQ(all.at(c.cls)->compare(std::wstring(c.value), std::wstring(c.operand)), c.verdict)
        << c.cls << " " << c.case_sensitive << " " << testing::PrintToString(std::wstring(c.value))
        << " " << testing::PrintToString(std::wstring(c.operand));
  }
}

// The integer verdict of each class that compares integers, by how the value
// orders against the operand.
const struct {
  const char* cls;
  // The order of value and operand picks the column. For greater_than_or_equal, 1 against 2 is
  // false, 2 against 2 and 3 against 2 are true. The two wildcard classes have the same row as
  // equal.
  bool less, same, greater;
} kIntegerVerdicts[] = {{"equal", false, true, false},
                        {"matches", false, true, false},
                        {"path_matches", false, true, false},
                        {"greater_than", false, false, true},
                        {"greater_than_or_equal", false, true, true},
                        {"less_than", true, false, false},
                        {"less_than_or_equal", true, true, false}};

TEST(BuiltinPredicates, IntegerVerdictsAndTheTextOnlyErrors) {
  const auto all = AllClasses(L"k", false);
  for (const auto& c : kIntegerVerdicts) {
    const auto& p = *all.at(c.cls);
    EXPECT_EQ(p.compare(std::int64_t{1}, std::int64_t{2}), c.less) << c.cls;
    EXPECT_EQ(p.compare(std::int64_t{2}, std::int64_t{2}), c.same) << c.cls;
    EXPECT_EQ(p.compare(std::int64_t{3}, std::int64_t{2}), c.greater) << c.cls;
  }
  // The same digits give the opposite verdict as text, where "10" sorts before "9", so the integer
  // overload can't be comparing printed forms.
  EXPECT_TRUE(all.at("greater_than")->compare(std::int64_t{10}, std::int64_t{9}));
  const struct {
    const char* cls;
    // The position the exception reports differs by class and is part of the checked output, so
    // changing it there means changing this row.
    int line;
  } text_only[] = {{"contains", 71}, {"ends_with", 299}, {"regexp", 195}, {"starts_with", 246}};
  for (const auto& c : text_only) {
    try {
      all.at(c.cls)->compare(std::int64_t{1}, std::int64_t{1});
      ADD_FAILURE() << c.cls << " did not raise";
    } catch (const error::win32exception& e) {
      EXPECT_EQ(e.code(), 4317u);
      EXPECT_EQ(e.line(), c.line);
      EXPECT_STREQ(e.file(), "tool\\system_audit\\builtin_predicates");
      EXPECT_NE(std::string(e.what()).find(std::string(c.cls) +
                                           " operation is not applicable to int64_t arguments"),
                std::string::npos)
          << e.what();
    }
  }
}

// Unsigned 64-bit term values (sizes, addresses, unique process ids) against
// signed operands: 2^63 and above order after every operand, never as the
// negative numbers their bits would read as.
TEST(BuiltinPredicates, UnsignedValuesOrderAcrossTheSignedBoundary) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kAll = std::numeric_limits<std::uint64_t>::max();
  // 2^63 is one above kMax. Read as signed, its bits are kMin and those of kAll are -1, so a plain
  // cast would make the pairs {kHalf, kMin} and {kAll, -1} come out equal instead of greater.
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  const struct {
    std::uint64_t value;
    std::int64_t operand;
    int order;  // how the value orders against the operand
  } pairs[] = {
      {0, 0, 0},
      {0, -1, 1},
      {0, kMin, 1},
      {1, 2, -1},
      {kHalf - 1, kMax, 0},
      {kHalf - 2, kMax, -1},
      {kHalf, kMax, 1},
      {kHalf, kMin, 1},
      {kHalf, -1, 1},
      {kHalf + 1, kMax, 1},
      {kAll, -1, 1},
      {kAll, kMin, 1},
      {kAll, kMax, 1},
      {kAll, 0, 1},
  };
  const auto all = AllClasses(L"k", false);
  for (const auto& v : kIntegerVerdicts) {
    for (const auto& pair : pairs) {
      // The sign of order picks the column: {0, -1, 1} takes greater, so less_than must be false.
      // Converting -1 to unsigned would make it the largest value and flip that verdict.
      const bool expected = pair.order < 0 ? v.less : pair.order == 0 ? v.same : v.greater;
      EXPECT_EQ(all.at(v.cls)->compare_unsigned(pair.value, pair.operand), expected)
          << v.cls << " " << pair.value << " " << pair.operand;
    }
  }
  for (const char* cls : {"contains", "ends_with", "regexp", "starts_with"}) {
    EXPECT_THROW(all.at(cls)->compare_unsigned(kAll, 0), error::win32exception) << cls;
  }
}

// An in-memory object whose attributes the test fills in. Names are looked up exactly, case
// included; a miss returns false and leaves value as it was, so the result must be checked before
// the text is used.
struct TestObject : rete::item_object {
  std::map<std::wstring, std::wstring> attributes;
  bool attribute(const std::wstring& name, std::wstring& value) const override {
    const auto it = attributes.find(name);
    if (it == attributes.end()) return false;
    value = it->second;
    return true;
  }
  std::int64_t identity() const override { return 1; }
  std::wstring name() const override { return L"FileItem"; }
};

TEST(BuiltinPredicates, ObjectsAreReadThroughTheKeysAttribute) {
  auto object = std::make_shared<TestObject>();
  object->attributes[L"FileItem/FullPath"] = L"C:\\x.exe";
  object->attributes[L"other"] = L"C:\\x.exe";
  const rete::item item(object);
  for (const auto& [cls, p] : AllClasses(L"FileItem/FullPath", false)) {
    // The display name is not what a class reads (the ordering classes
    // order the attribute's text after it or before it).
    if (cls.find("than") == std::string::npos) {
      // The seven classes left by the name filter would accept "FileItem" if they read name(), so
      // a false verdict shows that the text came from the attribute.
      EXPECT_FALSE(p->compare(item, L"FileItem")) << cls;
    }
    // An operand every class accepts for this value.
    const std::wstring operand = cls == "regexp"                           ? L"x"
                                 : cls == "greater_than"                   ? L"A"
                                 : cls == "less_than"                      ? L"D"
                                 : cls == "contains" || cls == "ends_with" ? L"x.exe"
                                 : cls == "starts_with"                    ? L"c:"
                                                                           : L"c:\\X.EXE";
    // The operand varies by class because each verdict must be true for the same path: it sorts
    // between "A" and "D", and in a regexp operand a backslash would be an escape.
    EXPECT_TRUE(p->compare(item, operand)) << cls;
  }
  // Nothing is stored under this key. A missing attribute must give false and not count as empty
  // text, which would equal "" and match "*". For regexp a lone "*" has nothing to repeat, so
  // false without an exception means the absence decides before the pattern does.
  for (const auto& [cls, p] : AllClasses(L"FileItem/Md5", false)) {
    EXPECT_FALSE(p->compare(item, L"")) << cls;
    EXPECT_FALSE(p->compare(item, L"*")) << cls;
  }
}

using interpreter::services::recognition::RegexLimitExceeded;

// One object serves all rounds, so a failed pattern must not be remembered in a way that lets a
// later call return quietly. The last call runs a good pattern on it: the escaped parenthesis is
// optional, so "ab" in "abc" matches.
TEST(BuiltinRegexp, MalformedOperandRaisesOnEveryCall) {
  const builtin::regexp p(L"k", false);
  for (int i = 0; i < 3; ++i) {
    EXPECT_THROW(p.compare(std::wstring(L"abc"), std::wstring(L"a(b")), std::regex_error) << i;
    EXPECT_THROW(p.compare(std::wstring(L"abc"), std::wstring(L"[a")), std::regex_error) << i;
  }
  EXPECT_TRUE(p.compare(std::wstring(L"abc"), std::wstring(L"a\\(?b")));
}

// The '!' keeps $ from matching right after the run of a's, so an attempt started in the run has
// to try the ways to split it, a number that grows exponentially for (a|aa)+. The limit must
// surface as an exception, so that giving up isn't taken for no match.
TEST(BuiltinRegexp, CatastrophicPatternOnALongValueStopsAtTheLimit) {
  const builtin::regexp p(L"k", true);
  const std::wstring value(32 * 1024, L'a');
  for (const wchar_t* pattern : {L"(a|aa)+$", L"^(a|a?)+$", L"(\\w|a)*$", L"(.*a){20}$"}) {
    EXPECT_THROW(p.compare(value + L"!", std::wstring(pattern)), RegexLimitExceeded)
        << testing::PrintToString(std::wstring(pattern));
  }
  // The wildcard predicate answers the classic wildcard trap in linear time.
  EXPECT_FALSE(builtin::matches(L"k", false)
                   .compare(std::wstring(10000, L'a'), std::wstring(L"*a*a*a*a*a*b")));
}

// Compares 2000 random values with 22 patterns under both case rules, 88000 verdicts in all.
// Values have at most eight characters, which keeps backtracking in std::regex short.
TEST(BuiltinRegexp, AgreesWithTheStandardEcmascriptEngineOnShortInputs) {
  const wchar_t* patterns[] = {
      L"^abc",     L"abc$",        L"a.c",       L"a|b|c",     L"(ab)+",    L"[a-c]+d",
      L"\\d{2,3}", L"^$",          L"x*",        L"(a)(b)\\2", L"[^ab]",    L"\\bab\\b",
      L"a.*b",     L"\\w+\\s\\w+", L"(?:ab|a)c", L"a{2}",      L"^[A-Z]+$", L"(a|b)*?c",
      L"\\.",      L"a\\nb",       L"(?=a)ab",   L"(?!a)b",
  };
  // The fixed seed repeats the same values on each run, since the standard defines the output of
  // mt19937 and remainders are taken in place of a distribution.
  std::mt19937 random(4242);
  const wchar_t alphabet[] = L"abcdABCD01 .\n_x";
  for (int i = 0; i < 2000; ++i) {
    std::wstring value(random() % 9, L' ');
    // The -1 leaves out the terminating null: the array has 16 elements and indexes 0 to 14 are
    // drawn.
    for (auto& c : value) c = alphabet[random() % (sizeof alphabet / sizeof alphabet[0] - 1)];
    for (const wchar_t* pattern : patterns) {
      for (const bool case_sensitive : {true, false}) {
        const auto flags =
            std::regex_constants::ECMAScript |
            (case_sensitive ? std::regex_constants::ECMAScript : std::regex_constants::icase);
        // regex_search accepts a match anywhere in the value, as the predicate does; regex_match
        // would demand the whole value.
        const bool expected = std::regex_search(value, std::wregex(pattern, flags));
        ASSERT_EQ(builtin::regexp(L"k", case_sensitive).compare(value, std::wstring(pattern)),
                  expected)
            << testing::PrintToString(value) << " " << testing::PrintToString(std::wstring(pattern))
            << " " << case_sensitive;
      }
    }
  }
}

}  // namespace
