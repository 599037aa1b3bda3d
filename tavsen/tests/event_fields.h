// A reader of an event's data items in their order, for the event tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace tavsen::testing {

// Reads the data items of an event in order.
class EventFields {
 public:
  explicit EventFields(const std::vector<uint8_t>& data) : data_(data) {}
  std::u16string Text() {
    const USHORT chars = Get<USHORT>();
    std::u16string text(chars, u'\0');
    if (Fits(chars * 2u)) std::memcpy(text.data(), data_.data() + at_, chars * 2u);
    at_ += chars * 2u;
    return text;
  }
  template <class T>
  T Get() {
    T value{};
    if (Fits(sizeof value)) std::memcpy(&value, data_.data() + at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  std::vector<uint8_t> Bytes(size_t count) {
    std::vector<uint8_t> bytes;
    if (Fits(count)) bytes.assign(data_.begin() + at_, data_.begin() + at_ + count);
    at_ += count;
    return bytes;
  }
  bool AtEnd() const { return at_ == data_.size(); }

 private:
  bool Fits(size_t count) const { return at_ + count <= data_.size(); }
  const std::vector<uint8_t>& data_;
  size_t at_ = 0;
};

}  // namespace tavsen::testing
