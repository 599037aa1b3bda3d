#include "platform/esent/key.h"

namespace platform::esent {

std::optional<std::size_t> FixedSize(JET_COLTYP type) {
  switch (type) {
    case JET_coltypBit:
    case JET_coltypUnsignedByte:
      return 1;
    case JET_coltypShort:
      return 2;
    case JET_coltypLong:
      return 4;
    case JET_coltypCurrency:
      return 8;
    case JET_coltypBinary:
    case JET_coltypText:
    case JET_coltypLongBinary:
    case JET_coltypLongText:
      return 0;
    default:
      return std::nullopt;
  }
}

namespace {

constexpr char kNullHeader = '\x00';
constexpr char kValueHeader = '\x7F';

void AppendBigEndian(std::string& out, std::string_view little_endian, bool flip_sign) {
  for (std::size_t i = little_endian.size(); i-- > 0;) {
    auto byte = static_cast<unsigned char>(little_endian[i]);
    if (flip_sign && i + 1 == little_endian.size()) byte ^= 0x80;
    out.push_back(static_cast<char>(byte));
  }
}

void AppendEscaped(std::string& out, std::string_view bytes, bool fold_case) {
  for (char c : bytes) {
    if (fold_case && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
    if (c == '\0') out.push_back('\xFF');
  }
  out.push_back('\0');
  out.push_back('\0');
}

}  // namespace

JET_ERR AppendKeySegment(std::string& key, JET_COLTYP type, bool descending,
                         std::optional<std::string_view> value) {
  auto fixed = FixedSize(type);
  if (!fixed) return JET_errInvalidColumnType;
  if (value && *fixed != 0 && value->size() != *fixed) return JET_errInvalidBufferSize;
  // The segment is written in place, after the segments before it.
  const std::size_t start = key.size();
  if (!value) {
    key.push_back(kNullHeader);
  } else {
    key.push_back(kValueHeader);
    switch (type) {
      case JET_coltypBit:
        key.push_back((*value)[0] != 0 ? '\xFF' : '\x00');
        break;
      case JET_coltypUnsignedByte:
        key.push_back((*value)[0]);
        break;
      case JET_coltypShort:
      case JET_coltypLong:
      case JET_coltypCurrency:
        AppendBigEndian(key, *value, true);
        break;
      case JET_coltypText:
      case JET_coltypLongText:
        AppendEscaped(key, *value, true);
        break;
      default:
        AppendEscaped(key, *value, false);
        break;
    }
  }
  if (descending) {
    for (std::size_t i = start; i < key.size(); ++i) {
      key[i] = static_cast<char>(~static_cast<unsigned char>(key[i]));
    }
  }
  return JET_errSuccess;
}

void CutKey(std::string& key) {
  if (key.size() > kMaxKeySize) key.resize(kMaxKeySize);
}

std::optional<std::string> PrefixSuccessor(std::string_view prefix) {
  std::string out(prefix);
  while (!out.empty() && static_cast<unsigned char>(out.back()) == 0xFF) out.pop_back();
  if (out.empty()) return std::nullopt;
  out.back() = static_cast<char>(static_cast<unsigned char>(out.back()) + 1);
  return out;
}

}  // namespace platform::esent
