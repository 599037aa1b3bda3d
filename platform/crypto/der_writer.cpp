// DER writing and the small shared helpers of the store, key and certificate
// calls: digests, hexadecimal names and state files read as bytes.
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/base/host_state.h"
#include "platform/base/time.h"
#include "platform/crypto/cryptmsg.h"
#include "platform/crypto/der_detail.h"

namespace platform::crypto::detail {

namespace {
void Append(Der& out, std::span<const std::uint8_t> more) {
  out.insert(out.end(), more.begin(), more.end());
}
}  // namespace

// The length takes one byte below 128, and otherwise a count byte followed by the length itself.
// Content of 5 bytes gets 05, 128 bytes get 81 80, and 300 bytes get 82 01 2C.
Der DerElement(std::uint8_t tag, std::span<const std::uint8_t> content) {
  Der out{tag};
  const std::size_t size = content.size();
  if (size < 0x80) {
    out.push_back(static_cast<std::uint8_t>(size));
  } else {
    Der length;
    // Inserting at the front turns the low-byte-first loop into big-endian order and leaves no
    // leading zero byte, which DER forbids.
    for (std::size_t s = size; s != 0; s >>= 8) length.insert(length.begin(), s & 0xFF);
    out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
    Append(out, length);
  }
  Append(out, content);
  return out;
}

// Parts must already be encoded elements, since they are joined as they stand. An empty part adds
// nothing, which SpkiDer uses for an algorithm without parameters.
Der DerWrap(std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t tag) {
  Der content;
  for (const auto& part : parts) Append(content, part);
  return DerElement(tag, content);
}

Der DerOid(std::string_view dotted) {
  const std::string text(dotted);
  ASN1_OBJECT* obj = OBJ_txt2obj(text.c_str(), 1);
  if (obj == nullptr) return {};
  const int size = i2d_ASN1_OBJECT(obj, nullptr);
  Der der(static_cast<std::size_t>(std::max(size, 0)));
  unsigned char* w = der.data();
  if (size > 0) i2d_ASN1_OBJECT(obj, &w);
  ASN1_OBJECT_free(obj);
  return der;
}

// Leading zero bytes are dropped, then one is put back where the top bit would make the number
// negative. 00 00 80 becomes 02 02 00 80, 00 7F becomes 02 01 7F, and empty input becomes 02 01
// 00.
Der DerUnsigned(std::span<const std::uint8_t> big_endian, std::uint8_t tag) {
  std::size_t first = 0;
  while (first + 1 < big_endian.size() && big_endian[first] == 0) ++first;
  Der content;
  if (big_endian.empty() || (big_endian[first] & 0x80) != 0) content.push_back(0);
  content.insert(content.end(), big_endian.begin() + static_cast<std::ptrdiff_t>(first),
                 big_endian.end());
  if (content.empty()) content.push_back(0);
  return DerElement(tag, content);
}

// The content starts with the count of unused bits in its last byte. 06 00 loses its zero byte,
// and 06 ends in one zero bit, giving 03 02 01 06. With no bit set the result is 03 01 00.
Der DerNamedBits(std::span<const std::uint8_t> bits, std::uint8_t tag) {
  std::size_t size = bits.size();
  while (size > 0 && bits[size - 1] == 0) --size;
  Der content{0};
  if (size > 0) {
    const std::uint8_t last = bits[size - 1];
    content[0] = static_cast<std::uint8_t>(__builtin_ctz(last));
    content.insert(content.end(), bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(size));
  }
  return DerElement(tag, content);
}

Der DerTime(std::uint64_t file_time) {
  const std::time_t seconds = static_cast<std::time_t>(FileTimeToUnixSeconds(file_time));
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return {};
  const int year = tm.tm_year + 1900;
  if (year < 1 || year > 9999) return {};
  char text[32];
  // A two-digit year covers only this window: 50 to 99 stand for 1950 to 1999, and 00 to 49 for
  // 2000 to 2049.
  const bool utc = year >= 1950 && year < 2050;
  const int size = utc ? std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", year % 100,
                                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec)
                       : std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", year,
                                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const auto* p = reinterpret_cast<const std::uint8_t*>(text);
  return DerElement(utc ? 0x17 : 0x18, std::span(p, static_cast<std::size_t>(size)));
}

// Builds SEQUENCE { SEQUENCE { OID, parameters }, BIT STRING }. The parameters are copied as ready
// DER, and the key bytes follow their count of unused bits.
Der SpkiDer(const CERT_PUBLIC_KEY_INFO& info) {
  if (info.Algorithm.pszObjId == nullptr) return {};
  const Der oid = DerOid(info.Algorithm.pszObjId);
  if (oid.empty()) return {};
  const auto& params = info.Algorithm.Parameters;
  const std::span<const std::uint8_t> param_bytes(params.pbData, params.cbData);
  Der bits{static_cast<std::uint8_t>(info.PublicKey.cUnusedBits)};
  if (info.PublicKey.cbData != 0) {
    bits.insert(bits.end(), info.PublicKey.pbData, info.PublicKey.pbData + info.PublicKey.cbData);
  }
  return DerWrap({DerWrap({oid, param_bytes}), DerElement(0x03, bits)});
}

EVP_PKEY* KeyOf(const CERT_PUBLIC_KEY_INFO& info) {
  const Der spki = SpkiDer(info);
  if (spki.empty()) return nullptr;
  const unsigned char* p = spki.data();
  return d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
}

std::string ObjText(const ASN1_OBJECT* obj) {
  // Zero-filled so that a failed conversion gives an empty string; text beyond 127 characters is
  // cut.
  char buf[128] = {};
  OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return buf;
}

// OpenSSL holds the magnitude big-endian with the sign kept apart, so 01 02 03 comes out as 03 02
// 01 and a negative number loses its sign.
std::vector<std::uint8_t> ToLe(const ASN1_INTEGER* integer) {
  const auto* data = ASN1_STRING_get0_data(integer);
  std::vector<std::uint8_t> out(data, data + ASN1_STRING_length(integer));
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::uint8_t> NameDer(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t size = 0;
  // The pointer given back still belongs to the name, so the bytes are copied out and nothing is
  // freed.
  if (X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &size) != 1) return {};
  return std::vector<std::uint8_t>(der, der + size);
}

std::vector<std::uint8_t> TypeDer(const ASN1_TYPE* type) {
  if (type == nullptr) return {};
  unsigned char* out = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, which is why it is freed below
  // after the copy.
  const int size = i2d_ASN1_TYPE(const_cast<ASN1_TYPE*>(type), &out);
  if (size <= 0) return {};
  std::vector<std::uint8_t> der(out, out + size);
  OPENSSL_free(out);
  return der;
}

bool SameIssuerSerial(const CERT_INFO& a, std::span<const std::uint8_t> issuer,
                      std::span<const std::uint8_t> serial_le) {
  // Issuers match only when their encodings are identical byte for byte. Two empty names match
  // without a memcmp, as their pointers may be null.
  if (a.Issuer.cbData != issuer.size() ||
      (a.Issuer.cbData != 0 && std::memcmp(a.Issuer.pbData, issuer.data(), issuer.size()) != 0)) {
    return false;
  }
  // Most significant zero bytes (at the end of the little-endian form) do not count.
  auto trimmed = [](std::span<const std::uint8_t> le) {
    while (le.size() > 1 && le.back() == 0) le = le.first(le.size() - 1);
    return std::vector<std::uint8_t>(le.begin(), le.end());
  };
  // 05 00 and 05 compare equal. Trimming stops at one byte, so 00 00 matches 00 but not an empty
  // serial.
  return trimmed(std::span<const std::uint8_t>(a.SerialNumber.pbData, a.SerialNumber.cbData)) ==
         trimmed(serial_le);
}

std::vector<std::uint8_t> Sha1(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> digest(20);
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha1(), nullptr);
  return digest;
}

std::wstring HexUpper(std::span<const std::uint8_t> data) {
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring out;
  for (std::uint8_t b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> ReadBoundedFile(const std::filesystem::path& path,
                                                         std::size_t max_size) {
  std::string bytes;
  if (!ReadStateFile(path, max_size, &bytes)) return std::nullopt;
  // Copied by length, so zero bytes inside the file are kept.
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace platform::crypto::detail
