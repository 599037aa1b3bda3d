// Typed property sets handed to the anti-malware engine's technology objects:
// a read-only list and a growable bag whose memory all comes from an engine
// allocator. Either may sit on a parent set that answers what it lacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <initializer_list>
#include <utility>

#include "component/ozu/result_code.h"

namespace VELTA::BL {

// A property's value: a scalar of up to 64 bits, a zero-terminated 8-bit text,
// or a byte buffer with its size; which one the id tells.
struct MIRT_Value {
  std::uint64_t scalar = 0;
  const void* pointer = nullptr;
  std::uint32_t size = 0;
};

// Bits 24 to 26 of an id give the value type (6: text); bit 28 marks a byte
// buffer; every other id holds a scalar.
inline constexpr std::uint32_t kMirtBufferFlag = 0x10000000u;
inline constexpr std::uint32_t kMirtTextType = 6;
inline bool MirtIsBuffer(std::uint32_t id) {
  return (id & kMirtBufferFlag) != 0;
}
inline bool MirtIsText(std::uint32_t id) {
  return !MirtIsBuffer(id) && ((id >> 24) & 7) == kMirtTextType;
}

// The engine's allocator.
class MIRT_Alloc {
 public:
  virtual void* Alloc(std::size_t size) = 0;  // nullptr when refused
  virtual void Free(void* block) = 0;

 protected:
  ~MIRT_Alloc() = default;
};

class MIRT_Properties {
 public:
  // The stored value of the id, or nullptr.
  virtual const MIRT_Value* Find(std::uint32_t id) = 0;
  // `value` nullptr removes the property.
  virtual ozu::result_t Set(std::uint32_t id, const MIRT_Value* value) = 0;
  virtual std::uint32_t Count() = 0;
  // The id at `index` (own properties first, then the parent's); 0 past the end.
  virtual std::uint32_t Get(std::uint32_t index, MIRT_Value* out) = 0;
  virtual ozu::result_t CopyFrom(MIRT_Properties* other) = 0;
  virtual ozu::result_t Clear() = 0;
  // Ends the object and frees its memory the way it was created.
  virtual ozu::result_t Destroy() = 0;
  virtual ozu::result_t Reserved7() = 0;
  virtual ~MIRT_Properties() = default;
};

class MIRT_Property_Bag : public MIRT_Properties {
 public:
  virtual ozu::result_t Reserved8() = 0;
  virtual ozu::result_t Reserved9() = 0;
  virtual ozu::result_t Reserved10() = 0;
};

// The read-only list: values as given (texts and buffers not copied), in the
// order given.
class MIRT_Properties_Impl : public MIRT_Properties {
 public:
  explicit MIRT_Properties_Impl(MIRT_Properties* parent = nullptr) : parent_(parent) {}
  MIRT_Properties_Impl(std::initializer_list<std::pair<std::uint32_t, MIRT_Value>> properties,
                       MIRT_Properties* parent = nullptr);
  MIRT_Properties_Impl(std::uint32_t id, MIRT_Value value, MIRT_Properties* parent = nullptr)
      : MIRT_Properties_Impl({{id, value}}, parent) {}

  const MIRT_Value* Find(std::uint32_t id) override;
  ozu::result_t Set(std::uint32_t id, const MIRT_Value* value) override;
  std::uint32_t Count() override;
  std::uint32_t Get(std::uint32_t index, MIRT_Value* out) override;
  ozu::result_t CopyFrom(MIRT_Properties*) override { return ozu::result::kNotImplemented; }
  ozu::result_t Clear() override { return ozu::result::kNotImplemented; }
  ozu::result_t Destroy() override { return ozu::result::kNotImplemented; }
  ozu::result_t Reserved7() override { return ozu::result::kNotImplemented; }

 private:
  struct Node {
    MIRT_Value value;
    std::uint32_t id;
  };
  MIRT_Properties* parent_;
  std::forward_list<Node> nodes_;
  std::uint32_t count_ = 0;
};

// The bag: owns copies of its texts and buffers; every byte of it, the object
// included, comes from its allocator. Made by CreatePropertyBag, ended by
// Destroy.
class MIRT_Property_Bag_Impl : public MIRT_Property_Bag {
 public:
  MIRT_Property_Bag_Impl(MIRT_Alloc& alloc, MIRT_Properties* parent = nullptr)
      : alloc_(alloc), parent_(parent) {}
  ~MIRT_Property_Bag_Impl() override;
  MIRT_Property_Bag_Impl(const MIRT_Property_Bag_Impl&) = delete;
  MIRT_Property_Bag_Impl& operator=(const MIRT_Property_Bag_Impl&) = delete;

  const MIRT_Value* Find(std::uint32_t id) override;
  ozu::result_t Set(std::uint32_t id, const MIRT_Value* value) override;
  std::uint32_t Count() override;
  std::uint32_t Get(std::uint32_t index, MIRT_Value* out) override;
  ozu::result_t CopyFrom(MIRT_Properties* other) override;
  ozu::result_t Clear() override;
  ozu::result_t Destroy() override;
  ozu::result_t Reserved7() override { return ozu::result::kNotImplemented; }
  ozu::result_t Reserved8() override { return ozu::result::kNotImplemented; }
  ozu::result_t Reserved9() override { return ozu::result::kNotImplemented; }
  ozu::result_t Reserved10() override { return ozu::result::kNotImplemented; }

  // Room for this many entries before the array grows.
  std::size_t capacity() const { return capacity_; }

  struct Entry {
    MIRT_Value value;
    std::uint32_t id = 0;
  };

 private:
  // Makes room for `count` entries; false when the allocator refuses.
  bool Reserve(std::size_t count);
  // Puts a copy of `value` into the entry; false when the allocator refuses
  // (the entry then keeps what it held).
  bool Store(Entry& entry, std::uint32_t id, const MIRT_Value& value);
  void Release(Entry& entry);
  Entry* FindEntry(std::uint32_t id);

  MIRT_Alloc& alloc_;
  MIRT_Properties* parent_;
  Entry* entries_ = nullptr;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
};

// An empty bag without a parent over `alloc`; nullptr when the allocator
// gives no memory for it.
MIRT_Property_Bag* CreatePropertyBag(MIRT_Alloc* alloc);

}  // namespace VELTA::BL
