// Value nodes of the in-memory tree and their image reader and writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"

namespace cctool::Serialization::StlDTree::detail {

// Writes into a buffer sized beforehand to the exact image size.
class Writer {
 public:
  Writer(std::uint8_t* begin, std::uint8_t* end) : p_(begin), end_(end) {}
  template <class T>
  bool WriteInt(T value) {
    if (static_cast<std::size_t>(end_ - p_) < sizeof(T)) return false;
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(value);
    for (std::size_t i = sizeof(T); i-- > 0;) {
      p_[i] = static_cast<std::uint8_t>(u & 0xFF);
      if constexpr (sizeof(T) > 1) u = static_cast<U>(u >> 8);
    }
    p_ += sizeof(T);
    return true;
  }
  bool WriteBytes(const void* data, std::size_t size) {
    if (static_cast<std::size_t>(end_ - p_) < size) return false;
    if (size) std::memcpy(p_, data, size);
    p_ += size;
    return true;
  }
  // The next size bytes to fill, or null without moving when fewer are left.
  std::uint8_t* Take(std::size_t size) {
    if (static_cast<std::size_t>(end_ - p_) < size) return nullptr;
    std::uint8_t* at = p_;
    p_ += size;
    return at;
  }
  bool AtEnd() const { return p_ == end_; }

 private:
  std::uint8_t* p_;
  std::uint8_t* end_;
};

// Reads from the image; every read fails without moving when too few bytes remain.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  std::size_t Remaining() const { return static_cast<std::size_t>(end_ - p_); }
  template <class T>
  bool ReadInt(T& value) {
    if (Remaining() < sizeof(T)) return false;
    using U = std::make_unsigned_t<T>;
    U u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      if constexpr (sizeof(T) > 1) u = static_cast<U>(u << 8);
      u = static_cast<U>(u | p_[i]);
    }
    p_ += sizeof(T);
    value = static_cast<T>(u);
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
    if (raw > Remaining() / min_item_size) return false;
    count = static_cast<std::uint32_t>(raw);
    return true;
  }
  int depth = 0;

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

class Value {
 public:
  virtual ~Value() = default;
  virtual std::uint32_t GetType() const = 0;
  // Bytes of the body, or UINT64_MAX when the node cannot be written.
  virtual std::uint64_t GetBinarySize() const = 0;
  virtual bool WriteBinary(Writer& writer) const = 0;
  virtual bool ReadBinary(Reader& reader) = 0;
};

using ValuePtr = std::shared_ptr<Value>;

inline constexpr std::uint64_t kUnwritable = UINT64_MAX;

template <class T, std::uint32_t Code>
class SimpleValueImpl final : public Value {
 public:
  static constexpr std::uint32_t kTypeCode = Code;
  explicit SimpleValueImpl(T value = T()) : value_(value) {}
  std::uint32_t GetType() const override { return Code; }
  std::uint64_t GetBinarySize() const override { return sizeof(T); }
  bool WriteBinary(Writer& writer) const override {
    if constexpr (std::is_same_v<T, bool>) {
      return writer.WriteInt<std::uint8_t>(value_ ? 1 : 0);
    } else {
      return writer.WriteInt(value_);
    }
  }
  bool ReadBinary(Reader& reader) override {
    if constexpr (std::is_same_v<T, bool>) {
      std::uint8_t b;
      if (!reader.ReadInt(b)) return false;
      value_ = b != 0;
      return true;
    } else {
      return reader.ReadInt(value_);
    }
  }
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

// Narrow strings and byte vectors: a 64-bit length, then the bytes.
template <class Container, std::uint32_t Code>
class BytesValueImpl final : public Value {
 public:
  static constexpr std::uint32_t kTypeCode = Code;
  BytesValueImpl() = default;
  explicit BytesValueImpl(Container value) : value_(std::move(value)) {}
  std::uint32_t GetType() const override { return Code; }
  std::uint64_t GetBinarySize() const override { return 8 + value_.size(); }
  bool WriteBinary(Writer& writer) const override {
    return writer.WriteInt<std::uint64_t>(value_.size()) &&
           writer.WriteBytes(value_.data(), value_.size());
  }
  bool ReadBinary(Reader& reader) override {
    std::uint32_t length;
    if (!reader.ReadCount(length, 1)) return false;
    const std::uint8_t* bytes = reader.Take(length);
    if (!bytes) return false;
    value_.assign(bytes, bytes + length);
    return true;
  }
  const Container& value() const { return value_; }

 private:
  Container value_;
};

using StringValue = BytesValueImpl<std::string, kString>;
using BinaryValue = BytesValueImpl<std::vector<std::uint8_t>, kBinary>;

// Wide strings: a 64-bit count of UTF-16 code units, each written high byte first.
class WStringValue final : public Value {
 public:
  static constexpr std::uint32_t kTypeCode = kWString;
  WStringValue() = default;
  explicit WStringValue(const std::wstring& value);
  std::uint32_t GetType() const override { return kWString; }
  std::uint64_t GetBinarySize() const override { return 8 + 2 * units_.size(); }
  bool WriteBinary(Writer& writer) const override;
  bool ReadBinary(Reader& reader) override;
  std::wstring value() const;

 private:
  // Kept in UTF-16 so that sizes and images come straight from it.
  std::u16string units_;
};

ValuePtr NewValue(std::uint32_t type_code);

class ArrayValue final : public Value {
 public:
  explicit ArrayValue(std::uint32_t count = 0) : items_(count) {}
  std::uint32_t GetType() const override { return kArray; }
  std::uint64_t GetBinarySize() const override;
  bool WriteBinary(Writer& writer) const override;
  bool ReadBinary(Reader& reader) override;
  std::vector<ValuePtr>& items() { return items_; }
  const std::vector<ValuePtr>& items() const { return items_; }

 private:
  std::vector<ValuePtr> items_;
};

class ContainerValue final : public Value {
 public:
  std::uint32_t GetType() const override { return kContainer; }
  std::uint64_t GetBinarySize() const override;
  bool WriteBinary(Writer& writer) const override;
  bool ReadBinary(Reader& reader) override;
  std::map<std::uint32_t, ValuePtr>& entries() { return entries_; }
  const std::map<std::uint32_t, ValuePtr>& entries() const { return entries_; }

 private:
  std::map<std::uint32_t, ValuePtr> entries_;
};

}  // namespace cctool::Serialization::StlDTree::detail
