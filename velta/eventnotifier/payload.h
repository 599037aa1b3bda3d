// The user data of a product event: one value per template field, encoded as
// the catalogue's in-types ask (UInt32/UInt64 little-endian, UTF-16LE with its
// NUL, AnsiString with its NUL, Binary exactly as long as its length field),
// and the insertion strings of its classic event-log copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/etw/etw.h"
#include "velta/eventnotifier/event_catalogue.h"

namespace VELTA::BL::product_events {

// How a field shows in the event log: numbers as unsigned or signed decimal
// text, or the field left as an empty (or fixed) string.
enum class LogForm : std::uint8_t { kUnsigned, kSigned32, kSigned64, kEmpty, kZero };

// A field's value; the catalogue's in-type says which member counts. Texts and
// bytes are borrowed from the caller's record for the length of the write.
struct Field {
  std::uint64_t number = 0;
  const std::wstring* text = nullptr;  // UnicodeString; null is sent as "NULL"
  std::string_view ansi;               // AnsiString
  bool has_ansi = false;
  const std::uint8_t* bytes = nullptr;  // Binary, `number` bytes long
  LogForm log = LogForm::kUnsigned;
};

constexpr Field Number(std::uint64_t value, LogForm log = LogForm::kUnsigned) {
  Field f;
  f.number = value;
  f.log = log;
  return f;
}
constexpr Field Signed32(std::uint32_t value) {
  return Number(value, LogForm::kSigned32);
}
inline Field Text(const std::wstring& value, LogForm log = LogForm::kUnsigned) {
  Field f;
  f.text = &value;
  f.log = log;
  return f;
}
inline Field Ansi(std::string_view value) {
  Field f;
  f.ansi = value;
  f.has_ansi = true;
  return f;
}
// A Binary field; its length field is written by the caller beside it.
inline Field Bytes(const std::uint8_t* data, std::size_t size, LogForm log = LogForm::kEmpty) {
  Field f;
  f.bytes = data;
  f.number = size;
  f.log = log;
  return f;
}

inline constexpr std::size_t kMaxFields = 12;

// Names an event whose field in-types are known where its writer is compiled.
template <USHORT kId>
struct EventId {};

// The data descriptors of one event, with the UTF-16 copies of its texts.
// Lives on the writer's stack for one write.
class EncodedEvent {
 public:
  // Fields in the in-types of the row.
  EncodedEvent(const EventRow& row, const Field* fields, std::size_t count);
  // The same, with the in-types of event kId chosen when compiled: a writer
  // walks no type list at write time.
  template <USHORT kId, std::size_t N>
  EncodedEvent(EventId<kId>, const std::array<Field, N>& fields) {
    static constexpr std::string_view kTypes = RowOf(kId).fields;
    static_assert(kTypes.size() == N && N <= kMaxFields, "one field per template field");
    Start(N);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (Put<kTypes[I]>(kTypes, fields.data(), I), ...);
    }(std::make_index_sequence<N>{});
  }
  EncodedEvent(const EncodedEvent&) = delete;
  EncodedEvent& operator=(const EncodedEvent&) = delete;

  ULONG count() const { return count_; }
  EVENT_DATA_DESCRIPTOR* data() { return descriptors_.items; }
  // The user data as one byte string, as a consumer receives it.
  std::vector<std::uint8_t> Joined() const;

 private:
  void Start(std::size_t count) {
    count_ = static_cast<ULONG>(count);
    unit_ = inline_units_.data();
    unit_end_ = unit_ + inline_units_.size();
    byte_ = inline_bytes_.data();
    byte_end_ = byte_ + inline_bytes_.size();
  }
  // Field i of in-type kType ('u', 'q', 'w', 'a' or 'b').
  template <char kType>
  void Put(std::string_view types, const Field* fields, std::size_t i) {
    const Field& f = fields[i];
    if constexpr (kType == 'u') {
      // Little-endian host: the low half of the stored 64-bit value.
      Describe(i, &f.number, 4);
    } else if constexpr (kType == 'q') {
      Describe(i, &f.number, 8);
    } else if constexpr (kType == 'w') {
      PutText(types, fields, i);
    } else if constexpr (kType == 'a') {
      PutAnsi(types, fields, i);
    } else {
      static_assert(kType == 'b', "unknown in-type");
      Describe(i, f.bytes, f.bytes != nullptr ? f.number : 0);
    }
  }
  void PutText(std::string_view types, const Field* fields, std::size_t i);
  void PutAnsi(std::string_view types, const Field* fields, std::size_t i);
  // Moves field `from` and the rest to one allocation of their worst case.
  void Spill(std::string_view types, const Field* fields, std::size_t from);
  void Describe(std::size_t i, const void* data, std::size_t size) {
    EVENT_DATA_DESCRIPTOR* d = std::construct_at(descriptors_.items + i);
    d->Ptr = reinterpret_cast<ULONGLONG>(data);
    d->Size = static_cast<ULONG>(size);
  }

  ULONG count_ = 0;
  // Set up to count_ only: the rest stay unconstructed, as clearing them
  // all cost a writer more than its bit test and activity id together.
  union Descriptors {
    Descriptors() {}
    EVENT_DATA_DESCRIPTOR items[kMaxFields];
  } descriptors_;
  // The texts' UTF-16 (and ANSI) copies: on the stack for the usual sizes,
  // the rest of an event in one allocation of its worst case otherwise, so
  // nothing moves once a descriptor points at it. The cursors run from the
  // inline buffers to the allocation.
  char16_t* unit_ = nullptr;
  char16_t* unit_end_ = nullptr;
  char* byte_ = nullptr;
  char* byte_end_ = nullptr;
  std::array<char16_t, 512> inline_units_;
  std::vector<char16_t> heap_units_;
  std::array<char, 128> inline_bytes_;
  std::vector<char> heap_bytes_;
};

// The classic event-log strings: template fields in order, texts as they
// are, numbers as decimal text by each field's form.
std::vector<std::wstring> InsertionStrings(const EventRow& row, const Field* fields,
                                           std::size_t count);

}  // namespace VELTA::BL::product_events
