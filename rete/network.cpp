/*
 * Builds a network of shared nodes from the conditions of productions and moves facts through it.
 * For each condition, constants become a chain of tests ending in an alpha memory and variables
 * become join tests against the conditions above; an equal node under the same parent is reused. A
 * production hangs below the last node its conditions lead to. Facts enter at the alpha root, and
 * productions report activation by position, which activated_productions() turns back into a list.
 */
#include "rete/network.h"

#include <stdexcept>
#include <vector>

namespace rete {

namespace {

void require(bool ok, const char* text) {
  if (!ok) throw std::invalid_argument(text);
}

// These are the types for which build_one() adds a node, and the two must agree: levels and
// distances counted with this function are later walked as steps between tokens, and another type
// adds no token.
bool builds_level(const condition& c) {
  return c.type() >= condition::positive && c.type() <= condition::negated_conjunction;
}

std::shared_ptr<node> constant_test(const std::shared_ptr<node>& parent, std::int32_t position,
                                    const field& f) {
  require(parent != nullptr, "invalid argument: parent is null");
  auto probe = std::make_shared<constant_test_node>(position, f);
  // The key only narrows the search: the test itself must be the same.
  if (auto existing = parent->find_successor(
          probe->key(), [&](const node& candidate) { return candidate.is_equal(*probe); })) {
    return existing;
  }
  parent->attach_child(probe);
  return probe;
}

std::shared_ptr<node> hashed_test(const std::shared_ptr<node>& parent, std::int32_t position,
                                  const field& f) {
  require(parent != nullptr, "invalid argument: parent is null");
  // Under one parent, a position has one lookup node with a leaf for each constant. A second
  // constant at that position adds a leaf, while an equal one gets the leaf already there.
  for (const auto& successor : parent->successors()) {
    auto* hashed = dynamic_cast<hashed_constant_test_node*>(successor.get());
    if (!hashed || hashed->position() != position) continue;
    // Every exact constant of this position shares the one lookup.
    if (auto leaf = hashed->lookup(f)) return leaf;
    auto leaf = std::make_shared<leaf_constant_node>();
    hashed->insert(f, leaf);
    return leaf;
  }
  auto hashed = std::make_shared<hashed_constant_test_node>(position);
  parent->attach_child(hashed);
  auto leaf = std::make_shared<leaf_constant_node>();
  hashed->insert(f, leaf);
  return leaf;
}

}  // namespace

std::shared_ptr<node_factory> make_node_factory() {
  return std::make_shared<node_factory>();
}

std::shared_ptr<node> node_factory::make_beta_memory(const std::shared_ptr<node>& parent) {
  require(parent != nullptr, "invalid argument: parent is null");
  if (const auto& existing = parent->first_beta_memory()) return existing;
  auto memory = std::make_shared<beta_memory>(parent);
  parent->attach_child(memory);
  return memory;
}

std::shared_ptr<node> node_factory::make_join_node(const std::shared_ptr<node>& parent,
                                                   const std::shared_ptr<alpha_memory>& memory,
                                                   const join_tests& tests) {
  require(parent != nullptr, "invalid argument: parent is null");
  require(memory != nullptr, "invalid argument: alpha memory is null");
  auto join = std::make_shared<join_node>(parent, memory, tests);
  if (auto existing = parent->find_successor(
          join->key(), [&](const node& candidate) { return candidate.is_equal(*join); })) {
    return existing;
  }
  // A new join hangs under both its inputs: matches come through the parent, facts through the
  // memory. A reused join is returned before this point, since attaching it again would enter it
  // twice in both lists.
  parent->attach_child(join);
  memory->attach_child(join);
  return join;
}

std::shared_ptr<alpha_memory> node_factory::make_alpha_memory(
    const std::shared_ptr<alpha_memory>& root, const condition& c) {
  // Tests are chained in field order, so conditions that agree on their leading constants share
  // that part of the chain. For the exact constants (a, b, c) and (a, b, d), the first two tests
  // are shared and the third lookup holds two leaves. A variable adds no test.
  std::shared_ptr<node> current = root;
  for (std::int32_t position = 0; position < 3; ++position) {
    const field& f = c.get(static_cast<std::size_t>(position));
    if (f.is_variable()) continue;
    current =
        f.predicate() ? constant_test(current, position, f) : hashed_test(current, position, f);
  }
  auto leaf = std::dynamic_pointer_cast<leaf_constant_node>(current);
  if (!leaf) throw std::runtime_error("error: expected leaf_constant_node");
  if (!leaf->memory()) leaf->set_memory(std::make_shared<alpha_memory>());
  return leaf->memory();
}

std::shared_ptr<node> node_factory::make_negative_node(const std::shared_ptr<node>& parent,
                                                       const std::shared_ptr<alpha_memory>& memory,
                                                       const join_tests& tests) {
  require(parent != nullptr, "invalid argument: parent is null");
  require(memory != nullptr, "invalid argument: alpha memory is null");
  auto negative = std::make_shared<negative_node>(parent, memory, tests);
  for (const auto& successor : parent->successors()) {
    if (successor->is_equal(*negative)) return successor;
  }
  parent->attach_child(negative);
  memory->attach_child(negative);
  return negative;
}

std::shared_ptr<node> node_factory::make_negative_conjunctive_node(
    const std::shared_ptr<node>& parent, const std::shared_ptr<alpha_memory>& root,
    const std::deque<condition>& sub_conditions, const std::deque<condition>& above) {
  require(parent != nullptr, "invalid argument: parent is null");
  require(root != nullptr, "invalid argument: alpha memory root is null");
  require(!sub_conditions.empty(), "invalid argument: list of conditions is empty");
  // A copy, because build_range() appends to the list: variables bound inside the negated
  // conjunction must stay unknown to the conditions after it.
  auto sub_above = above;
  auto bottom = build_range(parent, root, sub_conditions.begin(), sub_conditions.end(), sub_above);
  for (const auto& successor : parent->successors()) {
    auto* existing = dynamic_cast<negative_conjunctive_node*>(successor.get());
    if (!existing) continue;
    if (!existing->partner()) throw std::runtime_error("partner node is null");
    // build_range() reuses nodes, so equal sub-conditions under this parent can end at the same
    // bottom node. A partner already hanging there marks the same conjunction.
    if (existing->partner()->parent() == bottom) return successor;
  }
  std::int32_t levels = 0;
  // The partner climbs this many levels from a result to the match it extends. Of three
  // sub-conditions, one of them of type 0, two count, because the third builds no node.
  for (const auto& c : sub_conditions) levels += builds_level(c) ? 1 : 0;
  auto partner = std::make_shared<negative_conjunctive_partner_node>(bottom, levels);
  bottom->attach_child(partner);
  auto conjunctive = std::make_shared<negative_conjunctive_node>(parent, partner);
  parent->attach_child(conjunctive);
  return conjunctive;
}

std::shared_ptr<node> node_factory::build_one(const std::shared_ptr<node>& current,
                                              const std::shared_ptr<alpha_memory>& root,
                                              const condition& c,
                                              const std::deque<condition>& above, bool first) {
  switch (c.type()) {
    case condition::positive: {
      const auto tests = make_join_tests(c, above);
      const auto memory = make_alpha_memory(root, c);
      // With `first`, the join hangs straight under `current`, which the network passes as its top
      // beta memory. Elsewhere a beta memory goes in between, to hold the matches coming from the
      // node above.
      const auto parent = first ? current : make_beta_memory(current);
      return make_join_node(parent, memory, tests);
    }
    case condition::negated: {
      const auto tests = make_join_tests(c, above);
      const auto memory = make_alpha_memory(root, c);
      return make_negative_node(current, memory, tests);
    }
    case condition::negated_conjunction:
      return make_negative_conjunctive_node(current, root, *c.sub_conditions(), above);
    default:
      return current;
  }
}

std::shared_ptr<node> node_factory::build(const std::shared_ptr<node>& parent,
                                          const std::shared_ptr<alpha_memory>& root,
                                          const std::deque<condition>& conditions,
                                          const std::deque<condition>& above) {
  require(parent != nullptr, "invalid argument: parent is null");
  require(root != nullptr, "invalid argument: alpha memory root is null");
  require(!conditions.empty(), "invalid argument: conditions is empty");
  auto all_above = above;
  auto current = build_one(parent, root, conditions.front(), all_above, true);
  all_above.push_back(conditions.front());
  return build_range(current, root, conditions.begin() + 1, conditions.end(), all_above);
}

std::shared_ptr<node> node_factory::build_range(const std::shared_ptr<node>& parent,
                                                const std::shared_ptr<alpha_memory>& root,
                                                std::deque<condition>::const_iterator first,
                                                std::deque<condition>::const_iterator last,
                                                std::deque<condition>& above) {
  require(parent != nullptr, "invalid argument: parent is null");
  require(root != nullptr, "invalid argument: alpha memory root is null");
  auto current = parent;
  // An empty range gives the parent back, which is how a list of one condition ends. Each
  // condition is appended after its node is built, so it is not compared with itself. `above` is
  // changed in place, so callers pass a list of their own.
  for (auto it = first; it != last; ++it) {
    current = build_one(current, root, *it, above, false);
    above.push_back(*it);
  }
  return current;
}

join_tests node_factory::make_join_tests(const condition& c, const std::deque<condition>& above) {
  // Ties each variable to the nearest positive condition above that binds it. Say the first
  // condition binds x at position 0, the second does not mention it, and the third has x at
  // position 0: the test is (0, 0, 1), own position, bound position, and distance 1 for the
  // condition stepped over. A variable found nowhere above gets no test.
  join_tests tests;
  for (std::int32_t p = 0; p < 3; ++p) {
    const field& variable = c.get(static_cast<std::size_t>(p));
    if (!variable.is_variable()) continue;
    // Distances count match levels: only conditions that build a node make
    // one, and only positive conditions bind a variable for the ones below.
    std::int32_t distance = 0;
    for (auto it = above.rbegin(); it != above.rend(); ++it) {
      if (!builds_level(*it)) continue;
      if (it->type() == condition::positive) {
        std::int32_t found = -1;
        for (std::int32_t q = 0; q < 3 && found < 0; ++q) {
          const field& bound = it->get(static_cast<std::size_t>(q));
          if (bound.is_variable() && variable.matches(bound)) found = q;
        }
        if (found >= 0) {
          tests.emplace_back(p, found, distance);
          break;
        }
      }
      // Negated conditions bind nothing but still count, as their nodes put a token of their own
      // into the chain.
      ++distance;
    }
  }
  return tests;
}

// ---------------------------------------------------------------- network

network::network(std::shared_ptr<node_factory> factory)
    : dummy_top_(std::make_shared<beta_memory>(
          std::make_shared<token>(nullptr, working_memory_element::dummy()))),
      alpha_root_(std::make_shared<alpha_memory>()),
      factory_(std::move(factory)) {}

namespace {

// Every fact a token of the beta network refers to: its own, its blockers' and
// those of its negated-conjunction results. A fact that left the root as the
// equal of another one may still be held there.
void collect_held_facts(node& top, std::vector<working_memory_element>& held) {
  // Walks the nodes with an explicit stack instead of recursion. The copies put in `held` keep the
  // facts alive while the caller takes their bookkeeping apart; a fact may be listed several
  // times.
  std::vector<node*> pending{&top};
  while (!pending.empty()) {
    node* n = pending.back();
    pending.pop_back();
    for (const auto& successor : n->successors()) pending.push_back(successor.get());
    const token_store* store = n->as_token_store();
    if (!store) continue;
    for (const auto& t : store->tokens()) {
      held.push_back(t->fact());
      for (const auto& r : t->join_results()) held.push_back(r.fact);
      for (const auto& r : t->conjunction_results()) held.push_back(r->fact());
    }
  }
}

}  // namespace

network::~network() {
  // Facts still inside hold their tokens and the tokens their facts: drop that
  // bookkeeping first, then disconnect the nodes, which own one another both ways.
  std::vector<working_memory_element> held(alpha_root_->facts().begin(),
                                           alpha_root_->facts().end());
  collect_held_facts(*dummy_top_, held);
  for (const auto& fact : held) {
    // The dummy fact is shared by all networks of the process, so its lists are left alone.
    if (!fact.is_dummy()) fact.release();
  }
  dummy_top_->clear();
  alpha_root_->clear();
  // Productions are shared and may outlive the network. Clearing the pointer keeps them from
  // reaching activated_positions_ after it is gone.
  for (const auto& production : by_position_) production->track_activation(nullptr, 0);
  last_activated_.reset();
  by_position_.clear();
  productions_.clear();
  factory_.reset();
}

void network::add_production(const std::shared_ptr<production_node>& production) {
  require(production != nullptr && !production->conditions().empty(),
          "invalid argument: conditions is empty");
  auto bottom = factory_->build(dummy_top_, alpha_root_, production->conditions(), {});
  bottom->attach_child(production);
  // The size before push_back is the index the production is about to get, so a position found
  // active later selects it in by_position_: the third production gets 2. Pushing first would
  // shift the number by one.
  production->track_activation(&activated_positions_, by_position_.size());
  by_position_.push_back(production);
  productions_.push_back(production);
}

void network::add_fact(const working_memory_element& fact) {
  alpha_root_->alpha_memory::right_activate(fact);
  count_facts(1);
}

void network::remove_fact(working_memory_element& fact) {
  fact.remove();
  count_facts(-1);
}

void network::add_facts(const std::deque<working_memory_element>& facts) {
  // One update of the shared counter per event; what was inserted before a
  // failure still counts.
  std::int32_t added = 0;
  try {
    // `added` is passed by reference, so the handler can still read the progress made before a
    // throw.
    alpha_root_->right_activate_each(facts, added);
  } catch (...) {
    count_facts(added);
    throw;
  }
  count_facts(added);
}

void network::remove_facts(const std::deque<working_memory_element>& facts) {
  // The root holds every fact and nothing below depends on it: an event's
  // facts leave it together, and a fact that reached nothing else is done.
  bool elsewhere = true;
  // The short way needs both answers: the facts left the root together, and none of them is held
  // elsewhere. `elsewhere` starts as true, so the full way is taken unless the call clears it.
  const bool left_root = alpha_root_->remove_oldest(facts, elsewhere);
  if (left_root && !elsewhere) {
    count_facts(-static_cast<std::int32_t>(facts.size()));
    return;
  }
  std::int32_t removed = 0;
  try {
    for (const auto& fact : facts) {
      // Once the root is left, a fact whose three lists are empty needs no more work. If the root
      // was not left together, every fact takes the full removal.
      if (!left_root || !fact.alpha_memories().empty() || !fact.tokens().empty() ||
          !fact.negative_join_results().empty()) {
        fact.remove();
      }
      // Counted only after success: if the third fact throws, `removed` is 2 and the counter falls
      // by 2.
      ++removed;
    }
  } catch (...) {
    count_facts(-removed);
    throw;
  }
  count_facts(-removed);
}

std::shared_ptr<const std::list<std::shared_ptr<production_node>>> network::activated_productions()
    const {
  // Most decisions activate nothing: they get the shared empty list and cost
  // no allocation.
  // The shared empty list is handed out without an owner, so copying it
  // touches no reference count.
  static const std::list<std::shared_ptr<production_node>> none_list;
  if (activated_positions_.empty()) {
    // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing; the
    // static list needs no owner to stay alive.
    return std::shared_ptr<const std::list<std::shared_ptr<production_node>>>(
        std::shared_ptr<const void>(), &none_list);
  }
  // Decisions often activate what the one before did (the same rule hit by
  // a run of like events): their list is made once.
  if (last_activated_ && last_positions_ == activated_positions_.positions()) {
    return last_activated_;
  }
  // A new list is made instead of refilling the last one, which earlier callers may still be
  // reading.
  auto result = std::make_shared<std::list<std::shared_ptr<production_node>>>();
  for (std::size_t position : activated_positions_) result->push_back(by_position_[position]);
  last_positions_ = activated_positions_.positions();
  last_activated_ = result;
  return result;
}

}  // namespace rete
