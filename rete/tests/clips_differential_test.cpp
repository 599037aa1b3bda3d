// Generated rule sets and facts go into our network and into CLIPS; both must
// agree on which rules have an activation, after the facts are asserted and
// again after part of them is retracted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/base/text.h"
#include "rete/tests/clips_engine.h"
#include "rete/tests/rete_test_support.h"

namespace {

using namespace rete_test;

// The three pools share no string and none holds the separator '|' or starts with '#'. They span 3
// * 4 * 3 = 36 possible facts, few enough that random patterns and facts often meet.
const char* const kIds[] = {"p1", "p2", "p3"};
const char* const kAttributes[] = {"a", "b", "c", "d"};
const char* const kValues[] = {"x", "y", "z"};

// One field of a generated pattern: a constant or a variable name (without the sigil).
struct term {
  // Tells how `text` is read: a variable's name when set, otherwise the literal to compare. Both
  // engines' own markers are added only when the term is rendered.
  bool variable;
  std::string text;
};

// The generator makes `attribute` a constant in every pattern; only `id` and `value` may be
// variables.
struct pattern {
  term id, attribute, value;
};

// Type 1 asks for a matching fact, type 2 for the absence of one, and type 3 for the absence of
// any joint match of all `subs`. The numbers 1 and 2 are also handed on to rete::condition as its
// type.
struct generated_condition {
  int type;                   // 1, 2 or 3
  pattern single;             // types 1 and 2
  std::vector<pattern> subs;  // type 3
};

struct generated_rule {
  std::string name;
  std::vector<generated_condition> conditions;
};

// One random engine drives rules, facts and retraction order, so a case depends on the draws of
// all earlier ones. Adding, dropping or reordering a draw changes every later case of that seed.
class generator {
 public:
  generator(unsigned seed, bool negations) : random_(seed), negations_(negations) {}

  // The first condition is positive even with negations on, so no rule can be active without
  // facts; the end of run_cases relies on this. Bindings start afresh for each rule, while the
  // counter behind fresh() runs on.
  generated_rule rule(const std::string& name) {
    generated_rule r{name, {}};
    bound_.clear();
    const int count = pick(1, 4);
    for (int i = 0; i < count; ++i) {
      const int kind = i == 0 || !negations_ ? 1 : pick(1, 3);
      generated_condition c{kind, {}, {}};
      if (kind == 1) {
        c.single = positive();
      } else if (kind == 2) {
        // The new variable occurs nowhere else, so when it lands in the value slot it accepts any
        // value: (not (fact ?p "a" ?l1)) means that p has no "a" fact at all.
        c.single = negated(fresh("l"));
      } else {
        // Both sub-patterns get the same local name, so when each uses it as its value they must
        // agree on that value, which tests a join inside the negation.
        const std::string local = fresh("n");
        const int subs = pick(1, 2);
        for (int s = 0; s < subs; ++s) c.subs.push_back(negated(local));
      }
      r.conditions.push_back(c);
    }
    return r;
  }

  std::vector<std::string> facts() {
    std::vector<std::string> all;
    for (auto id : kIds)
      for (auto a : kAttributes)
        for (auto v : kValues) all.push_back(std::string(id) + "|" + a + "|" + v);
    // Shuffling the full list and cutting it to at most 14 of 36 gives distinct facts, so no fact
    // is asserted twice in a case. A case with no facts can occur too.
    std::shuffle(all.begin(), all.end(), random_);
    all.resize(static_cast<std::size_t>(pick(0, 14)));
    return all;
  }

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  std::mt19937& random() { return random_; }

 private:
  template <std::size_t N>
  term constant(const char* const (&choices)[N]) {
    return {false, choices[pick(0, static_cast<int>(N) - 1)]};
  }

  // Names such as "l1" or "n2" carry a number, so they can't collide with the positive patterns'
  // p, q, v and w.
  std::string fresh(const char* prefix) { return prefix + std::to_string(++fresh_); }

  // A variable already bound above, or empty.
  std::string bound_variable() {
    if (bound_.empty()) return {};
    return bound_[static_cast<std::size_t>(pick(0, static_cast<int>(bound_.size()) - 1))];
  }

  pattern positive() {
    pattern p;
    const std::string candidates[] = {"p", "q"};
    const int id_kind = pick(0, 4);
    if (id_kind == 0) {
      p.id = constant(kIds);
    } else {
      // Kinds 1 and 3 give "q", 2 and 4 give "p": each has two chances in five, and a constant has
      // one.
      p.id = {true, candidates[id_kind % 2]};
    }
    p.attribute = constant(kAttributes);
    const int value_kind = pick(0, 4);
    if (value_kind <= 2) {
      p.value = constant(kValues);
    } else {
      // "v" or "w", never the identifier's own variable.
      p.value = {true, value_kind == 3 ? "v" : "w"};
    }
    // Each name is kept once however often it recurs, so bound_variable() picks evenly among the
    // names. Variables of negated patterns are not recorded, as a negation binds nothing for later
    // conditions.
    for (const auto* t : {&p.id, &p.value}) {
      if (t->variable && std::find(bound_.begin(), bound_.end(), t->text) == bound_.end()) {
        bound_.push_back(t->text);
      }
    }
    return p;
  }

  // A pattern under a negation: its variables are bound above or local to it.
  pattern negated(const std::string& local) {
    pattern p;
    const std::string above = bound_variable();
    // The pool mixes identifier and value variables, so a value variable may land here. Such a
    // pattern matches no fact, since no value is also an identifier, and its negation always
    // holds.
    p.id = !above.empty() && pick(0, 3) != 0 ? term{true, above} : constant(kIds);
    p.attribute = constant(kAttributes);
    const int value_kind = pick(0, 3);
    if (value_kind <= 1) {
      p.value = constant(kValues);
    } else if (value_kind == 2) {
      p.value = {true, local};
    } else {
      const std::string v = bound_variable();
      // Keeps one variable from filling both slots of the same pattern. A constant identifier such
      // as "p1" never equals a variable name, so the check is harmless then.
      p.value = !v.empty() && v != p.id.text ? term{true, v} : constant(kValues);
    }
    return p;
  }

  std::mt19937 random_;
  bool negations_;
  std::vector<std::string> bound_;
  int fresh_ = 0;
};

// Constants are quoted because CLIPS tells the string "x" from the symbol x; the facts are
// asserted with quotes as well.
std::string clips_term(const term& t) {
  return t.variable ? "?" + t.text : "\"" + t.text + "\"";
}

std::string clips_pattern(const pattern& p) {
  return "(fact " + clips_term(p.id) + " " + clips_term(p.attribute) + " " + clips_term(p.value) +
         ")";
}

std::string clips_rule(const generated_rule& r) {
  std::string text = "(defrule " + r.name;
  for (const auto& c : r.conditions) {
    if (c.type == 1) {
      text += " " + clips_pattern(c.single);
    } else if (c.type == 2) {
      text += " (not " + clips_pattern(c.single) + ")";
    } else {
      text += " (not (and";
      for (const auto& s : c.subs) text += " " + clips_pattern(s);
      text += "))";
    }
  }
  return text + " =>)";
}

// The network's variables carry a leading '#', so p becomes "#p" while the constant x stays "x".
rete::field rete_term(const term& t) {
  return rete::field(platform::Utf8ToWide((t.variable ? "#" : "") + t.text));
}

rete::condition rete_pattern(const pattern& p, int type) {
  return rete::condition(rete_term(p.id), rete_term(p.attribute), rete_term(p.value), type);
}

// A negated conjunction becomes one ncc() over positive sub-conditions; the negation lies in the
// wrapper, not in the subs.
conditions rete_conditions(const generated_rule& r) {
  conditions cs;
  for (const auto& c : r.conditions) {
    if (c.type == 3) {
      conditions subs;
      for (const auto& s : c.subs) subs.push_back(rete_pattern(s, 1));
      cs.push_back(ncc(subs));
    } else {
      cs.push_back(rete_pattern(c.single, c.type));
    }
  }
  return cs;
}

std::vector<std::string> split(const std::string& f) {
  std::vector<std::string> parts;
  std::stringstream in(f);
  for (std::string part; std::getline(in, part, '|');) parts.push_back(part);
  return parts;
}

// The meaning of a rule, evaluated directly: a third opinion where the two
// engines disagree.
using triple = std::vector<std::string>;
using bindings = std::map<std::string, std::string>;

// Extends `b` with what the fact binds; a variable already bound must meet the same text again.
// With p = p1, the pattern (?p "a" ?v) accepts p1|a|x and adds v = x, but refuses p2|a|x. A
// refusal can leave `b` partly extended, so callers pass a copy.
bool unify(const pattern& p, const triple& f, bindings& b) {
  const term* terms[] = {&p.id, &p.attribute, &p.value};
  for (int i = 0; i < 3; ++i) {
    const term& t = *terms[i];
    if (!t.variable) {
      if (t.text != f[static_cast<std::size_t>(i)]) return false;
      continue;
    }
    const auto [it, inserted] = b.emplace(t.text, f[static_cast<std::size_t>(i)]);
    if (!inserted && it->second != f[static_cast<std::size_t>(i)]) return false;
  }
  return true;
}

// Tries every fact for pattern `i` and backtracks when the later patterns can't be met. Only yes
// or no comes back, so bindings made inside a negation stay there. One fact may serve several
// patterns.
bool joint_match(const std::vector<pattern>& ps, std::size_t i, const bindings& b,
                 const std::vector<triple>& facts) {
  if (i == ps.size()) return true;
  for (const auto& f : facts) {
    bindings next = b;
    if (unify(ps[i], f, next) && joint_match(ps, i + 1, next, facts)) return true;
  }
  return false;
}

// Conditions are taken in order, so a negation sees just the variables bound above it. When it
// blocks, the search returns to the preceding positive condition and tries its next fact: a single
// unblocked match is enough.
bool satisfied(const generated_rule& r, std::size_t i, const bindings& b,
               const std::vector<triple>& facts) {
  if (i == r.conditions.size()) return true;
  const auto& c = r.conditions[i];
  if (c.type == 1) {
    for (const auto& f : facts) {
      bindings next = b;
      if (unify(c.single, f, next) && satisfied(r, i + 1, next, facts)) return true;
    }
    return false;
  }
  const bool blocked =
      c.type == 2 ? joint_match({c.single}, 0, b, facts) : joint_match(c.subs, 0, b, facts);
  return !blocked && satisfied(r, i + 1, b, facts);
}

// A set of names, so a rule with several complete matches counts once; the comparison is about
// rules, not single matches.
std::set<std::string> ours(const net& t) {
  std::set<std::string> names;
  const auto list = t.n.activated_productions();
  for (const auto& p : *list) names.insert(platform::WideToUtf8(p->name()));
  return names;
}

// `activated_cases` counts comparisons where both engines agree and some rule is active, so one
// generated case can add two.
struct tally {
  int activated_cases = 0;
  int clips_defects = 0;
  std::string first_defect;
};

// Ours must equal the direct evaluation; CLIPS must equal ours unless CLIPS
// itself contradicts the direct evaluation, which is counted and shown.
void compare(const net& t, const clips_engine& clips, const std::vector<generated_rule>& rules,
             const std::vector<triple>& present, const std::string& context, tally& counts) {
  std::set<std::string> direct;
  for (const auto& r : rules) {
    if (satisfied(r, 0, {}, present)) direct.insert(r.name);
  }
  const auto mine = ours(t);
  const auto theirs = clips.activated();
  ASSERT_EQ(mine, direct) << context;
  if (theirs != direct) {
    if (counts.clips_defects++ == 0) counts.first_defect = context;
    return;
  }
  ASSERT_EQ(mine, theirs) << context;
  counts.activated_cases += direct.empty() ? 0 : 1;
}

// The CLIPS engine is reused and cleared for each case, as rule names start again at r0, while the
// network is built anew. Rules go in before facts, so activations arise and vanish as facts come
// and go.
tally run_cases(unsigned seed, int cases, bool negations) {
  clips_engine clips;
  generator gen(seed, negations);
  tally counts;
  for (int c = 0; c < cases; ++c) {
    clips.clear();
    net t;
    std::string rules_text;
    std::vector<generated_rule> rules;
    const int rule_count = gen.pick(1, 6);
    for (int r = 0; r < rule_count; ++r) {
      rules.push_back(gen.rule("r" + std::to_string(r)));
      rules_text += clips_rule(rules.back()) + "\n";
      clips.build(clips_rule(rules.back()));
      t.add(platform::Utf8ToWide(rules.back().name), rete_conditions(rules.back()));
    }
    const auto fact_texts = gen.facts();
    std::vector<triple> present;
    std::vector<rete::working_memory_element> ours_facts;
    std::vector<void*> clips_facts;
    for (const auto& f : fact_texts) {
      const auto parts = split(f);
      present.push_back(parts);
      ours_facts.push_back(fact(platform::Utf8ToWide(parts[0]), platform::Utf8ToWide(parts[1]),
                                platform::Utf8ToWide(parts[2])));
      t.n.add_fact(ours_facts.back());
      clips_facts.push_back(clips.assert_fact("(fact \"" + parts[0] + "\" \"" + parts[1] + "\" \"" +
                                              parts[2] + "\")"));
    }
    // Captures by reference, so after `present` is rebuilt the message lists the facts that
    // remain, not those first asserted.
    const auto context = [&] {
      std::string facts_text;
      for (const auto& p : present) facts_text += p[0] + "|" + p[1] + "|" + p[2] + " ";
      return "seed " + std::to_string(seed) + " case " + std::to_string(c) + "\n" + rules_text +
             "facts: " + facts_text;
    };
    compare(t, clips, rules, present, context(), counts);
    // A failed ASSERT leaves only compare(), so the loop has to stop itself here.
    if (testing::Test::HasFatalFailure()) return counts;

    // Retract a random part in a random order, compare again, then the rest.
    std::vector<std::size_t> order(fact_texts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), gen.random());
    // Rounds down: of 7 facts, 3 are retracted and 4 stay; a lone fact stays for the second
    // comparison. `order` holds indices valid for the texts, our facts and the CLIPS handles
    // alike.
    const std::size_t half = order.size() / 2;
    for (std::size_t i = 0; i < half; ++i) {
      t.n.remove_fact(ours_facts[order[i]]);
      clips.retract(clips_facts[order[i]]);
    }
    present.clear();
    for (std::size_t i = half; i < order.size(); ++i)
      present.push_back(split(fact_texts[order[i]]));
    compare(t, clips, rules, present, context() + "\nafter retracting some", counts);
    if (testing::Test::HasFatalFailure()) return counts;
    // Only our network is emptied, to check that retraction leaves no activation and no stored
    // fact behind.
    for (std::size_t i = half; i < order.size(); ++i) t.n.remove_fact(ours_facts[order[i]]);
    EXPECT_TRUE(ours(t).empty()) << context();
    EXPECT_EQ(t.n.facts(), 0);
    EXPECT_TRUE(t.n.alpha_root()->facts().empty());
  }
  // The generator must produce matches, or the comparison proves nothing.
  EXPECT_GT(counts.activated_cases, cases / 5);
  // CLIPS may be wrong now and then (see the closing test), never often.
  EXPECT_LT(counts.clips_defects, cases / 50) << counts.first_defect;
  return counts;
}

TEST(ClipsDifferential, PositiveConditionsAgree) {
  // Without negations no disagreement is tolerated, which is stricter than the limit of 1500 / 50
  // = 30 inside run_cases.
  const auto counts = run_cases(1, 1500, false);
  EXPECT_EQ(counts.clips_defects, 0) << counts.first_defect;
}

TEST(ClipsDifferential, NegationsAndNegatedConjunctionsAgree) {
  // Each of the 3000 cases is compared twice, hence the 6000 printed below; run_cases requires
  // fewer than 60 contradictions.
  const auto counts = run_cases(2, 3000, true);
  std::printf("CLIPS contradicted the direct evaluation in %d of 6000 comparisons\n",
              counts.clips_defects);
}

TEST(ClipsDifferential, MoreSeedsWithNegations) {
  run_cases(3, 2000, true);
}

}  // namespace

namespace {

// CLIPS 6.30 loses the activation of an unblocked match when a second negated
// conjunction blocks a sibling match (the differential test counts these).
// Our network keeps it: q = p1, v = y is blocked by neither conjunction.
TEST(ClipsDifferential, KnownClipsDefectIsNotOurs) {
  // The sibling match q = p2, v = x is blocked by the second conjunction once both p2|c|x and
  // p2|a|x are present. The first conjunction blocks nothing, as there is no "d" fact.
  const char* rule =
      "(defrule r0 (fact ?q \"c\" ?v) (not (and (fact ?v \"d\" \"y\") (fact ?q \"a\" \"y\")))"
      " (not (and (fact ?q \"c\" ?v) (fact ?q \"a\" ?v))) =>)";
  clips_engine clips;
  clips.build(rule);
  net t;
  t.add(L"r0", {pos(L"#q", L"c", L"#v"), ncc({pos(L"#v", L"d", L"y"), pos(L"#q", L"a", L"y")}),
                ncc({pos(L"#q", L"c", L"#v"), pos(L"#q", L"a", L"#v")})});
  for (const auto& [id, a, v] : {std::tuple{"p1", "c", "y"}, {"p2", "c", "x"}, {"p2", "a", "x"}}) {
    clips.assert_fact(std::string("(fact \"") + id + "\" \"" + a + "\" \"" + v + "\")");
    t.n.add_fact(fact(platform::Utf8ToWide(id), platform::Utf8ToWide(a), platform::Utf8ToWide(v)));
  }
  EXPECT_EQ(ours(t), std::set<std::string>{"r0"});
  EXPECT_TRUE(clips.activated().empty()) << "CLIPS fixed: drop this test and the tolerance";
}

}  // namespace
