// Small builders for rule-engine tests.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "rete/network.h"

namespace rete_test {

using conditions = std::deque<rete::condition>;
using facts = std::deque<rete::working_memory_element>;

// The three fields are taken by value and moved on, so a caller can hand over temporaries or keep
// its own copies.
inline rete::condition pos(rete::field id, rete::field attr, rete::field value) {
  return rete::condition(std::move(id), std::move(attr), std::move(value));
}
inline rete::condition neg(rete::field id, rete::field attr, rete::field value) {
  return rete::condition(std::move(id), std::move(attr), std::move(value),
                         rete::condition::negated);
}
// Wraps a whole list of conditions into one condition, so a group can stand beside pos and neg
// results in the same list.
inline rete::condition ncc(const conditions& subs) {
  return rete::condition(subs);
}
inline rete::working_memory_element fact(rete::field id, rete::field attr, rete::field value) {
  return rete::working_memory_element(std::move(id), std::move(attr), std::move(value));
}

inline std::shared_ptr<rete::production_node> production(const std::wstring& name,
                                                         const conditions& cs) {
  auto p = std::make_shared<rete::production_node>(name);
  // Conditions are added in list order; the node belongs to no network until it is passed to
  // add_production.
  for (const auto& c : cs) p->add_condition(c);
  return p;
}

struct net {
  rete::network n{rete::make_node_factory()};

  std::shared_ptr<rete::production_node> add(const std::wstring& name, const conditions& cs) {
    auto p = production(name, cs);
    n.add_production(p);
    return p;
  }
  std::vector<std::wstring> activated() const {
    std::vector<std::wstring> names;
    // The local pointer keeps the list alive during the loop, and the names are collected one per
    // list entry.
    const auto list = n.activated_productions();
    for (const auto& p : *list) names.push_back(p->name());
    return names;
  }
  // Adds the facts, reads the activations, removes the facts again.
  std::vector<std::wstring> cycle(const facts& fs) {
    n.add_facts(fs);
    // Must come before remove_facts: the names describe the network while the facts are still in
    // it.
    auto names = activated();
    n.remove_facts(fs);
    return names;
  }
};

}  // namespace rete_test
