// The nodes of the rule engine: the common base, the alpha network (test nodes
// and memories), the beta network (memories and joins), negative and
// negated-conjunction nodes and the production node.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rete/model.h"
#include "rete/pattern_index.h"

namespace VELTA::BL {
class CompiledWildcard;
}  // namespace VELTA::BL

namespace rete {

class negative_node;
class negative_conjunctive_node;
class negative_conjunctive_partner_node;
class token_store;
class hashed_constant_test_node;
class constant_test_node;
class join_node;
class beta_memory;

// Thrown by a negative node to refuse a fact; caught by the alpha memory that
// right-activated it.
class cancel_right_activation : public std::exception {
 public:
  const char* what() const noexcept override { return "right activation was canceled"; }
};

class node : public std::enable_shared_from_this<node> {
 public:
  node() = default;
  explicit node(std::shared_ptr<node> parent) : parent_(std::move(parent)) {}
  node(const node&) = delete;
  node& operator=(const node&) = delete;
  virtual ~node() = default;

  virtual void right_activate(const working_memory_element& fact);
  virtual void left_activate(const token_ptr& t);
  virtual void attach_child(const std::shared_ptr<node>& child);
  virtual void clear();
  virtual std::uint32_t key() const;
  virtual bool is_equal(const negative_node&) const { return false; }
  virtual bool is_equal(const hashed_constant_test_node&) const { return false; }
  virtual bool is_equal(const constant_test_node&) const { return false; }
  virtual bool is_equal(const join_node&) const { return false; }
  // The kinds a stored token is retracted through, without a type query on
  // every retraction.
  virtual token_store* as_token_store() { return nullptr; }
  virtual negative_conjunctive_node* as_conjunctive() { return nullptr; }
  virtual negative_conjunctive_partner_node* as_partner() { return nullptr; }

  // The successors recorded under `key` for which `equal` holds; the first one
  // found, or empty. A key is only an index: several nodes may share one.
  template <class Equal>
  std::shared_ptr<node> find_successor(std::uint32_t key, Equal&& equal) const {
    auto [first, last] = key_index_.equal_range(key);
    for (auto it = first; it != last; ++it) {
      const auto& candidate = successors_[it->second];
      if (equal(*candidate)) return candidate;
    }
    return nullptr;
  }

  const std::shared_ptr<beta_memory>& first_beta_memory() const { return first_beta_memory_; }
  const std::vector<std::shared_ptr<node>>& successors() const { return successors_; }
  const std::shared_ptr<node>& parent() const { return parent_; }

 protected:
  void left_activate_successors(const token_ptr& t);

 private:
  std::shared_ptr<beta_memory> first_beta_memory_;
  std::multimap<std::uint32_t, std::size_t> key_index_;
  std::vector<std::shared_ptr<node>> successors_;
  std::shared_ptr<node> parent_;
};

// A node that stores tokens: beta memories, productions, negative and
// negated-conjunction nodes and partners.
class token_store {
 public:
  virtual void remove_token(token* t) = 0;
  virtual ~token_store() = default;
  const std::vector<token_ptr>& tokens() const { return tokens_; }

 protected:
  void erase_token(const token* t);
  void release_tokens();
  std::vector<token_ptr> tokens_;
};

// Nodes whose tokens are passed on again when a blocker goes away.
class rematchable {
 public:
  virtual void rematch(const token_ptr& t) = 0;
  virtual ~rematchable() = default;
};

// ---------------------------------------------------------------- alpha side

// A fact stored in an alpha memory, with its signature beside it so that a
// removal looks for equal facts without reaching into each one. A removed
// fact leaves an empty slot (a fact holding nothing) behind. The memory gives
// up a slot's share of its fact itself, not the slot's end: the facts of an
// event leave the root in the pass that checks them.
struct alpha_slot {
  alpha_slot(const working_memory_element& f, std::uint64_t s) : fact(f), signature(s) {}
  alpha_slot(alpha_slot&& other) noexcept : fact(std::move(other.fact)), signature(other.signature) {}
  // Exchanges the facts: a slot moved from is the empty one moved to.
  alpha_slot& operator=(alpha_slot&& other) noexcept {
    fact = std::move(other.fact);
    signature = other.signature;
    return *this;
  }
  alpha_slot(const alpha_slot&) = delete;
  alpha_slot& operator=(const alpha_slot&) = delete;
  ~alpha_slot() {}
  union {
    working_memory_element fact;
  };
  std::uint64_t signature;
};

// The facts of an alpha memory, newest first.
class fact_range {
 public:
  class iterator {
   public:
    using value_type = working_memory_element;
    using reference = const working_memory_element&;
    using pointer = const working_memory_element*;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    iterator(const alpha_slot* base, std::size_t first, std::size_t next)
        : base_(base), first_(first), next_(next) {
      skip();
    }
    reference operator*() const { return base_[next_ - 1].fact; }
    pointer operator->() const { return &base_[next_ - 1].fact; }
    iterator& operator++() {
      --next_;
      skip();
      return *this;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.next_ == b.next_; }

   private:
    void skip() {
      while (next_ > first_ && base_[next_ - 1].fact.holds_nothing()) --next_;
    }
    const alpha_slot* base_;
    std::size_t first_;
    std::size_t next_;
  };
  fact_range(const std::vector<alpha_slot>& slots, std::size_t first, std::size_t live)
      : slots_(slots), first_(first), live_(live) {}
  iterator begin() const { return {slots_.data(), first_, slots_.size()}; }
  iterator end() const { return {slots_.data(), first_, first_}; }
  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  // The newest fact; the range must not be empty.
  const working_memory_element& front() const { return *begin(); }

 private:
  const std::vector<alpha_slot>& slots_;
  std::size_t first_;
  std::size_t live_;
};

class alpha_memory : public node {
 public:
  alpha_memory() = default;
  ~alpha_memory() override;
  void right_activate(const working_memory_element& fact) override;
  // Right-activates this memory with each of `facts` in turn; `added` counts
  // the facts done, also when one of them fails.
  void right_activate_each(const std::deque<working_memory_element>& facts, std::int32_t& added);
  void left_activate(const token_ptr&) override;
  std::uint32_t key() const override;
  void clear() override;
  void remove(const working_memory_element& fact);
  // Removes `facts` at once when they are this memory's oldest facts in the
  // order they came, each with this memory as its oldest, and no two stored
  // facts are equal (what a network's root holds while an event's facts leave
  // as they were added). Otherwise changes nothing and answers false.
  // `elsewhere` tells whether any of the removed facts is still in another
  // memory, a token or a blocker's list.
  bool remove_oldest(const std::deque<working_memory_element>& facts, bool& elsewhere);
  fact_range facts() const { return {slots_, first_, live_}; }

 private:
  [[gnu::always_inline]] inline void activate(const working_memory_element& fact);
  [[gnu::always_inline]] inline void store(const working_memory_element& fact);
  void unstore_newest();
  void vacate(std::size_t slot);
  // Drops every hole, and the facts whose shares were given up already.
  void empty_out();
  // Gives up the share of every fact still stored, then empties out.
  void release_all();
  // Drops the holes at both ends, or all of them once they outnumber the facts.
  void settle();

  // Oldest first, so that an event's facts, removed in the order they came,
  // leave from the front; `first_` skips the holes there.
  std::vector<alpha_slot> slots_;
  std::size_t first_ = 0;
  std::size_t live_ = 0;
  // Whether two stored facts may be equal. Without such a pair a removal
  // ends at the fact's own slot instead of looking through every fact.
  // `seen_` has one bit per signature class of the facts stored since the
  // memory was last empty; only a second fact of a class is compared.
  bool twins_ = false;
  std::array<std::uint64_t, 4> seen_{};
};

class leaf_constant_node : public node {
 public:
  leaf_constant_node();
  ~leaf_constant_node() override;
  void right_activate(const working_memory_element& fact) override;
  void left_activate(const token_ptr&) override;
  std::uint32_t key() const override;
  void clear() override;
  const std::shared_ptr<alpha_memory>& memory() const { return memory_; }
  void set_memory(std::shared_ptr<alpha_memory> memory) {
    memory_ = std::move(memory);
    // The way a fact reaches what is below depends on the memory too.
    unprepare();
  }
  void attach_child(const std::shared_ptr<node>& child) override;

  // What right_activate does for a plain leaf: the hashed test calls it on
  // its leaves directly.
  [[gnu::always_inline]] inline void pass_on(const working_memory_element& fact);
  // True when nothing below this leaf takes `fact` for certain: the leaf
  // keeps no memory and every successor's test fails it by a cheap check (a
  // hashed test without the fact's value, a compiled wildcard that excludes
  // its text). The hashed test asks before it compares its own constant.
  [[gnu::always_inline]] inline bool rules_out(const working_memory_element& fact);
  // The same once prepared; false (nothing known) before.
  [[gnu::always_inline]] inline bool rules_out_prepared(const working_memory_element& fact) const;

 private:
  std::shared_ptr<alpha_memory> memory_;
  // A successor as a fact meets it: a compiled wildcard test is ruled out
  // here, without a call, for a text that cannot match it.
  struct flat_successor {
    node* successor;
    // Set only for a test node with a compiled pattern.
    constant_test_node* test;
    const VELTA::BL::CompiledWildcard* compiled;
    std::size_t position;
  };
  // How a fact reaches the successors: each in turn, through `flat_`, or
  // those `index_` picks.
  enum class reach : std::uint8_t { each, flat, indexed };
  // A successor's cheap check of a fact: the hashed test's table, or the
  // compiled wildcard's exclusion.
  struct gate {
    const hashed_constant_test_node* hashed;
    const VELTA::BL::CompiledWildcard* compiled;
    std::size_t position;
  };
  // Chooses the way and makes its list or index, after the successors changed.
  void prepare();
  void unprepare() {
    prepared_ = false;
    gated_ = false;
    one_hashed_ = false;
  }
  [[gnu::noinline]] void pass_on_indexed(const working_memory_element& fact);

  // False once the successors or the memory changed.
  bool prepared_ = false;
  reach reach_ = reach::each;
  // Whether `gates_` decides rules_out: prepared, no memory, and every
  // successor has a gate.
  bool gated_ = false;
  static constexpr std::size_t kMostGates = 4;
  std::uint8_t gate_count_ = 0;
  // The usual gate of an exact rule's attribute leaf: one hashed test.
  bool one_hashed_ = false;
  std::array<gate, kMostGates> gates_{};
  // Many wildcard tests under one node (every rule's pattern for one
  // attribute) are picked through an index instead of each being run.
  std::unique_ptr<pattern_index> index_;
  std::vector<std::uint32_t> picked_;
  // Fewer successors, one of them a compiled test, in their order.
  std::vector<flat_successor> flat_;
};

class constant_test_node : public leaf_constant_node {
 public:
  constant_test_node(std::int32_t position, field test);
  ~constant_test_node() override;
  void right_activate(const working_memory_element& fact) override;
  std::uint32_t key() const override { return key_; }
  bool is_equal(const constant_test_node& other) const override;
  std::int32_t position() const { return position_; }
  const field& test() const { return test_; }
  const VELTA::BL::CompiledWildcard* compiled() const { return compiled_.get(); }
  // The rest of right_activate for a text field its compiled pattern does
  // not exclude.
  void match_text(const std::wstring& text, const working_memory_element& fact);

 private:
  std::int32_t position_;
  field test_;
  std::uint32_t key_;
  // The test's pattern compiled, when its predicate is a shared wildcard
  // predicate: a text fact is matched through it.
  std::unique_ptr<const VELTA::BL::CompiledWildcard> compiled_;
};

// Selects the leaf of an exact constant in one lookup. Each leaf keeps the
// constant it stands for: values whose hashes collide get leaves of their own.
class hashed_constant_test_node : public node {
 public:
  explicit hashed_constant_test_node(std::int32_t position);
  void right_activate(const working_memory_element& fact) override;
  bool is_equal(const hashed_constant_test_node& other) const override;
  void clear() override;
  std::int32_t position() const { return position_; }

  std::shared_ptr<leaf_constant_node> lookup(const field& constant) const;
  // True when `fact` reaches no leaf for certain: no constant has the hash
  // of its field at this position.
  [[gnu::always_inline]] inline bool misses(const working_memory_element& fact) const;
  void insert(const field& constant, std::shared_ptr<leaf_constant_node> leaf);
  std::size_t size() const { return entries_.size(); }

 private:
  struct entry {
    field constant;
    std::shared_ptr<leaf_constant_node> leaf;
    std::uint32_t next;  // the next entry of the same hash, plus one; 0 ends
  };
  // Open addressing over one flat array: the hash itself picks the first
  // slot (no second hashing), neighbours follow; a slot holds one hash and
  // the first of its entries, plus one (0: the slot is free).
  struct slot {
    std::uint32_t hash;
    std::uint32_t first;
  };
  std::size_t find_slot(std::uint32_t hash) const;
  [[gnu::noinline]] void reach_every_leaf(const working_memory_element& fact);
  [[gnu::noinline]] void reach_entries(std::uint32_t first, const working_memory_element& fact);
  // The one entry of the fact's hash, once its leaf did not rule the fact out.
  [[gnu::noinline]] void reach_entry(const entry& only, const working_memory_element& fact);
  void grow();

  std::int32_t position_;
  std::vector<slot> table_;
  std::size_t mask_ = 7;  // the table's size less one
  std::size_t used_ = 0;
  // In insertion order, also for facts whose field matches every constant.
  std::vector<entry> entries_;
};

// ---------------------------------------------------------------- beta side

struct join_test {
  join_test(std::int32_t left, std::int32_t right, std::int32_t condition);
  std::int32_t left_index;
  std::int32_t right_index;
  std::int32_t condition_index;
  std::uint32_t key;
  friend bool operator==(const join_test& a, const join_test& b) {
    return a.left_index == b.left_index && a.right_index == b.right_index &&
           a.condition_index == b.condition_index;
  }
};

using join_tests = std::vector<join_test>;

// True when every test passes between the new fact and the token's facts.
bool perform_join_test(const join_tests& tests, const token& t, const working_memory_element& fact);

class beta_memory : public node, public token_store {
 public:
  explicit beta_memory(std::shared_ptr<node> parent) : node(std::move(parent)) {}
  // The dummy top: no parent, holding `top` from the start.
  explicit beta_memory(const token_ptr& top);
  void left_activate(const token_ptr& t) override;
  void remove_token(token* t) override;
  void clear() override;
  token_store* as_token_store() override { return this; }

 private:
  void store(const token_ptr& t);
};

class join_node : public node {
 public:
  join_node(std::shared_ptr<node> parent, std::shared_ptr<alpha_memory> memory, join_tests tests);
  void right_activate(const working_memory_element& fact) override;
  void left_activate(const token_ptr& t) override;
  void clear() override;
  std::uint32_t key() const override { return key_; }
  bool is_equal(const join_node& other) const override;
  const std::shared_ptr<alpha_memory>& memory() const { return memory_; }
  const join_tests& tests() const { return tests_; }

 private:
  void emit(const token_ptr& t, const working_memory_element& fact);
  // Right activation's emission when `first` and `*next` pass, and maybe
  // more up to `last`.
  [[gnu::noinline]] void emit_several(const token_ptr& first,
                                      std::vector<token_ptr>::const_iterator next,
                                      std::vector<token_ptr>::const_iterator last,
                                      const working_memory_element& fact);
  std::shared_ptr<alpha_memory> memory_;
  join_tests tests_;
  std::uint32_t key_;
  // The parent as the beta memory it is (a join's parent never changes).
  beta_memory* parent_memory_;
};

// ---------------------------------------------------------------- negations

class negative_node : public node, public token_store, public rematchable {
 public:
  negative_node(std::shared_ptr<node> parent, std::shared_ptr<alpha_memory> memory,
                join_tests tests);
  void right_activate(const working_memory_element& fact) override;
  void left_activate(const token_ptr& t) override;
  void clear() override;
  bool is_equal(const negative_node& other) const override;
  void remove_token(token* t) override;
  void rematch(const token_ptr& t) override;
  token_store* as_token_store() override { return this; }
  const std::shared_ptr<alpha_memory>& memory() const { return memory_; }

 private:
  std::shared_ptr<alpha_memory> memory_;
  join_tests tests_;
};

class negative_conjunctive_node;

class negative_conjunctive_partner_node : public node, public token_store {
 public:
  negative_conjunctive_partner_node(std::shared_ptr<node> bottom, std::int32_t count);
  void right_activate(const working_memory_element& fact) override;
  void left_activate(const token_ptr& t) override;
  void clear() override;
  // Called when an owner lost a conjunction result.
  void remove_token(token* owner) override;
  token_store* as_token_store() override { return this; }
  negative_conjunctive_partner_node* as_partner() override { return this; }
  void set_conjunctive_node(negative_conjunctive_node* n);
  negative_conjunctive_node* conjunctive_node() const { return conjunctive_; }
  // Hands the unclaimed results over to `t`.
  void collect(const token_ptr& t);
  void erase_from_buffer(const token* t);

 private:
  negative_conjunctive_node* conjunctive_ = nullptr;
  std::vector<token_ptr> buffer_;
  std::int32_t count_;
};

class negative_conjunctive_node : public node, public token_store, public rematchable {
 public:
  negative_conjunctive_node(std::shared_ptr<node> parent,
                            std::shared_ptr<negative_conjunctive_partner_node> partner);
  void right_activate(const working_memory_element& fact) override;
  void left_activate(const token_ptr& t) override;
  void clear() override;
  void remove_token(token* t) override;
  void rematch(const token_ptr& t) override;
  token_store* as_token_store() override { return this; }
  negative_conjunctive_node* as_conjunctive() override { return this; }
  bool find_owner(const token& ancestor) const;
  const std::shared_ptr<negative_conjunctive_partner_node>& partner() const { return partner_; }
  token_ptr find_owner_token(const token& ancestor) const;

 private:
  std::shared_ptr<negative_conjunctive_partner_node> partner_;
};

// ---------------------------------------------------------------- productions

// The positions of a network's activated productions, ascending. Few are
// activated at once: a sorted vector costs no allocation per activation.
class activated_positions {
 public:
  void insert(std::size_t position) {
    if (positions_.empty()) {
      positions_.push_back(position);
      return;
    }
    const auto it = std::lower_bound(positions_.begin(), positions_.end(), position);
    if (it == positions_.end() || *it != position) positions_.insert(it, position);
  }
  void erase(std::size_t position) {
    const auto it = std::lower_bound(positions_.begin(), positions_.end(), position);
    if (it != positions_.end() && *it == position) positions_.erase(it);
  }
  bool empty() const { return positions_.empty(); }
  const std::vector<std::size_t>& positions() const { return positions_; }
  std::vector<std::size_t>::const_iterator begin() const { return positions_.begin(); }
  std::vector<std::size_t>::const_iterator end() const { return positions_.end(); }

 private:
  std::vector<std::size_t> positions_;
};

class production_node : public beta_memory {
 public:
  explicit production_node(std::wstring name)
      : beta_memory(std::shared_ptr<node>()), name_(std::move(name)) {}
  void left_activate(const token_ptr& t) override;
  void remove_token(token* t) override;

  void add_condition(const condition& c) { conditions_.push_back(c); }
  void clear_conditions() { conditions_.clear(); }
  const std::wstring& name() const { return name_; }
  const std::deque<condition>& conditions() const { return conditions_; }
  bool activated() const { return activated_; }

  // The owning network keeps the positions of its activated productions so
  // that reading them costs the activated ones only, not every production.
  void track_activation(activated_positions* positions, std::size_t position);

 private:
  void set_activated(bool on);

  std::wstring name_;
  bool activated_ = false;
  activated_positions* activated_positions_ = nullptr;
  std::size_t position_ = 0;
  std::deque<condition> conditions_;
};

}  // namespace rete
