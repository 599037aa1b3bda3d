#include "extlib/cctool/include/cctool/text/codecs.h"

#include <cctype>
#include <sstream>

#include "extlib/cctool/include/cctool/error.h"

namespace cctool::text {

namespace {
template <class T>
std::wstring NumberText(T value) {
  std::wostringstream stream;
  stream << value;
  if (!stream) ThrowError(0, "ntos(): conversion failed", __FILE__, __LINE__);
  return stream.str();
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::wstring ntos(std::int64_t value) {
  return NumberText(static_cast<long long>(value));
}
std::wstring ntos(std::uint64_t value) {
  return NumberText(static_cast<unsigned long long>(value));
}

int ston_h(std::string_view text, bool strict) {
  std::istringstream stream{std::string(text)};
  stream >> std::hex;
  int value = 0;
  stream >> value;
  if (stream.fail()) ThrowError(0, "ston_h(): conversion failed", __FILE__, __LINE__);
  if (strict) {
    char extra;
    if (stream.get(extra)) ThrowError(0, "ston_h(): conversion failed", __FILE__, __LINE__);
  }
  return value;
}

std::string byte2hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

std::vector<std::uint8_t> hex2byte(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  if (text.empty()) return bytes;
  if (text.size() % 2 != 0) ThrowError(0, "hex2byte(): invalid length", __FILE__, __LINE__);
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string_view pair = text.substr(i, 2);
    const int value = ston_h(pair, true);
    if (value < 0) ThrowError(0, "hex2byte(): negative", __FILE__, __LINE__);
    // The stream accepts forms like " 5" or "+5"; only two hexadecimal digits
    // re-encode to the same pair.
    std::string lower(pair);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != byte2hex({static_cast<std::uint8_t>(value)}))
      ThrowError(0, "hex2byte(): invalid symbols", __FILE__, __LINE__);
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

void base64_encoder::feed(const std::uint8_t* data, std::size_t size, bool final) {
  out_.reserve(out_.size() + (size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; ++i) {
    pending_[count_++] = data[i];
    if (count_ == 3) {
      out_.push_back(kAlphabet[pending_[0] >> 2]);
      out_.push_back(kAlphabet[((pending_[0] & 0x03) << 4) | (pending_[1] >> 4)]);
      out_.push_back(kAlphabet[((pending_[1] & 0x0F) << 2) | (pending_[2] >> 6)]);
      out_.push_back(kAlphabet[pending_[2] & 0x3F]);
      count_ = 0;
    }
  }
  if (final && count_ > 0) {
    out_.push_back(kAlphabet[pending_[0] >> 2]);
    if (count_ == 1) {
      out_.push_back(kAlphabet[(pending_[0] & 0x03) << 4]);
      out_ += "==";
    } else {
      out_.push_back(kAlphabet[((pending_[0] & 0x03) << 4) | (pending_[1] >> 4)]);
      out_.push_back(kAlphabet[(pending_[1] & 0x0F) << 2]);
      out_ += "=";
    }
    count_ = 0;
  }
}

bool base64_decoder::feed(std::string_view text, bool final) {
  for (char c : text) {
    if (c == '=') {
      if (++padding_ > 2) return false;
      continue;
    }
    const int value = Base64Value(c);
    if (value < 0) {
      if (ignore_invalid_) continue;
      return false;
    }
    if (padding_ > 0) return false;
    pending_[count_++] = static_cast<std::uint8_t>(value);
    if (count_ == 4) {
      out_.push_back(static_cast<std::uint8_t>((pending_[0] << 2) | (pending_[1] >> 4)));
      out_.push_back(static_cast<std::uint8_t>((pending_[1] << 4) | (pending_[2] >> 2)));
      out_.push_back(static_cast<std::uint8_t>((pending_[2] << 6) | pending_[3]));
      count_ = 0;
    }
  }
  if (final) {
    if (count_ == 2 && padding_ == 2) {
      out_.push_back(static_cast<std::uint8_t>((pending_[0] << 2) | (pending_[1] >> 4)));
    } else if (count_ == 3 && padding_ == 1) {
      out_.push_back(static_cast<std::uint8_t>((pending_[0] << 2) | (pending_[1] >> 4)));
      out_.push_back(static_cast<std::uint8_t>((pending_[1] << 4) | (pending_[2] >> 2)));
    } else if (count_ != 0) {
      return false;
    }
    count_ = 0;
    padding_ = 0;
  }
  return true;
}

std::string Base64Encode(const std::vector<std::uint8_t>& bytes) {
  base64_encoder encoder;
  encoder.feed(bytes, true);
  return encoder.take();
}

bool Base64Decode(std::string_view text, std::vector<std::uint8_t>& out) {
  base64_decoder decoder(false);
  if (!decoder.feed(text, true)) return false;
  decoder.take(out);
  return true;
}

}  // namespace cctool::text
