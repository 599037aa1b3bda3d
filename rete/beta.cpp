// The node base and the beta network: memories of partial matches and joins.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "rete/nodes.h"

namespace rete {

namespace {

std::uint32_t text_key(const std::string& text) {
  return fnv1a(text.data(), text.size()) ^ 0x50C5D1Fu;
}

}  // namespace

// ---------------------------------------------------------------- node

void node::right_activate(const working_memory_element&) {
  throw std::runtime_error("error: not implemented");
}

void node::left_activate(const token_ptr&) {
  throw std::runtime_error("not implemented");
}

std::uint32_t node::key() const {
  throw std::runtime_error("not implemented");
}

void node::attach_child(const std::shared_ptr<node>& child) {
  successors_.push_back(child);
  if (!child->parent_) child->parent_ = weak_from_this().lock();
  if (auto memory = std::dynamic_pointer_cast<beta_memory>(child)) {
    if (!first_beta_memory_) first_beta_memory_ = std::move(memory);
  } else if (dynamic_cast<join_node*>(child.get()) ||
             dynamic_cast<constant_test_node*>(child.get())) {
    key_index_.emplace(child->key(), successors_.size() - 1);
  }
}

void node::clear() {
  first_beta_memory_.reset();
  // Detach first: a successor reachable twice (a join is the successor of its
  // beta memory and of its alpha memory) is then cleared once.
  auto successors = std::move(successors_);
  successors_.clear();
  key_index_.clear();
  parent_.reset();
  for (const auto& successor : successors) successor->clear();
}

void node::left_activate_successors(const token_ptr& t) {
  for (const auto& successor : successors_) successor->left_activate(t);
}

// ---------------------------------------------------------------- token stores

void token_store::erase_token(const token* t) {
  erase_pointer(tokens_, t);
}

void token_store::release_tokens() {
  auto tokens = std::move(tokens_);
  tokens_.clear();
  for (const auto& t : tokens) t->release();
}

// ---------------------------------------------------------------- beta memory

beta_memory::beta_memory(const token_ptr& top) {
  tokens_.push_back(top);
}

void beta_memory::left_activate(const token_ptr& t) {
  // A match already stored by a sibling is stored here as a copy of its own.
  if (t->get_node()) {
    store(token::make_copy(t));
  } else {
    store(t);
  }
}

void beta_memory::store(const token_ptr& t) {
  t->attach(this);
  push_front(tokens_, t);
  left_activate_successors(t);
}

void beta_memory::remove_token(token* t) {
  erase_token(t);
}

void beta_memory::clear() {
  release_tokens();
  node::clear();
}

// ---------------------------------------------------------------- joins

join_test::join_test(std::int32_t left, std::int32_t right, std::int32_t condition)
    : left_index(left), right_index(right), condition_index(condition) {
  key = text_key(std::to_string(left) + std::to_string(right) + std::to_string(condition));
}

bool perform_join_test(const join_tests& tests, const token& t,
                       const working_memory_element& fact) {
  for (const auto& test : tests) {
    const auto& earlier = t.fact_at(static_cast<std::size_t>(test.condition_index));
    const auto& mine = fact.get(static_cast<std::size_t>(test.left_index));
    if (!mine.matches(earlier.get(static_cast<std::size_t>(test.right_index)))) return false;
  }
  return true;
}

join_node::join_node(std::shared_ptr<node> parent, std::shared_ptr<alpha_memory> memory,
                     join_tests tests)
    : node(std::move(parent)),
      memory_(std::move(memory)),
      tests_(std::move(tests)),
      parent_memory_(dynamic_cast<beta_memory*>(this->parent().get())) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(memory_.get()));
  std::string text = address;
  text += std::to_string(tests_.size());
  for (const auto& test : tests_) text += std::to_string(test.key);
  key_ = text_key(text);
}

void join_node::left_activate(const token_ptr& t) {
  // Often the later condition has no fact yet.
  if (memory_->facts().empty()) return;
  std::vector<const working_memory_element*> passed;
  for (const auto& fact : memory_->facts()) {
    if (perform_join_test(tests_, *t, fact)) passed.push_back(&fact);
  }
  // Copies: an activation below may change the memory.
  std::vector<working_memory_element> facts;
  facts.reserve(passed.size());
  for (const auto* f : passed) facts.push_back(*f);
  for (const auto& fact : facts) emit(t, fact);
}

void join_node::right_activate(const working_memory_element& fact) {
  beta_memory* const memory = parent_memory_;
  // Often the earlier conditions have no match yet.
  if (!memory || memory->tokens().empty()) return;
  const auto& tokens = memory->tokens();
  auto first = tokens.begin();
  while (first != tokens.end() && !perform_join_test(tests_, **first, fact)) ++first;
  if (first == tokens.end()) return;
  auto second = first + 1;
  while (second != tokens.end() && !perform_join_test(tests_, **second, fact)) ++second;
  if (second == tokens.end()) {
    // The usual single match: emit reads it only before it activates anything.
    emit(*first, fact);
    return;
  }
  emit_several(*first, second, tokens.end(), fact);
}

void join_node::emit_several(const token_ptr& first, std::vector<token_ptr>::const_iterator next,
                             std::vector<token_ptr>::const_iterator last,
                             const working_memory_element& fact) {
  // Copies, taken before the first activation: an activation below may
  // change the memory. Most joins pass a few matches, kept in place.
  constexpr std::size_t kKept = 4;
  std::array<token_ptr, kKept> kept;
  std::vector<token_ptr> more;
  std::size_t count = 0;
  const auto keep = [&](const token_ptr& t) {
    if (count < kKept) {
      kept[count] = t;
    } else {
      more.push_back(t);
    }
    ++count;
  };
  keep(first);
  keep(*next);
  for (++next; next != last; ++next) {
    if (perform_join_test(tests_, **next, fact)) keep(*next);
  }
  for (std::size_t i = 0; i < count && i < kKept; ++i) emit(kept[i], fact);
  for (const auto& t : more) emit(t, fact);
}

void join_node::emit(const token_ptr& t, const working_memory_element& fact) {
  auto child = make_token(t, fact);
  // Matches form a tree: a match removed for any reason takes its extensions along.
  t->add_child(child);
  child->link(child);
  left_activate_successors(child);
}

void join_node::clear() {
  memory_.reset();
  parent_memory_ = nullptr;
  node::clear();
}

bool join_node::is_equal(const join_node& other) const {
  return memory_ == other.memory_ && tests_ == other.tests_;
}

}  // namespace rete
