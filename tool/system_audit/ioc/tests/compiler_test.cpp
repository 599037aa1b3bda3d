/*
 * Compiles small hand-built expressions into rule networks and compares a text form of the
 * resulting conditions. An expression goes through rewrite, which spreads it into alternatives,
 * and then through the network builder, which makes one production per alternative and fills the
 * predicate store and path map handed to it. Helpers turn the conditions back into strings, so a
 * case is one readable line. Some tests skip rewrite and hand a single item straight to the
 * builder.
 */
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include "rete/network.h"
#include "rete/nodes.h"
#include "tool/system_audit/ioc/builtin_predicates.h"
#include "tool/system_audit/ioc/expression.h"
#include "tool/system_audit/ioc/tests/hand_made.h"

namespace system_audit::ioc {
namespace {

using namespace ast;

ast::term Item(std::wstring id, std::wstring search, std::wstring condition = L"is",
               std::wstring content = L"x", std::wstring type = L"string", bool preserve = false) {
  return testing::MakeItem(std::move(id), std::move(search), std::move(condition),
                           std::move(content), std::move(type), preserve);
}

// An integer prints in decimal, so contents converted from a date or duration can be compared as
// text; a field of another kind gives "?".
std::wstring Text(const rete::field& f) {
  const auto& v = f.get_value();
  if (const auto* s = std::get_if<std::wstring>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_wstring(*i);
  return L"?";
}

// "+#a FileItem/Name=x" for a positive condition, "-" negated, "N[...]" a
// negated conjunction.
std::wstring Describe(const rete::condition& c) {
  // Handled first, because this kind is printed through its sub-conditions and not through fields
  // 0 to 2. Each part ends in ";", the last one too.
  if (c.type() == rete::condition::negated_conjunction) {
    std::wstring text = L"N[";
    for (const auto& sub : *c.sub_conditions()) text += Describe(sub) + L";";
    return text + L"]";
  }
  // The predicate's class isn't printed: "=" appears for any comparison, so contains looks the
  // same as is.
  return std::wstring(c.type() == rete::condition::positive ? L"+" : L"-") +
         Text(c.get(0)) + L" " + Text(c.get(1)) + L"=" + Text(c.get(2));
}

struct Compiled {
  std::unique_ptr<rete::network> network;
  document_paths_group maps;
  std::vector<std::wstring> productions;
};

// The builder fills store and out.maps as it builds, so a store passed to several calls gathers
// the predicates of all of them. The one-argument overload uses a store that ends with the call.
Compiled Compile(const expression& e, predicate_store& store) {
  Compiled out;
  out.network = network_builder(store, out.maps).build(rewrite(e));
  for (const auto& p : out.network->productions()) {
    std::wstring text;
    for (const auto& c : p->conditions()) text += (text.empty() ? L"" : L" & ") + Describe(c);
    out.productions.push_back(text);
  }
  return out;
}

Compiled Compile(const expression& e) {
  predicate_store store;
  return Compile(e, store);
}

// Without preserve the builder lowers these contents, so the conditions show a, b and c, while
// to_string prints them as given. The first two items belong to FileItem, the third to ProcessItem
// with a path one level deeper.
const expression a = Item(L"a", L"FileItem/Name", L"is", L"A");
const expression b = Item(L"b", L"FileItem/Size", L"is", L"B");
const expression c = Item(L"c", L"ProcessItem/Path/Dir", L"is", L"C");

// Conditions come out as presence, positive, negated. A presence condition such as "+#
// FileItem=FileItem" is added for an item that has no positive condition: NOT(a OR b) needs one,
// NOT b AND NOT c needs two. Among positive conditions the path with fewer levels goes first, so
// AND(c, a) lists a before c.
TEST(IndicatorCompiler, ExpressionsBecomeOneProductionPerDisjunct) {
  struct Case {
    const char* name;
    expression e;
    std::vector<std::wstring> productions;
  };
  const Case cases[] = {
      {"single item", make_or(a, false), {L"+#a FileItem/Name=a"}},
      {"AND of one child", make_and(a, true), {L"+#a FileItem/Name=a"}},
      {"NOT over OR: both negated, anchored on the item's presence",
       make_not(make_or(a, b)),
       {L"+# FileItem=FileItem & -#a FileItem/Name=a & -#b FileItem/Size=b"}},
      {"negated item after the positive ones",
       make_and(make_not(a), c),
       {L"+# FileItem=FileItem & +#c ProcessItem/Path/Dir=c & -#a FileItem/Name=a"}},
      {"AND(a, OR(b, c))", make_and(a, make_or(b, c)),
       {L"+#a FileItem/Name=a & +#b FileItem/Size=b", L"+#a FileItem/Name=a & +#c ProcessItem/Path/Dir=c"}},
      {"shallow paths first", make_and(c, a), {L"+#a FileItem/Name=a & +#c ProcessItem/Path/Dir=c"}},
      // An OR of one child placed first under an AND keeps the AND's other item.
      {"one-child OR first under AND", make_and(make_or(a, false), b),
       {L"+#a FileItem/Name=a & +#b FileItem/Size=b"}},
      {"double negation", make_not(make_not(a)), {L"+#a FileItem/Name=a"}},
      {"negated AND of items: one negated conjunction",
       make_and(c, make_not(make_and(a, b))),
       {L"+# FileItem=FileItem & +#c ProcessItem/Path/Dir=c & "
        L"N[+#a FileItem/Name=a;+#b FileItem/Size=b;]"}},
      // NOT(a AND (b OR c)) = NOT a OR (NOT b AND NOT c).
      {"negated AND holding an OR", make_not(make_and(a, make_or(b, c))),
       {L"+# FileItem=FileItem & -#a FileItem/Name=a",
        L"+# FileItem=FileItem & +# ProcessItem=ProcessItem & -#b FileItem/Size=b & "
        L"-#c ProcessItem/Path/Dir=c"}},
      {"NOT false adds nothing", make_and(a, make_not(false)), {L"+#a FileItem/Name=a"}},
      {"false disjunct dropped", make_or(make_and(a, false), b), {L"+#b FileItem/Size=b"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(Compile(test.e).productions, test.productions);
  }
}

TEST(IndicatorCompiler, ExpressionsWithoutConditionsAndUnknownConditionsFail) {
  predicate_store store;
  document_paths_group maps;
  // The inner handler checks the message and throws again, so that EXPECT_THROW can check the
  // type. An OR with true holds without testing anything, which leaves a production with no
  // condition.
  EXPECT_THROW(
      {
        try {
          network_builder(store, maps).build(rewrite(make_or(a, true)));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "unable to create network of productions");
          throw;
        }
      },
      std::runtime_error);
  try {
    network_builder(store, maps).build(Item(L"z", L"FileItem/Name", L"like"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unknow type of condition: like");
  }
}

TEST(IndicatorCompiler, PrintedFormAndRewrites) {
  EXPECT_EQ(to_string(make_not(make_or(a, make_and(b, true)))),
            L"NOT ((FileItem/Name is A OR (FileItem/Size is B AND true)))");
  EXPECT_EQ(to_string(rewrite(make_and(a, make_or(b, c)))),
            L"((FileItem/Name is A AND FileItem/Size is B) OR (FileItem/Name is A AND "
            L"ProcessItem/Path/Dir is C))");
  // A lone item has no constant to fold, so the call must leave this flag false.
  bool changed = false;
  EXPECT_EQ(to_string(fold_constants(a, changed)), to_string(a));
  EXPECT_FALSE(changed);
  // A chain is balanced and keeps its order.
  EXPECT_EQ(to_string(make_chain({a, b, c}, false)),
            L"(FileItem/Name is A OR (FileItem/Size is B OR ProcessItem/Path/Dir is C))");
}

TEST(IndicatorCompiler, ConjunctionsThatMultiplyPastTheLimitAreRefused) {
  std::vector<expression> alternatives;
  for (int i = 0; i < 13; ++i)
    alternatives.push_back(make_or(Item(L"l" + std::to_wstring(i), L"FileItem/Name"),
                                   Item(L"r" + std::to_wstring(i), L"FileItem/Size")));
  // The argument true joins with AND. Thirteen pairs multiply to 2^13 = 8192 alternatives, and the
  // refusal names that count; one pair fewer halves it to 4096, which is only counted here, not
  // rewritten.
  const expression e = make_chain(alternatives, true);
  EXPECT_EQ(count_disjuncts(e), 8192u);
  try {
    rewrite(e);
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "too many productions: 8192");
  }
  alternatives.resize(12);
  EXPECT_EQ(count_disjuncts(make_chain(alternatives, true)), 4096u);
}

// Four compilations leave three predicates: the second differs from the first in content alone,
// which isn't part of a predicate's identity. The store keeps creation order, so index 1 is the
// case-preserving one and index 2 the contains one.
TEST(IndicatorCompiler, PredicatesAreSharedByClassPathAndCase) {
  predicate_store store;
  Compile(Item(L"1", L"FileItem/Name", L"is", L"a"), store);
  Compile(Item(L"2", L"FileItem/Name", L"is", L"b"), store);
  EXPECT_EQ(store.size(), 1u);
  Compile(Item(L"3", L"FileItem/Name", L"is", L"b", L"string", true), store);
  Compile(Item(L"4", L"FileItem/Name", L"contains", L"b"), store);
  ASSERT_EQ(store.size(), 3u);
  EXPECT_NE(dynamic_cast<builtin::contains*>(store[2].get()), nullptr);
  EXPECT_TRUE(store[1]->flag());
}

TEST(IndicatorCompiler, PathsMapKeepsTheFirstSpellingAndConditionsTestIt) {
  // The second item spells the path in lower case, yet its condition gets the first spelling, so
  // both test the same attribute name and the map holds one entry.
  const auto compiled =
      Compile(make_and(Item(L"a", L"FileItem/FileName"), Item(L"b", L"fileitem/filename", L"contains")));
  ASSERT_EQ(compiled.maps.paths.size(), 1u);
  EXPECT_EQ(compiled.maps.paths.at(L"FileItem"), std::vector<std::wstring>{L"FileItem/FileName"});
  EXPECT_EQ(compiled.productions,
            std::vector<std::wstring>{L"+#a FileItem/FileName=x & +#b FileItem/FileName=x"});
  EXPECT_TRUE(compiled.maps.joins.empty());
}

TEST(IndicatorCompiler, ContentsConvertByType) {
  struct Case {
    const wchar_t* type;
    const wchar_t* content;
    const wchar_t* condition;
    std::wstring value;  // empty: refused
  };
  // A year counts as 365 days and a month as 30: P1Y2M3DT4H5M6S is 31536000 + 5184000 + 259200 +
  // 14400 + 300 + 6 = 36993906. M means months before the T and minutes after it. Unreadable text
  // after a valid part is ignored, so P1Dtrailing is one day, but a missing P is refused.
  const Case cases[] = {
      {L"int", L"+42", L"is", L"42"},
      {L"INT", L"-7", L"is", L"-7"},
      {L"int", L"12a", L"is", L""},
      {L"duration", L"P1Y2M3DT4H5M6S", L"is", L"36993906"},
      {L"duration", L"P", L"is", L"0"},
      {L"duration", L"PT", L"is", L"0"},
      {L"duration", L" P 1 D T 2 H", L"is", L"93600"},
      {L"duration", L"P1Dtrailing", L"is", L"86400"},
      {L"duration", L"1D", L"is", L""},
      {L"date", L"2020-01-02T03:04:05Z", L"greater-than", L"1577934245"},
      {L"date", L"2020-01-02T03:04:05Z", L"is", L"1577934245"},  // lower-cased, still read
      {L"date", L"yesterday", L"is", L""},
      {L"string", L"MiXed", L"is", L"mixed"},
      {L"string", L"MiXed", L"matches", L"MiXed"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::wstring(test.type) + L" " + test.content);
    predicate_store store;
    document_paths_group maps;
    const expression e = Item(L"i", L"FileItem/X", test.condition, test.content, test.type);
    // Refusals differ in type, a boost cast error for int and a runtime_error for duration, so any
    // exception will do here; the types are checked after the loop.
    if (test.value.empty()) {
      EXPECT_ANY_THROW(network_builder(store, maps).build(e));
      continue;
    }
    const auto network = network_builder(store, maps).build(e);
    EXPECT_EQ(Text(network->productions().front()->conditions().front().get(2)), test.value);
  }
  EXPECT_THROW(detail::parse_int_content(L"12a"), boost::bad_lexical_cast);
  try {
    detail::parse_duration(L"1D");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unable to parse duration data type: 1D, stop: 1D");
  }
}

// The bounds are one day apart, 1577923200 - 1577836800 = 86400, and share one id. Negated, they
// must stay in one conjunction: negating each alone would ask for a time both before the start and
// after the end, which nothing satisfies.
TEST(IndicatorCompiler, RangesBecomeTwoBoundsAndOneNegatedConjunctionWhenNegated) {
  const std::wstring range = L"[2020-01-01T00:00:00Z TO 2020-01-02T00:00:00Z]";
  const expression item = Item(L"r", L"FileItem/Created", L"is", range, L"date");
  EXPECT_EQ(Compile(item).productions,
            std::vector<std::wstring>{
                L"+#r FileItem/Created=1577836800 & +#r FileItem/Created=1577923200"});
  EXPECT_EQ(Compile(make_and(a, make_not(item))).productions,
            std::vector<std::wstring>{
                L"+#a FileItem/Name=a & N[+#r FileItem/Created=1577836800;+#r "
                L"FileItem/Created=1577923200;]"});
}

}  // namespace
}  // namespace system_audit::ioc
