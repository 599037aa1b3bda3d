#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "component/predicates/predicates.h"
#include "rete/tests/rete_test_support.h"

namespace {

using namespace rete_test;
using rete::field;

// A caller's object with a display name and, optionally, a different text
// under one attribute: the filters' wildcard predicates read the name, the
// indicator one reads the attribute its key names.
struct wildcard_test_item : rete::item_object {
  wildcard_test_item(std::wstring n, std::wstring key, std::wstring value)
      : text(std::move(n)), key(std::move(key)), value(std::move(value)) {}
  bool attribute(const std::wstring& name, std::wstring& out) const override {
    if (name != key) return false;
    out = value;
    return true;
  }
  std::int64_t identity() const override { return 7; }
  std::wstring name() const override { return text; }
  std::wstring text, key, value;
};

// Characters that the folds of the wildcard predicates treat differently:
// case pairs, the two path separators, and letters whose upper case is ASCII
// (dotless i, long s).
const std::wstring kAlphabet = L"aAbB/\\\x0131Is\x017FS";

std::wstring random_text(std::mt19937& rng, std::size_t max_length, bool wild) {
  std::wstring alphabet = kAlphabet;
  if (wild) alphabet += L"**??";
  std::uniform_int_distribution<std::size_t> length(0, max_length);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::wstring text(length(rng), L' ');
  for (auto& c : text) c = alphabet[pick(rng)];
  return text;
}

// A wildcard predicate of a class of its own: its tests are run as they are,
// never through a compiled pattern.
struct own_wildcard : VELTA::BL::Filter::WildcardMatch {
  own_wildcard() : WildcardMatch(false) {}
};

// `count` wildcard rules on one attribute, over `predicates` in turn: every
// fact must activate exactly the rules whose predicate accepts its value, as
// running each predicate in turn would decide.
// `inner`: every pattern has a star at both ends, and the texts are longer,
// up to 80 characters, so that the literal runs between the stars decide.
void expect_rules_pass_as_their_predicates(
    int count, const std::vector<std::shared_ptr<const rete::equality>>& predicates, unsigned seed,
    bool inner = false) {
  std::mt19937 rng(seed);
  for (int round = 0; round < 20; ++round) {
    net t;
    struct rule {
      std::wstring name;
      std::shared_ptr<const rete::equality> predicate;
      std::wstring pattern;
    };
    std::vector<rule> rules;
    for (int i = 0; i < count; ++i) {
      rule r{L"r" + std::to_wstring(i), predicates[static_cast<std::size_t>(i) % predicates.size()],
             inner ? L"*" + random_text(rng, 7, true) + L"*" : random_text(rng, 5, true)};
      t.add(r.name, {pos(L"#e", L"attr", field(r.predicate, r.pattern))});
      rules.push_back(r);
    }
    for (int k = 0; k < 60; ++k) {
      const std::wstring value = random_text(rng, inner ? 80 : 6, false);
      std::vector<std::wstring> expected;
      for (const auto& r : rules) {
        if (r.predicate->compare(value, r.pattern)) expected.push_back(r.name);
      }
      EXPECT_EQ(t.cycle({fact(L"*", L"attr", value)}), expected) << "value " << value.size();
      // An item reaches the rules whose predicate accepts the text that
      // predicate reads of it: with the key's attribute, and without it.
      const std::wstring other = random_text(rng, inner ? 80 : 6, false);
      for (const auto& key : {std::wstring(L"wmc"), std::wstring(L"none")}) {
        const rete::item it(std::make_shared<wildcard_test_item>(value, key, other));
        std::vector<std::wstring> expected_item;
        for (const auto& r : rules) {
          if (r.predicate->compare(it, r.pattern)) expected_item.push_back(r.name);
        }
        EXPECT_EQ(t.cycle({fact(L"*", L"attr", field(rete::value(it)))}), expected_item);
      }
    }
    // A field that satisfies every test reaches every rule; a number none.
    std::vector<std::wstring> all;
    for (const auto& r : rules) all.push_back(r.name);
    EXPECT_EQ(t.cycle({fact(L"*", L"attr", field(L"", true))}), all);
    EXPECT_TRUE(t.cycle({fact(L"*", L"attr", 5)}).empty());
  }
}

std::vector<std::shared_ptr<const rete::equality>> shared_wildcard_predicates() {
  using namespace VELTA::BL::Filter;
  return {SharedWildcardMatch(false), SharedWildcardMatch(true), SharedPathWildcardMatch(false),
          SharedPathWildcardMatch(true), system_audit::ioc::builtin::SharedMatches()};
}

// Many wildcard rules on one attribute are picked through the index.
TEST(PatternIndex, PicksExactlyTheRulesEachPredicateAccepts) {
  expect_rules_pass_as_their_predicates(60, shared_wildcard_predicates(), 20261218);
}

// Fewer are reached one by one, a compiled pattern ruling most texts out
// before its test is reached: that must never lose a match, also beside a
// test that is run as it is.
TEST(PatternIndex, FewRulesPassExactlyWhatEachPredicateAccepts) {
  auto predicates = shared_wildcard_predicates();
  for (const int count : {1, 3, 7}) {
    expect_rules_pass_as_their_predicates(count, predicates, 20261220 + count);
  }
  predicates.push_back(std::make_shared<own_wildcard>());
  for (const int count : {2, 6}) {
    expect_rules_pass_as_their_predicates(count, predicates, 20261230 + count);
  }
}

// Patterns with stars at both ends are picked by pieces of their longest
// inner run, from two such rules on: a text without every piece of a run
// cannot match, and one with them must still reach the test.
TEST(PatternIndex, InnerRunsPickExactlyTheRulesEachPredicateAccepts) {
  auto predicates = shared_wildcard_predicates();
  for (const int count : {2, 5, 40}) {
    expect_rules_pass_as_their_predicates(count, predicates, 20261229 + count, true);
  }
  predicates.push_back(std::make_shared<own_wildcard>());
  expect_rules_pass_as_their_predicates(6, predicates, 20261240, true);
}

// Rules added after the index was made are indexed too.
TEST(PatternIndex, RulesAddedLaterAreSeen) {
  net t;
  const auto wcm = VELTA::BL::Filter::SharedWildcardMatch(false);
  for (int i = 0; i < 10; ++i) {
    t.add(L"r" + std::to_wstring(i),
          {pos(L"#e", L"attr", field(wcm, L"v" + std::to_wstring(i) + L"*"))});
  }
  EXPECT_EQ(t.cycle({fact(L"*", L"attr", L"V3x")}), (std::vector<std::wstring>{L"r3"}));
  t.add(L"late", {pos(L"#e", L"attr", field(wcm, L"*3X"))});
  EXPECT_EQ(t.cycle({fact(L"*", L"attr", L"V3x")}), (std::vector<std::wstring>{L"r3", L"late"}));
}

// Facts leave an alpha memory in any order; equal facts leave together, and
// the ones left keep their order, newest first.
TEST(AlphaMemory, RemovalInAnyOrderKeepsTheRestNewestFirst) {
  for (int twin = 0; twin < 2; ++twin) {
    net t;
    facts fs;
    for (int i = 0; i < 40; ++i)
      fs.push_back(fact(L"*", L"a", L"v" + std::to_wstring(i % (twin ? 20 : 40))));
    t.n.add_facts(fs);
    std::mt19937 rng(static_cast<unsigned>(twin));
    std::vector<std::size_t> order(fs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<bool> gone(fs.size(), false);
    for (std::size_t n = 0; n < order.size(); ++n) {
      fs[order[n]].remove();
      for (std::size_t i = 0; i < fs.size(); ++i) gone[i] = gone[i] || fs[i] == fs[order[n]];
      std::vector<std::wstring> expected;
      for (std::size_t i = fs.size(); i-- > 0;) {
        if (!gone[i]) expected.push_back(std::get<std::wstring>(fs[i].get(2).get_value()));
      }
      std::vector<std::wstring> stored;
      for (const auto& f : t.n.alpha_root()->facts()) {
        stored.push_back(std::get<std::wstring>(f.get(2).get_value()));
      }
      ASSERT_EQ(stored, expected) << "after " << n + 1 << " removals";
      ASSERT_EQ(t.n.alpha_root()->facts().size(), expected.size());
    }
  }
}

}  // namespace
