/*
 * Runs whole networks: rules made of positive, negated and negated-conjunction conditions go in,
 * then facts, and the tests read back the activated rules, the shape of the nodes and what is left
 * after removal. The groups follow a fact's path, from the root through the alpha tests on single
 * fields to the beta joins and negations that combine facts. A cycle adds its facts, reports the
 * activated rules and removes the facts again. Rules must be added before the facts, since a later
 * rule is not matched against facts already inside.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "component/predicates/predicates.h"
#include "rete/tests/rete_test_support.h"

namespace {

using namespace rete_test;
using rete::field;
using rete::working_memory_element;
using names = std::vector<std::wstring>;

// Picks the direct successors that are of type T and keeps their order; the cast gives null for
// the others, which are dropped.
template <class T>
std::vector<std::shared_ptr<T>> successors_of(const rete::node& n) {
  std::vector<std::shared_ptr<T>> result;
  for (const auto& s : n.successors()) {
    if (auto t = std::dynamic_pointer_cast<T>(s)) result.push_back(t);
  }
  return result;
}

// Turns a thrown error into its text so that tables can compare it. If nothing is thrown, the
// fixed answer differs from every expected text and the comparison fails.
std::string what_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

// The facts the removal cases are made of: 0 and 3 "path a", 1 "signed no",
// any other "other x".
rete::working_memory_element sample_fact(int which) {
  switch (which) {
    case 0:
    case 3:
      return fact(L"*", L"path", L"a");
    case 1:
      return fact(L"*", L"signed", L"no");
    default:
      return fact(L"*", L"other", L"x");
  }
}

// ---------------------------------------------------------------- network

TEST(Network, ProductionWithoutConditionsIsRefused) {
  net t;
  // The refusal must come before anything is stored, as the two checks below confirm.
  EXPECT_EQ(what_of([&] { t.add(L"empty", {}); }), "invalid argument: conditions is empty");
  EXPECT_TRUE(t.n.empty());
  EXPECT_TRUE(t.n.productions().empty());
}

TEST(Network, IdenticalProductionsShareNodesAndBothActivateInOrder) {
  net t;
  const conditions cs{pos(L"#p", L"path", L"a.exe"), pos(L"#p", L"signed", L"no")};
  t.add(L"first", cs);
  t.add(L"second", cs);
  // Walks down the shared chain: top, join, beta memory, second join. Everything is common to both
  // rules, and only the two productions at its end are separate.
  ASSERT_EQ(t.n.dummy_top()->successors().size(), 1u);
  const auto join = t.n.dummy_top()->successors().front();
  ASSERT_EQ(join->successors().size(), 1u);  // one beta memory
  const auto memory = join->successors().front();
  ASSERT_EQ(memory->successors().size(), 1u);                        // one join
  EXPECT_EQ(memory->successors().front()->successors().size(), 2u);  // two productions
  EXPECT_EQ(t.cycle({fact(L"*", L"path", L"a.exe"), fact(L"*", L"signed", L"no")}),
            (names{L"first", L"second"}));
}

// With one condition there is no beta memory in between: the production itself is the join's
// successor, and its tokens hang directly from the top's token. Two facts give two tokens but list
// the rule once.
TEST(Network, SinglePositiveConditionHangsUnderTheTopAndIsListedOnce) {
  net t;
  auto p =
      t.add(L"any",
            {pos(L"#p", L"path", field(VELTA::BL::Filter::SharedWildcardMatch(false), L"*.EXE"))});
  const auto joins = successors_of<rete::join_node>(*t.n.dummy_top());
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins.front()->successors().front(), p);
  const facts fs{fact(L"*", L"path", L"a.exe"), fact(L"*", L"path", L"b.exe")};
  t.n.add_facts(fs);
  EXPECT_EQ(p->tokens().size(), 2u);
  for (const auto& tok : p->tokens()) {
    EXPECT_EQ(tok->parent(), t.n.dummy_top()->tokens().front());
  }
  EXPECT_EQ(t.activated(), (names{L"any"}));
  t.n.remove_facts(fs);
  EXPECT_TRUE(t.activated().empty());
  EXPECT_EQ(t.n.facts(), 0);
  EXPECT_TRUE(p->tokens().empty());
  EXPECT_TRUE(t.n.alpha_root()->facts().empty());
  // The top's own token stays for good, but it must not keep the removed matches as children.
  EXPECT_TRUE(t.n.dummy_top()->tokens().front()->children().empty());
}

TEST(Network, EmptyNetworkTakesFacts) {
  net t;
  EXPECT_TRUE(t.n.empty());
  facts fs{fact(L"*", L"a", L"b")};
  // Facts are counted even when no rule can match them.
  t.n.add_facts(fs);
  EXPECT_EQ(t.n.facts(), 1);
  t.n.remove_facts(fs);
  EXPECT_EQ(t.n.facts(), 0);
}

TEST(Network, SameFactTwiceIsRemovedTogether) {
  net t;
  t.add(L"r", {pos(L"#p", L"path", L"a")});
  auto a1 = fact(L"*", L"path", L"a");
  auto a2 = fact(L"*", L"path", L"a");
  t.n.add_fact(a1);
  t.n.add_fact(a2);
  EXPECT_EQ(t.n.alpha_root()->facts().size(), 2u);
  // Removal goes by equality, so taking out a1 also takes a2 from the root. The later removal of
  // a2 then finds nothing there and must still go through.
  t.n.remove_fact(a1);
  EXPECT_TRUE(t.n.alpha_root()->facts().empty());
  t.n.remove_fact(a2);
  EXPECT_TRUE(t.activated().empty());
}

// An event's facts usually leave the root together; every other arrangement
// of the root's facts must leave the same facts and activations behind.
TEST(Network, RemovedFactsLeaveTheRootWhateverElseItHolds) {
  struct arrangement {
    const char* name;
    std::vector<int> before;   // added one by one ahead of the event
    std::vector<int> event;    // added and then removed together
    std::vector<int> removed;  // what remove_facts is given, by position in `event`
    names root_after;  // the attributes of the facts left in the root, newest first
    names activated_after;
  };
  // 0, 1: the rule's two facts; 2: an unrelated fact; 3: an equal copy of 0.
  const auto make = sample_fact;
  // For "only the newest", the event holds samples 2, 0, 1 and positions 1 and 2 name samples 0
  // and 1, so "other" stays. For "the oldest, then one out of place", positions 0 and 2 go and the
  // middle fact, "signed", stays.
  const std::vector<arrangement> cases = {
      {"the event alone", {}, {0, 1, 2}, {0, 1, 2}, {}, {}},
      {"an older fact stays", {2}, {0, 1}, {0, 1}, {L"other"}, {}},
      {"an equal older fact goes too", {3}, {0, 1, 2}, {0, 1, 2}, {}, {}},
      {"in reverse order", {}, {0, 1, 2}, {2, 1, 0}, {}, {}},
      {"only part of the event", {}, {0, 1, 2}, {1}, {L"other", L"path"}, {}},
      {"only the newest", {}, {2, 0, 1}, {1, 2}, {L"other"}, {}},
      {"the oldest, then one out of place", {}, {0, 1, 2}, {0, 2}, {L"signed"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net t;
    t.add(L"r", {pos(L"#p", L"path", L"a"), pos(L"#p", L"signed", L"no")});
    facts older;
    for (int which : c.before) {
      older.push_back(make(which));
      t.n.add_fact(older.back());
    }
    facts event;
    for (int which : c.event) event.push_back(make(which));
    t.n.add_facts(event);
    facts removed;
    // The numbers are positions in the event, not sample numbers, so the very facts that were
    // added are handed back.
    for (int position : c.removed) removed.push_back(event[static_cast<std::size_t>(position)]);
    t.n.remove_facts(removed);
    names root;
    for (const auto& f : t.n.alpha_root()->facts())
      root.push_back(std::get<std::wstring>(f.get(1).get_value()));
    EXPECT_EQ(root, c.root_after);
    EXPECT_EQ(t.activated(), c.activated_after);
    // The count follows the facts added and removed, not the size of the root. In "an equal older
    // fact goes too" the root ends up empty while the count is 1 + 3 - 3 = 1.
    EXPECT_EQ(t.n.facts(), static_cast<std::int32_t>(c.before.size() + c.event.size() -
                                                     c.removed.size()));
    // What stays still matches: the rule's facts added again activate it.
    EXPECT_EQ(t.cycle({make(0), make(1)}), names{L"r"});
    facts rest;
    for (std::size_t i = 0; i < event.size(); ++i) {
      if (std::find(c.removed.begin(), c.removed.end(), static_cast<int>(i)) == c.removed.end())
        rest.push_back(event[i]);
    }
    // Some of these may already have left the root together with their equals in the cycle above.
    // Removing them must still bring the count to 0.
    t.n.remove_facts(rest);
    t.n.remove_facts(older);
    EXPECT_EQ(t.n.facts(), 0);
  }
}

// A network may go while facts, tokens and activations are still inside; the
// facts held by a caller then outlive it. Removing a fact also drops every
// equal fact from the memories, so an equal fact's tokens and blocks may stay
// behind although the root no longer holds it. The leak checker of the test
// build fails this test when any of it is not freed.
TEST(Network, DestroyedWithFactsInsideFreesThem) {
  struct shape {
    const char* name;
    conditions rule;
    std::vector<int> event;    // sample facts
    std::vector<int> removed;  // by position in `event`
    std::vector<int> twins;    // added and removed again as an equal fact each
  };
  // The rules below give three kinds of stored match: a plain join, a negation, and a negated
  // conjunction of two sub-conditions.
  const auto make = sample_fact;
  const conditions joined{pos(L"#p", L"path", L"a"), pos(L"#p", L"signed", L"no")};
  const conditions negated{pos(L"#p", L"path", L"a"), neg(L"#p", L"signed", L"no")};
  const conditions conjunction{pos(L"#p", L"path", L"a"),
                               ncc({pos(L"#p", L"signed", L"no"), pos(L"#p", L"other", L"x")})};
  const std::vector<shape> shapes = {
      {"a whole event", joined, {0, 1, 2}, {}, {}},
      {"part of an event", joined, {0, 1, 2}, {1}, {0}},
      {"joined tokens and an activation", joined, {0, 1}, {}, {0, 1}},
      {"a blocked match", negated, {0, 1}, {}, {1}},
      {"a blocking fact alone", negated, {1}, {}, {1}},
      {"a negated conjunction", conjunction, {0, 1, 2}, {}, {1, 2}},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    facts event;
    for (int which : s.event) event.push_back(make(which));
    {
      // The network lives only in this block, while the facts in `event` are declared outside it
      // and are still held when it is destroyed.
      net t;
      t.add(L"r", s.rule);
      // A second rule of the first condition alone puts a production of its own beside the longer
      // rule, so one fact takes part in more than one stored match.
      t.add(L"first", {s.rule.front()});
      t.n.add_facts(event);
      facts removed;
      for (int position : s.removed) removed.push_back(event[static_cast<std::size_t>(position)]);
      t.n.remove_facts(removed);
      // Each twin is equal to a fact of the event, so its removal also pulls that fact out of the
      // memories while the event's own copy is never removed.
      for (int which : s.twins) t.cycle({make(which)});
      // The twins come and go in pairs and leave the count alone: "part of an event" gives 3 - 1 =
      // 2.
      EXPECT_EQ(t.n.facts(), static_cast<std::int32_t>(event.size() - removed.size()));
    }
    // The facts outlive the network and hold none of its tokens.
    for (const auto& f : event) {
      // Destroying the network has to empty the lists inside the facts too, because the caller's
      // copies share them.
      EXPECT_TRUE(f.tokens().empty());
      EXPECT_TRUE(f.negative_join_results().empty());
    }
  }
}

// A fact that left its network takes the next event's value in place: it must
// then compare, hash, store and match exactly as a fact built with that value,
// and it refuses the change while a copy of it or a network still holds it.
TEST(Network, FactTakingANewValueInPlaceMatchesAsOneBuiltWithIt) {
  net t;
  const auto wcm = VELTA::BL::Filter::SharedWildcardMatch(false);
  t.add(L"exe", {pos(L"#p", L"path", field(wcm, L"*.EXE"))});
  t.add(L"a", {pos(L"#p", L"path", L"a.dll")});
  t.add(L"edoda", {pos(L"#p", L"path", L"edoda")});
  t.add(L"seven", {pos(L"#p", L"port", 7)});
  // The two conditions use different variables, so port and path need not agree on the identifier.
  // The row with port 7 and C:\x.exe therefore activates this rule as well as "exe" and "seven".
  t.add(L"seven and exe", {pos(L"#p", L"port", 7), pos(L"#q", L"path", field(wcm, L"C:\\*"))});
  const struct {
    const char* what;
    std::wstring path;
    std::int64_t port;
    names activated;
  } cases[] = {
      {"wildcard", L"b.exe", 1, {L"exe"}},
      {"exact text", L"a.dll", 1, {L"a"}},
      {"neither", L"a.dl", 8, {}},
      {"exact number and a join", L"C:\\x.exe", 7, {L"exe", L"seven", L"seven and exe"}},
      // Colliding hashes: the exact constant must not take the other text.
      {"colliding text", L"chmxe", 7, {L"seven"}},
      {"a longer text after a short one", L"C:\\" + std::wstring(300, L'x') + L".exe", 2, {L"exe"}},
      {"the first value again", L"b.exe", 1, {L"exe"}},
  };
  // One pair of facts serves all rows, so anything left over from a former value would show in the
  // row after it. The rows go from long to short text and back for this reason.
  working_memory_element path = fact(L"*", L"path", L"none");
  working_memory_element port = fact(L"*", L"port", 0);
  for (const auto& c : cases) {
    const std::wstring& text = c.path;
    // Accepted only because nothing else holds the fact at this point.
    ASSERT_TRUE(path.reuse_with_value(text)) << c.what;
    ASSERT_TRUE(port.reuse_with_value(c.port)) << c.what;
    const working_memory_element built = fact(L"*", L"path", text);
    const working_memory_element built_port = fact(L"*", L"port", c.port);
    EXPECT_TRUE(path == built) << c.what;
    EXPECT_TRUE(port == built_port) << c.what;
    // All three positions are compared, though only the last one changed: the hashes kept by the
    // fact must agree with those of its fields.
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(path.hash_at(i), built.hash_at(i)) << c.what;
      EXPECT_EQ(path.at(i).hash(), built.at(i).hash()) << c.what;
      EXPECT_EQ(port.hash_at(i), built_port.hash_at(i)) << c.what;
    }
    // These are further values kept with the fact; each must come out as for a newly built one.
    EXPECT_EQ(path.signature(), built.signature()) << c.what;
    EXPECT_EQ(path.class_word(), built.class_word()) << c.what;
    EXPECT_EQ(path.class_mask(), built.class_mask()) << c.what;
    // The list of copies passed here is gone when the statement ends. A named list that lived on
    // would make the next row's reuse_with_value fail.
    EXPECT_EQ(t.cycle({port, path}), c.activated) << c.what;
    EXPECT_EQ(t.cycle({built_port, built}), c.activated) << c.what;
    EXPECT_EQ(t.n.facts(), 0) << c.what;
  }
  // Held by a network, by another copy, or by a token: the value stays.
  const facts inside{path, port};
  // The last row left "b.exe" and port 1, so only "exe" is activated.
  t.n.add_facts(inside);
  EXPECT_EQ(t.activated(), (names{L"exe"}));
  working_memory_element copy = inside[0];
  EXPECT_FALSE(copy.reuse_with_value(std::wstring(L"a.dll")));
  // A refused change must leave the old value whole.
  EXPECT_EQ(copy.get(2).get_value(), rete::value(std::wstring(L"b.exe")));
  t.n.remove_facts(inside);
  EXPECT_FALSE(copy.reuse_with_value(std::wstring(L"a.dll")));  // `inside` and `path` hold it
  EXPECT_TRUE(t.activated().empty());
}

TEST(Network, ProductionAddedAfterFactsIsNotMatchedAgainstThem) {
  net t;
  facts fs{fact(L"*", L"path", L"a")};
  // The fact is inside before the rule exists. Adding the rule does not replay it, so the rule
  // stays silent until matching facts arrive later.
  t.n.add_facts(fs);
  t.add(L"late", {pos(L"#p", L"path", L"a")});
  EXPECT_TRUE(t.activated().empty());
  t.n.remove_facts(fs);
}

TEST(Network, CountsFactsAtomically) {
  net t;
  facts fs{fact(L"*", L"a", 1), fact(L"*", L"a", 2), fact(L"*", L"a", 3)};
  t.n.add_facts(fs);
  EXPECT_EQ(t.n.facts(), 3);
  t.n.remove_facts(fs);
  EXPECT_EQ(t.n.facts(), 0);
}

// ---------------------------------------------------------------- alpha

TEST(Alpha, WildcardPatternsShareTheAttributeLeafAndGetATestNodeEach) {
  net t;
  const auto wcm = VELTA::BL::Filter::SharedWildcardMatch(false);
  t.add(L"a", {pos(L"#p", L"path", field(wcm, L"*\\A.EXE"))});
  t.add(L"b", {pos(L"#p", L"path", field(wcm, L"*\\B.EXE"))});
  // One hashed node under the root looks up the attribute. Both rules lead to its single entry,
  // "path", and below that leaf each pattern gets its own test node, because patterns cannot be
  // found by hash.
  const auto hashed = successors_of<rete::hashed_constant_test_node>(*t.n.alpha_root());
  ASSERT_EQ(hashed.size(), 1u);
  EXPECT_EQ(hashed.front()->size(), 1u);
  const auto leaf = hashed.front()->lookup(field(L"path"));
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(successors_of<rete::constant_test_node>(*leaf).size(), 2u);
  EXPECT_EQ(t.cycle({fact(L"*", L"path", L"c:\\b.exe")}), (names{L"b"}));
}

TEST(Alpha, ExactValuesGetAMemoryEachUnderOneHashedNode) {
  net t;
  t.add(L"a", {pos(L"#p", L"path", L"a")});
  t.add(L"b", {pos(L"#p", L"path", L"b")});
  const auto leaf = successors_of<rete::hashed_constant_test_node>(*t.n.alpha_root())
                        .front()
                        ->lookup(field(L"path"));
  // The same kind of node appears a second time below the attribute's leaf, now keyed by value,
  // with one entry each for "a" and "b".
  const auto values = successors_of<rete::hashed_constant_test_node>(*leaf);
  ASSERT_EQ(values.size(), 1u);  // one lookup for every constant of the position
  ASSERT_EQ(values.front()->size(), 2u);
  const auto ma = values.front()->lookup(field(L"a"))->memory();
  const auto mb = values.front()->lookup(field(L"b"))->memory();
  auto f = fact(L"*", L"path", L"a");
  t.n.add_fact(f);
  EXPECT_EQ(t.n.alpha_root()->facts().size(), 1u);
  EXPECT_EQ(ma->facts().size(), 1u);
  EXPECT_TRUE(mb->facts().empty());
  // The two memories are the root, which takes in every fact, and the memory for "a".
  EXPECT_EQ(f.alpha_memories().size(), 2u);
  t.n.remove_fact(f);
  EXPECT_TRUE(t.n.alpha_root()->facts().empty());
  EXPECT_TRUE(ma->facts().empty());
}

// With a variable in all three positions there is no constant to test, so no alpha path can be
// made. The error must leave the network empty.
TEST(Alpha, ConditionWithoutConstantsCannotBeBuilt) {
  net t;
  EXPECT_EQ(what_of([&] { t.add(L"v", {pos(L"#a", L"#b", L"#c")}); }),
            "error: expected leaf_constant_node");
  EXPECT_TRUE(t.n.empty());
}

// A range is written as two conditions on one attribute, and a single fact may satisfy both. Port
// 80 passes both tests, 79 fails the lower one, and 81 and 443 fail the upper one.
TEST(Alpha, PortRangeEightyToEightyAcceptsEightyOnly) {
  net t;
  const auto ge = system_audit::ioc::builtin::SharedGreaterThanOrEqual();
  const auto le = system_audit::ioc::builtin::SharedLessThanOrEqual();
  t.add(L"port80", {pos(L"#c", L"localPort", field(ge, rete::value(std::int64_t{80}))),
                    pos(L"#c", L"localPort", field(le, rete::value(std::int64_t{80})))});
  const struct {
    std::int64_t port;
    bool activated;
  } cases[] = {{79, false}, {80, true}, {81, false}, {443, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(t.cycle({fact(L"*", L"localPort", c.port)}).size(), c.activated ? 1u : 0u) << c.port;
  }
}

// Unsigned facts of 2^63 and above order after every signed operand; an
// exact -1 is not the unsigned value with the same bits, though both hash
// alike and share one hashed node.
TEST(Alpha, UnsignedFactsKeepTheirOrderAcrossTheSignedBoundary) {
  net t;
  const auto ge = system_audit::ioc::builtin::SharedGreaterThanOrEqual();
  const auto le = system_audit::ioc::builtin::SharedLessThanOrEqual();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kAll = std::numeric_limits<std::uint64_t>::max();
  t.add(L"from5", {pos(L"#c", L"size", field(ge, rete::value(std::int64_t{5})))});
  t.add(L"fromMax", {pos(L"#c", L"size", field(ge, rete::value(kMax)))});
  t.add(L"upToMinus1", {pos(L"#c", L"size", field(le, rete::value(std::int64_t{-1})))});
  t.add(L"minus1", {pos(L"#c", L"size", field(rete::value(std::int64_t{-1})))});
  t.add(L"all", {pos(L"#c", L"size", field(rete::unsigned_value(kAll)))});
  // kAll has the same 64 bits as -1. The row with kAll must activate "all" and both lower bounds
  // but neither rule about -1, and the row with -1 must do the reverse. At kMax the bound is met
  // by equality, and 2^63 is the first value beyond the signed range.
  const struct {
    rete::value size;
    names activated;
  } cases[] = {
      {rete::unsigned_value(5), {L"from5"}},
      {rete::unsigned_value(kMax), {L"from5", L"fromMax"}},
      {rete::unsigned_value(std::uint64_t{1} << 63), {L"from5", L"fromMax"}},
      {rete::unsigned_value(kAll - 1), {L"from5", L"fromMax"}},
      {rete::unsigned_value(kAll), {L"all", L"from5", L"fromMax"}},
      {rete::value(std::int64_t{-1}), {L"minus1", L"upToMinus1"}},
  };
  for (const auto& c : cases) {
    auto activated = t.cycle({fact(L"*", L"size", field(c.size))});
    // Sorted because the order of activation is not in question here; the expected lists are
    // written in sorted order.
    std::sort(activated.begin(), activated.end());
    // The pointer difference is the row's index, which serves as its name.
    EXPECT_EQ(activated, c.activated) << "case " << &c - cases;
  }
  // Below 2^63 an unsigned number is the signed integer it equals.
  EXPECT_EQ(rete::unsigned_value(kMax), rete::value(kMax));
  // A number too large for the signed type is kept as a separate alternative of the variant, so it
  // can never equal a signed value.
  EXPECT_EQ(rete::unsigned_value(kAll).index(), 3u);
}

TEST(Alpha, CollidingHashesNeverReachEachOthersConditions) {
  // The rest shows nothing unless these two texts really collide, so that is settled first.
  ASSERT_EQ(field(L"chmxe").hash(), field(L"edoda").hash());
  net t;
  t.add(L"attribute", {pos(L"#p", L"chmxe", L"x")});
  t.add(L"value", {pos(L"#p", L"name", L"chmxe")});
  // Each fact carries the colliding text where a rule expects the other one, once as the attribute
  // and once as the value. Neither rule may be activated.
  EXPECT_TRUE(t.cycle({fact(L"*", L"edoda", L"x"), fact(L"*", L"name", L"edoda")}).empty());
  EXPECT_EQ(t.cycle({fact(L"*", L"chmxe", L"x"), fact(L"*", L"name", L"chmxe")}),
            (names{L"attribute", L"value"}));
  // Both constants of one position live in one hashed node, on separate leaves.
  t.add(L"other", {pos(L"#p", L"name", L"edoda")});
  EXPECT_EQ(t.cycle({fact(L"*", L"name", L"edoda")}), (names{L"other"}));
}

// Asks the factory for the alpha memory of a condition and gets the one the rules already use.
// Call it only for a condition that some rule has added; the tests confirm the hit by counting the
// memory's successors.
std::shared_ptr<rete::alpha_memory> memory_of(const net& t, const rete::condition& c) {
  return rete::make_node_factory()->make_alpha_memory(t.n.alpha_root(), c);
}

rete::working_memory_element always_true_value(rete::field id, rete::field attr, rete::field v) {
  v.set_always_true(true);
  return fact(std::move(id), std::move(attr), std::move(v));
}

TEST(Alpha, AlwaysTrueValueIsRefusedByNegativeNodesButSeenByJoins) {
  net t;
  t.add(L"positive", {pos(L"#p", L"path", L"a"), pos(L"#q", L"flag", L"x")});
  t.add(L"negative", {pos(L"#p", L"path", L"a"), neg(L"#p", L"flag", L"x")});
  const auto memory = memory_of(t, pos(L"#q", L"flag", L"x"));
  // One successor is the join of "positive", the other the negative node of "negative".
  ASSERT_EQ(memory->successors().size(), 2u);
  facts fs{fact(L"*", L"path", L"a"), always_true_value(L"*", L"flag", L"anything")};
  t.n.add_facts(fs);
  // The negative node's refusal keeps the fact out of the memory, yet the join has already matched
  // it. That is why "positive" is activated below although the memory is empty.
  EXPECT_TRUE(memory->facts().empty());
  EXPECT_EQ(t.activated(), (names{L"positive", L"negative"}));  // it blocks nothing
  t.n.remove_facts(fs);
  EXPECT_TRUE(t.activated().empty());
}

TEST(Alpha, SecondCancellationLeavesOlderFactsAlone) {
  net t;
  t.add(L"a", {pos(L"#p", L"path", L"a"), neg(L"#p", L"flag", L"x")});
  t.add(L"b", {pos(L"#q", L"other", L"b"), neg(L"#q", L"flag", L"x")});
  const auto memory = memory_of(t, pos(L"#q", L"flag", L"x"));
  // Both successors are negative nodes, so the same fact can be refused twice. The memory must
  // take back that fact alone; undoing once more would remove the older one.
  ASSERT_EQ(memory->successors().size(), 2u);
  auto older = fact(L"1", L"flag", L"x");
  auto refused = always_true_value(L"*", L"flag", L"x");
  t.n.add_fact(older);
  t.n.add_fact(refused);
  ASSERT_EQ(memory->facts().size(), 1u);
  EXPECT_EQ(memory->facts().front(), older);
  EXPECT_EQ(refused.alpha_memories().size(), 1u);  // the root only: the memory undid its copy
  t.n.remove_fact(refused);
  t.n.remove_fact(older);
  EXPECT_TRUE(memory->facts().empty());
}

TEST(Alpha, ExactConstantsOfManyRulesCostOneHashedNode) {
  net t;
  for (int i = 0; i < 1000; ++i)
    t.add(L"r" + std::to_wstring(i), {pos(L"#p", L"name", std::to_wstring(i))});
  const auto leaf = successors_of<rete::hashed_constant_test_node>(*t.n.alpha_root())
                        .front()
                        ->lookup(field(L"name"));
  const auto values = successors_of<rete::hashed_constant_test_node>(*leaf);
  ASSERT_EQ(values.size(), 1u);
  // A thousand constants mean a thousand entries in one table, so a fact needs one lookup here and
  // not a test for each rule.
  EXPECT_EQ(values.front()->size(), 1000u);
  EXPECT_EQ(t.cycle({fact(L"*", L"name", L"617")}), (names{L"r617"}));
}

// An attribute's leaf refuses a fact its value tests would all refuse; a test
// or a memory added to the leaf later takes the fact again.
TEST(Alpha, LeafThatRefusedAFactTakesItAfterGainingATestOrAMemory) {
  net t;
  const auto wcm = VELTA::BL::Filter::SharedWildcardMatch(false);
  t.add(L"exact", {pos(L"#p", L"path", L"a")});
  t.add(L"pattern", {pos(L"#p", L"path", field(wcm, L"*.EXE"))});
  // The leaf has to refuse a fact before the next rules arrive; otherwise the cycles below would
  // not show that its refusal is worked out anew. The same text "b" is accepted as soon as "B*"
  // has been added.
  EXPECT_EQ(t.cycle({fact(L"*", L"path", L"b")}), names{});
  EXPECT_EQ(t.cycle({fact(L"*", L"path", L"a")}), (names{L"exact"}));
  t.add(L"second pattern", {pos(L"#p", L"path", field(wcm, L"B*"))});
  EXPECT_EQ(t.cycle({fact(L"*", L"path", L"b")}), (names{L"second pattern"}));
  // A variable as the value puts a memory on the attribute's leaf itself, so from here on every
  // path is accepted, even "c", which no value test takes.
  t.add(L"any path", {pos(L"#p", L"path", L"#v")});
  EXPECT_EQ(t.cycle({fact(L"*", L"path", L"c")}), (names{L"any path"}));
  EXPECT_EQ(t.cycle({fact(L"*", L"path", L"x.exe")}), (names{L"pattern", L"any path"}));
  // Other attributes still reach nothing.
  EXPECT_EQ(t.cycle({fact(L"*", L"name", L"a")}), names{});
}

// ---------------------------------------------------------------- beta

TEST(Beta, LongerProductionHangsOnTheShorterProduction) {
  net t;
  auto a = t.add(L"A", {pos(L"#p", L"path", L"a")});
  t.add(L"B", {pos(L"#p", L"path", L"a"), pos(L"#p", L"signed", L"no")});
  const auto join = t.n.dummy_top()->successors().front();
  // A production also serves as a beta memory. Since A already stores the matches of the first
  // condition, the second join of B hangs on A and no separate memory is made.
  EXPECT_EQ(join->first_beta_memory(), a);
  EXPECT_EQ(a->successors().size(), 1u);
  EXPECT_EQ(t.cycle({fact(L"*", L"path", L"a")}), (names{L"A"}));
  EXPECT_EQ(t.cycle({fact(L"*", L"path", L"a"), fact(L"*", L"signed", L"no")}),
            (names{L"A", L"B"}));
}

TEST(Beta, ShorterProductionAddedLastStoresItsOwnCopy) {
  net t;
  t.add(L"B", {pos(L"#p", L"path", L"a"), pos(L"#p", L"signed", L"no")});
  auto a = t.add(L"A", {pos(L"#p", L"path", L"a")});
  const auto join = t.n.dummy_top()->successors().front();
  // In this order the join already feeds a beta memory made for B, so A becomes a second successor
  // with tokens of its own.
  ASSERT_EQ(join->successors().size(), 2u);
  const auto memory = std::dynamic_pointer_cast<rete::beta_memory>(join->successors().front());
  ASSERT_NE(memory, a);
  facts fs{fact(L"*", L"path", L"a"), fact(L"*", L"signed", L"no")};
  t.n.add_facts(fs);
  EXPECT_EQ(t.activated(), (names{L"B", L"A"}));
  ASSERT_EQ(memory->tokens().size(), 1u);
  ASSERT_EQ(a->tokens().size(), 1u);
  EXPECT_NE(memory->tokens().front(), a->tokens().front());
  // The copy in A hangs below the memory's token, not beside it. Both must be gone once the facts
  // are removed.
  EXPECT_EQ(a->tokens().front()->parent(), memory->tokens().front());
  t.n.remove_facts(fs);
  EXPECT_TRUE(memory->tokens().empty());
  EXPECT_TRUE(a->tokens().empty());
}

// The second rule repeats the first one's two conditions and adds a third, so both joins of the
// common start are reused.
TEST(Beta, EqualJoinsUnderOneParentAreOneNode) {
  net t;
  t.add(L"1", {pos(L"#p", L"path", L"a"), pos(L"#p", L"x", L"1")});
  t.add(L"2", {pos(L"#p", L"path", L"a"), pos(L"#p", L"x", L"1"), pos(L"#p", L"y", L"2")});
  EXPECT_EQ(t.n.dummy_top()->successors().size(), 1u);
  const auto memory = t.n.dummy_top()->successors().front()->first_beta_memory();
  EXPECT_EQ(memory->successors().size(), 1u);
}

TEST(Beta, JoinsWithDifferentTestsAreNotShared) {
  net t;
  // Same alpha memory, one joins the identifier and one does not.
  t.add(L"joined", {pos(L"#p", L"path", L"a"), pos(L"#p", L"x", L"1")});
  t.add(L"free", {pos(L"#p", L"path", L"a"), pos(L"#q", L"x", L"1")});
  const auto memory = t.n.dummy_top()->successors().front()->first_beta_memory();
  EXPECT_EQ(memory->successors().size(), 2u);
  // The facts have identifiers 1 and 2. "joined" uses #p twice and needs them equal, while "free"
  // uses #p and #q and does not care.
  EXPECT_EQ(t.cycle({fact(L"1", L"path", L"a"), fact(L"2", L"x", L"1")}), (names{L"free"}));
  EXPECT_EQ(t.cycle({fact(L"1", L"path", L"a"), fact(L"1", L"x", L"1")}),
            (names{L"joined", L"free"}));
}

TEST(Beta, TokenChainHoldsFactsNewestFirst) {
  net t;
  auto p =
      t.add(L"three", {pos(L"#p", L"a", L"1"), pos(L"#p", L"b", L"2"), pos(L"#p", L"c", L"3")});
  facts fs{fact(L"x", L"a", L"1"), fact(L"x", L"b", L"2"), fact(L"x", L"c", L"3")};
  t.n.add_facts(fs);
  ASSERT_EQ(p->tokens().size(), 1u);
  const auto& tok = *p->tokens().front();
  // Level 0 is the fact of the last condition, and the facts of earlier conditions follow further
  // up the chain.
  EXPECT_EQ(tok.fact_at(0), fs[2]);
  EXPECT_EQ(tok.fact_at(1), fs[1]);
  EXPECT_EQ(tok.fact_at(2), fs[0]);
  EXPECT_EQ(tok.facts().size(), 4u);  // and the dummy top's fact
  t.n.remove_facts(fs);
}

TEST(Beta, ActivatedStaysWhileAMatchRemains) {
  net t;
  auto p = t.add(L"r", {pos(L"#p", L"path", L"a")});
  auto f1 = fact(L"1", L"path", L"a");
  auto f2 = fact(L"2", L"path", L"a");
  t.n.add_fact(f1);
  t.n.add_fact(f2);
  EXPECT_EQ(t.activated(), (names{L"r"}));
  t.n.remove_fact(f1);
  // The rule has one token for each matching fact and stays activated until the last of them goes.
  EXPECT_EQ(t.activated(), (names{L"r"}));
  EXPECT_EQ(p->tokens().size(), 1u);
  t.n.remove_fact(f2);
  EXPECT_TRUE(t.activated().empty());
}

// ---------------------------------------------------------------- negations

TEST(Negative, UnsignedImageTableInEveryOrder) {
  const auto path = fact(L"*", L"path", L"a.exe");
  const auto path_p1 = fact(L"p1", L"path", L"a.exe");
  const auto signed_yes = fact(L"*", L"signed", L"yes");
  const auto signed_p2 = fact(L"p2", L"signed", L"yes");
  const struct {
    const char* name;
    facts fs;
    bool activated;
  } cases[] = {
      {"path only", {path}, true},
      {"path then signed", {path, signed_yes}, false},
      {"signed then path", {signed_yes, path}, false},
      {"signed for another process", {path_p1, signed_p2}, true},
      {"signed only", {signed_yes}, false},
  };
  for (const auto& c : cases) {
    // A new network for each row, so no row depends on what another left behind.
    net t;
    t.add(L"unsigned", {pos(L"#p", L"path", L"a.exe"), neg(L"#p", L"signed", L"yes")});
    EXPECT_EQ(t.cycle(c.fs).size(), c.activated ? 1u : 0u) << c.name;
    EXPECT_TRUE(t.activated().empty()) << c.name;
    EXPECT_EQ(t.n.facts(), 0);
  }
}

TEST(Negative, LateBlockerWithdrawsMatchesOfLaterConditions) {
  net t;
  t.add(L"r",
        {pos(L"#p", L"path", L"a.exe"), neg(L"#p", L"signed", L"yes"), pos(L"#p", L"size", L"1")});
  auto a = fact(L"*", L"path", L"a.exe");
  auto s = fact(L"*", L"size", L"1");
  auto blocker = fact(L"*", L"signed", L"yes");
  t.n.add_fact(a);
  t.n.add_fact(s);
  EXPECT_EQ(t.activated(), (names{L"r"}));
  // The full match already exists, and the blocker belongs to the middle condition. Its arrival
  // has to withdraw the tokens built further down, not just stop new ones.
  t.n.add_fact(blocker);
  EXPECT_TRUE(t.activated().empty());
  t.n.remove_fact(blocker);
  // Removing the blocker rebuilds the match from the stored facts; the size fact is not added
  // again.
  EXPECT_EQ(t.activated(), (names{L"r"}));
  t.n.remove_fact(s);
  t.n.remove_fact(a);
  EXPECT_TRUE(t.activated().empty());
}

TEST(Negative, RetractingOneOfTwoBlockersKeepsTheMatchBlocked) {
  net t;
  // The pattern "*" makes any signed value a blocker, so b1 and b2 block the same match at once.
  t.add(L"r", {pos(L"#p", L"path", L"a.exe"),
               neg(L"#p", L"signed", field(VELTA::BL::Filter::SharedWildcardMatch(false), L"*"))});
  auto a = fact(L"*", L"path", L"a.exe");
  auto b1 = fact(L"*", L"signed", L"yes");
  auto b2 = fact(L"*", L"signed", L"maybe");
  t.n.add_fact(a);
  t.n.add_fact(b1);
  t.n.add_fact(b2);
  t.n.remove_fact(b1);
  // Every blocker is counted on its own: the match returns only when the last one is removed.
  EXPECT_TRUE(t.activated().empty());
  t.n.remove_fact(b2);
  EXPECT_EQ(t.activated(), (names{L"r"}));
  t.n.remove_fact(a);
  EXPECT_TRUE(t.activated().empty());
}

TEST(Negative, OneBlockedMatchLeavesTheOtherActivated) {
  net t;
  t.add(L"r", {pos(L"#p", L"path", L"a.exe"), neg(L"#p", L"signed", L"yes")});
  facts fs{fact(L"1", L"path", L"a.exe"), fact(L"2", L"path", L"a.exe")};
  t.n.add_facts(fs);
  auto blocker = fact(L"1", L"signed", L"yes");
  t.n.add_fact(blocker);
  // The blocker has identifier 1 and withdraws that match only; the one for identifier 2 keeps the
  // rule activated.
  EXPECT_EQ(t.activated(), (names{L"r"}));
  t.n.remove_fact(blocker);
  t.n.remove_facts(fs);
  EXPECT_TRUE(t.activated().empty());
}

TEST(Negative, SiblingNegationsBlockIndependently) {
  net t;
  t.add(L"not-signed", {pos(L"#p", L"path", L"a.exe"), neg(L"#p", L"signed", L"yes")});
  t.add(L"not-packed", {pos(L"#p", L"path", L"a.exe"), neg(L"#p", L"packed", L"yes")});
  EXPECT_EQ(t.cycle({fact(L"*", L"path", L"a.exe"), fact(L"*", L"signed", L"yes")}),
            (names{L"not-packed"}));
  // The same facts in reverse order: the blocker now waits in its memory before there is any match
  // to block.
  EXPECT_EQ(t.cycle({fact(L"*", L"signed", L"yes"), fact(L"*", L"path", L"a.exe")}),
            (names{L"not-packed"}));
}

TEST(Negative, EqualNegationsAreOneNode) {
  net t;
  t.add(L"1", {pos(L"#p", L"path", L"a"), neg(L"#p", L"signed", L"yes")});
  t.add(L"2", {pos(L"#p", L"path", L"a"), neg(L"#p", L"signed", L"yes")});
  // The join's only successor is the negative node, and both productions hang below it.
  EXPECT_EQ(t.n.dummy_top()->successors().front()->successors().size(), 1u);
  EXPECT_EQ(t.cycle({fact(L"*", L"path", L"a")}), (names{L"1", L"2"}));
}

TEST(Negative, FactoryErrorTexts) {
  auto factory = rete::make_node_factory();
  auto root = std::make_shared<rete::alpha_memory>();
  auto top = std::make_shared<rete::beta_memory>(std::shared_ptr<rete::node>());
  // Each row gives one bad argument and keeps the rest usable, so the text shows which check
  // answered. The last two rows call activations that the node's kind does not support.
  const struct {
    const char* expected;
    std::function<void()> action;
  } cases[] = {
      {"invalid argument: list of conditions is empty",
       [&] { factory->make_negative_conjunctive_node(top, root, {}, {}); }},
      {"invalid argument: parent is null",
       [&] {
         factory->make_negative_conjunctive_node(nullptr, root, {pos(L"a", L"b", L"c")}, {});
       }},
      {"invalid argument: alpha memory root is null",
       [&] { factory->make_negative_conjunctive_node(top, nullptr, {pos(L"a", L"b", L"c")}, {}); }},
      {"invalid argument: parent is null", [&] { factory->make_beta_memory(nullptr); }},
      {"invalid argument: alpha memory is null",
       [&] { factory->make_join_node(top, nullptr, {}); }},
      {"invalid argument: parent is null", [&] { factory->make_negative_node(nullptr, root, {}); }},
      {"invalid argument: conditions is empty", [&] { factory->build(top, root, {}, {}); }},
      {"invalid argument: alpha memory root is null",
       [&] { factory->build(top, nullptr, {pos(L"a", L"b", L"c")}, {}); }},
      {"not implemented", [&] { root->left_activate(nullptr); }},
      {"error: not implemented", [&] { top->right_activate(fact(L"a", L"b", L"c")); }},
  };
  for (const auto& c : cases) EXPECT_EQ(what_of(c.action), c.expected);
  top->clear();
}

TEST(Negative, RematchOfAJoinTokenIsRefused) {
  net t;
  auto p = t.add(L"r", {pos(L"#p", L"path", L"a")});
  facts fs{fact(L"*", L"path", L"a")};
  t.n.add_facts(fs);
  // The token stands on a production, and rematch takes that for an unknown type just as it does a
  // beta memory.
  EXPECT_EQ(what_of([&] { p->tokens().front()->rematch(); }),
            "rematch error: unknown type of 'node of token'");
  t.n.remove_facts(fs);
}

TEST(NegatedConjunction, BlocksOnlyAJointMatch) {
  const struct {
    const char* name;
    facts fs;
    bool activated;
  } cases[] = {
      {"no sub-condition", {fact(L"*", L"path", L"a.exe")}, true},
      {"one sub-condition", {fact(L"*", L"path", L"a.exe"), fact(L"*", L"signed", L"yes")}, true},
      {"both sub-conditions",
       {fact(L"*", L"path", L"a.exe"), fact(L"*", L"signed", L"yes"), fact(L"*", L"vendor", L"x")},
       false},
      {"both, sub-conditions first",
       {fact(L"*", L"signed", L"yes"), fact(L"*", L"vendor", L"x"), fact(L"*", L"path", L"a.exe")},
       false},
      {"both, for another process",
       {fact(L"1", L"path", L"a.exe"), fact(L"2", L"signed", L"yes"), fact(L"2", L"vendor", L"x")},
       true},
  };
  for (const auto& c : cases) {
    net t;
    t.add(L"r", {pos(L"#p", L"path", L"a.exe"),
                 ncc({pos(L"#p", L"signed", L"yes"), pos(L"#p", L"vendor", L"x")})});
    EXPECT_EQ(t.cycle(c.fs).size(), c.activated ? 1u : 0u) << c.name;
    EXPECT_TRUE(t.activated().empty());
  }
}

TEST(NegatedConjunction, RetractingOneOfTwoJointMatchesKeepsItBlocked) {
  net t;
  t.add(L"r", {pos(L"#p", L"path", L"a.exe"),
               ncc({pos(L"#p", L"signed", L"yes"), pos(L"#q", L"vendor", L"x")})});
  auto a = fact(L"*", L"path", L"a.exe");
  auto s = fact(L"*", L"signed", L"yes");
  auto v1 = fact(L"1", L"vendor", L"x");
  auto v2 = fact(L"2", L"vendor", L"x");
  t.n.add_fact(a);
  t.n.add_fact(s);
  t.n.add_fact(v1);
  EXPECT_TRUE(t.activated().empty());
  t.n.add_fact(v2);
  t.n.remove_fact(v1);
  // (s, v2) is still there after v1 has gone. Removing v2 ends the last joint match and releases
  // the rule, although s stays inside.
  EXPECT_TRUE(t.activated().empty());
  t.n.remove_fact(v2);
  EXPECT_EQ(t.activated(), (names{L"r"}));
  t.n.remove_fact(s);
  t.n.remove_fact(a);
  EXPECT_TRUE(t.activated().empty());
}

TEST(Negative, BetaMemoryBesideANegationKeepsItsOwnCopy) {
  net t;
  // The join of c1 feeds the negative node first and the beta memory second:
  // both store the same match.
  t.add(L"unsigned", {pos(L"#p", L"path", L"a.exe"), neg(L"#p", L"signed", L"yes")});
  t.add(L"sized", {pos(L"#p", L"path", L"a.exe"), pos(L"#p", L"size", L"1")});
  EXPECT_EQ(t.cycle({fact(L"*", L"path", L"a.exe"), fact(L"*", L"size", L"1")}),
            (names{L"unsigned", L"sized"}));
  // The signed fact arrives last and withdraws only the match held by the negative node. The beta
  // memory's copy must survive it, or "sized" would be lost as well.
  EXPECT_EQ(t.cycle({fact(L"*", L"path", L"a.exe"), fact(L"*", L"size", L"1"),
                     fact(L"*", L"signed", L"yes")}),
            (names{L"sized"}));
}

TEST(Negative, NegationAsFirstConditionIsNeverReached) {
  // Nodes under the network's top are fed by right activations only: a
  // negation there never sees the top's match. The rule loaders start every
  // rule with a positive condition.
  net t;
  t.add(L"first", {neg(L"#p", L"signed", L"yes"), pos(L"#p", L"path", L"a.exe")});
  EXPECT_TRUE(t.cycle({fact(L"*", L"path", L"a.exe")}).empty());
}

// ---------------------------------------------------------------- lifetime

TEST(Lifetime, LargeNetworkIsFreedWithFactsStillInside) {
  // LeakSanitizer reports any node, token or fact list left behind.
  auto t = std::make_unique<net>();
  const auto wcm = VELTA::BL::Filter::SharedWildcardMatch(false);
  // Takes turns between three shapes of rule, so negations, pattern joins and negated conjunctions
  // all occur in the thousands.
  for (int i = 0; i < 10000; ++i) {
    const auto n = std::to_wstring(i);
    if (i % 3 == 0) {
      t->add(n, {pos(L"#p", L"name", n), neg(L"#p", L"signed", L"yes")});
    } else if (i % 3 == 1) {
      t->add(n, {pos(L"#p", L"path", field(wcm, L"*" + n)), pos(L"#p", L"user", L"u" + n)});
    } else {
      t->add(n, {pos(L"#p", L"name", n), ncc({pos(L"#p", L"x", n), pos(L"#p", L"y", n)})});
    }
  }
  facts fs{fact(L"*", L"name", L"3"), fact(L"*", L"path", L"c:\\1"), fact(L"*", L"user", L"u1"),
           fact(L"*", L"name", L"5"), fact(L"*", L"x", L"5")};
  t->n.add_facts(fs);
  // Rule 3 has its name and no signer, and rule 1 has a path ending in 1 and the user u1. Rule 5
  // has its name and x but no y, so its conjunction is incomplete and does not block.
  EXPECT_EQ(t->activated(), (names{L"1", L"3", L"5"}));
  // Destroys the network while `fs` still holds the facts, so nothing has been removed beforehand.
  t.reset();
}

}  // namespace
