// Certificate names as text: X.500 strings to encoded names and back
// (CertStrToNameW, CertNameToStrW) and the display names of a certificate
// (CertGetNameStringW).
//
// X.500 strings are "KEY=value" attributes ("CN", "L", "O", "OU", "E",
// "C", "S", "STREET", "T", "G", "I", "SN", "DC", "SERIALNUMBER", or
// "OID.1.2.3"), one relative name each, joined by "+" into one relative name;
// values may be quoted ("a, b", with "" for a quote). Names are written and
// read in their encoded order.
#pragma once

#include "platform/crypto/cert_store.h"

namespace platform::crypto {

inline constexpr DWORD CERT_SIMPLE_NAME_STR = 1;  // values only
inline constexpr DWORD CERT_OID_NAME_STR = 2;     // "2.5.4.3=value"
inline constexpr DWORD CERT_X500_NAME_STR = 3;    // "CN=value"
inline constexpr DWORD CERT_NAME_STR_SEMICOLON_FLAG = 0x40000000;
inline constexpr DWORD CERT_NAME_STR_NO_PLUS_FLAG = 0x20000000;
inline constexpr DWORD CERT_NAME_STR_NO_QUOTING_FLAG = 0x10000000;
inline constexpr DWORD CERT_NAME_STR_CRLF_FLAG = 0x08000000;
inline constexpr DWORD CERT_NAME_STR_COMMA_FLAG = 0x04000000;
inline constexpr DWORD CERT_NAME_STR_REVERSE_FLAG = 0x02000000;
inline constexpr DWORD CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG = 0x00040000;

inline constexpr DWORD CRYPT_E_INVALID_X500_STRING = 0x80092023u;

// Encodes the string as a Name (DER). Separators: "," and ";" (only "," with
// CERT_NAME_STR_COMMA_FLAG, only ";" with the semicolon flag, only CR LF with
// the CRLF flag). Values are PrintableString where they can be, IA5String
// for e-mail and domain components, else BMPString (UTF8String with
// CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG). A bad string gives
// CRYPT_E_INVALID_X500_STRING with *error (may be null) at the fault.
BOOL CertStrToNameW(DWORD encoding, const wchar_t* x500, DWORD str_type, void* reserved,
                    BYTE* encoded, DWORD* encoded_size, const wchar_t** error);
// The name as text, separated by ", " ("; " with the semicolon flag, CR LF
// with the CRLF flag); values with separators, quotes or outer spaces quoted
// unless CERT_NAME_STR_NO_QUOTING_FLAG. Answers the characters written with
// the terminator (all needed when `text` is null or `text_size` 0); a short
// buffer gets as much as fits, terminated.
DWORD CertNameToStrW(DWORD encoding, const CERT_NAME_BLOB* name, DWORD str_type, wchar_t* text,
                     DWORD text_size);

inline constexpr DWORD CERT_NAME_EMAIL_TYPE = 1;
inline constexpr DWORD CERT_NAME_RDN_TYPE = 2;   // type_para: DWORD* string type
inline constexpr DWORD CERT_NAME_ATTR_TYPE = 3;  // type_para: const char* OID
inline constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
inline constexpr DWORD CERT_NAME_FRIENDLY_DISPLAY_TYPE = 5;
inline constexpr DWORD CERT_NAME_DNS_TYPE = 6;
inline constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x1;

// Like CertNameToStrW's answer: characters with the terminator; an empty
// text (1) when the certificate has no such name.
DWORD CertGetNameStringW(PCCERT_CONTEXT context, DWORD type, DWORD flags, const void* type_para,
                         wchar_t* text, DWORD text_size);

}  // namespace platform::crypto
