// CryptBinaryToString and CryptStringToBinary: binary data as Base64 (with or
// without PEM header lines) and as hexadecimal text, and back.
//
// Encoding writes lines of 64 Base64 characters or 16 hexadecimal bytes, each
// ended by CR LF (LF alone with CRYPT_STRING_NOCR, nothing with
// CRYPT_STRING_NOCRLF); a size query (null buffer) gives the length with the
// terminator, a successful call the length without it, a short buffer
// ERROR_MORE_DATA with the length needed. Decoding takes Base64 and
// hexadecimal text with white space between the characters (Base64) or the
// pairs (hexadecimal); other text gives ERROR_INVALID_DATA. A size query (null
// buffer) gives the byte count; a short buffer ERROR_MORE_DATA with it.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/crypto/wincrypt.h"

namespace platform::crypto {

inline constexpr DWORD CRYPT_STRING_BASE64HEADER = 0x0;
inline constexpr DWORD CRYPT_STRING_BASE64 = 0x1;
inline constexpr DWORD CRYPT_STRING_BINARY = 0x2;
inline constexpr DWORD CRYPT_STRING_BASE64REQUESTHEADER = 0x3;
inline constexpr DWORD CRYPT_STRING_HEX = 0x4;
inline constexpr DWORD CRYPT_STRING_HEXASCII = 0x5;
inline constexpr DWORD CRYPT_STRING_BASE64_ANY = 0x6;  // decoding; encodes as CRYPT_STRING_BASE64
inline constexpr DWORD CRYPT_STRING_ANY = 0x7;
inline constexpr DWORD CRYPT_STRING_HEX_ANY = 0x8;
inline constexpr DWORD CRYPT_STRING_BASE64X509CRLHEADER = 0x9;
inline constexpr DWORD CRYPT_STRING_HEXADDR = 0xA;
inline constexpr DWORD CRYPT_STRING_HEXASCIIADDR = 0xB;
inline constexpr DWORD CRYPT_STRING_HEXRAW = 0xC;
inline constexpr DWORD CRYPT_STRING_NOCRLF = 0x40000000;
inline constexpr DWORD CRYPT_STRING_NOCR = 0x80000000;

// Formats: every value above but the decoding-only CRYPT_STRING_ANY and
// CRYPT_STRING_HEX_ANY (ERROR_INVALID_PARAMETER).
BOOL CryptBinaryToStringA(const BYTE* binary, DWORD binary_size, DWORD flags, char* text,
                          DWORD* text_size);
BOOL CryptBinaryToStringW(const BYTE* binary, DWORD binary_size, DWORD flags, wchar_t* text,
                          DWORD* text_size);

// `text_size` 0: the text ends at its terminator. Formats: the Base64 forms
// (CRYPT_STRING_BASE64_ANY: with or without header lines), CRYPT_STRING_BINARY,
// CRYPT_STRING_ANY (Base64 with or without header lines, else the bytes as
// they are), CRYPT_STRING_HEX, CRYPT_STRING_HEXRAW and CRYPT_STRING_HEX_ANY
// (either of those two); the address and ASCII dump forms are not read back
// (ERROR_INVALID_PARAMETER). *skip is the count of characters before the
// Base64 body, *used_format the form that was read; either may be null.
BOOL CryptStringToBinaryA(const char* text, DWORD text_size, DWORD flags, BYTE* binary,
                          DWORD* binary_size, DWORD* skip, DWORD* used_format);
BOOL CryptStringToBinaryW(const wchar_t* text, DWORD text_size, DWORD flags, BYTE* binary,
                          DWORD* binary_size, DWORD* skip, DWORD* used_format);

namespace detail {
// Base64 with white space anywhere and padding only at its end.
std::optional<std::vector<BYTE>> DecodeBase64(std::string_view text);
// Pairs of hexadecimal digits with white space only between pairs.
std::optional<std::vector<BYTE>> DecodeHexPairs(std::string_view text);
}  // namespace detail

}  // namespace platform::crypto
