#include "rete/nodes.h"

namespace rete {

void production_node::left_activate(const token_ptr& t) {
  // A shared join passes one token to all its successors: beta_memory stores
  // a copy when another node stores the token already.
  beta_memory::left_activate(t);
  set_activated(true);
}

void production_node::remove_token(token* t) {
  erase_token(t);
  // Still activated while any complete match remains.
  set_activated(!tokens_.empty());
}

void production_node::set_activated(bool on) {
  if (on == activated_) return;
  activated_ = on;
  if (!activated_positions_) return;
  if (on) {
    activated_positions_->insert(position_);
  } else {
    activated_positions_->erase(position_);
  }
}

void production_node::track_activation(activated_positions* positions, std::size_t position) {
  activated_positions_ = positions;
  position_ = position;
  if (activated_positions_ && activated_) activated_positions_->insert(position_);
}

}  // namespace rete
