#include "rete/nodes.h"

namespace rete {

void production_node::left_activate(const token_ptr& t) {
  // A shared join passes one token to all its successors: beta_memory stores
  // a copy when another node stores the token already.
  beta_memory::left_activate(t);
  activated_ = true;
}

void production_node::remove_token(token* t) {
  erase_token(t);
  // Still activated while any complete match remains.
  activated_ = !tokens_.empty();
}

}  // namespace rete
