/*
 * Implements two property sets that chain to an optional parent: a fixed list and a bag that
 * copies its data into allocator memory. Lookups and enumeration go to the set's own entries first
 * and then to the parent, while writes are offered to the parent first. In the bag, changes run
 * through Set, which uses Reserve for room and Store for the copy, and Release gives the copies
 * back. Neither set owns its parent, which must outlive it.
 */
#include "velta/mirt_properties.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

namespace VELTA::BL {

namespace {

namespace result = ozu::result;

constexpr std::size_t kFirstReservation = 16;
constexpr std::size_t kMaxEntries = 0x0FFFFFFF;

}  // namespace

MIRT_Properties_Impl::MIRT_Properties_Impl(
    std::initializer_list<std::pair<std::uint32_t, MIRT_Value>> properties, MIRT_Properties* parent)
    : parent_(parent) {
  // Keeping the tail lets a singly linked list grow in the given order without walking it each
  // time. Pointers inside the values are shared, so their targets must outlive the list.
  auto tail = nodes_.before_begin();
  for (const auto& [id, value] : properties) {
    tail = nodes_.insert_after(tail, Node{value, id});
    ++count_;
  }
}

const MIRT_Value* MIRT_Properties_Impl::Find(std::uint32_t id) {
  for (const Node& node : nodes_) {
    // The first match wins: a repeated id hides the later value, though Count and Get still
    // include it.
    if (node.id == id) return &node.value;
  }
  return parent_ != nullptr ? parent_->Find(id) : nullptr;
}

ozu::result_t MIRT_Properties_Impl::Set(std::uint32_t id, const MIRT_Value* value) {
  // The list's own nodes stay as they are, so an id it holds keeps its value in Find even when the
  // parent accepts a new one.
  return parent_ != nullptr ? parent_->Set(id, value) : result::kNotFound;
}

std::uint32_t MIRT_Properties_Impl::Count() {
  return count_ + (parent_ != nullptr ? parent_->Count() : 0);
}

std::uint32_t MIRT_Properties_Impl::Get(std::uint32_t index, MIRT_Value* out) {
  if (index < count_) {
    auto node = nodes_.begin();
    std::advance(node, index);
    if (out != nullptr) *out = node->value;
    return node->id;
  }
  // With 3 own entries, index 4 becomes the parent's index 1.
  return parent_ != nullptr ? parent_->Get(index - count_, out) : 0;
}

MIRT_Property_Bag_Impl::~MIRT_Property_Bag_Impl() {
  Clear();
  if (entries_ != nullptr) alloc_.Free(entries_);
}

bool MIRT_Property_Bag_Impl::Reserve(std::size_t count) {
  if (count > kMaxEntries) return false;
  if (count <= capacity_) return true;
  // Doubling keeps repeated appends cheap: 16 full entries asked for a 17th give 32.
  const std::size_t wanted = std::max({count, capacity_ * 2, std::size_t{1}});
  auto* grown = static_cast<Entry*>(alloc_.Alloc(wanted * sizeof(Entry)));
  if (grown == nullptr) return false;
  // The copies take over the text and buffer pointers, so the old array is freed without releasing
  // its entries. Pointers from an earlier Find are invalid after this.
  for (std::size_t i = 0; i < count_; ++i) new (grown + i) Entry(entries_[i]);
  for (std::size_t i = count_; i < wanted; ++i) new (grown + i) Entry();
  if (entries_ != nullptr) alloc_.Free(entries_);
  entries_ = grown;
  capacity_ = wanted;
  return true;
}

void MIRT_Property_Bag_Impl::Release(Entry& entry) {
  // The id decides whether the pointer is owned, so it must still describe the value held; Store
  // therefore changes the id only after this call.
  if ((MirtIsText(entry.id) || MirtIsBuffer(entry.id)) && entry.value.pointer != nullptr) {
    alloc_.Free(const_cast<void*>(entry.value.pointer));
  }
  entry.value = MIRT_Value{};
}

bool MIRT_Property_Bag_Impl::Store(Entry& entry, std::uint32_t id, const MIRT_Value& value) {
  MIRT_Value stored = value;
  if (MirtIsText(id)) {
    stored.pointer = nullptr;
    if (value.pointer != nullptr) {
      // The terminator is copied too: "abc" takes 4 bytes.
      const std::size_t length = std::strlen(static_cast<const char*>(value.pointer)) + 1;
      void* copy = alloc_.Alloc(length);
      if (copy == nullptr) return false;
      std::memcpy(copy, value.pointer, length);
      stored.pointer = copy;
    }
  } else if (MirtIsBuffer(id)) {
    stored.pointer = nullptr;
    if (value.pointer != nullptr && value.size != 0) {
      void* copy = alloc_.Alloc(value.size);
      if (copy == nullptr) return false;
      std::memcpy(copy, value.pointer, value.size);
      stored.pointer = copy;
    } else {
      stored.size = 0;
    }
  }
  // The old value goes only once the copy exists, so a refused allocation leaves the entry intact
  // and `value` may point into this same entry.
  Release(entry);
  entry.value = stored;
  entry.id = id;
  return true;
}

MIRT_Property_Bag_Impl::Entry* MIRT_Property_Bag_Impl::FindEntry(std::uint32_t id) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (entries_[i].id == id) return &entries_[i];
  }
  return nullptr;
}

const MIRT_Value* MIRT_Property_Bag_Impl::Find(std::uint32_t id) {
  if (Entry* entry = FindEntry(id)) return &entry->value;
  return parent_ != nullptr ? parent_->Find(id) : nullptr;
}

ozu::result_t MIRT_Property_Bag_Impl::Set(std::uint32_t id, const MIRT_Value* value) {
  if (parent_ != nullptr) {
    // Any answer but kNotFound is final, failures included; only then does the bag handle the id
    // itself.
    if (const ozu::result_t code = parent_->Set(id, value); code != result::kNotFound) return code;
  }
  if (Entry* entry = FindEntry(id)) {
    if (value != nullptr) return Store(*entry, id, *value) ? result::kOk : result::kOutOfMemory;
    Release(*entry);
    const std::size_t at = static_cast<std::size_t>(entry - entries_);
    // Closing the gap keeps the order and lets Get index without holes. The last slot is then a
    // duplicate of its neighbour, so it is blanked, not released, or the moved block would be
    // freed twice.
    for (std::size_t i = at; i + 1 < count_; ++i) entries_[i] = entries_[i + 1];
    entries_[--count_] = Entry{};
    return result::kOk;
  }
  if (value == nullptr) return result::kOk;
  if (!Reserve(count_ == 0 ? kFirstReservation : count_ + 1)) return result::kOutOfMemory;
  Entry& appended = entries_[count_++];
  // A blank entry has id 0, a scalar, so the Release inside Store frees nothing.
  appended = Entry{};
  if (!Store(appended, id, *value)) {
    entries_[--count_] = Entry{};
    return result::kOutOfMemory;
  }
  return result::kOk;
}

std::uint32_t MIRT_Property_Bag_Impl::Count() {
  return static_cast<std::uint32_t>(count_) + (parent_ != nullptr ? parent_->Count() : 0);
}

std::uint32_t MIRT_Property_Bag_Impl::Get(std::uint32_t index, MIRT_Value* out) {
  if (index < count_) {
    if (out != nullptr) *out = entries_[index].value;
    return entries_[index].id;
  }
  return parent_ != nullptr ? parent_->Get(index - static_cast<std::uint32_t>(count_), out) : 0;
}

ozu::result_t MIRT_Property_Bag_Impl::CopyFrom(MIRT_Properties* other) {
  if (other == nullptr) return result::kOk;
  const std::uint32_t count = other->Count();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t id = other->Get(i, nullptr);
    if (id == 0) continue;
    // Find is used instead of Get's value so that an id present in both `other` and its parent
    // yields the overriding value each time.
    const MIRT_Value* value = other->Find(id);
    if (value == nullptr) return result::kUnexpected;
    // Entries copied before a failure stay, and ids the bag already had are overwritten, not
    // cleared first.
    if (const ozu::result_t code = Set(id, value); ozu::Failed(code)) return code;
  }
  return result::kOk;
}

ozu::result_t MIRT_Property_Bag_Impl::Clear() {
  for (std::size_t i = 0; i < count_; ++i) {
    Release(entries_[i]);
    entries_[i] = Entry{};
  }
  // The array and its capacity remain for reuse; the parent is not touched.
  count_ = 0;
  return result::kOk;
}

ozu::result_t MIRT_Property_Bag_Impl::Destroy() {
  // The reference is taken first because members can't be read after the destructor. The object
  // must itself be a block of this allocator, and nobody may use it afterwards.
  MIRT_Alloc& alloc = alloc_;
  this->~MIRT_Property_Bag_Impl();
  alloc.Free(this);
  return result::kOk;
}

MIRT_Property_Bag* CreatePropertyBag(MIRT_Alloc* alloc) {
  if (alloc == nullptr) return nullptr;
  void* memory = alloc->Alloc(sizeof(MIRT_Property_Bag_Impl));
  if (memory == nullptr) return nullptr;
  return new (memory) MIRT_Property_Bag_Impl(*alloc);
}

}  // namespace VELTA::BL
