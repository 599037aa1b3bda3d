#include "platform/askcred/credential_prompt.h"

#include "platform/base/guid.h"
#include "platform/rpc/marshal.h"

namespace platform::askcred {
namespace {

void WriteText(rpc::Writer& writer, std::u16string_view text) {
  writer.U32(static_cast<std::uint32_t>(text.size()));
  writer.Present(!text.empty());
  if (text.empty()) return;
  writer.U32(static_cast<std::uint32_t>(text.size()));
  for (char16_t unit : text) writer.U16(static_cast<std::uint16_t>(unit));
}

// A length, then a unique pointer to that many units.
bool ReadText(rpc::Reader& reader, std::uint32_t max_units, std::u16string* text) {
  std::uint32_t length = 0;
  bool present = false;
  if (!reader.U32(&length) || !reader.Present(&present) || length > max_units) return false;
  if (!present) {
    text->clear();
    return length == 0;
  }
  std::uint32_t count = 0;
  if (!reader.Count(&count, 2) || count != length) return false;
  std::u16string units(count, u'\0');
  for (auto& unit : units) {
    std::uint16_t value = 0;
    if (!reader.U16(&value)) return false;
    unit = static_cast<char16_t>(value);
  }
  WipeText(text);
  *text = std::move(units);
  return true;
}

}  // namespace

rpc::InterfaceId CredentialPromptInterface() {
  return {*ParseGuid(std::wstring_view(L"7DEEFA40-CFD6-4B75-A695-D2B3916D93DA")), 1, 0};
}

std::vector<std::uint8_t> EncodeCredentialRequest(std::u16string_view host) {
  rpc::Writer writer;
  WriteText(writer, host);
  writer.U16(0);
  return writer.take();
}

bool DecodeCredentialRequest(const std::vector<std::uint8_t>& bytes, std::u16string* host) {
  rpc::Reader reader(bytes);
  std::uint16_t reserved = 0;
  std::u16string read;
  if (!ReadText(reader, kMaxHostUnits, &read) || !reader.U16(&reserved) || !reader.AtEnd())
    return false;
  *host = std::move(read);
  return true;
}

std::vector<std::uint8_t> EncodeCredentialAnswer(const CredentialAnswer& answer) {
  rpc::Writer writer;
  WriteText(writer, answer.user);
  WriteText(writer, answer.password);
  writer.U32(static_cast<std::uint32_t>(answer.result));
  return writer.take();
}

bool DecodeCredentialAnswer(const std::vector<std::uint8_t>& bytes, CredentialAnswer* answer) {
  rpc::Reader reader(bytes);
  CredentialAnswer read;
  std::uint32_t result = 0;
  const bool ok = ReadText(reader, kMaxCredentialUnits, &read.user) &&
                  ReadText(reader, kMaxCredentialUnits, &read.password) && reader.U32(&result) &&
                  reader.AtEnd();
  if (!ok) {
    WipeText(&read.password);
    return false;
  }
  read.result = static_cast<std::int32_t>(result);
  WipeText(&answer->password);
  *answer = std::move(read);
  return true;
}

void WipeText(std::u16string* text) {
  // Through a volatile pointer: a store to memory about to be freed is
  // otherwise a dead store the compiler may drop.
  volatile char16_t* units = text->data();
  for (std::size_t i = 0; i < text->size(); ++i) units[i] = u'\0';
  text->clear();
}

}  // namespace platform::askcred
