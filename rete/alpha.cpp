// The alpha network: test nodes sort facts by the constants of the conditions
// into alpha memories.
#include <algorithm>
#include <cstring>
#include <string>
#include <typeinfo>

#include "component/predicates/predicates.h"
#include "rete/nodes.h"

namespace rete {

namespace {

std::uint32_t text_key(const std::string& text) {
  return fnv1a(text.data(), text.size()) ^ 0x50C5D1Fu;
}

}  // namespace

// ---------------------------------------------------------------- alpha memory

inline void alpha_memory::store(const working_memory_element& fact) {
  const std::uint64_t signature = fact.signature();
  std::uint64_t& word = seen_[fact.class_word()];
  const std::uint64_t mask = fact.class_mask();
  if ((word & mask) != 0 && !twins_) [[unlikely]] {
    for (std::size_t i = first_; i < slots_.size() && !twins_; ++i) {
      twins_ = slots_[i].signature == signature && !slots_[i].fact.holds_nothing();
    }
  }
  word |= mask;
  slots_.push_back({fact, signature});
  ++live_;
}

void alpha_memory::unstore_newest() {
  slots_.back().fact.release_share();
  slots_.pop_back();
  --live_;
  settle();
}

inline void alpha_memory::activate(const working_memory_element& fact) {
  store(fact);
  fact.add_alpha_memory(this);
  bool cancelled = false;
  // Successors may attach further nodes only while productions are added, so
  // the list is stable during an activation.
  for (const auto& successor : successors()) {
    try {
      successor->right_activate(fact);
    } catch (const cancel_right_activation&) {
      // Only the first refusal undoes the insertion; the memory still lets
      // its other successors see the fact.
      if (!cancelled) {
        cancelled = true;
        unstore_newest();
        fact.alpha_memories().pop_front();
      }
    }
  }
}

void alpha_memory::right_activate(const working_memory_element& fact) {
  activate(fact);
}

void alpha_memory::right_activate_each(const std::deque<working_memory_element>& facts,
                                       std::int32_t& added) {
  // Counted here and handed out once, also when a fact fails.
  std::int32_t done = 0;
  try {
    for (const auto& fact : facts) {
      activate(fact);
      ++done;
    }
  } catch (...) {
    added += done;
    throw;
  }
  added += done;
}

void alpha_memory::left_activate(const token_ptr&) {
  throw std::runtime_error("not implemented");
}

std::uint32_t alpha_memory::key() const {
  throw std::runtime_error("not implemented");
}

alpha_memory::~alpha_memory() {
  release_all();
}

void alpha_memory::release_all() {
  for (std::size_t i = first_; i < slots_.size(); ++i) {
    if (!slots_[i].fact.holds_nothing()) slots_[i].fact.release_share();
  }
  empty_out();
}

void alpha_memory::empty_out() {
  slots_.clear();
  first_ = 0;
  live_ = 0;
  twins_ = false;
  seen_ = {};
}

void alpha_memory::clear() {
  release_all();
  node::clear();
}

inline void alpha_memory::vacate(std::size_t slot) {
  { const working_memory_element gone(std::move(slots_[slot].fact)); }
  --live_;
}

void alpha_memory::remove(const working_memory_element& fact) {
  // Every stored fact equal to this one goes, not only its own copies.
  const std::uint64_t signature = fact.signature();
  if (!twins_) {
    // At most one stored fact can be equal to it: its own copy, when stored.
    for (std::size_t i = first_; i < slots_.size(); ++i) {
      if (slots_[i].fact.same_as(fact)) {
        vacate(i);
        // The usual case: the oldest fact leaves and others stay behind it.
        if (i == first_ && live_ != 0 && !slots_[i + 1].fact.holds_nothing()) {
          ++first_;
          return;
        }
        settle();
        return;
      }
    }
  }
  for (std::size_t i = first_; i < slots_.size(); ++i) {
    const alpha_slot& slot = slots_[i];
    if (slot.signature != signature || slot.fact.holds_nothing() || !(slot.fact == fact)) continue;
    vacate(i);
  }
  settle();
}

bool alpha_memory::remove_oldest(const std::deque<working_memory_element>& facts, bool& elsewhere) {
  if (twins_ || facts.size() > live_) return false;
  // The usual case: the event's facts are all there is. Their slots give up
  // their shares as they are checked (the caller's copies hold the facts).
  const bool all = facts.size() == live_;
  alpha_slot* slot = slots_.data() + first_;
  bool beyond = false;
  // Each fact leaves this memory's place in its list as it is checked; a
  // fact out of place puts the earlier ones back.
  for (auto it = facts.begin(); it != facts.end(); ++it, ++slot) {
    const working_memory_element& fact = *it;
    memory_list& memories = fact.alpha_memories();
    if (!slot->fact.same_as(fact) || memories.empty() || memories.back() != this) [[unlikely]] {
      for (auto back = facts.begin(); back != it; ++back) {
        back->alpha_memories().unpop_back(this);
        if (all) back->restore_share();
      }
      return false;
    }
    // Without branches: most facts reached nothing else.
    const bool shared = memories.size() > 1;
    const bool joined = !fact.tokens().empty();
    const bool negated = !fact.negative_join_results().empty();
    beyond |= shared | joined | negated;
    memories.pop_back();
    if (all) slot->fact.release_share();
  }
  elsewhere = beyond;
  if (all) {
    empty_out();
    return true;
  }
  for (std::size_t n = facts.size(); n > 0; --n) vacate(first_++);
  settle();
  return true;
}

void alpha_memory::settle() {
  if (live_ == 0) {
    empty_out();
    return;
  }
  while (slots_[first_].fact.holds_nothing()) ++first_;
  while (slots_.back().fact.holds_nothing()) slots_.pop_back();
  // Mostly holes: close them, keeping the order.
  const std::size_t holes = slots_.size() - first_ - live_;
  if (holes < 16 || holes < live_) return;
  std::size_t out = 0;
  for (std::size_t i = first_; i < slots_.size(); ++i) {
    if (slots_[i].fact.holds_nothing()) continue;
    if (out != i) slots_[out] = std::move(slots_[i]);
    ++out;
  }
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(out), slots_.end());
  first_ = 0;
}

// ---------------------------------------------------------------- leaves

leaf_constant_node::leaf_constant_node() = default;
leaf_constant_node::~leaf_constant_node() = default;

namespace {

// Below this many successors running each test costs less than the index.
constexpr std::size_t kIndexedFrom = 8;
// Unless this many of them search the whole text for an inner run: one pass
// over the text for its pieces then costs less than the searches.
constexpr std::size_t kIndexedFromInnerTests = 2;

}  // namespace

inline void leaf_constant_node::pass_on(const working_memory_element& fact) {
  if (memory_) memory_->alpha_memory::right_activate(fact);
  const auto& next = successors();
  if (!prepared_) [[unlikely]]
    prepare();
  if (reach_ == reach::each) {
    for (const auto& successor : next) successor->right_activate(fact);
    return;
  }
  if (reach_ == reach::indexed) {
    pass_on_indexed(fact);
    return;
  }
  for (const flat_successor& s : flat_) {
    if (s.compiled) {
      // What the test node would do first, without reaching it.
      const field& value = fact.at(s.position);
      const auto* text = std::get_if<std::wstring>(&value.get_value());
      if (text && !value.always_true()) {
        if (!s.compiled->Excludes(*text)) s.test->match_text(*text, fact);
        continue;
      }
    }
    s.successor->right_activate(fact);
  }
}

void leaf_constant_node::pass_on_indexed(const working_memory_element& fact) {
  const auto& next = successors();
  // Taken out while in use: an activation below never comes back to this
  // node with the same fact, but the list must not be shared if it did.
  std::vector<std::uint32_t> picked = std::move(picked_);
  picked.clear();
  index_->candidates(fact, picked);
  for (const std::uint32_t position : picked) next[position]->right_activate(fact);
  picked_ = std::move(picked);
}

void leaf_constant_node::right_activate(const working_memory_element& fact) {
  pass_on(fact);
}

void leaf_constant_node::prepare() {
  const auto& next = successors();
  prepared_ = true;
  flat_.clear();
  index_.reset();
  reach_ = reach::each;
  gate_count_ = 0;
  gated_ = false;
  one_hashed_ = false;
  // Checking more gates than this costs about what passing the fact on does.
  if (!memory_ && next.size() <= kMostGates) {
    gated_ = true;
    for (const auto& successor : next) {
      // Exactly these classes: a subclass may test otherwise.
      const node& candidate = *successor;
      gate& g = gates_[gate_count_++];
      if (typeid(candidate) == typeid(hashed_constant_test_node)) {
        const auto& hashed = static_cast<const hashed_constant_test_node&>(candidate);
        g = {&hashed, nullptr, static_cast<std::size_t>(hashed.position())};
      } else if (typeid(candidate) == typeid(constant_test_node) &&
                 static_cast<const constant_test_node&>(candidate).compiled()) {
        const auto& test = static_cast<const constant_test_node&>(candidate);
        g = {nullptr, test.compiled(), static_cast<std::size_t>(test.position())};
      } else {
        gated_ = false;
        gate_count_ = 0;
        break;
      }
    }
    one_hashed_ = gated_ && gate_count_ == 1 && gates_[0].hashed;
  }
  if (next.size() >= kIndexedFromInnerTests) {
    auto index = pattern_index::build(next);
    if (index && (next.size() >= kIndexedFrom || index->inner_tests() >= kIndexedFromInnerTests)) {
      index_ = std::move(index);
      reach_ = reach::indexed;
      return;
    }
  }
  for (const auto& successor : next) {
    flat_successor s{successor.get(), nullptr, nullptr, 0};
    // Exactly the test class: a subclass may test otherwise.
    const node& candidate = *successor;
    if (typeid(candidate) == typeid(constant_test_node)) {
      auto* test = static_cast<constant_test_node*>(successor.get());
      if (test->compiled()) {
        s.test = test;
        s.compiled = test->compiled();
        s.position = static_cast<std::size_t>(test->position());
        reach_ = reach::flat;
      }
    }
    flat_.push_back(s);
  }
  // Without a compiled test the successors are reached as they are.
  if (reach_ == reach::each) flat_.clear();
}

void leaf_constant_node::attach_child(const std::shared_ptr<node>& child) {
  node::attach_child(child);
  unprepare();
}

void leaf_constant_node::left_activate(const token_ptr&) {
  throw std::runtime_error("error: not implemented");
}

std::uint32_t leaf_constant_node::key() const {
  throw std::runtime_error("not implemented");
}

void leaf_constant_node::clear() {
  if (memory_) memory_->clear();
  memory_.reset();
  index_.reset();
  flat_.clear();
  unprepare();
  reach_ = reach::each;
  node::clear();
}

// ---------------------------------------------------------------- constant tests

constant_test_node::constant_test_node(std::int32_t position, field test)
    : position_(position), test_(std::move(test)) {
  // Checked once here: a fact's field is then read without the check.
  condition_triple::check_index(static_cast<std::size_t>(position_));
  key_ = text_key(std::to_string(static_cast<std::uint32_t>(position_)) +
                  std::to_string(test_.hash()));
  const auto* pattern = std::get_if<std::wstring>(&test_.get_value());
  if (pattern && test_.predicate()) {
    compiled_ = VELTA::BL::CompiledWildcard::For(*test_.predicate(), *pattern);
  }
}

constant_test_node::~constant_test_node() = default;

void constant_test_node::right_activate(const working_memory_element& fact) {
  const field& value = fact.at(static_cast<std::size_t>(position_));
  if (compiled_ && !value.always_true()) {
    // A text is matched as the predicate would match it; an item or a number
    // goes through the predicate.
    if (const auto* text = std::get_if<std::wstring>(&value.get_value())) {
      if (!compiled_->Excludes(*text)) match_text(*text, fact);
      return;
    }
  }
  if (test_.matches(value)) pass_on(fact);
}

void constant_test_node::match_text(const std::wstring& text, const working_memory_element& fact) {
  if (compiled_->Match(text)) pass_on(fact);
}

bool constant_test_node::is_equal(const constant_test_node& other) const {
  return position_ == other.position_ && test_ == other.test_;
}

// ---------------------------------------------------------------- hashed tests

hashed_constant_test_node::hashed_constant_test_node(std::int32_t position)
    : position_(position), table_(8, slot{0, 0}) {
  condition_triple::check_index(static_cast<std::size_t>(position_));
}

namespace {

// The test of an exact constant, with the usual case (two texts) in line.
inline bool passes(const field& constant, const field& value) {
  const auto* a = std::get_if<std::wstring>(&constant.get_value());
  const auto* b = std::get_if<std::wstring>(&value.get_value());
  if (a && b && !constant.predicate() && !value.always_true()) {
    // In line, eight bytes at a time: the hashes already agree, and the
    // texts are short.
    if (a->size() != b->size()) return false;
    const auto* x = reinterpret_cast<const unsigned char*>(a->data());
    const auto* y = reinterpret_cast<const unsigned char*>(b->data());
    const std::size_t bytes = a->size() * sizeof(wchar_t);
    std::size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
      std::uint64_t u;
      std::uint64_t v;
      std::memcpy(&u, x + i, 8);
      std::memcpy(&v, y + i, 8);
      if (u != v) return false;
    }
    if (i + 4 <= bytes) {
      std::uint32_t u;
      std::uint32_t v;
      std::memcpy(&u, x + i, 4);
      std::memcpy(&v, y + i, 4);
      if (u != v) return false;
      i += 4;
    }
    for (; i < bytes; ++i) {
      if (x[i] != y[i]) return false;
    }
    return true;
  }
  return constant.matches(value);
}

}  // namespace

inline std::size_t hashed_constant_test_node::find_slot(std::uint32_t hash) const {
  const std::size_t mask = mask_;
  std::size_t i = hash & mask;
  while (table_[i].first != 0 && table_[i].hash != hash) i = (i + 1) & mask;
  return i;
}

inline bool hashed_constant_test_node::misses(const working_memory_element& fact) const {
  const auto position = static_cast<std::size_t>(position_);
  return !fact.always_true_at(position) && table_[find_slot(fact.hash_at(position))].first == 0;
}

inline bool leaf_constant_node::rules_out(const working_memory_element& fact) {
  if (!prepared_) [[unlikely]]
    prepare();
  return rules_out_prepared(fact);
}

inline bool leaf_constant_node::rules_out_prepared(const working_memory_element& fact) const {
  if (!gated_) return false;
  if (one_hashed_) return gates_[0].hashed->misses(fact);
  for (std::size_t i = 0; i < gate_count_; ++i) {
    const gate& g = gates_[i];
    if (g.hashed) {
      if (!g.hashed->misses(fact)) return false;
      continue;
    }
    const field& value = fact.at(g.position);
    // What the test node does first with a text.
    const auto* text = std::get_if<std::wstring>(&value.get_value());
    if (!text || value.always_true() || !g.compiled->Excludes(*text)) return false;
  }
  return true;
}

void hashed_constant_test_node::right_activate(const working_memory_element& fact) {
  const auto position = static_cast<std::size_t>(position_);
  if (fact.always_true_at(position)) [[unlikely]] {
    reach_every_leaf(fact);
    return;
  }
  // Most facts meet no constant of a position, or one whose leaf refuses
  // them: those paths stay without a frame.
  const std::uint32_t first = table_[find_slot(fact.hash_at(position))].first;
  if (first == 0) return;
  const entry& only = entries_[first - 1];
  if (only.next != 0) [[unlikely]] {
    reach_entries(first, fact);
    return;
  }
  // Unprepared, the leaf is prepared on the way below.
  if (only.leaf->rules_out_prepared(fact)) return;
  reach_entry(only, fact);
}

void hashed_constant_test_node::reach_entry(const entry& only, const working_memory_element& fact) {
  // The hash only selects the slot: a colliding value must not pass.
  if (passes(only.constant, fact.at(static_cast<std::size_t>(position_)))) only.leaf->pass_on(fact);
}

void hashed_constant_test_node::reach_entries(std::uint32_t first,
                                              const working_memory_element& fact) {
  const field& value = fact.at(static_cast<std::size_t>(position_));
  for (std::uint32_t e = first; e != 0; e = entries_[e - 1].next) {
    // The hash only selects the slot: a colliding value must not pass.
    const entry& candidate = entries_[e - 1];
    // What the leaf's successors would refuse is not compared at all.
    leaf_constant_node& leaf = *candidate.leaf;
    if (!leaf.rules_out(fact) && passes(candidate.constant, value)) leaf.pass_on(fact);
  }
}

// Out of the lookup's line: the rare case would cost every lookup its frame.
void hashed_constant_test_node::reach_every_leaf(const working_memory_element& fact) {
  // A field that satisfies every test reaches every constant.
  std::vector<std::shared_ptr<leaf_constant_node>> leaves;
  leaves.reserve(entries_.size());
  for (const auto& e : entries_) leaves.push_back(e.leaf);
  for (const auto& leaf : leaves) leaf->pass_on(fact);
}

bool hashed_constant_test_node::is_equal(const hashed_constant_test_node& other) const {
  return position_ == other.position_;
}

std::shared_ptr<leaf_constant_node> hashed_constant_test_node::lookup(const field& constant) const {
  const slot& found = table_[find_slot(constant.hash())];
  for (std::uint32_t e = found.first; e != 0; e = entries_[e - 1].next) {
    if (entries_[e - 1].constant == constant) return entries_[e - 1].leaf;
  }
  return nullptr;
}

void hashed_constant_test_node::grow() {
  std::vector<slot> old = std::move(table_);
  table_.assign(old.size() * 2, slot{0, 0});
  mask_ = table_.size() - 1;
  for (const slot& s : old) {
    if (s.first != 0) table_[find_slot(s.hash)] = s;
  }
}

void hashed_constant_test_node::insert(const field& constant,
                                       std::shared_ptr<leaf_constant_node> leaf) {
  // Load factor at most 1/2 in slots (the table's load of distinct hashes
  // stays below the 1.0 it would grow at as a bucket table).
  if ((used_ + 1) * 2 > table_.size()) grow();
  entries_.push_back({constant, std::move(leaf), 0});
  const auto added = static_cast<std::uint32_t>(entries_.size());
  slot& s = table_[find_slot(constant.hash())];
  if (s.first == 0) {
    s = slot{constant.hash(), added};
    ++used_;
    return;
  }
  // Same hash: the leaves keep their insertion order.
  std::uint32_t e = s.first;
  while (entries_[e - 1].next != 0) e = entries_[e - 1].next;
  entries_[e - 1].next = added;
}

void hashed_constant_test_node::clear() {
  for (const auto& e : entries_) e.leaf->clear();
  entries_.clear();
  table_.assign(8, slot{0, 0});
  mask_ = 7;
  used_ = 0;
  node::clear();
}

}  // namespace rete
