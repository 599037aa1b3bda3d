// Values, fields, conditions, facts and partial matches of the rule engine.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "component/predicates/equality.h"

namespace rete {

class node;
class alpha_memory;
class token;
struct negative_join_result;

// Bookkeeping lists are vectors: most stay empty or hold a few entries, and an
// empty vector costs no allocation. "Newest first" lists insert at the front.
template <class T>
void push_front(std::vector<T>& list, const T& value) {
  // Most lists are empty when an entry comes: no shifting to set up.
  if (list.empty()) {
    list.push_back(value);
    return;
  }
  list.insert(list.begin(), value);
}

// Removes every entry that points to `p`, keeping the others' order. Most
// lists hold one entry, the one removed.
template <class T>
void erase_pointer(std::vector<std::shared_ptr<T>>& list, const T* p) {
  if (list.size() == 1) {
    if (list.front().get() == p) list.pop_back();
    return;
  }
  std::erase_if(list, [p](const std::shared_ptr<T>& q) { return q.get() == p; });
}

// The tag order is integer, text, item, then unsigned integer: an unsigned
// 64-bit value above the signed range, which keeps its order against the
// signed operands of conditions (read as signed bits it would fall below 0).
using value = std::variant<std::int64_t, std::wstring, item, std::uint64_t>;

// The value of an unsigned 64-bit number: an integer while it fits the signed
// range, so facts below 2^63 compare and join exactly as signed ones do.
inline value unsigned_value(std::uint64_t v) {
  if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return value(static_cast<std::int64_t>(v));
  return value(std::in_place_index<3>, v);
}

// 32-bit FNV-1a, the hash of every sharing key.
std::uint32_t fnv1a(const void* data, std::size_t size, std::uint32_t seed = 0x811C9DC5u);
// The hash of a value: integers (signed or unsigned) as 8 little-endian
// bytes, texts (and item names) as UTF-16LE code units.
std::uint32_t hash_value(const value& v);

// A fact's text whose hash is made only when something asks for it: a
// fact's value is mostly tested by patterns, which never need it.
struct deferred_hash_t {};
inline constexpr deferred_hash_t deferred_hash{};

class field {
 public:
  // Texts are taken by value: a fact's temporary text moves in without a copy.
  field(std::wstring text, bool always_true = false);
  // The same with the hash made on first use. For a fact's own fields only:
  // that first use changes the field, so that it must not be shared between
  // threads before (a fact stays on one thread).
  field(std::wstring text, deferred_hash_t);
  field(const wchar_t* text, bool always_true = false) : field(std::wstring(text), always_true) {}
  field(std::shared_ptr<const equality> predicate, std::wstring text);
  field(std::shared_ptr<const equality> predicate, const wchar_t* text)
      : field(std::move(predicate), std::wstring(text)) {}
  field(const value& v);
  field(std::int64_t v) : field(value(v)) {}
  field(int v) : field(value(std::int64_t{v})) {}
  field(std::shared_ptr<const equality> predicate, const value& v);

  const std::shared_ptr<const equality>& predicate() const { return predicate_; }
  const rete::value& get_value() const { return value_; }
  bool always_true() const { return always_true_; }
  void set_always_true(bool on) { always_true_ = on; }
  // Whether the hash is made yet.
  bool hashed() const { return hashed_; }
  std::uint32_t hash() const {
    if (!hashed_) [[unlikely]]
      make_hash();
    return hash_;
  }

  // Gives a field that nothing else reads (the value of a fact kept for
  // reuse, see working_memory_element::reuse_with_value) a new text or
  // number in place: a text keeps the storage of the one before and has its
  // hash made on first use. The predicate and the flag stay.
  void replace_value(const std::wstring& text);
  void replace_value(std::wstring&& text);
  void replace_value(std::int64_t n);

  bool is_variable() const;
  // This field is the condition side, `fact` the fact side. An unsigned fact
  // meets a signed condition through the predicate's unsigned comparison; an
  // unsigned condition matches only the same unsigned fact, exactly.
  bool matches(const field& fact) const;

  // Structural equality: predicates of the same class, text and flag, and equal values.
  friend bool operator==(const field& a, const field& b);

 private:
  void make_hash() const;

  std::shared_ptr<const equality> predicate_;
  rete::value value_;
  bool always_true_ = false;
  mutable bool hashed_ = true;
  mutable std::uint32_t hash_ = 0;
};

bool same_predicate(const equality* a, const equality* b);

class condition_triple {
 public:
  condition_triple(field&& identifier, field&& attribute, field&& value)
      : fields_{std::move(identifier), std::move(attribute), std::move(value)} {}
  const field& get(std::size_t index) const {
    if (index > 2) throw_bad_index();
    return fields_[index];
  }
  field& get(std::size_t index) {
    if (index > 2) throw_bad_index();
    return fields_[index];
  }
  // Without the range check: for positions checked when a node was made.
  const field& at(std::size_t index) const { return fields_[index]; }
  // Refuses a position outside the triple, as get() would.
  static void check_index(std::size_t index) {
    if (index > 2) throw_bad_index();
  }
  const field& identifier() const { return fields_[0]; }
  const field& attribute() const { return fields_[1]; }
  const field& value() const { return fields_[2]; }
  friend bool operator==(const condition_triple& a, const condition_triple& b) {
    return a.fields_ == b.fields_;
  }

 private:
  [[noreturn]] static void throw_bad_index();
  std::array<field, 3> fields_;
};

class condition {
 public:
  static constexpr std::int32_t positive = 1;
  static constexpr std::int32_t negated = 2;
  static constexpr std::int32_t negated_conjunction = 3;

  condition(field identifier, field attribute, field value, std::int32_t type = positive);
  explicit condition(const std::deque<condition>& sub_conditions);

  const condition_triple& triple() const { return triple_; }
  const field& get(std::size_t index) const { return triple_.get(index); }
  std::int32_t type() const { return type_; }
  // Never empty: conditions without sub-conditions share one empty list.
  const std::shared_ptr<const std::deque<condition>>& sub_conditions() const {
    return sub_conditions_;
  }

 private:
  condition_triple triple_;
  std::int32_t type_;
  std::shared_ptr<const std::deque<condition>> sub_conditions_;
};

// The alpha memories a fact is in, newest first. A fact reaches the root and
// a memory or two: the first four are kept in place, so most facts need no
// allocation for them. The entries are read through one pointer, to the
// places or to the spilled ones.
class memory_list {
 public:
  memory_list() = default;
  memory_list(const memory_list&) = delete;
  memory_list& operator=(const memory_list&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  alpha_memory* const* begin() const { return data_; }
  alpha_memory* const* end() const { return data_ + size_; }
  void push_front(alpha_memory* memory) {
    // A new fact's first memory.
    if (size_ == 0) {
      data_[0] = memory;
      size_ = 1;
      return;
    }
    // Its second one: the root and a memory of a condition.
    if (size_ == 1) {
      data_[1] = data_[0];
      data_[0] = memory;
      size_ = 2;
      return;
    }
    if (size_ == capacity_) grow();
    for (std::size_t i = size_; i > 0; --i) data_[i] = data_[i - 1];
    data_[0] = memory;
    ++size_;
  }
  void pop_front();
  // The oldest entry: a fact's first memory, the root of its network.
  alpha_memory* back() const { return data_[size_ - 1]; }
  void pop_back() { --size_; }
  // Puts back the oldest entry pop_back took (its place is still there).
  void unpop_back(alpha_memory* memory) { data_[size_++] = memory; }
  // Empties the list; spilled places stay for the fact's next insertion.
  void clear() { size_ = 0; }

 private:
  void grow();
  static constexpr std::size_t kKept = 4;
  std::array<alpha_memory*, kKept> kept_{};
  // Every entry once there are more than `kKept`.
  std::unique_ptr<alpha_memory*[]> spilled_;
  alpha_memory** data_ = kept_.data();
  std::size_t size_ = 0;
  std::size_t capacity_ = kKept;
};

class working_memory_element {
 public:
  working_memory_element(field identifier, field attribute, field value);
  working_memory_element(const working_memory_element& other) noexcept : lists_(other.lists_) {
    retain();
  }
  working_memory_element(working_memory_element&& other) noexcept : lists_(other.lists_) {
    other.lists_ = nullptr;
  }
  working_memory_element& operator=(const working_memory_element& other) noexcept {
    working_memory_element copy(other);
    std::swap(lists_, copy.lists_);
    return *this;
  }
  working_memory_element& operator=(working_memory_element&& other) noexcept {
    std::swap(lists_, other.lists_);
    return *this;
  }
  ~working_memory_element() { drop(); }

  const condition_triple& triple() const { return lists_->triple; }
  const field& get(std::size_t index) const { return lists_->triple.get(index); }
  // Without the range check: see condition_triple::at.
  const field& at(std::size_t index) const { return lists_->triple.at(index); }
  // at(index).hash() and at(index).always_true(), read beside the fact's
  // other bookkeeping instead of from the field.
  std::uint32_t hash_at(std::size_t index) const {
    if (index == 2 && !lists_->value_hashed) [[unlikely]]
      lists_->hash_value_field();
    return lists_->hashes[index];
  }
  bool always_true_at(std::size_t index) const { return lists_->always_true[index]; }
  // Equal facts have equal signatures (the converse does not hold).
  std::uint64_t signature() const { return lists_->signature; }
  // The signature's class among 256, as a word of four and a bit in it:
  // equal facts are of one class.
  std::size_t class_word() const { return lists_->class_word; }
  std::uint64_t class_mask() const { return lists_->class_mask; }

  memory_list& alpha_memories() const { return lists_->alpha_memories; }
  std::vector<std::shared_ptr<token>>& tokens() const { return lists_->tokens; }
  std::vector<negative_join_result>& negative_join_results() const { return lists_->join_results; }

  void add_alpha_memory(alpha_memory* memory) const { lists_->alpha_memories.push_front(memory); }
  void add_token(const std::shared_ptr<token>& t) const;
  void add_negative_join_result(const negative_join_result& result) const;
  void remove_token(const token* t) const;
  // Retracts the fact from every memory and token that refers to it.
  void remove() const;
  // Drops the bookkeeping without touching any node: used when a network is
  // destroyed with facts still inside, to break the fact-token cycles.
  void release() const;

  bool is_dummy() const;
  static const working_memory_element& dummy();

  // For a holder that keeps a copy's bytes and counts its share itself (an
  // alpha memory's slots): gives up or takes back the copy's share. The
  // copy must hold a fact.
  void release_share() {
    if (!lists_->shared_by_all && --lists_->references == 0) destroy(lists_);
  }
  void restore_share() const { retain(); }

  // Gives the fact a new value in place when it is the sole copy and in no
  // memory, token or result (a fact kept for the next event after the last
  // one left its network): its identifier and attribute, their hashes and
  // the storage of its lists and text serve again, without an allocation.
  // False, changing nothing, for a fact still in use anywhere.
  bool reuse_with_value(const std::wstring& text);
  bool reuse_with_value(std::wstring&& text);
  bool reuse_with_value(std::int64_t n);

  // A fact that was moved from holds nothing (a memory's removed slot).
  bool holds_nothing() const { return lists_ == nullptr; }
  // The same fact: one shared bookkeeping (a copy of it).
  bool same_as(const working_memory_element& other) const { return lists_ == other.lists_; }
  // No other copy exists: the fact is in no memory, token or event, so it may
  // be used again for an equal fact.
  bool sole_copy() const { return lists_ && !lists_->shared_by_all && lists_->references == 1; }

  // Facts are equal when their three fields are pairwise equal. The same
  // fact is settled by identity, different signatures settle most others.
  friend bool operator==(const working_memory_element& a, const working_memory_element& b) {
    if (a.lists_ == b.lists_) return true;
    if (a.lists_->signature != b.lists_->signature) return false;
    return a.lists_->triple == b.lists_->triple;
  }

 private:
  // The fields never change once the fact exists, so every copy shares them
  // with the three lists: copying a fact into memories and tokens allocates
  // nothing. The count is not atomic: a fact, like the network it is in, is
  // used by one thread at a time (its lists change on every insertion anyway).
  struct bookkeeping {
    bookkeeping(field&& identifier, field&& attribute, field&& value);
    // Whether nothing but the one copy refers to the fact.
    bool unused() const;
    // The signature, its class and the fields' hashes and flags, from the
    // fields; `from` is the first position whose field is new. A value whose
    // hash waits for its first use leaves its place in `hashes` for then.
    void sign(std::size_t from);
    void hash_value_field();
    // What every insertion, test and removal reads comes first, together:
    // a fact that meets no constant is done without reaching its fields.
    std::size_t references = 1;
    // The three field hashes together; an item adds a constant instead
    // (items hash by name but compare by identity), so equal facts always
    // have equal signatures.
    std::uint64_t signature;
    // The fields' hashes and always-true flags.
    std::array<std::uint32_t, 3> hashes;
    std::array<bool, 3> always_true{};
    // Whether hashes[2] holds the value's hash yet.
    bool value_hashed = true;
    // The process-wide dummy fact is copied by every network on any thread:
    // its count is never touched and it is never freed.
    bool shared_by_all = false;
    std::uint8_t class_word;
    std::uint64_t class_mask;
    memory_list alpha_memories;
    std::vector<std::shared_ptr<token>> tokens;
    std::vector<negative_join_result> join_results;
    condition_triple triple;
  };
  void retain() const {
    if (lists_ && !lists_->shared_by_all) ++lists_->references;
  }
  void drop() {
    if (lists_ && !lists_->shared_by_all && --lists_->references == 0) destroy(lists_);
  }
  // Out of line: the last copy going is the rare case on the hot paths.
  static void destroy(bookkeeping* lists);
  struct dummy_tag {};
  explicit working_memory_element(dummy_tag);
  bookkeeping* lists_;
};

struct negative_join_result {
  // Registers the result with the owner and with the fact.
  negative_join_result(const std::shared_ptr<token>& owner, const working_memory_element& fact);
  const std::shared_ptr<token>& get_owner() const;

  std::shared_ptr<token> owner;
  working_memory_element fact;
};

// A token's children, newest first. Most tokens extend into one match or
// none: the only child is kept in place, without an allocation.
class token_children {
 public:
  bool empty() const { return !one_ && more_.empty(); }
  const std::shared_ptr<token>* begin() const { return more_.empty() ? &one_ : more_.data(); }
  const std::shared_ptr<token>* end() const {
    return more_.empty() ? &one_ + (one_ ? 1 : 0) : more_.data() + more_.size();
  }
  const std::shared_ptr<token>& front() const { return *begin(); }
  void push_front(const std::shared_ptr<token>& t) {
    if (more_.empty()) {
      if (!one_) {
        one_ = t;
        return;
      }
      more_.reserve(2);
      more_.push_back(std::move(one_));
      one_.reset();
    }
    rete::push_front(more_, t);
  }
  // Drops every entry that points to `t`.
  void erase(const token* t) {
    if (more_.empty()) {
      if (one_.get() == t) one_.reset();
      return;
    }
    erase_pointer(more_, t);
  }
  void clear() {
    one_.reset();
    more_.clear();
  }

 private:
  // The child while there is at most one; empty while `more_` holds them.
  std::shared_ptr<token> one_;
  std::vector<std::shared_ptr<token>> more_;
};

class token : public std::enable_shared_from_this<token> {
 public:
  // With a fact (the parent may be empty only for a network's top token).
  token(std::shared_ptr<token> parent, const working_memory_element& fact);
  // Without a fact: carries the fact of the nearest ancestor that is still in
  // the network, so that retracting that fact removes this token too.
  explicit token(std::shared_ptr<token> parent);
  // A token that stands for its parent at the same level: a node storing a
  // match that another node already stores keeps one of these instead. Levels
  // counted by the join tests skip it.
  static std::shared_ptr<token> make_copy(const std::shared_ptr<token>& original);
  bool is_copy() const { return copy_; }
  ~token();
  token(const token&) = delete;
  token& operator=(const token&) = delete;

  const std::shared_ptr<token>& parent() const { return parent_; }
  const working_memory_element& fact() const { return fact_; }
  node* get_node() const { return node_; }

  void attach(node* n);
  void link();
  // The same, with `self` the owner of this token (no look-up of it).
  void link(const std::shared_ptr<token>& self);
  const working_memory_element& fact_at(std::size_t index) const;
  std::vector<working_memory_element> facts() const;
  void remove();
  // The same, for a caller that holds a reference to this token for the
  // time of the call (the lists it leaves may hold the others).
  void remove_held();
  void rematch();
  // Empties every list and link without touching the nodes (network teardown).
  void release();

  std::vector<negative_join_result>& join_results() { return join_results_; }
  token_children& children() { return children_; }
  std::vector<std::shared_ptr<token>>& conjunction_results() { return conjunction_results_; }
  const std::shared_ptr<token>& owner() const { return owner_; }
  void set_owner(std::shared_ptr<token> owner) { owner_ = std::move(owner); }

  void add_join_result(const negative_join_result& r) { push_front(join_results_, r); }
  void add_child(const std::shared_ptr<token>& t) { children_.push_front(t); }
  void add_conjunction_result(const std::shared_ptr<token>& t) {
    push_front(conjunction_results_, t);
  }
  void remove_child(const token* t);
  void remove_conjunction_result(const token* t);

 private:
  std::shared_ptr<token> parent_;
  working_memory_element fact_;
  node* node_ = nullptr;
  std::vector<negative_join_result> join_results_;
  token_children children_;
  std::vector<std::shared_ptr<token>> conjunction_results_;
  std::shared_ptr<token> owner_;
  bool copy_ = false;
};

using token_ptr = std::shared_ptr<token>;

// The blocks of the tokens a network makes and drops on every matching event.
// Each thread keeps a bounded number of freed blocks for its next tokens
// instead of returning them to the heap, whose fast sizes a token's block
// exceeds. Blocks of another size come from the heap as usual.
void* take_token_block(std::size_t size);
void give_token_block(void* block, std::size_t size) noexcept;

template <class T>
struct token_allocator {
  using value_type = T;
  token_allocator() = default;
  template <class U>
  token_allocator(const token_allocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(take_token_block(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { give_token_block(p, n * sizeof(T)); }
  template <class U>
  friend bool operator==(const token_allocator&, const token_allocator<U>&) {
    return true;
  }
};

// A new token, held by a shared pointer, in a block of the thread's pool.
template <class... Args>
token_ptr make_token(Args&&... args) {
  return std::allocate_shared<token>(token_allocator<token>(), std::forward<Args>(args)...);
}

}  // namespace rete
