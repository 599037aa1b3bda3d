// The alpha network: test nodes sort facts by the constants of the conditions
// into alpha memories.
#include <algorithm>
#include <string>

#include "rete/nodes.h"

namespace rete {

namespace {

std::uint32_t text_key(const std::string& text) {
  return fnv1a(text.data(), text.size()) ^ 0x50C5D1Fu;
}

}  // namespace

// ---------------------------------------------------------------- alpha memory

void alpha_memory::right_activate(const working_memory_element& fact) {
  push_front(facts_, fact);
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
        facts_.erase(facts_.begin());
        fact.alpha_memories().pop_front();
      }
    }
  }
}

void alpha_memory::left_activate(const token_ptr&) {
  throw std::runtime_error("not implemented");
}

std::uint32_t alpha_memory::key() const {
  throw std::runtime_error("not implemented");
}

void alpha_memory::clear() {
  facts_.clear();
  node::clear();
}

void alpha_memory::remove(const working_memory_element& fact) {
  std::erase(facts_, fact);
}

// ---------------------------------------------------------------- leaves

void leaf_constant_node::right_activate(const working_memory_element& fact) {
  pass_on(fact);
}

void leaf_constant_node::pass_on(const working_memory_element& fact) {
  if (memory_) memory_->right_activate(fact);
  for (const auto& successor : successors()) successor->right_activate(fact);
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
  node::clear();
}

// ---------------------------------------------------------------- constant tests

constant_test_node::constant_test_node(std::int32_t position, field test)
    : position_(position), test_(std::move(test)) {
  key_ = text_key(std::to_string(static_cast<std::uint32_t>(position_)) +
                  std::to_string(test_.hash()));
}

void constant_test_node::right_activate(const working_memory_element& fact) {
  if (test_.matches(fact.get(static_cast<std::size_t>(position_)))) pass_on(fact);
}

bool constant_test_node::is_equal(const constant_test_node& other) const {
  return position_ == other.position_ && test_ == other.test_;
}

// ---------------------------------------------------------------- hashed tests

hashed_constant_test_node::hashed_constant_test_node(std::int32_t position)
    : position_(position), table_(8) {
  table_.max_load_factor(1.0f);
}

void hashed_constant_test_node::right_activate(const working_memory_element& fact) {
  const field& value = fact.get(static_cast<std::size_t>(position_));
  if (value.always_true()) {
    // A field that satisfies every test reaches every constant.
    const auto leaves = leaves_;
    for (const auto& leaf : leaves) leaf->right_activate(fact);
    return;
  }
  const auto it = table_.find(value.hash());
  if (it == table_.end()) return;
  for (const auto& [constant, leaf] : it->second) {
    // The hash only selects the bucket: a colliding value must not pass.
    if (constant.matches(value)) leaf->right_activate(fact);
  }
}

bool hashed_constant_test_node::is_equal(const hashed_constant_test_node& other) const {
  return position_ == other.position_;
}

std::shared_ptr<leaf_constant_node> hashed_constant_test_node::lookup(const field& constant) const {
  const auto it = table_.find(constant.hash());
  if (it == table_.end()) return nullptr;
  for (const auto& [stored, leaf] : it->second) {
    if (stored == constant) return leaf;
  }
  return nullptr;
}

void hashed_constant_test_node::insert(const field& constant,
                                       std::shared_ptr<leaf_constant_node> leaf) {
  leaves_.push_back(leaf);
  table_[constant.hash()].emplace_back(constant, std::move(leaf));
}

void hashed_constant_test_node::clear() {
  for (const auto& leaf : leaves_) leaf->clear();
  leaves_.clear();
  table_.clear();
  node::clear();
}

}  // namespace rete
