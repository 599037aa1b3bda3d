/*
 * Builds JSON text by appending to one borrowed string. Values, names and opening brackets first
 * pass through Separate, which uses the flags of the open containers and the after-key flag to
 * decide whether a comma is due. Wide and UTF-8 strings are copied in runs of plain characters,
 * and whatever stops a run is decoded to one code point and escaped or encoded as UTF-8. The
 * caller keeps the order of calls: a key needs its value next, and an opened container its
 * matching close.
 */
#include "velta/orsa/json_writer.h"

#include <charconv>
#include <type_traits>

#include "platform/base/text.h"

namespace VELTA::Messages::OrsaServer {
namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(std::uint32_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(std::uint32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

void PutUtf8(std::string& out, std::uint32_t c) {
  platform::AppendUtf8CodePoint(out, c);
}

// The scalar value at text[i], moving i past what it read.
std::uint32_t NextScalar(std::wstring_view text, std::size_t& i) {
  const auto c = static_cast<std::uint32_t>(text[i++]);
  // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate at the
  // very end has no partner and falls through to the replacement.
  if (IsHighSurrogate(c) && i < text.size() &&
      IsLowSurrogate(static_cast<std::uint32_t>(text[i]))) {
    const auto low = static_cast<std::uint32_t>(text[i++]);
    return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
  }
  if (IsHighSurrogate(c) || IsLowSurrogate(c) || c > 0x10FFFF) return kReplacement;
  return c;
}

// The scalar value of the UTF-8 sequence at text[i] (U+FFFD for a bad
// one), moving i past what it read.
std::uint32_t NextUtf8(std::string_view text, std::size_t& i) {
  char32_t c = 0;
  return platform::DecodeUtf8At(text, i, c) ? c : kReplacement;
}

// Characters written as they are: printable ASCII but the quote and the
// backslash.
template <class Char>
bool IsPlain(Char c) {
  const auto u = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(c));
  return u >= 0x20 && u < 0x80 && u != '"' && u != '\\';
}

// Appends the plain run that starts at text[i] in one step, moving i past it.
template <class Char>
void AppendPlainRun(std::string& out, std::basic_string_view<Char> text, std::size_t& i) {
  // The run is measured first, so the string grows once rather than per character. An empty run
  // leaves both `out` and i as they were.
  std::size_t end = i;
  while (end < text.size() && IsPlain(text[end])) ++end;
  if (end == i) return;
  const std::size_t at = out.size();
  out.resize(at + (end - i));
  char* p = out.data() + at;
  for (; i < end; ++i) *p++ = static_cast<char>(text[i]);
}

}  // namespace

void AppendUtf8(std::string& out, std::wstring_view text) {
  for (std::size_t i = 0; i < text.size();) PutUtf8(out, NextScalar(text, i));
}

// The comma goes before a value, not after it, so none is left at the end: in an array, 1 then 2
// gives `1` and then `,2`. The value right after a key takes no comma, as the key has already had
// its own.
void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (filled_.empty()) return;
  if (filled_.back()) out_.push_back(',');
  filled_.back() = 1;
}

void JsonWriter::Open(char bracket) {
  // Before the new flag is pushed, since the comma belongs to the enclosing container.
  Separate();
  out_.push_back(bracket);
  filled_.push_back(0);
}

void JsonWriter::Close(char bracket) {
  out_.push_back(bracket);
  filled_.pop_back();
}

void JsonWriter::Key(std::string_view name) {
  Separate();
  out_.push_back('"');
  out_.append(name);
  out_.append("\":");
  after_key_ = true;
}

void JsonWriter::Utf8Key(std::string_view name) {
  Utf8String(name);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::AppendCodePoint(std::uint32_t c) {
  switch (c) {
    case '"':
      out_.append("\\\"");
      return;
    case '\\':
      out_.append("\\\\");
      return;
    case '\b':
      out_.append("\\b");
      return;
    case '\f':
      out_.append("\\f");
      return;
    case '\n':
      out_.append("\\n");
      return;
    case '\r':
      out_.append("\\r");
      return;
    case '\t':
      out_.append("\\t");
      return;
    default:
      break;
  }
  if (c < 0x20) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out_.append(escaped, sizeof escaped);
    return;
  }
  PutUtf8(out_, c);
}

void JsonWriter::String(std::wstring_view text) {
  Separate();
  out_.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    AppendPlainRun(out_, text, i);
    if (i < text.size()) AppendCodePoint(NextScalar(text, i));
  }
  out_.push_back('"');
}

void JsonWriter::Utf8String(std::string_view text) {
  Separate();
  out_.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    AppendPlainRun(out_, text, i);
    if (i < text.size()) AppendCodePoint(NextUtf8(text, i));
  }
  out_.push_back('"');
}

void JsonWriter::Latin1String(std::string_view text) {
  Separate();
  out_.push_back('"');
  // The unsigned cast keeps byte 0xE9 at 233, written as the two bytes C3 A9; a negative char
  // would turn into a huge code point.
  for (const char c : text) AppendCodePoint(static_cast<unsigned char>(c));
  out_.push_back('"');
}

void JsonWriter::Int(std::int64_t value) {
  Separate();
  // The longest value, -9223372036854775808, has 20 characters, so to_chars cannot run out of
  // room.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

void JsonWriter::UInt(std::uint64_t value) {
  Separate();
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

void JsonWriter::Bool(bool value) {
  Separate();
  out_.append(value ? "true" : "false");
}

void JsonWriter::Raw(std::string_view json) {
  Separate();
  out_.append(json);
}

}  // namespace VELTA::Messages::OrsaServer
