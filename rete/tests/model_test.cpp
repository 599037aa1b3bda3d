/*
 * Tests the parts a network is made of without running one: fields, facts, memory lists,
 * conditions and tokens. Most tests walk a table whose rows differ from a neighbour in one
 * respect, so a failing row names the rule that broke. Two rules recur: equal hashes never prove
 * equality, and copies of a fact share their bookkeeping. Tokens are made by hand here, so the
 * tests link, attach and list them under a parent themselves.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "component/predicates/predicates.h"
#include "rete/network.h"

namespace {

using rete::field;
using rete::token;
using rete::working_memory_element;

// An item with at most one useful attribute. Identity, name and attribute are set separately, so a
// table can change one and hold the others still.
struct test_item : rete::item_object {
  test_item(std::int64_t id, std::wstring name, std::wstring attribute_name = L"",
            std::wstring attribute_value = L"")
      : id(id),
        display(std::move(name)),
        attr(std::move(attribute_name)),
        attr_value(std::move(attribute_value)) {}
  bool attribute(const std::wstring& name, std::wstring& value) const override {
    // An unknown attribute leaves the caller's value untouched.
    if (name != attr) return false;
    value = attr_value;
    return true;
  }
  std::int64_t identity() const override { return id; }
  std::wstring name() const override { return display; }
  std::int64_t id;
  std::wstring display, attr, attr_value;
};

rete::item make_item(std::int64_t id, std::wstring name, std::wstring attr = L"",
                     std::wstring attr_value = L"") {
  return rete::item(
      std::make_shared<test_item>(id, std::move(name), std::move(attr), std::move(attr_value)));
}

// Takes the field by value, so the flag is set on a copy and the caller's field stays as it was.
field always(field f) {
  f.set_always_true(true);
  return f;
}

// Only text that begins with '#' is a variable. A lone "#" counts and "x#" does not; the integer
// 35, which is the character code of '#', and an item whose name starts with '#' do not count
// either. A predicate on the field changes nothing.
TEST(Field, VariableTable) {
  const struct {
    field f;
    bool variable;
  } cases[] = {
      {field(L"#"), true},
      {field(L"#path"), true},
      {field(L"x#"), false},
      {field(L""), false},
      {field(std::int64_t{35}), false},
      {field(rete::value(make_item(1, L"#item"))), false},
      {field(rete::SharedIequal(), L"#p"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f.is_variable(), c.variable);
}

// The condition is on the left and carries the predicate; the fact is on the right. So "grtoreq"
// with operand 80 asks whether the fact is at least 80: 80 passes and 79 does not. Types must
// agree, which is why text "0" and integer 0 never match, except that an always-true fact matches
// whatever the condition holds.
TEST(Field, MatchTable) {
  const auto icase = rete::SharedIequal();
  const auto ge = system_audit::ioc::builtin::SharedGreaterThanOrEqual();
  const auto le = system_audit::ioc::builtin::SharedLessThanOrEqual();
  const auto wcm = VELTA::BL::Filter::SharedWildcardMatch(false);
  const struct {
    const char* name;
    field condition;
    field fact;
    bool matches;
  } cases[] = {
      {"icase ignores case", field(icase, L"CMD.EXE"), field(L"cmd.exe"), true},
      {"exact text is case-sensitive", field(L"CMD.EXE"), field(L"cmd.exe"), false},
      {"exact text", field(L"cmd.exe"), field(L"cmd.exe"), true},
      {"always-true fact vs integer with predicate", field(ge, rete::value(std::int64_t{5})),
       always(field(L"x")), true},
      {"always-true fact vs item", field(rete::value(make_item(1, L"a"))), always(field(0)), true},
      {"integer fact vs text 0", field(L"0"), field(0), false},
      {"text fact vs integer 0", field(0), field(L"0"), false},
      {"integer equality", field(80), field(80), true},
      {"grtoreq on integers, equal", field(ge, rete::value(std::int64_t{80})), field(80), true},
      {"grtoreq on integers, below", field(ge, rete::value(std::int64_t{80})), field(79), false},
      {"lstoreq on integers, above", field(le, rete::value(std::int64_t{80})), field(443), false},
      {"lstoreq on integers, below", field(le, rete::value(std::int64_t{80})), field(79), true},
      {"wildcard text", field(wcm, L"*\\CMD.EXE"), field(L"c:\\windows\\cmd.exe"), true},
      {"item vs same identity", field(rete::value(make_item(7, L"a"))),
       field(rete::value(make_item(7, L"b"))), true},
      {"item vs other identity", field(rete::value(make_item(7, L"a"))),
       field(rete::value(make_item(8, L"a"))), false},
      {"item vs text: exact name", field(L"proc"), field(rete::value(make_item(1, L"proc"))), true},
      {"item vs text: other name", field(L"Proc"), field(rete::value(make_item(1, L"proc"))),
       false},
      {"item vs icase: attribute named icase", field(icase, L"YES"),
       field(rete::value(make_item(1, L"proc", L"icase", L"yes"))), true},
      {"item vs icase: no such attribute", field(icase, L"proc"),
       field(rete::value(make_item(1, L"proc"))), false},
      {"item vs integer", field(1), field(rete::value(make_item(1, L"1"))), false},
  };
  // An item fact follows its own rules. Against another item the identity decides, against plain
  // text the exact name does, and against a predicate the item is asked for an attribute with the
  // predicate's name. That is why icase "YES" matches an item whose attribute icase is "yes",
  // while icase "proc" fails on an item merely named "proc".
  for (const auto& c : cases) EXPECT_EQ(c.condition.matches(c.fact), c.matches) << c.name;
}

// Two predicates count as one when both their class and their name agree, whichever instances are
// used. The locals below cover each mix: icase and icase2 agree in both, while icase and iequal
// share only the class.
TEST(Field, EqualityTable) {
  const auto icase = std::make_shared<rete::iequal>(L"icase");
  const auto icase2 = std::make_shared<rete::iequal>(L"icase");
  const auto iequal = std::make_shared<rete::iequal>(L"iequal");
  const auto ge = system_audit::ioc::builtin::SharedGreaterThanOrEqual();
  // Built under the name "grtoreq" on purpose: it then shares its name with ge and differs by
  // class alone.
  const auto le =
      std::make_shared<system_audit::ioc::builtin::less_than_or_equal>(L"grtoreq", false);
  const struct {
    const char* name;
    field a;
    field b;
    bool equal;
  } cases[] = {
      {"same text", field(L"a"), field(L"a"), true},
      {"other text", field(L"a"), field(L"b"), false},
      {"other number", field(5), field(6), false},
      {"one with predicate", field(icase, L"a"), field(L"a"), false},
      {"icase and iequal differ", field(icase, L"a"), field(iequal, L"a"), false},
      {"two icase instances are one predicate", field(icase, L"a"), field(icase2, L"a"), true},
      {"same name, other class", field(ge, L"80"), field(le, L"80"), false},
      {"integer and text", field(5), field(L"5"), false},
      {"always-true takes no part", field(L"a", true), field(L"a"), true},
      {"items by identity", field(rete::value(make_item(3, L"x"))),
       field(rete::value(make_item(3, L"y"))), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.name;
}

TEST(Field, HashIsFnv1aOverUtf16LittleEndian) {
  // These two names collide under FNV-1a over UTF-16LE: the engine must tell them apart.
  EXPECT_EQ(field(L"chmxe").hash(), 0xc810bb0eu);
  // Both texts give the same 32-bit value, so a lookup by hash alone would take one for the other.
  EXPECT_EQ(field(L"edoda").hash(), 0xc810bb0eu);
  // Integers: 8 little-endian bytes. FNV-1a of eight zero bytes.
  std::uint32_t h = 0x811C9DC5u;
  // XOR with a zero byte changes nothing, so eight zero bytes come down to eight multiplications.
  // The unsigned 32-bit type matters, since FNV-1a relies on the product wrapping.
  for (int i = 0; i < 8; ++i) h *= 16777619u;
  EXPECT_EQ(field(0).hash(), h);
  // One byte 0x01 then seven zero bytes.
  h = (0x811C9DC5u ^ 1u) * 16777619u;
  for (int i = 0; i < 7; ++i) h *= 16777619u;
  EXPECT_EQ(field(1).hash(), h);
  // A character outside the BMP is hashed as its surrogate pair D83D DE00.
  h = 0x811C9DC5u;
  // The low byte of each unit comes first: D83D gives 3D, D8 and DE00 gives 00, DE.
  for (unsigned byte : {0x3Du, 0xD8u, 0x00u, 0xDEu}) h = (h ^ byte) * 16777619u;
  EXPECT_EQ(field(L"\U0001F600").hash(), h);
  // A lone surrogate and a value beyond U+10FFFF are hashed as U+FFFD, as
  // their UTF-16 form carries them.
  h = 0x811C9DC5u;
  // U+FFFD gives the bytes FD, FF, here twice: once for the lone surrogate and once for the value
  // out of range.
  for (unsigned byte : {0xFDu, 0xFFu, 0xFDu, 0xFFu}) h = (h ^ byte) * 16777619u;
  // Needs a wchar_t of 32 bits, because 0x110000 would not survive the cast to a 16-bit one.
  EXPECT_EQ(
      field(std::wstring{static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000)}).hash(), h);
  // An item hashes as its name.
  EXPECT_EQ(field(rete::value(make_item(1, L"chmxe"))).hash(), 0xc810bb0eu);
}

// Units below U+0100, which have a zero high byte, take a shorter way through
// the hash than the others: texts mixing every kind hash as their bytes do.
TEST(Field, HashOfMixedUnitsFollowsTheirBytes) {
  // The plain reference: two steps for each unit, low byte then high byte, even when the high byte
  // is zero. Unit 0xE9 is hashed as E9, 00 and 0x4E2D as 2D, 4E. Units must stay below 0x10000,
  // because the high part is not masked.
  const auto bytes_hash = [](const std::vector<unsigned>& units) {
    std::uint32_t h = 0x811C9DC5u;
    for (unsigned unit : units) {
      h = (h ^ (unit & 0xFFu)) * 16777619u;
      h = (h ^ (unit >> 8)) * 16777619u;
    }
    return h;
  };
  // The units are written out by hand as UTF-16, so U+1F600 takes two entries, D83D and DE00. FF
  // and 100 sit on either side of the limit between the two ways through the hash. Empty text must
  // give the bare starting value.
  const struct {
    const char* what;
    std::wstring text;
    std::vector<unsigned> units;
  } cases[] = {
      {"empty", L"", {}},
      {"ASCII", L"C:\\A.EXE", {0x43, 0x3A, 0x5C, 0x41, 0x2E, 0x45, 0x58, 0x45}},
      {"Latin-1 and the last one-byte unit", L"\u00E9\u00FF", {0xE9, 0xFF}},
      {"the first two-byte unit", L"\u0100", {0x100}},
      {"mixed", L"a\u4E2Db\u00FF\u0101", {0x61, 0x4E2D, 0x62, 0xFF, 0x101}},
      {"below and above the surrogates", L"\uD7FF\uE000z", {0xD7FF, 0xE000, 0x7A}},
      {"outside the BMP between one-byte units", L"x\U0001F600y", {0x78, 0xD83D, 0xDE00, 0x79}},
  };
  for (const auto& c : cases) EXPECT_EQ(field(c.text).hash(), bytes_hash(c.units)) << c.what;
}

// A fact is the dummy only if all three fields are the plain integer 0. Text "0" in one position
// is enough to make it a real fact, and so is a predicate attached to a zero.
TEST(Model, DummyFactEqualsAnyAllZeroFact) {
  EXPECT_TRUE(working_memory_element(0, 0, 0).is_dummy());
  EXPECT_FALSE(working_memory_element(0, 0, 1).is_dummy());
  EXPECT_FALSE(working_memory_element(L"0", 0, 0).is_dummy());
  const auto ge = system_audit::ioc::builtin::SharedGreaterThanOrEqual();
  EXPECT_FALSE(working_memory_element(0, 0, field(ge, rete::value(std::int64_t{0}))).is_dummy());
}

// The items are chosen to separate hash from equality. item_x and item_y share identity 3 but hash
// differently through their names, and still must be equal; item_x and other_item hash alike and
// must differ. A comparison that rejected every pair with unequal hashes would therefore fail
// here.
TEST(Model, FactEqualityTable) {
  const auto item_x = rete::value(make_item(3, L"x"));
  const auto item_y = rete::value(make_item(3, L"y"));
  const auto other_item = rete::value(make_item(4, L"x"));
  const working_memory_element same(L"*", L"path", L"a.exe");
  const struct {
    const char* name;
    working_memory_element a;
    working_memory_element b;
    bool equal;
  } cases[] = {
      {"one fact", same, same, true},
      {"equal fields, two facts", same, working_memory_element(L"*", L"path", L"a.exe"), true},
      {"other identifier", same, working_memory_element(L"+", L"path", L"a.exe"), false},
      {"other attribute", same, working_memory_element(L"*", L"file", L"a.exe"), false},
      {"other value", same, working_memory_element(L"*", L"path", L"b.exe"), false},
      // Equal hashes must not make the facts equal.
      {"colliding texts", working_memory_element(L"*", L"path", L"chmxe"),
       working_memory_element(L"*", L"path", L"edoda"), false},
      {"integer and text", working_memory_element(L"*", L"port", 5),
       working_memory_element(L"*", L"port", L"5"), false},
      // Items hash by name but are equal by identity.
      {"one item under two names", working_memory_element(L"*", L"image", item_x),
       working_memory_element(L"*", L"image", item_y), true},
      {"two items under one name", working_memory_element(L"*", L"image", item_x),
       working_memory_element(L"*", L"image", other_item), false},
      {"item and its name", working_memory_element(L"*", L"image", item_x),
       working_memory_element(L"*", L"image", L"x"), false},
  };
  // Both directions are compared, since equality has to be symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    EXPECT_EQ(c.b == c.a, c.equal) << c.name;
  }
}

TEST(Model, MemoryListKeepsNewestFirstBeyondItsPlaces) {
  // The list holds bare pointers, so the array that owns the memories is declared first and
  // outlives it.
  std::array<rete::alpha_memory, 7> places;
  auto at = [&](std::size_t i) { return &places[i]; };
  auto contents = [](const rete::memory_list& list) {
    return std::vector<rete::alpha_memory*>(list.begin(), list.end());
  };
  rete::memory_list list;
  std::vector<rete::alpha_memory*> expected;
  // A plain vector mirrors the list and is compared after every step. That covers the step at
  // which the list outgrows its in-place room without the test having to know the size of that
  // room.
  for (std::size_t i = 0; i < places.size(); ++i) {
    list.push_front(at(i));
    expected.insert(expected.begin(), at(i));
    ASSERT_EQ(contents(list), expected) << "after adding " << i + 1;
  }
  for (std::size_t i = 0; i < places.size(); ++i) {
    list.pop_front();
    expected.erase(expected.begin());
    ASSERT_EQ(contents(list), expected) << "after taking " << i + 1;
  }
  EXPECT_TRUE(list.empty());
  list.pop_front();  // nothing to take
  EXPECT_TRUE(list.empty());
  // In place again after spilling over and emptying, and after a clear.
  for (std::size_t i = 0; i < 6; ++i) list.push_front(at(i));
  list.clear();
  EXPECT_EQ(list.size(), 0u);
  list.push_front(at(1));
  list.push_front(at(2));
  // Only the two entries added after the clear may show; a leftover of the six earlier ones would
  // appear here.
  EXPECT_EQ(contents(list), (std::vector<rete::alpha_memory*>{at(2), at(1)}));
}

// The token is registered through copy b and seen through a, then removed through a and gone from
// b. Code that holds any copy of a fact therefore sees and changes the same token list.
TEST(Model, FactCopiesShareTheirBookkeeping) {
  working_memory_element a(L"*", L"path", L"a.exe");
  const working_memory_element b = a;
  auto t = std::make_shared<token>(nullptr, a);
  b.add_token(t);
  EXPECT_EQ(a.tokens().size(), 1u);
  a.remove_token(t.get());
  EXPECT_TRUE(b.tokens().empty());
}

// A condition built from sub-conditions has type 3, and its own three fields are zeros that form
// the dummy fact, so its content lies in sub_conditions alone. For a plain condition that list is
// empty but can still be reached, so callers may ask for it without checking the type.
TEST(Model, NegatedConjunctionCondition) {
  std::deque<rete::condition> subs{rete::condition(L"#p", L"a", L"b")};
  rete::condition c(subs);
  EXPECT_EQ(c.type(), 3);
  EXPECT_EQ(c.sub_conditions()->size(), 1u);
  EXPECT_TRUE(working_memory_element(c.get(0), c.get(1), c.get(2)).is_dummy());
  EXPECT_TRUE(rete::condition(L"a", L"b", L"c").sub_conditions()->empty());
}

// Levels count upwards from the token itself: for t3, level 0 is f3, level 2 is f1 and level 3 is
// the dummy fact of the top. Level 4 lies above the top and throws. facts() includes the top's
// dummy, hence four entries for three real facts.
TEST(Model, TokenChainFactAt) {
  working_memory_element f1(L"*", L"a", 1), f2(L"*", L"b", 2), f3(L"*", L"c", 3);
  auto top = std::make_shared<token>(nullptr, working_memory_element::dummy());
  auto t1 = std::make_shared<token>(top, f1);
  auto t2 = std::make_shared<token>(t1, f2);
  auto t3 = std::make_shared<token>(t2, f3);
  EXPECT_EQ(t3->fact_at(0), f3);
  EXPECT_EQ(t3->fact_at(2), f1);
  EXPECT_TRUE(t3->fact_at(3).is_dummy());
  EXPECT_THROW(t3->fact_at(4), std::out_of_range);
  EXPECT_EQ(t3->facts().size(), 4u);
  // A dummy-fact token below the chain stands at the level it hangs from.
  auto d = std::make_shared<token>(t3, working_memory_element::dummy());
  EXPECT_EQ(d->fact_at(0), f3);
}

// A token made from a parent alone takes the fact of the nearest ancestor whose fact still holds
// tokens. t2 was never linked, so f2 holds none and is passed over; t1 was linked, so n takes f1.
// Linking n then makes it the second token of f1.
TEST(Model, TokenWithoutFactCopiesTheNearestLiveFact) {
  working_memory_element f1(L"*", L"a", 1), f2(L"*", L"b", 2);
  auto top = std::make_shared<token>(nullptr, working_memory_element::dummy());
  auto t1 = std::make_shared<token>(top, f1);
  t1->link();
  auto t2 = std::make_shared<token>(t1, f2);  // not linked: f2 holds no token
  auto n = std::make_shared<token>(t2);
  EXPECT_EQ(n->fact(), f1);
  n->link();
  EXPECT_EQ(f1.tokens().size(), 2u);
  f1.tokens().clear();
}

// A token's children stay newest first as they go from none to one (kept in
// place) to several and back, whichever of them leaves.
TEST(Model, TokenChildrenKeepTheirOrderWhicheverLeaves) {
  working_memory_element f(L"*", L"a", 1);
  auto top = std::make_shared<token>(nullptr, working_memory_element::dummy());
  std::vector<std::shared_ptr<token>> made;
  // Making a token with a parent does not list it there: the parent's children stay empty until
  // add_child is called.
  for (int i = 0; i < 3; ++i) made.push_back(std::make_shared<token>(top, f));
  const auto children = [&] {
    std::vector<const token*> list;
    for (const auto& c : top->children()) list.push_back(c.get());
    return list;
  };
  const struct {
    const char* name;
    std::vector<int> removed;  // by position in `made`, in turn
    std::vector<int> left;     // newest first
  } cases[] = {
      {"the newest", {2}, {1, 0}},
      {"the middle one", {1}, {2, 0}},
      {"the oldest, then the newest", {0, 2}, {1}},
      {"all, newest first", {2, 1, 0}, {}},
      {"all, oldest first", {0, 1, 2}, {}},
      {"one that is not there", {0, 0}, {2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(top->children().empty());
    top->add_child(made[0]);
    EXPECT_EQ(children(), (std::vector<const token*>{made[0].get()}));
    top->add_child(made[1]);
    top->add_child(made[2]);
    EXPECT_EQ(top->children().front(), made[2]);
    // The last row removes position 0 twice; the second call finds nothing and must leave the
    // other two alone.
    for (int which : c.removed) top->remove_child(made[static_cast<std::size_t>(which)].get());
    std::vector<const token*> expected;
    for (int which : c.left) expected.push_back(made[static_cast<std::size_t>(which)].get());
    EXPECT_EQ(children(), expected);
    EXPECT_EQ(top->children().empty(), c.left.empty());
    // Empties the parent again, because the next row begins by expecting no children.
    for (const auto* t : expected) top->remove_child(t);
  }
  // One child alone, removed and added again.
  top->add_child(made[1]);
  top->remove_child(made[1].get());
  EXPECT_TRUE(top->children().empty());
  top->add_child(made[0]);
  EXPECT_EQ(children(), (std::vector<const token*>{made[0].get()}));
  top->remove_child(made[0].get());
}

struct error_case {
  const char* expected;
  std::function<void()> action;
};

// The text must match exactly, and an action that throws nothing counts as a failure.
void expect_error(const error_case& c) {
  try {
    c.action();
    ADD_FAILURE() << "no exception, expected " << c.expected;
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), c.expected);
  }
}

// Token blocks are kept per thread for reuse: tokens made on one thread and
// dropped on another, with either thread gone first, stay whole.
TEST(Model, TokensMadeAndDroppedOnDifferentThreads) {
  const working_memory_element f(L"*", L"path", L"a.exe");
  const auto top = std::make_shared<token>(nullptr, working_memory_element::dummy());
  // Uses make_token, the way that draws on the reused blocks, instead of make_shared as in the
  // tests above.
  const auto make = [&](std::size_t count) {
    std::vector<rete::token_ptr> made;
    for (std::size_t i = 0; i < count; ++i) made.push_back(rete::make_token(top, f));
    return made;
  };
  // A token from a reused block must look newly made: right parent and fact, no node and no
  // children left from its former use.
  const auto whole = [&](const std::vector<rete::token_ptr>& made) {
    for (const auto& t : made) {
      if (t->parent() != top || !t->fact().same_as(f) || t->get_node() || !t->children().empty())
        return false;
    }
    return true;
  };
  // Made there, dropped here after that thread ended.
  std::vector<rete::token_ptr> theirs;
  std::thread([&] {
    auto warm = make(8);  // dropped there: that thread keeps their blocks until it ends
    warm.clear();
    theirs = make(16);
  }).join();
  // Read only after join, so the other thread has finished writing the list and its own kept
  // blocks have been dealt with.
  ASSERT_TRUE(whole(theirs));
  theirs.clear();
  // Made here (partly in the blocks just dropped), dropped there.
  auto ours = make(32);
  ASSERT_TRUE(whole(ours));
  // The tokens move into the lambda so that their last references go on the other thread; mutable
  // is needed because clear changes the captured list.
  std::thread([moved = std::move(ours)]() mutable { moved.clear(); }).join();
  // And again here, after that thread dropped them.
  const auto again = make(64);
  EXPECT_TRUE(whole(again));
}

TEST(Model, ErrorTexts) {
  auto top = std::make_shared<token>(nullptr, working_memory_element::dummy());
  // A node to attach tokens to. Tokens are given its bare pointer, so it is declared before the
  // table and outlives them.
  auto memory = std::make_shared<rete::beta_memory>(std::shared_ptr<rete::node>());
  const error_case cases[] = {
      {"out of range: index of tuple",
       [] { rete::condition_triple(field(0), field(0), field(0)).get(3); }},
      {"invalid argument: owner is null",
       [] { rete::negative_join_result(nullptr, working_memory_element(0, 0, 1)); }},
      {"error: node to token is already attached",
       [&] {
         auto t = std::make_shared<token>(top, working_memory_element(0, 0, 1));
         // The first attach must succeed for the second one to be refused.
         t->attach(memory.get());
         t->attach(memory.get());
       }},
      {"error: node of token is null",
       [&] { std::make_shared<token>(top, working_memory_element(0, 0, 1))->attach(nullptr); }},
      {"remove: node of token is null",
       [&] { std::make_shared<token>(top, working_memory_element(0, 0, 1))->remove(); }},
      {"out of range: get working memory element by index",
       [] { token t(std::shared_ptr<token>{}); }},
      {"out of range: get working memory element by index", [&] { token t(top); }},
      {"get token error: owner is null",
       [] {
         auto owner = std::make_shared<token>(nullptr, working_memory_element(0, 0, 1));
         working_memory_element fact(0, 0, 1);
         rete::negative_join_result r(owner, fact);
         // Both lists are emptied before r loses its owner. The owner token itself is still alive,
         // so the error comes from the reset reference alone.
         owner->join_results().clear();
         fact.negative_join_results().clear();
         r.owner.reset();
         r.get_owner();
       }},
      {"rematch error: node of token is null",
       [&] { std::make_shared<token>(top, working_memory_element(0, 0, 1))->rematch(); }},
      {"rematch error: unknown type of 'node of token'",
       [&] {
         auto t = std::make_shared<token>(top, working_memory_element(0, 0, 1));
         // With a node attached, rematch gets past the null check of the row before and fails on
         // the node's type, since a beta memory is not one it can rematch.
         t->attach(memory.get());
         t->rematch();
       }},
  };
  for (const auto& c : cases) expect_error(c);
}

}  // namespace
