// The JSON text of the central server's documents, written straight into one
// UTF-8 string: wide text is converted on the way and escaped once. Every
// control character, quote and backslash is escaped; a code point that is not
// a Unicode scalar value (a lone surrogate of a file name, a value beyond
// U+10FFFF) becomes U+FFFD, so the text is always valid UTF-8 and valid JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace VELTA::Messages::OrsaServer {

class JsonWriter {
 public:
  // Appends to `out`, which the writer borrows.
  explicit JsonWriter(std::string& out) : out_(out) {}

  // Forgets the open containers, as a fresh writer over the same text.
  void Reset() {
    filled_.clear();
    after_key_ = false;
  }

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // A member name: ASCII names of our own, written without escaping.
  void Key(std::string_view name);
  // A member name of outside data, as UTF-8: escaped like a string.
  void Utf8Key(std::string_view name);

  void String(std::wstring_view text);
  // Narrow text read as UTF-8; bytes that are not UTF-8 become U+FFFD.
  void Utf8String(std::string_view text);
  // Narrow text of single bytes, each the code point of its value (Latin-1).
  void Latin1String(std::string_view text);
  void Int(std::int64_t value);
  void UInt(std::uint64_t value);
  void Bool(bool value);
  // A value already in JSON form (a validated number text).
  void Raw(std::string_view json);

  // Key and value together.
  void Member(std::string_view name, std::wstring_view text) { Key(name), String(text); }
  void MemberInt(std::string_view name, std::int64_t value) { Key(name), Int(value); }
  void MemberUInt(std::string_view name, std::uint64_t value) { Key(name), UInt(value); }
  void MemberBool(std::string_view name, bool value) { Key(name), Bool(value); }
  void MemberAscii(std::string_view name, std::string_view text) { Key(name), Utf8String(text); }

 private:
  void Separate();
  void Open(char bracket);
  void Close(char bracket);
  void AppendCodePoint(std::uint32_t code_point);

  std::string& out_;
  // One flag per open container: whether it holds a value yet.
  std::string filled_;
  bool after_key_ = false;
};

// Appends the UTF-8 form of wide text to `out`; code points that are not
// Unicode scalar values become U+FFFD and a high surrogate followed by a low
// one is read as the pair it is.
void AppendUtf8(std::string& out, std::wstring_view text);

}  // namespace VELTA::Messages::OrsaServer
