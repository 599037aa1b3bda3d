#include "rete/model.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "rete/nodes.h"

namespace rete {

std::uint32_t fnv1a(const void* data, std::size_t size, std::uint32_t seed) {
  auto bytes = static_cast<const unsigned char*>(data);
  std::uint32_t h = seed;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= bytes[i];
    h *= 16777619u;
  }
  return h;
}

namespace {

// One UTF-16LE code unit into the hash: its low byte, then its high byte.
inline std::uint32_t hash_unit(std::uint32_t h, char16_t unit) {
  h = (h ^ static_cast<std::uint32_t>(unit & 0xFF)) * 16777619u;
  return (h ^ static_cast<std::uint32_t>(unit >> 8)) * 16777619u;
}

std::uint32_t hash_text(const std::wstring& text) {
  // Hash what Windows would hash: UTF-16LE code units, whatever wchar_t is
  // here (the units platform::ToUtf16 gives, made on the fly).
  std::uint32_t h = 0x811C9DC5u;
  for (wchar_t wc : text) {
    auto c = static_cast<char32_t>(wc);
    // A unit whose high byte is zero: the second step xors in nothing, so
    // the two multiplications are one by the square of the prime.
    if (c < 0x100) {
      h = (h ^ static_cast<std::uint32_t>(c)) * (16777619u * 16777619u);
      continue;
    }
    if (c < 0xD800) {
      h = hash_unit(h, static_cast<char16_t>(c));
      continue;
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x10000) {
      h = hash_unit(h, static_cast<char16_t>(c));
    } else {
      c -= 0x10000;
      h = hash_unit(h, static_cast<char16_t>(0xD800 + (c >> 10)));
      h = hash_unit(h, static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
  return h;
}

}  // namespace

std::uint32_t hash_value(const value& v) {
  switch (v.index()) {
    case 0:
    case 3: {
      const auto n = v.index() == 0 ? static_cast<std::uint64_t>(std::get<0>(v)) : std::get<3>(v);
      unsigned char le[8];
      for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(n >> (8 * i));
      return fnv1a(le, sizeof le);
    }
    case 1:
      return hash_text(std::get<1>(v));
    default:
      return hash_text(std::get<2>(v).name());
  }
}

// ---------------------------------------------------------------- field

field::field(std::wstring text, bool always_true)
    : value_(std::move(text)), always_true_(always_true), hash_(hash_value(value_)) {}

field::field(std::wstring text, deferred_hash_t) : value_(std::move(text)), hashed_(false) {}

void field::make_hash() const {
  hash_ = hash_value(value_);
  hashed_ = true;
}

field::field(std::shared_ptr<const equality> predicate, std::wstring text)
    : predicate_(std::move(predicate)), value_(std::move(text)), hash_(hash_value(value_)) {}

field::field(const value& v) : value_(v), hash_(hash_value(value_)) {}

field::field(std::shared_ptr<const equality> predicate, const value& v)
    : predicate_(std::move(predicate)), value_(v), hash_(hash_value(value_)) {}

void field::replace_value(const std::wstring& text) {
  if (auto* held = std::get_if<std::wstring>(&value_)) {
    held->assign(text);
  } else {
    value_.emplace<std::wstring>(text);
  }
  hashed_ = false;
}

void field::replace_value(std::wstring&& text) {
  value_ = std::move(text);
  hashed_ = false;
}

void field::replace_value(std::int64_t n) {
  value_.emplace<std::int64_t>(n);
  make_hash();
}

bool field::is_variable() const {
  const auto* text = std::get_if<std::wstring>(&value_);
  return text && !text->empty() && (*text)[0] == L'#';
}

bool field::matches(const field& fact) const {
  if (fact.always_true_) return true;
  const value& f = fact.value_;
  switch (f.index()) {
    case 0: {
      const auto* c = std::get_if<std::int64_t>(&value_);
      if (!c) return false;
      const auto n = std::get<0>(f);
      return predicate_ ? predicate_->compare(n, *c) : n == *c;
    }
    case 1: {
      const auto* c = std::get_if<std::wstring>(&value_);
      if (!c) return false;
      const auto& text = std::get<1>(f);
      return predicate_ ? predicate_->compare(text, *c) : text == *c;
    }
    case 2: {
      const auto& it = std::get<2>(f);
      if (const auto* c = std::get_if<item>(&value_)) return it == *c;
      if (const auto* c = std::get_if<std::wstring>(&value_)) {
        return predicate_ ? predicate_->compare(it, *c) : it.name() == *c;
      }
      return false;
    }
    default: {
      const auto n = std::get<3>(f);
      if (const auto* c = std::get_if<std::int64_t>(&value_)) {
        return predicate_ ? predicate_->compare_unsigned(n, *c) : std::cmp_equal(n, *c);
      }
      const auto* c = std::get_if<std::uint64_t>(&value_);
      return c && !predicate_ && n == *c;
    }
  }
}

bool same_predicate(const equality* a, const equality* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return typeid(*a) == typeid(*b) && a->text() == b->text() && a->flag() == b->flag();
}

bool operator==(const field& a, const field& b) {
  // A number's or a text's hash follows its value, so different hashes settle
  // it cheaply (items hash by name but compare by identity).
  if (a.hashed_ && b.hashed_ && a.hash_ != b.hash_ && a.value_.index() != 2) return false;
  return same_predicate(a.predicate_.get(), b.predicate_.get()) && a.value_ == b.value_;
}

// ---------------------------------------------------------------- triples, conditions

void condition_triple::throw_bad_index() {
  throw std::out_of_range("out of range: index of tuple");
}

condition::condition(field identifier, field attribute, field value, std::int32_t type)
    : triple_(std::move(identifier), std::move(attribute), std::move(value)), type_(type) {
  static const auto none = std::make_shared<const std::deque<condition>>();
  sub_conditions_ = none;
}

condition::condition(const std::deque<condition>& sub_conditions)
    : triple_(field(0), field(0), field(0)),
      type_(negated_conjunction),
      sub_conditions_(std::make_shared<const std::deque<condition>>(sub_conditions)) {}

// ---------------------------------------------------------------- facts

void memory_list::grow() {
  const std::size_t capacity = capacity_ * 2;
  auto spilled = std::make_unique<alpha_memory*[]>(capacity);
  std::copy(data_, data_ + size_, spilled.get());
  spilled_ = std::move(spilled);
  data_ = spilled_.get();
  capacity_ = capacity;
}

void memory_list::pop_front() {
  if (size_ == 0) return;
  std::copy(data_ + 1, data_ + size_, data_);
  --size_;
}

namespace {

// A field's part of a fact signature: equal fields give equal parts.
std::uint64_t signature_part(const field& f) {
  return f.get_value().index() == 2 ? 0x1CEu : f.hash();
}

inline std::uint64_t rotate(std::uint64_t x, int bits) {
  return (x << bits) | (x >> (64 - bits));
}

// A text value's part of a fact signature: its units' bytes through four
// independent lanes, eight bytes a step each, so that a long text costs a
// fraction of its hash (whose steps wait for one another unit by unit).
std::uint64_t text_signature(const std::wstring& text) {
  constexpr std::uint64_t k0 = 0x9E3779B97F4A7C15u;
  constexpr std::uint64_t k1 = 0xC2B2AE3D27D4EB4Fu;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size() * sizeof(wchar_t);
  const auto word_at = [bytes](std::size_t at) {
    std::uint64_t word;
    std::memcpy(&word, bytes + at, 8);
    return word;
  };
  const auto mix = [](std::uint64_t lane, std::uint64_t word) {
    return rotate((lane ^ word) * k1, 29);
  };
  std::uint64_t a = k0 ^ size;
  std::uint64_t b = k1;
  std::uint64_t c = k0 + k1;
  std::uint64_t d = k1 - k0;
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    a = mix(a, word_at(i));
    b = mix(b, word_at(i + 8));
    c = mix(c, word_at(i + 16));
    d = mix(d, word_at(i + 24));
  }
  if (i + 8 <= size) a = mix(a, word_at(i)), i += 8;
  if (i + 8 <= size) b = mix(b, word_at(i)), i += 8;
  if (i + 8 <= size) c = mix(c, word_at(i)), i += 8;
  std::uint64_t rest = 0;
  std::memcpy(&rest, bytes + i, size - i);
  std::uint64_t h = rotate(a, 7) ^ rotate(b, 19) ^ rotate(c, 37) ^ rotate(d, 53) ^ (rest * k0);
  h = (h ^ (h >> 31)) * k1;
  return h ^ (h >> 29);
}

// The value's part: a text by its signature, which needs no hash of it.
std::uint64_t value_signature_part(const field& f) {
  if (const auto* text = std::get_if<std::wstring>(&f.get_value())) return text_signature(*text);
  return signature_part(f);
}

}  // namespace

working_memory_element::bookkeeping::bookkeeping(field&& identifier, field&& attribute,
                                                 field&& value)
    : triple(std::move(identifier), std::move(attribute), std::move(value)) {
  sign(0);
}

void working_memory_element::bookkeeping::sign(std::size_t from) {
  signature = (signature_part(triple.at(0)) << 32 | signature_part(triple.at(1))) ^
              (value_signature_part(triple.at(2)) * 0x9E3779B97F4A7C15u);
  const auto bit = static_cast<unsigned>((signature * 0x9E3779B97F4A7C15u) >> 56);
  class_word = static_cast<std::uint8_t>(bit >> 6);
  class_mask = std::uint64_t{1} << (bit & 63);
  for (std::size_t i = from; i < 2; ++i) {
    hashes[i] = triple.at(i).hash();
    always_true[i] = triple.at(i).always_true();
  }
  always_true[2] = triple.at(2).always_true();
  // A deferred hash waits for its first use.
  value_hashed = triple.at(2).hashed();
  if (value_hashed) hashes[2] = triple.at(2).hash();
}

void working_memory_element::bookkeeping::hash_value_field() {
  hashes[2] = triple.at(2).hash();
  value_hashed = true;
}

bool working_memory_element::bookkeeping::unused() const {
  return !shared_by_all && references == 1 && alpha_memories.empty() && tokens.empty() &&
         join_results.empty();
}

bool working_memory_element::reuse_with_value(const std::wstring& text) {
  if (!lists_ || !lists_->unused()) return false;
  lists_->triple.get(2).replace_value(text);
  lists_->sign(2);
  return true;
}

bool working_memory_element::reuse_with_value(std::wstring&& text) {
  if (!lists_ || !lists_->unused()) return false;
  lists_->triple.get(2).replace_value(std::move(text));
  lists_->sign(2);
  return true;
}

bool working_memory_element::reuse_with_value(std::int64_t n) {
  if (!lists_ || !lists_->unused()) return false;
  lists_->triple.get(2).replace_value(n);
  lists_->sign(2);
  return true;
}

working_memory_element::working_memory_element(field identifier, field attribute, field value)
    : lists_(new bookkeeping(std::move(identifier), std::move(attribute), std::move(value))) {}

void working_memory_element::destroy(bookkeeping* lists) {
  delete lists;
}

working_memory_element::working_memory_element(dummy_tag)
    : working_memory_element(field(0), field(0), field(0)) {
  lists_->shared_by_all = true;
}

void working_memory_element::add_token(const std::shared_ptr<token>& t) const {
  push_front(lists_->tokens, t);
}

void working_memory_element::add_negative_join_result(const negative_join_result& result) const {
  push_front(lists_->join_results, result);
}

void working_memory_element::remove_token(const token* t) const {
  erase_pointer(lists_->tokens, t);
}

void working_memory_element::remove() const {
  // The lists may lose their last other owner on the way: keep them alive.
  const working_memory_element keep(*this);
  bookkeeping* const lists = keep.lists_;
  for (alpha_memory* memory : lists->alpha_memories) memory->remove(*this);
  lists->alpha_memories.clear();

  auto& results = lists->join_results;
  while (!results.empty()) {
    const token_ptr owner = results.front().get_owner();
    if (owner->join_results().empty()) {
      results.erase(results.begin());
      continue;
    }
    // The rematch drops the owner's entries from every blocking fact, this
    // one's front entry included, and recounts the blockers that remain.
    owner->rematch();
    if (!results.empty() && results.front().owner == owner) results.erase(results.begin());
  }

  auto& tokens = lists->tokens;
  while (!tokens.empty()) {
    const token_ptr first = tokens.front();
    // The token leaves this list itself; the check only guarantees progress.
    first->remove_held();
    if (!tokens.empty() && tokens.front() == first) remove_token(first.get());
  }
}

void working_memory_element::release() const {
  const working_memory_element keep(*this);
  bookkeeping* const lists = keep.lists_;
  lists->alpha_memories.clear();
  auto results = std::move(lists->join_results);
  lists->join_results.clear();
  for (auto& r : results) {
    if (r.owner) r.owner->release();
  }
  auto tokens = std::move(lists->tokens);
  lists->tokens.clear();
  for (auto& t : tokens) t->release();
}

namespace {

// The signature of a fact of three integer zeros, the dummy fact's.
constexpr std::uint64_t zeros_signature() {
  std::uint32_t h = 0x811C9DC5u;
  for (int i = 0; i < 8; ++i) h *= 16777619u;  // eight zero bytes
  const std::uint64_t part = h;
  return (part << 32 | part) ^ (part * 0x9E3779B97F4A7C15u);
}

}  // namespace

bool working_memory_element::is_dummy() const {
  // Most facts differ from it by their signature; the dummy itself is the
  // only fact shared by all.
  if (lists_->shared_by_all) return true;
  if (lists_->signature != zeros_signature()) return false;
  return *this == dummy();
}

const working_memory_element& working_memory_element::dummy() {
  static const working_memory_element instance{dummy_tag{}};
  return instance;
}

negative_join_result::negative_join_result(const std::shared_ptr<token>& owner_token,
                                           const working_memory_element& fact_copy)
    : owner(owner_token), fact(fact_copy) {
  if (!owner) throw std::invalid_argument("invalid argument: owner is null");
  owner->add_join_result(*this);
  fact.add_negative_join_result(*this);
}

const std::shared_ptr<token>& negative_join_result::get_owner() const {
  if (!owner) throw std::invalid_argument("get token error: owner is null");
  return owner;
}

// ---------------------------------------------------------------- tokens

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers watch every token's block: no pool between them and the heap.
constexpr std::size_t kPooledBlocks = 0;
#else
// About 200 KB of blocks per thread at most.
constexpr std::size_t kPooledBlocks = 1024;
#endif

struct free_block {
  free_block* next;
};

// Plain values, readable while the thread ends: a token freed by another
// thread-local object's destructor after the drain goes to the heap.
thread_local free_block* pool_head = nullptr;
thread_local std::size_t pool_count = 0;
thread_local std::size_t pool_size = 0;
thread_local bool pool_open = false;
thread_local bool pool_drained = false;

// Returns the thread's blocks to the heap when the thread ends.
struct pool_drain {
  bool armed = false;
  ~pool_drain() {
    pool_drained = true;
    while (pool_head) {
      free_block* next = pool_head->next;
      ::operator delete(pool_head);
      pool_head = next;
    }
    pool_count = 0;
  }
};
thread_local pool_drain drain;

}  // namespace

void* take_token_block(std::size_t size) {
  if (size == pool_size && pool_head) {
    free_block* block = pool_head;
    pool_head = block->next;
    --pool_count;
    return block;
  }
  return ::operator new(size);
}

void give_token_block(void* block, std::size_t size) noexcept {
  if (kPooledBlocks == 0 || pool_drained || size < sizeof(free_block)) {
    ::operator delete(block);
    return;
  }
  if (!pool_open) [[unlikely]] {
    // The first block kept: the drain is set up to run when the thread ends.
    drain.armed = true;
    pool_open = true;
    pool_size = size;
  }
  if (size != pool_size || pool_count >= kPooledBlocks) {
    ::operator delete(block);
    return;
  }
  auto* kept = static_cast<free_block*>(block);
  kept->next = pool_head;
  pool_head = kept;
  ++pool_count;
}

token::token(std::shared_ptr<token> parent, const working_memory_element& fact)
    : parent_(std::move(parent)), fact_(fact) {}

namespace {

const working_memory_element& live_ancestor_fact(const token_ptr& parent) {
  const token* a = parent.get();
  while (a && a->fact().is_dummy() && a->parent()) a = a->parent().get();
  while (a && a->fact().tokens().empty()) a = a->parent().get();
  if (!a) throw std::out_of_range("out of range: get working memory element by index");
  return a->fact();
}

}  // namespace

token::token(std::shared_ptr<token> parent)
    : parent_(std::move(parent)), fact_(live_ancestor_fact(parent_)) {}

token::~token() {
  if (!node_) fact_.remove_token(this);
}

std::shared_ptr<token> token::make_copy(const std::shared_ptr<token>& original) {
  auto copy = make_token(original);
  copy->copy_ = true;
  original->add_child(copy);
  copy->link(copy);
  return copy;
}

void token::attach(node* n) {
  if (!n) throw std::invalid_argument("error: node of token is null");
  if (node_) throw std::invalid_argument("error: node to token is already attached");
  node_ = n;
}

void token::link() {
  if (parent_ && !fact_.is_dummy()) fact_.add_token(shared_from_this());
}

void token::link(const std::shared_ptr<token>& self) {
  if (parent_ && !fact_.is_dummy()) fact_.add_token(self);
}

namespace {

// The token of the level above: copies stand at the level of their original.
const token* level_up(const token* t) {
  t = t->parent().get();
  while (t && t->is_copy()) t = t->parent().get();
  return t;
}

const token* first_level(const token* t) {
  while (t->fact().is_dummy() && t->parent()) t = t->parent().get();
  while (t->is_copy() && t->parent()) t = t->parent().get();
  return t;
}

}  // namespace

const working_memory_element& token::fact_at(std::size_t index) const {
  const token* t = first_level(this);
  for (; index > 0; --index) {
    t = level_up(t);
    if (!t) throw std::out_of_range("out of range: get working memory element by index");
  }
  return t->fact_;
}

std::vector<working_memory_element> token::facts() const {
  std::vector<working_memory_element> result;
  for (const token* t = first_level(this); t; t = level_up(t)) result.push_back(t->fact_);
  return result;
}

void token::remove_child(const token* t) {
  children_.erase(t);
}

void token::remove_conjunction_result(const token* t) {
  erase_pointer(conjunction_results_, t);
}

void token::remove() {
  if (!node_) throw std::runtime_error("remove: node of token is null");
  const token_ptr self = shared_from_this();  // the lists below may hold the last reference
  remove_held();
}

void token::remove_held() {
  if (!node_) throw std::runtime_error("remove: node of token is null");
  while (!children_.empty()) {
    const token_ptr child = children_.front();
    // The child leaves this list itself; the check only guarantees progress.
    child->remove_held();
    if (!children_.empty() && children_.front() == child) remove_child(child.get());
  }
  if (auto* ncc = node_->as_conjunctive()) {
    for (const auto& result : conjunction_results_) {
      if (result->owner_.get() == this) result->owner_.reset();
    }
    conjunction_results_.clear();
    ncc->remove_token(this);
  } else if (auto* partner = node_->as_partner()) {
    if (owner_) {
      const token_ptr owner = std::move(owner_);
      owner_.reset();
      owner->remove_conjunction_result(this);
      if (owner->conjunction_results().empty()) partner->remove_token(owner.get());
    }
    partner->erase_from_buffer(this);
  } else if (auto* store = node_->as_token_store()) {
    store->remove_token(this);
  } else {
    throw std::runtime_error("remove error: unknown type of 'node of token'");
  }
  // A removed match leaves the tree and its fact, so nothing keeps it alive.
  if (parent_) parent_->remove_child(this);
  fact_.remove_token(this);
}

void token::rematch() {
  if (!node_) throw std::runtime_error("rematch error: node of token is null");
  auto* target = dynamic_cast<rematchable*>(node_);
  if (!target) throw std::runtime_error("rematch error: unknown type of 'node of token'");
  const token_ptr self = shared_from_this();
  // The results are dropped from the blocking facts too, so that a later
  // retraction of another blocker does not pass the token on a second time.
  for (const auto& r : join_results_) {
    std::erase_if(r.fact.negative_join_results(),
                  [this](const negative_join_result& x) { return x.owner.get() == this; });
  }
  join_results_.clear();
  target->rematch(self);
}

void token::release() {
  join_results_.clear();
  auto children = std::move(children_);
  children_.clear();
  for (auto& c : children) c->release();
  conjunction_results_.clear();
  owner_.reset();
  parent_.reset();
}

}  // namespace rete
