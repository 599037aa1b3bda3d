// Text forms of numbers and byte vectors shared by the XML back ends: decimal
// 64-bit text, hexadecimal pairs (the MSXML-form files) and Base64 (the
// libxml2-form files). Failures raise cctool::Error named "Error".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cctool::text {

std::wstring ntos(std::int64_t value);
std::wstring ntos(std::uint64_t value);

// Hexadecimal text to int with the stream's rules; strict refuses anything
// after the number.
int ston_h(std::string_view text, bool strict);

std::string byte2hex(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> hex2byte(std::string_view text);

// RFC 4648 Base64 with "=" padding and no line breaks.
class base64_encoder {
 public:
  void feed(const std::uint8_t* data, std::size_t size, bool final);
  void feed(const std::vector<std::uint8_t>& bytes, bool final) {
    feed(bytes.data(), bytes.size(), final);
  }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::uint8_t pending_[3] = {};
  int count_ = 0;
  std::string out_;
};

class base64_decoder {
 public:
  explicit base64_decoder(bool ignore_invalid) : ignore_invalid_(ignore_invalid) {}
  // False on malformed input; the decoded bytes are kept only after a
  // successful final feed.
  bool feed(std::string_view text, bool final);
  // Replaces out with the decoded bytes.
  void take(std::vector<std::uint8_t>& out) {
    out.swap(out_);
    out_.clear();
  }

 private:
  bool ignore_invalid_;
  std::uint8_t pending_[4] = {};
  int count_ = 0;
  int padding_ = 0;
  std::vector<std::uint8_t> out_;
};

// Whole-buffer forms of the above. Decoding is strict.
std::string Base64Encode(const std::vector<std::uint8_t>& bytes);
bool Base64Decode(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace cctool::text
