// Base64 and hexadecimal text arrives in certificates, settings and task
// documents: any text in any form must be refused or decoded to bytes that
// write back to text decoding to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto/string_encoding.h"

namespace {
using namespace platform::crypto;

void CheckRoundTrip(const std::vector<BYTE>& bytes, DWORD write, DWORD read) {
  DWORD size = 0;
  if (!CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), write, nullptr, &size))
    __builtin_trap();
  std::string text(size, '\0');
  if (!CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), write, text.data(),
                            &size))
    __builtin_trap();
  text.resize(size);
  DWORD back = 0;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), read, nullptr, &back,
                            nullptr, nullptr) ||
      back != bytes.size()) {
    __builtin_trap();
  }
  std::vector<BYTE> again(back);
  if (back > 0 && (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), read,
                                         again.data(), &back, nullptr, nullptr) ||
                   again != bytes)) {
    __builtin_trap();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A length of 0 asks the call to measure a terminated string; the input has
  // no terminator, so at least one character follows the form byte.
  if (size < 2) return 0;
  const DWORD forms[] = {CRYPT_STRING_BASE64, CRYPT_STRING_BASE64HEADER, CRYPT_STRING_BASE64_ANY,
                         CRYPT_STRING_ANY,    CRYPT_STRING_HEX,          CRYPT_STRING_HEXRAW,
                         CRYPT_STRING_HEX_ANY};
  const DWORD form = forms[data[0] % (sizeof(forms) / sizeof(forms[0]))];
  const char* text = reinterpret_cast<const char*>(data + 1);
  DWORD needed = 0;
  if (!CryptStringToBinaryA(text, static_cast<DWORD>(size - 1), form, nullptr, &needed, nullptr,
                            nullptr)) {
    return 0;
  }
  std::vector<BYTE> bytes(needed);
  DWORD got = needed;
  if (!CryptStringToBinaryA(text, static_cast<DWORD>(size - 1), form, bytes.data(), &got, nullptr,
                            nullptr) ||
      got != needed) {
    __builtin_trap();
  }
  CheckRoundTrip(bytes, CRYPT_STRING_BASE64, CRYPT_STRING_BASE64);
  CheckRoundTrip(bytes, CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCRLF, CRYPT_STRING_HEXRAW);
  return 0;
}
