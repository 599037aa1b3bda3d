// Certificate stores and certificate contexts.
//
// System stores are folders under the host root, shared by every process:
//   <root>/certstore/LocalMachine/<NAME>/        (CERT_SYSTEM_STORE_LOCAL_MACHINE)
//   <root>/certstore/Users/<SID>/<NAME>/         (CERT_SYSTEM_STORE_CURRENT_USER,
//                                                 the caller's token's user)
// Each certificate is "<SHA1>.cer" (its DER; the upper-case hexadecimal SHA-1
// of those bytes is its name) with its properties in "<SHA1>.props". A
// store reads its folder when it is opened; adds, deletions and property
// changes are written through at once, each file replaced by rename. A
// ".cer" whose SHA-1 is not its name is skipped (with a debug output line).
// Memory stores live in the process only. Store names are case-insensitive
// ("root" is "ROOT"); the folder keeps the upper-case name, "Disallowed" its
// own spelling.
//
// A certificate context belongs to one store and keeps it open; properties
// belong to the certificate in its store, so every context of it sees them.
// Failures return FALSE (or null) and set the thread's last error.
#pragma once

#include <cstddef>

#include "platform/crypto/cryptmsg.h"

namespace platform::crypto {

struct CRYPT_KEY_PROV_PARAM {
  DWORD dwParam = 0;
  BYTE* pbData = nullptr;
  DWORD cbData = 0;
  DWORD dwFlags = 0;
};

struct CRYPT_KEY_PROV_INFO {
  wchar_t* pwszContainerName = nullptr;
  wchar_t* pwszProvName = nullptr;
  DWORD dwProvType = 0;
  DWORD dwFlags = 0;  // CRYPT_MACHINE_KEYSET for a machine container
  DWORD cProvParam = 0;
  CRYPT_KEY_PROV_PARAM* rgProvParam = nullptr;  // not kept
  DWORD dwKeySpec = 0;
};

inline constexpr DWORD CRYPT_E_EXISTS = 0x80092005u;
inline constexpr DWORD CRYPT_E_ASN1_EOD = 0x80093102u;
inline constexpr DWORD CRYPT_E_ASN1_CORRUPT = 0x80093103u;
inline constexpr DWORD CRYPT_E_ASN1_LARGE = 0x80093104u;
inline constexpr DWORD CRYPT_E_PENDING_CLOSE = 0x8009200Fu;
inline constexpr DWORD E_ACCESSDENIED_CODE = 0x80070005u;

// The largest certificate read from bytes or from a store folder.
inline constexpr std::size_t kMaxCertificateSize = 256 * 1024;

// Store providers: small integers in place of the names.
inline const char* const CERT_STORE_PROV_MEMORY = reinterpret_cast<const char*>(2);
inline const char* const CERT_STORE_PROV_SYSTEM_W = reinterpret_cast<const char*>(10);
inline const char* const CERT_STORE_PROV_SYSTEM = CERT_STORE_PROV_SYSTEM_W;

inline constexpr DWORD CERT_SYSTEM_STORE_LOCATION_MASK = 0x00FF0000u;
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 1u << 16;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 2u << 16;
inline constexpr DWORD CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG = 0x4;
inline constexpr DWORD CERT_STORE_CREATE_NEW_FLAG = 0x2000;     // fails when the folder exists
inline constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x4000;  // fails when it does not
inline constexpr DWORD CERT_STORE_READONLY_FLAG = 0x8000;       // writes give E_ACCESSDENIED

// A system store (para: the store's wide name) or a memory store (para
// ignored). A system store's folder is made on its first write.
HCERTSTORE CertOpenStore(const char* provider, DWORD encoding, ULONG_PTR crypt_provider,
                         DWORD flags, const void* para);
inline constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x1;
inline constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x2;
// A store stays alive while certificate contexts of it are held; with
// CERT_CLOSE_STORE_CHECK_FLAG that case answers FALSE with CRYPT_E_PENDING_CLOSE
// (the handle is closed all the same).
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);

// Dispositions: a certificate matches another with the same SHA-1.
inline constexpr DWORD CERT_STORE_ADD_NEW = 1;           // a match: CRYPT_E_EXISTS
inline constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;  // a match is kept, gains new properties
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
inline constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;  // a folder holds one copy: as REPLACE_EXISTING
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES = 5;

// Adds a copy of the certificate with its properties; `added` (may be null)
// receives a context of the certificate in the store.
BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* added);
BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding, const BYTE* encoded,
                                      DWORD encoded_size, DWORD disposition, PCCERT_CONTEXT* added);
// Removes the certificate from its store (and its files) and frees the
// context, also when the removal fails.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context);

// A context of the DER bytes in a store of its own. Bytes that are no
// SEQUENCE give CRYPT_E_ASN1_BADTAG, cut ones CRYPT_E_ASN1_EOD, other bad
// ones CRYPT_E_ASN1_CORRUPT, more than kMaxCertificateSize CRYPT_E_ASN1_LARGE.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded,
                                            DWORD encoded_size);

inline constexpr DWORD CERT_FIND_ANY = 0;
inline constexpr DWORD CERT_FIND_SHA1_HASH = 1u << 16;  // para: CRYPT_HASH_BLOB
inline constexpr DWORD CERT_FIND_HASH = CERT_FIND_SHA1_HASH;
// para: wide text found case-insensitively inside one of the subject's RDN values
inline constexpr DWORD CERT_FIND_SUBJECT_STR_W = (8u << 16) | 7u;
inline constexpr DWORD CERT_FIND_SUBJECT_CERT = 11u << 16;  // para: CERT_INFO (issuer, serial)

// The next certificate after `previous` (which is freed) that matches; null
// with CRYPT_E_NOT_FOUND at the end.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encoding, DWORD find_flags,
                                          DWORD find_type, const void* para,
                                          PCCERT_CONTEXT previous);
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

// Properties. CERT_KEY_PROV_INFO_PROP_ID takes and gives a
// CRYPT_KEY_PROV_INFO (flat on reading); CERT_SHA1_HASH_PROP_ID is computed
// and cannot be set; other identifiers take a CRYPT_DATA_BLOB and give its
// bytes. A null `data` removes the property. A missing one gives
// CRYPT_E_NOT_FOUND.
inline constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
inline constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
inline constexpr DWORD CERT_HASH_PROP_ID = CERT_SHA1_HASH_PROP_ID;
inline constexpr DWORD CERT_FRIENDLY_NAME_PROP_ID = 11;
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD prop_id, DWORD flags,
                                       const void* data);
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD prop_id, void* data,
                                       DWORD* size);

// The extension with the OID among `extensions`, or null.
CERT_EXTENSION* CertFindExtension(const char* oid, DWORD count, CERT_EXTENSION* extensions);

}  // namespace platform::crypto
