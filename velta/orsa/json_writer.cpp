#include "velta/orsa/json_writer.h"

#include <charconv>
#include <type_traits>

namespace VELTA::Messages::OrsaServer {
namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void PutUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The scalar value at text[i], moving i past what it read.
std::uint32_t NextScalar(std::wstring_view text, std::size_t& i) {
  const auto c = static_cast<std::uint32_t>(text[i++]);
  if (IsHighSurrogate(c) && i < text.size() &&
      IsLowSurrogate(static_cast<std::uint32_t>(text[i]))) {
    const auto low = static_cast<std::uint32_t>(text[i++]);
    return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
  }
  if (IsHighSurrogate(c) || IsLowSurrogate(c) || c > 0x10FFFF) return kReplacement;
  return c;
}

// The scalar value of the UTF-8 sequence at text[i] (U+FFFD for one bad
// byte), moving i past what it read.
std::uint32_t NextUtf8(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i++]);
  if (b0 < 0x80) return b0;
  int length = 0;
  std::uint32_t c = 0, minimum = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 1, c = b0 & 0x1F, minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 2, c = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 3, c = b0 & 0x07, minimum = 0x10000;
  } else {
    return kReplacement;
  }
  if (i + length > text.size()) return kReplacement;
  for (int k = 0; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return kReplacement;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < minimum || c > 0x10FFFF || IsHighSurrogate(c) || IsLowSurrogate(c)) return kReplacement;
  i += length;
  return c;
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
  for (const char c : text) AppendCodePoint(static_cast<unsigned char>(c));
  out_.push_back('"');
}

void JsonWriter::Int(std::int64_t value) {
  Separate();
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
