// PKCS #12 (PFX) blobs: recognising them, checking their password and
// importing their certificates and private key into a memory store.
//
// A blob is read only up to kMaxPfxSize bytes, and its key derivations only
// up to kMaxPfxIterations rounds each (MAC and PBKDF2 or PKCS #12 PBE
// encryption), so a hostile blob cannot hold the caller for long. Passwords
// are converted to UTF-8, as OpenSSL reads them; a null or empty password
// tries both the empty and the absent password, as CryptoAPI does. The
// UTF-8 copy is wiped before its memory goes back.
#pragma once

#include <cstddef>

#include "platform/crypto/cert_store.h"

namespace platform::crypto {

inline constexpr std::size_t kMaxPfxSize = 1024 * 1024;
inline constexpr long kMaxPfxIterations = 1000000;

inline constexpr DWORD CRYPT_USER_KEYSET = 0x00001000u;
inline constexpr DWORD PKCS12_INCLUDE_EXTENDED_PROPERTIES = 0x00000010u;
inline constexpr DWORD PKCS12_NO_PERSIST_KEY = 0x00008000u;

inline constexpr DWORD ERROR_INVALID_PASSWORD_CODE = 86;

// Whether the bytes are a PKCS #12 structure (no password needed).
BOOL PFXIsPFXBlob(const CRYPT_DATA_BLOB* pfx);
// Whether the password opens the blob's integrity check (its contents when
// it has none).
BOOL PFXVerifyPassword(const CRYPT_DATA_BLOB* pfx, const wchar_t* password, DWORD flags);

// A memory store of the blob's certificates. The private key goes to a new
// machine container (CRYPT_MACHINE_KEYSET) named by a fresh GUID in the
// "Microsoft Enhanced Cryptographic Provider v1.0" (PROV_RSA_FULL) exchange
// slot, exportable with CRYPT_EXPORTABLE, and the certificate it pairs with
// gets its key-provider property; with PKCS12_NO_PERSIST_KEY the container
// is kept in memory only, as long as the store. Friendly names become
// CERT_FRIENDLY_NAME_PROP_ID. Errors: ERROR_INVALID_PASSWORD_CODE for a
// wrong password, CRYPT_E_ASN1_LARGE for a blob over the cap,
// CRYPT_E_ASN1_BADTAG for no PKCS #12, NTE_BAD_DATA for too costly or
// undecryptable contents, NTE_BAD_KEYSET for a persisted key without
// CRYPT_MACHINE_KEYSET (users keep no containers here).
HCERTSTORE PFXImportCertStore(const CRYPT_DATA_BLOB* pfx, const wchar_t* password, DWORD flags);

}  // namespace platform::crypto
