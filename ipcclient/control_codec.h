// Field-by-field encoding of the control interface's parameter records, the
// same code on both ends. A record lists its fields once, in wire order,
// through a static Fields(self, visitor); the Encoder writes them and the
// Decoder reads them back, checking every count against the bytes left.
//
// Forms: integers little-endian at their width; wide text as a 32-bit count
// of UTF-16 units and the units (no terminator; count 0 stands for the null
// pointer too); byte buffers as a 32-bit size and the bytes; arrays as a
// 32-bit count and the elements; a unique pointer to a record as a presence
// byte and the record.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/rpc/marshal.h"

namespace VELTA::ControlRpc {

using Bytes = std::vector<std::uint8_t>;

// A fixed array of UTF-16 units, sent whole.
template <std::size_t N>
struct FixedUnits {
  std::array<char16_t, N> units{};
  bool operator==(const FixedUnits&) const = default;
};

template <class R>
concept Record = requires(R& r, int& v) {
  R::Fields(r, v);
};

class Encoder {
 public:
  void operator()(std::int16_t v) { w_.U16(static_cast<std::uint16_t>(v)); }
  void operator()(std::uint16_t v) { w_.U16(v); }
  void operator()(std::int32_t v) { w_.U32(static_cast<std::uint32_t>(v)); }
  void operator()(std::uint32_t v) { w_.U32(v); }
  void operator()(std::int64_t v) { w_.U64(static_cast<std::uint64_t>(v)); }
  void operator()(std::uint64_t v) { w_.U64(v); }
  void operator()(const std::wstring& text) { w_.WideString(text); }
  void operator()(const Bytes& bytes) { w_.Bytes(bytes); }
  template <std::size_t N>
  void operator()(const FixedUnits<N>& fixed) {
    for (char16_t u : fixed.units) w_.U16(static_cast<std::uint16_t>(u));
  }
  template <class T>
  void operator()(const std::vector<T>& items) {
    w_.U32(static_cast<std::uint32_t>(items.size()));
    for (const T& item : items) (*this)(item);
  }
  template <Record R>
  void operator()(const std::optional<R>& item) {
    w_.Present(item.has_value());
    if (item) (*this)(*item);
  }
  template <Record R>
  void operator()(const R& record) {
    R::Fields(record, *this);
  }
  // A text whose count and units stand apart in a record, with other fields
  // between them: Length writes the count, Units the units.
  void Length(const std::wstring& text);
  void Units(const std::wstring& text);

  std::vector<std::uint8_t> take() { return w_.take(); }

 private:
  platform::rpc::Writer w_;
};

class Decoder {
 public:
  explicit Decoder(const std::vector<std::uint8_t>& bytes) : r_(bytes) {}
  Decoder(const std::uint8_t* data, std::size_t size) : r_(data, size) {}

  void operator()(std::int16_t& v) { Integer(v); }
  void operator()(std::uint16_t& v) { Integer(v); }
  void operator()(std::int32_t& v) { Integer(v); }
  void operator()(std::uint32_t& v) { Integer(v); }
  void operator()(std::int64_t& v) { Integer(v); }
  void operator()(std::uint64_t& v) { Integer(v); }
  void operator()(std::wstring& text) { r_.WideString(&text); }
  void operator()(Bytes& bytes) { r_.Bytes(&bytes); }
  template <std::size_t N>
  void operator()(FixedUnits<N>& fixed) {
    for (char16_t& u : fixed.units) {
      std::uint16_t v = 0;
      r_.U16(&v);
      u = static_cast<char16_t>(v);
    }
  }
  template <class T>
  void operator()(std::vector<T>& items) {
    std::uint32_t count = 0;
    if (!r_.Count(&count, MinimumSize<T>())) return;
    std::vector<T> read;
    read.reserve(count);
    for (std::uint32_t i = 0; i < count && r_.ok(); ++i) (*this)(read.emplace_back());
    if (r_.ok()) items = std::move(read);
  }
  template <Record R>
  void operator()(std::optional<R>& item) {
    bool present = false;
    if (!r_.Present(&present)) return;
    if (!present) {
      item.reset();
      return;
    }
    (*this)(item.emplace());
  }
  template <Record R>
  void operator()(R& record) {
    R::Fields(record, *this);
  }
  void Length(const std::wstring& text);
  void Units(std::wstring& text);

  // Every field read and nothing left over.
  bool Complete() const { return r_.AtEnd() && !split_pending_; }
  bool ok() const { return r_.ok(); }

 private:
  template <class T>
  void Integer(T& v) {
    using U = std::make_unsigned_t<T>;
    U u = 0;
    bool read = false;
    if constexpr (sizeof(T) == 2) read = r_.U16(&u);
    if constexpr (sizeof(T) == 4) read = r_.U32(&u);
    if constexpr (sizeof(T) == 8) read = r_.U64(&u);
    if (read) v = static_cast<T>(u);
  }
  // The fewest bytes one element takes (its encoding with every text and
  // array empty): bounds an array's count before any element is made, so a
  // count never reserves more elements than the frame could hold.
  template <class T>
  static std::size_t MinimumSize();

  platform::rpc::Reader r_;
  std::uint32_t split_count_ = 0;
  bool split_pending_ = false;
};

template <class R>
std::vector<std::uint8_t> Encode(const R& record) {
  Encoder e;
  e(record);
  return e.take();
}

template <class T>
std::size_t Decoder::MinimumSize() {
  if constexpr (std::is_integral_v<T>) {
    return sizeof(T);
  } else {
    static const std::size_t size = std::max<std::size_t>(1, Encode(T{}).size());
    return size;
  }
}

// False, and `record` partly written, when the bytes do not hold exactly one record.
template <class R>
bool Decode(const std::vector<std::uint8_t>& bytes, R& record) {
  Decoder d(bytes);
  d(record);
  return d.Complete();
}

}  // namespace VELTA::ControlRpc
