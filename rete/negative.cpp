// Negated conditions and negated conjunctions: a match passes on while nothing
// blocks it and is withdrawn when a blocker arrives.
#include <algorithm>

#include "rete/nodes.h"

namespace rete {

namespace {

// The tokens this node passed on for `t`, i.e. the children stored by one of
// its successors (other children of `t` belong to sibling nodes).
void withdraw_passed_on(const node& n, token& t) {
  // Children are collected before any is removed: removal may change t's child list during the
  // loop, and `passed` holds the reference that remove_held() asks of its caller.
  std::vector<token_ptr> passed;
  for (const auto& child : t.children()) {
    const node* holder = child->get_node();
    if (!holder) continue;
    for (const auto& successor : n.successors()) {
      if (successor.get() == holder) {
        passed.push_back(child);
        break;
      }
    }
  }
  for (const auto& child : passed) {
    child->remove_held();
    t.remove_child(child.get());
  }
}

// Makes one child without a fact of its own, so a negated condition adds one match level. The
// child joins `t` and is linked before the successors run. A negative node below takes the child
// itself while it has no node yet; the next such node finds one set and keeps a copy.
void pass_on(node& n, const token_ptr& t, const std::vector<std::shared_ptr<node>>& successors) {
  (void)n;
  auto child = make_token(t);
  t->add_child(child);
  child->link(child);
  for (const auto& successor : successors) successor->left_activate(child);
}

bool stores(const std::vector<token_ptr>& tokens, const token* t) {
  return std::any_of(tokens.begin(), tokens.end(),
                     [t](const token_ptr& p) { return p.get() == t; });
}

}  // namespace

// ---------------------------------------------------------------- negative node

negative_node::negative_node(std::shared_ptr<node> parent, std::shared_ptr<alpha_memory> memory,
                             join_tests tests)
    : node(std::move(parent)), memory_(std::move(memory)), tests_(std::move(tests)) {}

// Stores the match, then records every fact in the memory that passes the tests. The scan does not
// stop at the first blocker: with two recorded, retracting one leaves the match blocked by the
// other.
void negative_node::left_activate(const token_ptr& incoming) {
  const token_ptr t = incoming->get_node() ? token::make_copy(incoming) : incoming;
  t->attach(this);
  push_front(tokens_, t);
  for (const auto& fact : memory_->facts()) {
    if (perform_join_test(tests_, *t, fact)) negative_join_result(t, fact);
  }
  if (t->join_results().empty()) pass_on(*this, t, successors());
}

void negative_node::right_activate(const working_memory_element& fact) {
  // A fact whose value field carries the always-true flag leaves by this exception before a token
  // is tested, so it blocks nothing here.
  if (fact.get(2).always_true()) throw cancel_right_activation();
  std::vector<token_ptr> blocked;
  for (const auto& t : tokens_) {
    if (perform_join_test(tests_, *t, fact)) blocked.push_back(t);
  }
  // Results are registered for all blocked tokens before the first withdrawal, so none looks free
  // while withdrawals run. `blocked` shares ownership, so the tokens live through both loops even
  // if tokens_ changes.
  for (const auto& t : blocked) negative_join_result(t, fact);
  for (const auto& t : blocked) withdraw_passed_on(*this, *t);
}

// Passes a stored match on again once its last blocker is gone. A token no longer stored here is
// ignored; one that still has results is refused, because the scan would register those blockers a
// second time.
void negative_node::rematch(const token_ptr& t) {
  if (!stores(tokens_, t.get())) return;
  if (!t->join_results().empty()) {
    throw std::runtime_error(
        "negative node error: rematch failed. negative join result is not empty");
  }
  // The retracted blocker has left the memories; any other blocker is found again.
  for (const auto& fact : memory_->facts()) {
    if (perform_join_test(tests_, *t, fact)) negative_join_result(t, fact);
  }
  if (t->join_results().empty()) pass_on(*this, t, successors());
}

void negative_node::remove_token(token* t) {
  erase_token(t);
}

void negative_node::clear() {
  release_tokens();
  node::clear();
  memory_.reset();
}

bool negative_node::is_equal(const negative_node& other) const {
  return memory_ == other.memory_ && tests_ == other.tests_;
}

// ---------------------------------------------------------------- partner

negative_conjunctive_partner_node::negative_conjunctive_partner_node(std::shared_ptr<node> bottom,
                                                                     std::int32_t count)
    : node(std::move(bottom)), count_(count) {}

void negative_conjunctive_partner_node::right_activate(const working_memory_element&) {
  throw std::runtime_error("negative_conjunctive_partner_node::right_activate(): not implemented");
}

void negative_conjunctive_partner_node::set_conjunctive_node(negative_conjunctive_node* n) {
  if (conjunctive_) {
    throw std::runtime_error("negative conjunctive node already attached to partner node");
  }
  // A plain pointer: the conjunctive node already owns its partner, and owning back would form a
  // cycle.
  conjunctive_ = n;
}

namespace {

// The match the sub-conditions extended: `count` levels above the result.
const token* owner_level(const token& result, std::int32_t count) {
  // Copies are skipped at the start and after each step because they add no level. With count 2
  // and the chain result, a, copy, m, the first step reaches a; the second lands on the copy and
  // moves on to m. A chain that ends early gives null.
  const token* t = &result;
  while (t && t->is_copy()) t = t->parent().get();
  for (std::int32_t i = 0; i < count && t; ++i) {
    t = t->parent().get();
    while (t && t->is_copy()) t = t->parent().get();
  }
  return t;
}

}  // namespace

void negative_conjunctive_partner_node::left_activate(const token_ptr& incoming) {
  if (!conjunctive_) throw std::runtime_error("negative conjunctive node is null");
  const token_ptr r = incoming->get_node() ? token::make_copy(incoming) : incoming;
  r->attach(this);
  const token* above = owner_level(*r, count_);
  if (above) {
    if (const token_ptr owner = conjunctive_->find_owner_token(*above)) {
      // Read before the result is added: only the change from no result to one has a passed-on
      // match to withdraw.
      const bool was_free = owner->conjunction_results().empty();
      owner->add_conjunction_result(r);
      r->set_owner(owner);
      if (was_free) withdraw_passed_on(*conjunctive_, *owner);
      return;
    }
  }
  // The negated-conjunction node has not seen the match yet: it is about to.
  push_front(buffer_, r);
}

// Hands a newly stored match the results that arrived before it. They are picked first and erased
// afterwards, since erasing inside the first loop would break its iteration.
void negative_conjunctive_partner_node::collect(const token_ptr& t) {
  const token* above = t->is_copy() ? t->parent().get() : t.get();
  std::vector<token_ptr> mine;
  for (const auto& r : buffer_) {
    if (owner_level(*r, count_) == above) mine.push_back(r);
  }
  for (const auto& r : mine) {
    t->add_conjunction_result(r);
    r->set_owner(t);
    erase_from_buffer(r.get());
  }
}

void negative_conjunctive_partner_node::erase_from_buffer(const token* t) {
  erase_pointer(buffer_, t);
}

// The argument is the match that owned a result, not a token kept here. It is passed on again only
// if no result is left and the conjunctive node still holds it.
void negative_conjunctive_partner_node::remove_token(token* owner) {
  if (!conjunctive_) throw std::runtime_error("negative conjunctive node is null");
  if (!owner) throw std::runtime_error("owner token is null");
  if (owner->conjunction_results().empty() && owner->get_node() == conjunctive_) {
    conjunctive_->rematch(owner->shared_from_this());
  }
}

void negative_conjunctive_partner_node::clear() {
  auto buffer = std::move(buffer_);
  buffer_.clear();
  for (const auto& r : buffer) r->release();
  conjunctive_ = nullptr;
  node::clear();
}

// ---------------------------------------------------------------- negated conjunction

negative_conjunctive_node::negative_conjunctive_node(
    std::shared_ptr<node> parent, std::shared_ptr<negative_conjunctive_partner_node> partner)
    : node(std::move(parent)), partner_(std::move(partner)) {
  partner_->set_conjunctive_node(this);
}

void negative_conjunctive_node::right_activate(const working_memory_element&) {
  throw std::runtime_error("negative_conjunctive_node::right_activate() not implemented");
}

void negative_conjunctive_node::left_activate(const token_ptr& incoming) {
  const token_ptr t = incoming->get_node() ? token::make_copy(incoming) : incoming;
  t->attach(this);
  push_front(tokens_, t);
  if (!partner_) throw std::runtime_error("partner node is null");
  partner_->collect(t);
  if (t->conjunction_results().empty()) pass_on(*this, t, successors());
}

// Does not look at the conjunction results itself: the partner's remove_token() has found them
// empty before it calls.
void negative_conjunctive_node::rematch(const token_ptr& t) {
  if (!stores(tokens_, t.get())) return;
  pass_on(*this, t, successors());
}

void negative_conjunctive_node::remove_token(token* t) {
  erase_token(t);
}

// owner_level() returns an original, never a copy, so a stored copy is compared through its
// parent. The comparison is by identity.
token_ptr negative_conjunctive_node::find_owner_token(const token& ancestor) const {
  for (const auto& t : tokens_) {
    const token* level = t->is_copy() ? t->parent().get() : t.get();
    if (level == &ancestor) return t;
  }
  return nullptr;
}

bool negative_conjunctive_node::find_owner(const token& ancestor) const {
  return find_owner_token(ancestor) != nullptr;
}

void negative_conjunctive_node::clear() {
  release_tokens();
  partner_.reset();
  node::clear();
}

}  // namespace rete
