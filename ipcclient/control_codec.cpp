#include "ipcclient/control_codec.h"

#include "platform/base/text.h"

namespace VELTA::ControlRpc {

void Encoder::Length(const std::wstring& text) {
  w_.U32(static_cast<std::uint32_t>(platform::ToUtf16(text).size()));
}

void Encoder::Units(const std::wstring& text) {
  for (char16_t u : platform::ToUtf16(text)) w_.U16(static_cast<std::uint16_t>(u));
}

void Decoder::Length(const std::wstring&) {
  split_pending_ = r_.U32(&split_count_);
}

void Decoder::Units(std::wstring& text) {
  if (!split_pending_) return;
  split_pending_ = false;
  std::u16string units;
  // A count that does not fit the bytes left fails the reader before
  // anything is made of it (a read past the end copies nothing).
  if (split_count_ > r_.remaining() / 2) {
    r_.Raw(nullptr, r_.remaining() + 1);
    return;
  }
  units.resize(split_count_);
  for (char16_t& u : units) {
    std::uint16_t v = 0;
    r_.U16(&v);
    u = static_cast<char16_t>(v);
  }
  if (r_.ok()) text = platform::FromUtf16(units);
}

}  // namespace VELTA::ControlRpc
