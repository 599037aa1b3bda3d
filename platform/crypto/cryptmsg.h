// CryptoAPI message and decoding calls over OpenSSL: signed messages opened
// from files or bytes (CryptQueryObject), their signer information
// (CryptMsgGetParam), signature checks (CryptMsgControl), the structures an
// Authenticode signature carries (CryptDecodeObject), and the certificate
// structures every CryptoAPI call shares.
//
// Output structures are flat, as CryptoAPI's are: every pointer points into
// the caller's buffer. A size query (null buffer) gives the size; a short
// buffer gives ERROR_MORE_DATA with the size. Failures return FALSE (or null)
// and set the thread's last error. Stores and certificate contexts are in
// cert_store.h.
#pragma once

#include <cstdint>

#include "platform/base/time.h"
#include "platform/base/win_types.h"

namespace platform::crypto {

using HCERTSTORE = void*;
using HCRYPTMSG = void*;

inline constexpr DWORD X509_ASN_ENCODING = 0x1;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;

// Error codes set as last error.
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310Bu;
inline constexpr DWORD CRYPT_E_BAD_ENCODE = 0x80092002u;
inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004u;
inline constexpr DWORD CRYPT_E_NO_MATCH = 0x80092009u;
inline constexpr DWORD CRYPT_E_INVALID_INDEX = 0x80091008u;
inline constexpr DWORD CRYPT_E_SIGNER_NOT_FOUND = 0x8009100Eu;
inline constexpr DWORD CRYPT_E_OSS_ERROR = 0x80093000u;
inline constexpr DWORD NTE_BAD_SIGNATURE = 0x80090006u;
inline constexpr DWORD CRYPT_E_HASH_VALUE = 0x80091007u;
inline constexpr DWORD CRYPT_E_INVALID_MSG_TYPE = 0x80091004u;
inline constexpr DWORD CRYPT_E_CONTROL_TYPE = 0x8009100Cu;

struct CRYPTOAPI_BLOB {
  DWORD cbData = 0;
  BYTE* pbData = nullptr;
};
using CRYPT_INTEGER_BLOB = CRYPTOAPI_BLOB;  // little-endian
using CERT_NAME_BLOB = CRYPTOAPI_BLOB;      // encoded Name
using CRYPT_OBJID_BLOB = CRYPTOAPI_BLOB;
using CRYPT_DATA_BLOB = CRYPTOAPI_BLOB;
using CRYPT_DER_BLOB = CRYPTOAPI_BLOB;
using CRYPT_ATTR_BLOB = CRYPTOAPI_BLOB;
using CRYPT_HASH_BLOB = CRYPTOAPI_BLOB;

struct CRYPT_BIT_BLOB {
  DWORD cbData = 0;
  BYTE* pbData = nullptr;
  DWORD cUnusedBits = 0;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
  char* pszObjId = nullptr;
  CRYPT_OBJID_BLOB Parameters;
};

struct CRYPT_ATTRIBUTE {
  char* pszObjId = nullptr;
  DWORD cValue = 0;
  CRYPT_ATTR_BLOB* rgValue = nullptr;  // each the value's whole DER
};

struct CRYPT_ATTRIBUTES {
  DWORD cAttr = 0;
  CRYPT_ATTRIBUTE* rgAttr = nullptr;
};

struct CMSG_SIGNER_INFO {
  DWORD dwVersion = 0;
  CERT_NAME_BLOB Issuer;
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  CRYPT_DATA_BLOB EncryptedHash;
  CRYPT_ATTRIBUTES AuthAttrs;
  CRYPT_ATTRIBUTES UnauthAttrs;
};

struct CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;
};

struct CERT_EXTENSION {
  char* pszObjId = nullptr;
  BOOL fCritical = 0;
  CRYPT_OBJID_BLOB Value;  // the extension value's DER
};

struct CERT_EXTENSIONS {
  DWORD cExtension = 0;
  CERT_EXTENSION* rgExtension = nullptr;
};

struct CERT_INFO {
  DWORD dwVersion = 0;  // 2 for version 3
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME NotBefore{};
  FILETIME NotAfter{};
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_BLOB IssuerUniqueId;
  CRYPT_BIT_BLOB SubjectUniqueId;
  DWORD cExtension = 0;
  CERT_EXTENSION* rgExtension = nullptr;
};

struct CERT_CONTEXT {
  DWORD dwCertEncodingType = 0;
  BYTE* pbCertEncoded = nullptr;
  DWORD cbCertEncoded = 0;
  CERT_INFO* pCertInfo = nullptr;
  HCERTSTORE hCertStore = nullptr;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// CryptQueryObject
inline constexpr DWORD CERT_QUERY_OBJECT_FILE = 1;  // object: const wchar_t* path
inline constexpr DWORD CERT_QUERY_OBJECT_BLOB = 2;  // object: const CRYPT_DATA_BLOB*
inline constexpr DWORD CERT_QUERY_CONTENT_PKCS7_SIGNED = 8;
inline constexpr DWORD CERT_QUERY_CONTENT_PKCS7_UNSIGNED = 9;
inline constexpr DWORD CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED = 10;
inline constexpr DWORD CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED = 1u << 8;
inline constexpr DWORD CERT_QUERY_CONTENT_FLAG_PKCS7_UNSIGNED = 1u << 9;
inline constexpr DWORD CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED = 1u << 10;
inline constexpr DWORD CERT_QUERY_FORMAT_BINARY = 1;
inline constexpr DWORD CERT_QUERY_FORMAT_BASE64_ENCODED = 2;
inline constexpr DWORD CERT_QUERY_FORMAT_ASN_ASCII_HEX_ENCODED = 3;
inline constexpr DWORD CERT_QUERY_FORMAT_FLAG_BINARY = 1u << 1;
inline constexpr DWORD CERT_QUERY_FORMAT_FLAG_BASE64_ENCODED = 1u << 2;
inline constexpr DWORD CERT_QUERY_FORMAT_FLAG_ASN_ASCII_HEX_ENCODED = 1u << 3;

// Opens a signed message: a file that is one (binary, base64 or
// ASCII hex) or a PE image's embedded signature. Gives the message and a
// store of the certificates it carries (either out pointer may be null).
// A file holding none of the expected contents gives CRYPT_E_NO_MATCH.
BOOL CryptQueryObject(DWORD object_type, const void* object, DWORD expected_content_flags,
                      DWORD expected_format_flags, DWORD flags, DWORD* encoding,
                      DWORD* content_type, DWORD* format_type, HCERTSTORE* store,
                      HCRYPTMSG* message, const void** context);

inline constexpr DWORD CMSG_SIGNER_COUNT_PARAM = 5;
inline constexpr DWORD CMSG_SIGNER_INFO_PARAM = 6;
inline constexpr DWORD CMSG_CTRL_VERIFY_SIGNATURE = 1;

// CMSG_SIGNER_COUNT_PARAM (a DWORD) and CMSG_SIGNER_INFO_PARAM (a flat
// CMSG_SIGNER_INFO of signer `index`).
BOOL CryptMsgGetParam(HCRYPTMSG message, DWORD param_type, DWORD index, void* data, DWORD* size);
// CMSG_CTRL_VERIFY_SIGNATURE: `para` is the CERT_INFO of the signer's
// certificate; the signer with its issuer and serial number must have signed
// its attributes (or the content) with that certificate's key, and the
// content must have the digest the attributes name.
BOOL CryptMsgControl(HCRYPTMSG message, DWORD flags, DWORD control_type, const void* para);
BOOL CryptMsgClose(HCRYPTMSG message);

inline constexpr DWORD CRYPT_E_NO_SIGNER = 0x8009200Eu;

struct CERT_CONTEXT;
// Gives the certificate of the signer `signer_id` (its Issuer and
// SerialNumber set), typically found in the message's own store, or null to
// refuse the signer. A certificate given is freed by the caller.
using PFN_CRYPT_GET_SIGNER_CERTIFICATE = const CERT_CONTEXT* (*)(void* arg, DWORD encoding,
                                                                 CERT_INFO* signer_id,
                                                                 HCERTSTORE message_store);

struct CRYPT_VERIFY_MESSAGE_PARA {
  DWORD cbSize = sizeof(CRYPT_VERIFY_MESSAGE_PARA);
  DWORD dwMsgAndCertEncodingType = 0;
  ULONG_PTR hCryptProv = 0;  // unused: no provider is needed
  PFN_CRYPT_GET_SIGNER_CERTIFICATE pfnGetSignerCertificate = nullptr;
  void* pvGetArg = nullptr;
};

// Checks the signature of signer `signer_index` of a DER signed message with
// the certificate the callback gives (without a callback: the message's own
// certificate with the signer's issuer and serial number) and gives the
// content: a null `decoded` gives its size, a short buffer ERROR_MORE_DATA
// with the size. No such signer gives CRYPT_E_NO_SIGNER, a refused one
// CRYPT_E_NOT_FOUND, a bad signature NTE_BAD_SIGNATURE, a changed content
// CRYPT_E_HASH_VALUE, bytes that are no signed message CRYPT_E_ASN1_BADTAG;
// on failure the size is 0. `signer_certificate` (may be null) receives the
// signer's certificate, for the caller to free.
BOOL CryptVerifyMessageSignature(const CRYPT_VERIFY_MESSAGE_PARA* para, DWORD signer_index,
                                 const BYTE* signed_blob, DWORD signed_size, BYTE* decoded,
                                 DWORD* decoded_size, const CERT_CONTEXT** signer_certificate);

// Structure types of CryptDecodeObject: small integers or OIDs.
inline const char* const PKCS_CONTENT_INFO = reinterpret_cast<const char*>(33);
inline const char* const PKCS7_SIGNER_INFO = reinterpret_cast<const char*>(500);
inline constexpr const char* SPC_SP_OPUS_INFO_OBJID = "1.3.6.1.4.1.311.2.1.12";
inline constexpr const char* szOID_RSA_signingTime = "1.2.840.113549.1.9.5";

inline constexpr DWORD SPC_URL_LINK_CHOICE = 1;
inline constexpr DWORD SPC_MONIKER_LINK_CHOICE = 2;
inline constexpr DWORD SPC_FILE_LINK_CHOICE = 3;

struct SPC_LINK {
  DWORD dwLinkChoice = 0;
  // URL or file text; null for a moniker.
  wchar_t* pwszUrl = nullptr;
};

struct SPC_SP_OPUS_INFO {
  const wchar_t* pwszProgramName = nullptr;
  SPC_LINK* pMoreInfo = nullptr;
  SPC_LINK* pPublisherInfo = nullptr;
};

struct CRYPT_CONTENT_INFO {
  char* pszObjId = nullptr;
  CRYPT_DER_BLOB Content;  // the content's whole DER, without the [0] wrapper
};

// SPC_SP_OPUS_INFO_OBJID -> SPC_SP_OPUS_INFO; PKCS7_SIGNER_INFO ->
// CMSG_SIGNER_INFO; szOID_RSA_signingTime -> FILETIME; PKCS_CONTENT_INFO ->
// CRYPT_CONTENT_INFO. Other types give ERROR_FILE_NOT_FOUND, as an unknown
// decoder does; bad bytes give CRYPT_E_ASN1_BADTAG.
BOOL CryptDecodeObject(DWORD encoding, const char* struct_type, const BYTE* encoded,
                       DWORD encoded_size, DWORD flags, void* out, DWORD* out_size);

namespace crypto_testing {
// Open messages, stores and certificate contexts, for tests that check nothing leaks.
std::size_t LiveCryptObjectCount();
}  // namespace crypto_testing

}  // namespace platform::crypto
