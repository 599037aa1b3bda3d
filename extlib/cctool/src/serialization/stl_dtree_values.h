// Value nodes of the in-memory tree and their image reader and writer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"

namespace cctool::Serialization::StlDTree::detail {

// An unsigned integer in big-endian byte order and back (the swap is its own inverse).
template <class U>
U BigEndian(U u) {
  static_assert(std::is_unsigned_v<U>);
  if constexpr (std::endian::native == std::endian::big || sizeof(U) == 1) {
    return u;
  } else if constexpr (sizeof(U) == 2) {
    return __builtin_bswap16(u);
  } else if constexpr (sizeof(U) == 4) {
    return __builtin_bswap32(u);
  } else {
    static_assert(sizeof(U) == 8);
    return __builtin_bswap64(u);
  }
}

// Copies size bytes; short runs (small strings and byte vectors) as two
// overlapping fixed-size copies instead of a call.
inline void CopyBytes(std::uint8_t* to, const std::uint8_t* from, std::size_t size) {
  if (size >= 8 && size <= 32) {
    if (size >= 16) {
      std::memcpy(to, from, 16);
      std::memcpy(to + size - 16, from + size - 16, 16);
    } else {
      std::memcpy(to, from, 8);
      std::memcpy(to + size - 8, from + size - 8, 8);
    }
  } else if (size != 0) {
    std::memcpy(to, from, size);
  }
}

// Collects an image in one pass over the tree into a buffer of its own: small
// images stay in the writer itself, larger ones move to the heap, which grows
// without filling or (for large sizes) copying what it holds. The caller
// copies the bytes written once at the end.
class Writer {
 public:
  Writer() = default;
  ~Writer() {
    if (begin_ != local_) std::free(begin_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // The write position and the end of the room. Loops keep it in registers
  // (stores through it could otherwise change the writer's own fields) and
  // hand it back with Seek before anything else writes.
  struct Cursor {
    std::uint8_t* p;
    std::uint8_t* end;
  };
  Cursor cursor() const { return {p_, end_}; }
  void Seek(std::uint8_t* p) { p_ = p; }
  // Room for at least size bytes at the cursor.
  void Reserve(Cursor& at, std::size_t size) {
    if (static_cast<std::size_t>(at.end - at.p) < size) [[unlikely]] {
      p_ = at.p;
      Grow(size);
      at = cursor();
    }
  }
  // An integer in image form at p.
  template <class T>
  static void Store(std::uint8_t* p, T value) {
    const auto u = BigEndian(static_cast<std::make_unsigned_t<T>>(value));
    std::memcpy(p, &u, sizeof(u));
  }
  const std::uint8_t* begin() const { return begin_; }
  const std::uint8_t* end() const { return p_; }

 private:
  void Grow(std::size_t at_least);

  static constexpr std::size_t kLocalSize = 4096;
  std::uint8_t local_[kLocalSize];
  std::uint8_t* begin_ = local_;
  std::uint8_t* p_ = local_;
  std::uint8_t* end_ = local_ + kLocalSize;
};

// Reads from the image; every read fails without moving when too few bytes remain.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  std::size_t Remaining() const { return static_cast<std::size_t>(end_ - p_); }
  template <class T>
  bool ReadInt(T& value) {
    if (Remaining() < sizeof(T)) return false;
    std::make_unsigned_t<T> u;
    std::memcpy(&u, p_, sizeof(u));
    p_ += sizeof(T);
    value = static_cast<T>(BigEndian(u));
    return true;
  }
  const std::uint8_t* Take(std::size_t size) {
    if (Remaining() < size) return nullptr;
    const std::uint8_t* at = p_;
    p_ += size;
    return at;
  }
  // A 64-bit count whose high half is zero and that fits in the bytes left
  // when each item takes at least min_item_size bytes.
  bool ReadCount(std::uint32_t& count, std::size_t min_item_size) {
    std::uint64_t raw = 0;
    if (!ReadInt(raw)) return false;
    if ((raw >> 32) != 0) return false;
    // raw < 2^32 and items take a few bytes: the product cannot overflow.
    if (raw * min_item_size > Remaining()) return false;
    count = static_cast<std::uint32_t>(raw);
    return true;
  }
  int depth = 0;

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// A node of the tree. Nodes carry their type code instead of a table of
// virtual functions: the image's code picks the node class (see WriteChild), which
// keeps nodes small and the image loops free of indirect calls. A node's
// owner destroys it as its own class: make_shared records it for nodes made by
// the interface, the arena for those it holds.
class Value {
 public:
  std::uint32_t GetType() const { return type_; }

 protected:
  explicit Value(std::uint32_t type) : type_(static_cast<std::uint16_t>(type)) {}
  ~Value() = default;
  Value(const Value&) = default;
  Value& operator=(const Value&) = default;

 private:
  // Type codes are small; the bytes after it are free for the node classes.
  std::uint16_t type_;
};

// Nodes made by the interface own themselves; nodes read from an image live in
// the image's arena and their slots hold them without a count (see Arena).
using ValuePtr = std::shared_ptr<Value>;

template <class T, std::uint32_t Code>
class SimpleValueImpl final : public Value {
 public:
  static constexpr std::uint32_t kTypeCode = Code;
  explicit SimpleValueImpl(T value = T()) : Value(Code), value_(value) {}
  const T& value() const { return value_; }

 private:
  T value_;
};

using CharValue = SimpleValueImpl<char, kChar>;
using UInt8Value = SimpleValueImpl<std::uint8_t, kUInt8>;
using Int16Value = SimpleValueImpl<std::int16_t, kInt16>;
using UInt16Value = SimpleValueImpl<std::uint16_t, kUInt16>;
using Int32Value = SimpleValueImpl<std::int32_t, kInt32>;
using UInt32Value = SimpleValueImpl<std::uint32_t, kUInt32>;
using Int64Value = SimpleValueImpl<std::int64_t, kInt64>;
using UInt64Value = SimpleValueImpl<std::uint64_t, kUInt64>;
using BoolValue = SimpleValueImpl<bool, kBool>;

// Strings and byte vectors kept as their bytes in the image: a 64-bit count of
// units, then the units (bytes, or UTF-16 code units high byte first). The
// bytes follow the node in the same block: the arena's for a node read from an
// image, its own for one made by the interface (NewBytesNode). Either way it
// never changes.
class BytesValue : public Value {
 public:
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const {
    return static_cast<std::size_t>(count() << (GetType() == kWString ? 1 : 0));
  }
  // The count the image gives: bytes, or two-byte units for wide strings.
  std::uint64_t count() const { return std::uint64_t{count_high_} << 32 | count_low_; }

 protected:
  // count units: bytes, or two-byte units for wide strings.
  BytesValue(std::uint32_t type, const std::uint8_t* data, std::uint64_t count)
      : Value(type),
        count_high_(static_cast<std::uint16_t>(count >> 32)),
        count_low_(static_cast<std::uint32_t>(count)),
        data_(data) {}

 private:
  // The count in two parts, so that the node takes 16 bytes.
  std::uint16_t count_high_;
  std::uint32_t count_low_;
  const std::uint8_t* data_;
};

class StringValue : public BytesValue {
 public:
  static constexpr std::uint32_t kTypeCode = kString;
  static constexpr unsigned kShift = 0;
  StringValue(const std::uint8_t* data, std::uint64_t count) : BytesValue(kString, data, count) {}
  std::string value() const { return std::string(reinterpret_cast<const char*>(data()), size()); }
};

class BinaryValue : public BytesValue {
 public:
  static constexpr std::uint32_t kTypeCode = kBinary;
  static constexpr unsigned kShift = 0;
  BinaryValue(const std::uint8_t* data, std::uint64_t count) : BytesValue(kBinary, data, count) {}
  std::vector<std::uint8_t> value() const {
    return std::vector<std::uint8_t>(data(), data() + size());
  }
};

// Wide strings: UTF-16 code units, each written high byte first.
class WStringValue : public BytesValue {
 public:
  static constexpr std::uint32_t kTypeCode = kWString;
  static constexpr unsigned kShift = 1;
  WStringValue(const std::uint8_t* data, std::uint64_t count) : BytesValue(kWString, data, count) {}
  std::wstring value() const;
};

// A string or byte vector node made by the interface: the node and the
// value's image form in one block, which the returned pointer holds.
ValuePtr NewBytesNode(const std::string& value);
ValuePtr NewBytesNode(const std::vector<std::uint8_t>& value);
ValuePtr NewBytesNode(const std::wstring& value);

// Reads an image into nodes allocated together (see ReadImage).
class Arena;

class ArrayValue final : public Value {
 public:
  // A node of count unset elements that owns its slots.
  explicit ArrayValue(std::uint32_t count = 0);
  // A node whose count slots, already constructed, live in the arena.
  ArrayValue(Arena* arena, ValuePtr* slots, std::uint32_t count)
      : Value(kArray), count_(count), arena_(arena), items_(slots) {}
  ~ArrayValue();
  ArrayValue(const ArrayValue&) = delete;
  ArrayValue& operator=(const ArrayValue&) = delete;
  bool Write(Writer& writer) const;
  std::uint32_t size() const { return count_; }
  const ValuePtr& item(std::uint32_t i) const { return items_[i]; }
  void SetItem(std::uint32_t i, ValuePtr node);

 private:
  // Whether items_ is a block of the node's own.
  bool owns_ = false;
  // Whether arena slots may hold counted nodes, set by the first change
  // (which also has the arena destroy the node); until then they hold only
  // arena nodes and need no destruction.
  bool holds_counts_ = false;
  std::uint32_t count_ = 0;
  Arena* arena_ = nullptr;
  ValuePtr* items_ = nullptr;
};

struct Entry {
  std::uint32_t id;
  ValuePtr value;
};

// Entries sorted by id in one block. A node read from an image keeps them
// where it read them, in the arena; a node made by the interface starts with
// room for one entry beside it (see NewContainerNode), and a block of its own
// takes over when that is full, as it does for a read node's first new id.
// Serializers write ids in ascending order, so a new entry usually goes last.
class ContainerValue final : public Value {
 public:
  // An empty node whose first capacity entries may go to room.
  ContainerValue(Entry* room, std::uint32_t capacity)
      : Value(kContainer), storage_(kRoom), capacity_(capacity), entries_(room) {}
  // A node of count entries read into the arena.
  ContainerValue(Arena* arena, Entry* entries, std::uint32_t count)
      : Value(kContainer), storage_(kArena), size_(count), arena_(arena), entries_(entries) {}
  ~ContainerValue();
  ContainerValue(const ContainerValue&) = delete;
  ContainerValue& operator=(const ContainerValue&) = delete;
  bool Write(Writer& writer) const;
  // The entry's node, or null when there is none.
  const ValuePtr* Find(std::uint32_t id) const;
  void Set(std::uint32_t id, ValuePtr node);

 private:
  enum Storage : std::uint8_t {
    kArena,  // read with the image; entries need no destruction until changed
    kRoom,   // room given by the node's owner
    kOwn,    // a block of the node's own
  };
  // Makes a gap for a new entry at position at and returns it, empty.
  Entry* Insert(std::uint32_t at);

  Storage storage_;
  // As for arrays: whether the entries in the arena may hold counted nodes.
  bool holds_counts_ = false;
  std::uint32_t size_ = 0;
  union {
    std::uint32_t capacity_;  // of the room or the block of its own
    Arena* arena_;            // while the entries are in the arena
  };
  Entry* entries_ = nullptr;
};

// A new empty container node made by the interface.
std::shared_ptr<ContainerValue> NewContainerNode();

// Reads an image into nodes allocated together in large blocks (string nodes
// with a copy of their bytes), all freed with the arena. Slots inside the
// arena hold its nodes without a reference count; a handle to one of them
// shares the arena's count instead.
// The root of the image, or null when it does not read. The root lives as
// long as the returned pointer.
std::shared_ptr<ContainerValue> ReadImage(const std::uint8_t* image, std::size_t size);

}  // namespace cctool::Serialization::StlDTree::detail
