// Making certificates: the public key of a container's key
// (CryptExportPublicKeyInfo), its SHA-1 (CryptHashPublicKeyInfo), the
// extensions a certificate carries (CryptEncodeObject), and signed
// certificates (CryptSignAndEncodeCertificate, CertCreateSelfSignCertificate),
// RSA with SHA-1, SHA-256, SHA-384 or SHA-512.
//
// Outputs follow the size-query protocol: a null buffer asks for the size, a
// short one gives ERROR_MORE_DATA with it. Serial numbers are written as
// positive INTEGERs (RFC 5280) whatever their top bit.
#pragma once

#include "platform/base/time.h"
#include "platform/crypto/cert_store.h"
#include "platform/crypto/chain.h"
#include "platform/crypto/wincrypt.h"

namespace platform::crypto {

inline constexpr const char* szOID_RSA_RSA = "1.2.840.113549.1.1.1";
inline constexpr const char* szOID_RSA_SHA1RSA = "1.2.840.113549.1.1.5";
inline constexpr const char* szOID_RSA_SHA256RSA = "1.2.840.113549.1.1.11";
inline constexpr const char* szOID_RSA_SHA384RSA = "1.2.840.113549.1.1.12";
inline constexpr const char* szOID_RSA_SHA512RSA = "1.2.840.113549.1.1.13";

inline constexpr const char* szOID_AUTHORITY_KEY_IDENTIFIER = "2.5.29.1";  // the old form
inline constexpr const char* szOID_KEY_ATTRIBUTES = "2.5.29.2";
inline constexpr const char* szOID_KEY_USAGE = "2.5.29.15";
inline constexpr const char* szOID_SUBJECT_ALT_NAME2 = "2.5.29.17";
inline constexpr const char* szOID_BASIC_CONSTRAINTS2 = "2.5.29.19";
inline constexpr const char* szOID_ENHANCED_KEY_USAGE = "2.5.29.37";

// Structure types: small integers in place of the OID text (either names the type).
inline const char* const X509_CERT_TO_BE_SIGNED = reinterpret_cast<const char*>(2);
inline const char* const X509_AUTHORITY_KEY_ID = reinterpret_cast<const char*>(9);
inline const char* const X509_KEY_ATTRIBUTES = reinterpret_cast<const char*>(10);
inline const char* const X509_ALTERNATE_NAME = reinterpret_cast<const char*>(12);
inline const char* const X509_KEY_USAGE = reinterpret_cast<const char*>(14);
inline const char* const X509_BASIC_CONSTRAINTS2 = reinterpret_cast<const char*>(15);
inline const char* const X509_ENHANCED_KEY_USAGE = reinterpret_cast<const char*>(36);

inline constexpr ALG_ID CALG_MD5 = 0x00008003u;
inline constexpr ALG_ID CALG_SHA1 = 0x00008004u;
inline constexpr ALG_ID CALG_SHA_256 = 0x0000800Cu;

// Key usage bits (first byte of CRYPT_BIT_BLOB).
inline constexpr BYTE CERT_DIGITAL_SIGNATURE_KEY_USAGE = 0x80;
inline constexpr BYTE CERT_KEY_ENCIPHERMENT_KEY_USAGE = 0x20;
inline constexpr BYTE CERT_DATA_ENCIPHERMENT_KEY_USAGE = 0x10;
inline constexpr BYTE CERT_KEY_CERT_SIGN_KEY_USAGE = 0x04;

struct CERT_PRIVATE_KEY_VALIDITY {
  FILETIME NotBefore{};
  FILETIME NotAfter{};
};

// "2.5.29.2": SEQUENCE { keyIdentifier OCTET STRING OPTIONAL, intendedKeyUsage
// BIT STRING OPTIONAL, privateKeyUsagePeriod SEQUENCE OPTIONAL }
struct CERT_KEY_ATTRIBUTES_INFO {
  CRYPT_DATA_BLOB KeyId;
  CRYPT_BIT_BLOB IntendedKeyUsage;
  CERT_PRIVATE_KEY_VALIDITY* pPrivateKeyUsagePeriod = nullptr;
};

// "2.5.29.1": SEQUENCE { keyIdentifier [0] OCTET STRING, certIssuer [1]
// GeneralNames (the name as directoryName), certSerialNumber [2] INTEGER },
// each part optional.
struct CERT_AUTHORITY_KEY_ID_INFO {
  CRYPT_DATA_BLOB KeyId;
  CERT_NAME_BLOB CertIssuer;
  CRYPT_INTEGER_BLOB CertSerialNumber;  // little-endian
};

struct CERT_BASIC_CONSTRAINTS2_INFO {
  BOOL fCA = 0;
  BOOL fPathLenConstraint = 0;
  DWORD dwPathLenConstraint = 0;
};

inline constexpr DWORD CERT_ALT_NAME_RFC822_NAME = 2;
inline constexpr DWORD CERT_ALT_NAME_DNS_NAME = 3;
inline constexpr DWORD CERT_ALT_NAME_URL = 7;

// The text choices only; others give E_INVALIDARG when encoded.
struct CERT_ALT_NAME_ENTRY {
  DWORD dwAltNameChoice = 0;
  union {
    wchar_t* pwszRfc822Name = nullptr;
    wchar_t* pwszDNSName;
    wchar_t* pwszURL;
  };
};

struct CERT_ALT_NAME_INFO {
  DWORD cAltEntry = 0;
  CERT_ALT_NAME_ENTRY* rgAltEntry = nullptr;
};

// Struct types and what `info` points to: szOID_ENHANCED_KEY_USAGE
// (CERT_ENHKEY_USAGE), szOID_KEY_ATTRIBUTES (CERT_KEY_ATTRIBUTES_INFO),
// szOID_KEY_USAGE (CRYPT_BIT_BLOB), szOID_BASIC_CONSTRAINTS2
// (CERT_BASIC_CONSTRAINTS2_INFO), szOID_AUTHORITY_KEY_IDENTIFIER
// (CERT_AUTHORITY_KEY_ID_INFO), szOID_SUBJECT_ALT_NAME2 (CERT_ALT_NAME_INFO),
// or their X509_* numbers. Others give ERROR_FILE_NOT_FOUND, as an unknown
// encoder does.
BOOL CryptEncodeObject(DWORD encoding, const char* struct_type, const void* info, BYTE* encoded,
                       DWORD* encoded_size);

// The public key of the container's slot as RSA SubjectPublicKeyInfo (flat).
BOOL CryptExportPublicKeyInfo(HCRYPTPROV provider, DWORD key_spec, DWORD encoding,
                              CERT_PUBLIC_KEY_INFO* info, DWORD* info_size);
// `oid` null or szOID_RSA_RSA.
BOOL CryptExportPublicKeyInfoEx(HCRYPTPROV provider, DWORD key_spec, DWORD encoding,
                                const char* oid, DWORD flags, void* aux, CERT_PUBLIC_KEY_INFO* info,
                                DWORD* info_size);
// The digest of the SubjectPublicKeyInfo DER: SHA-1 (algorithm 0 or
// CALG_SHA1), MD5 or SHA-256; other algorithms give NTE_BAD_ALGID.
BOOL CryptHashPublicKeyInfo(HCRYPTPROV provider, ALG_ID algorithm, DWORD flags, DWORD encoding,
                            const CERT_PUBLIC_KEY_INFO* info, BYTE* hash, DWORD* hash_size);

// Encodes the CERT_INFO (X509_CERT_TO_BE_SIGNED) as a version 1-3
// certificate whose signature algorithm (inside and outside the signed
// part) is `signature_algorithm`, signed by the container key of
// `key_spec`. Names and extension values are taken as encoded.
BOOL CryptSignAndEncodeCertificate(HCRYPTPROV provider, DWORD key_spec, DWORD encoding,
                                   const char* struct_type, const void* info,
                                   const CRYPT_ALGORITHM_IDENTIFIER* signature_algorithm,
                                   const void* aux, BYTE* encoded, DWORD* encoded_size);

inline constexpr DWORD CERT_CREATE_SELFSIGN_NO_SIGN = 1;
inline constexpr DWORD CERT_CREATE_SELFSIGN_NO_KEY_INFO = 2;

// A self-signed certificate of the subject in a memory store: the key is the
// provider's (or, with a null provider, the key-provider information's
// machine container) slot `key_info->dwKeySpec` (AT_SIGNATURE without
// key_info), generated with 2048 bits when the slot is empty; a 16-byte
// random serial number; SHA-1 with RSA unless an algorithm is given; valid
// from `start` (now) to `end` (a year later); the key-provider information
// is set as a property unless CERT_CREATE_SELFSIGN_NO_KEY_INFO.
PCCERT_CONTEXT CertCreateSelfSignCertificate(HCRYPTPROV provider, const CERT_NAME_BLOB* subject,
                                             DWORD flags, const CRYPT_KEY_PROV_INFO* key_info,
                                             const CRYPT_ALGORITHM_IDENTIFIER* signature_algorithm,
                                             const SYSTEMTIME* start, const SYSTEMTIME* end,
                                             const CERT_EXTENSIONS* extensions);

namespace crypto_testing {
// false: signatures with SHA-256, SHA-384 and SHA-512 fail with NTE_BAD_ALGID,
// as with a provider that knows SHA-1 only (true again: all of them work).
void SetSha2SignaturesSupported(bool supported);
}  // namespace crypto_testing

}  // namespace platform::crypto
