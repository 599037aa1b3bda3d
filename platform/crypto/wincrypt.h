// CryptoAPI substitute: provider contexts, RSA exchange keys, key blobs in the
// PUBLICKEYBLOB / PRIVATEKEYBLOB layout, encryption in CryptoAPI's byte order
// and random numbers. Handles are counted like CryptoAPI's; failures return
// FALSE and set the thread's last error (platform::GetLastError).
#pragma once

#include <vector>

#include "platform/base/win_types.h"

namespace platform::crypto {

using HCRYPTPROV = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using ALG_ID = UINT;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

inline constexpr DWORD PROV_RSA_FULL = 1;
inline constexpr DWORD PROV_RSA_SCHANNEL = 12;
inline constexpr DWORD PROV_RSA_AES = 24;
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000u;
inline constexpr DWORD CRYPT_NEWKEYSET = 0x00000008u;
inline constexpr DWORD CRYPT_DELETEKEYSET = 0x00000010u;
inline constexpr DWORD CRYPT_MACHINE_KEYSET = 0x00000020u;
inline constexpr DWORD CRYPT_SILENT = 0x00000040u;

inline constexpr ALG_ID CALG_RSA_SIGN = 0x00002400u;
inline constexpr ALG_ID CALG_RSA_KEYX = 0x0000A400u;
inline constexpr DWORD AT_KEYEXCHANGE = 1;
inline constexpr DWORD AT_SIGNATURE = 2;

inline constexpr DWORD CRYPT_EXPORTABLE = 0x00000001u;
inline constexpr DWORD CRYPT_OAEP = 0x00000040u;

inline constexpr BYTE PUBLICKEYBLOB = 0x6;
inline constexpr BYTE PRIVATEKEYBLOB = 0x7;
inline constexpr BYTE CUR_BLOB_VERSION = 2;

inline constexpr HRESULT NTE_BAD_DATA = static_cast<HRESULT>(0x80090005u);
inline constexpr HRESULT NTE_BAD_KEY = static_cast<HRESULT>(0x80090003u);
inline constexpr HRESULT NTE_BAD_LEN = static_cast<HRESULT>(0x80090004u);
inline constexpr HRESULT NTE_BAD_VER = static_cast<HRESULT>(0x80090007u);
inline constexpr HRESULT NTE_BAD_ALGID = static_cast<HRESULT>(0x80090008u);
inline constexpr HRESULT NTE_BAD_FLAGS = static_cast<HRESULT>(0x80090009u);
inline constexpr HRESULT NTE_BAD_TYPE = static_cast<HRESULT>(0x8009000Au);
inline constexpr HRESULT NTE_BAD_KEY_STATE = static_cast<HRESULT>(0x8009000Bu);
inline constexpr HRESULT NTE_BAD_UID = static_cast<HRESULT>(0x80090001u);
inline constexpr HRESULT NTE_FAIL = static_cast<HRESULT>(0x80090020u);
inline constexpr HRESULT NTE_BAD_KEYSET = static_cast<HRESULT>(0x80090016u);
inline constexpr HRESULT NTE_NO_KEY = static_cast<HRESULT>(0x8009000Du);
inline constexpr HRESULT NTE_EXISTS = static_cast<HRESULT>(0x8009000Fu);
inline constexpr HRESULT NTE_BAD_PUBLIC_KEY = static_cast<HRESULT>(0x80090015u);

// Ephemeral contexts (CRYPT_VERIFYCONTEXT, no container) and named machine
// containers (CRYPT_MACHINE_KEYSET) of the RSA provider types. A container is
// <root>/crypto/MachineKeys/<upper-case hex SHA-1 of its UTF-16LE name>, an
// owner-only file replaced whole on every change: its name, provider name
// and type in the clear, its keys as PKCS #8 under the machine's data
// protection key (dpapi.h) bound to the name. CRYPT_NEWKEYSET on an existing
// container gives NTE_EXISTS, opening a missing one NTE_BAD_KEYSET;
// CRYPT_DELETEKEYSET deletes it (no handle is returned). Containers of
// users are not kept: without CRYPT_MACHINE_KEYSET a container gives
// NTE_BAD_KEYSET.
BOOL CryptAcquireContext(HCRYPTPROV* provider, const wchar_t* container,
                         const wchar_t* provider_name, DWORD provider_type, DWORD flags);
inline BOOL CryptAcquireContextW(HCRYPTPROV* provider, const wchar_t* container,
                                 const wchar_t* provider_name, DWORD provider_type, DWORD flags) {
  return CryptAcquireContext(provider, container, provider_name, provider_type, flags);
}
BOOL CryptContextAddRef(HCRYPTPROV provider, DWORD* reserved, DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);

// RSA exchange or signature key pair (AT_KEYEXCHANGE / CALG_RSA_KEYX,
// AT_SIGNATURE / CALG_RSA_SIGN); the key length is the upper 16 bits of
// flags (0 gives 2048 bits); CRYPT_EXPORTABLE allows the private blob out.
// In a container the key replaces the one of its slot and is written.
// Every key holds a reference on its provider until it is destroyed.
BOOL CryptGenKey(HCRYPTPROV provider, ALG_ID algorithm, DWORD flags, HCRYPTKEY* key);
// The key of a container's slot (AT_KEYEXCHANGE, AT_SIGNATURE); NTE_NO_KEY
// when the slot is empty or the provider has no container.
BOOL CryptGetUserKey(HCRYPTPROV provider, DWORD key_spec, HCRYPTKEY* key);
BOOL CryptDestroyKey(HCRYPTKEY key);

// Writes the blob; with a null buffer or a short one reports the length
// (ERROR_MORE_DATA for a short buffer).
BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY export_key, DWORD blob_type, DWORD flags, BYTE* data,
                    DWORD* length);
// Reads a PUBLICKEYBLOB or PRIVATEKEYBLOB of an RSA key. No import key (key
// wrapping) is supported. A private key stays exportable only with CRYPT_EXPORTABLE.
BOOL CryptImportKey(HCRYPTPROV provider, const BYTE* data, DWORD length, HCRYPTKEY import_key,
                    DWORD flags, HCRYPTKEY* key);

// RSA encryption in place, one block: PKCS #1 v1.5 padding with flags 0, OAEP
// (SHA-1, as CryptoAPI) with CRYPT_OAEP. The ciphertext is little-endian, as
// CryptoAPI writes it. A null buffer asks for the output length.
BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                  DWORD* data_length, DWORD buffer_length);
BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                  DWORD* data_length);

// Key length in bits of an RSA key (CryptGetKeyParam KP_KEYLEN).
BOOL CryptGetKeyLength(HCRYPTKEY key, DWORD* bits);

BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer);

// Live provider contexts and keys, for tests that check nothing leaks.
std::size_t LiveCryptHandleCount();

}  // namespace platform::crypto
