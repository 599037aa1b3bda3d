// The rule network a filter owns, and the factory that compiles productions
// into shared nodes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rete/nodes.h"

namespace rete {

class node_factory {
 public:
  virtual ~node_factory() = default;

  virtual std::shared_ptr<node> make_beta_memory(const std::shared_ptr<node>& parent);
  virtual std::shared_ptr<node> make_join_node(const std::shared_ptr<node>& parent,
                                               const std::shared_ptr<alpha_memory>& memory,
                                               const join_tests& tests);
  virtual std::shared_ptr<alpha_memory> make_alpha_memory(const std::shared_ptr<alpha_memory>& root,
                                                          const condition& c);
  virtual std::shared_ptr<node> make_negative_node(const std::shared_ptr<node>& parent,
                                                   const std::shared_ptr<alpha_memory>& memory,
                                                   const join_tests& tests);
  virtual std::shared_ptr<node> make_negative_conjunctive_node(
      const std::shared_ptr<node>& parent, const std::shared_ptr<alpha_memory>& root,
      const std::deque<condition>& sub_conditions, const std::deque<condition>& above);
  virtual std::shared_ptr<node> build(const std::shared_ptr<node>& parent,
                                      const std::shared_ptr<alpha_memory>& root,
                                      const std::deque<condition>& conditions,
                                      const std::deque<condition>& above);

  std::shared_ptr<node> build_range(const std::shared_ptr<node>& parent,
                                    const std::shared_ptr<alpha_memory>& root,
                                    std::deque<condition>::const_iterator first,
                                    std::deque<condition>::const_iterator last,
                                    std::deque<condition>& above);
  static join_tests make_join_tests(const condition& c, const std::deque<condition>& above);

 private:
  std::shared_ptr<node> build_one(const std::shared_ptr<node>& current,
                                  const std::shared_ptr<alpha_memory>& root, const condition& c,
                                  const std::deque<condition>& above, bool first);
};

std::shared_ptr<node_factory> make_node_factory();

class network {
 public:
  explicit network(std::shared_ptr<node_factory> factory);
  ~network();
  network(const network&) = delete;
  network& operator=(const network&) = delete;

  void add_production(const std::shared_ptr<production_node>& production);
  void add_fact(const working_memory_element& fact);
  void remove_fact(working_memory_element& fact);
  void add_facts(const std::deque<working_memory_element>& facts);
  void remove_facts(const std::deque<working_memory_element>& facts);
  // The activated productions in the order they were added; read-only, as the
  // empty answer is one list shared by every call.
  std::shared_ptr<const std::list<std::shared_ptr<production_node>>> activated_productions() const;
  bool empty() const { return productions_.empty(); }
  std::int32_t facts() const { return facts_.load(); }

  const std::list<std::shared_ptr<production_node>>& productions() const { return productions_; }
  const std::shared_ptr<beta_memory>& dummy_top() const { return dummy_top_; }
  const std::shared_ptr<alpha_memory>& alpha_root() const { return alpha_root_; }

  // Text forms for the owners' logs.
  static std::wstring dump(const std::wstring& title, const network& n);
  static std::wstring dump(const production_node& production);
  static std::wstring dump(const std::deque<condition>& conditions);

 private:
  std::list<std::shared_ptr<production_node>> productions_;
  // The same productions by position, and the positions of the activated ones.
  std::vector<std::shared_ptr<production_node>> by_position_;
  activated_positions activated_positions_;
  // The last list handed out and the positions it holds: the same
  // productions activated again get the same read-only list.
  mutable std::shared_ptr<const std::list<std::shared_ptr<production_node>>> last_activated_;
  mutable std::vector<std::size_t> last_positions_;
  std::shared_ptr<beta_memory> dummy_top_;
  std::shared_ptr<alpha_memory> alpha_root_;
  std::shared_ptr<node_factory> factory_;
  // Changed by one thread at a time, like the network itself (its owners
  // lock around every change); read from any thread.
  void count_facts(std::int32_t change) {
    facts_.store(facts_.load(std::memory_order_relaxed) + change, std::memory_order_relaxed);
  }
  std::atomic<std::int32_t> facts_{0};
};

// The unqualified class name of a predicate object, as its type information gives it.
std::wstring predicate_class_name(const equality& predicate);

}  // namespace rete
