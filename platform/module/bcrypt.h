// The CNG hashing exports of "bcrypt.dll" that product code resolves by name:
// algorithm providers, hash objects and PBKDF2, with NTSTATUS results. Backed
// by OpenSSL EVP. Algorithms: "MD5", "SHA1", "SHA256", "SHA384", "SHA512"
// (with BCRYPT_ALG_HANDLE_HMAC_FLAG for keyed hashes and PBKDF2).
#pragma once

#include "platform/base/win_types.h"

namespace platform::bcrypt {

using BCRYPT_HANDLE = void*;
using BCRYPT_ALG_HANDLE = void*;
using BCRYPT_HASH_HANDLE = void*;

inline constexpr ULONG BCRYPT_ALG_HANDLE_HMAC_FLAG = 0x00000008;
inline constexpr const wchar_t* BCRYPT_HASH_LENGTH = L"HashDigestLength";
inline constexpr const wchar_t* BCRYPT_OBJECT_LENGTH = L"ObjectLength";

using BCryptOpenAlgorithmProviderFn = NTSTATUS (*)(BCRYPT_ALG_HANDLE*, const wchar_t*,
                                                   const wchar_t*, ULONG);
using BCryptGetPropertyFn = NTSTATUS (*)(BCRYPT_HANDLE, const wchar_t*, UCHAR*, ULONG, ULONG*,
                                         ULONG);
using BCryptCreateHashFn = NTSTATUS (*)(BCRYPT_ALG_HANDLE, BCRYPT_HASH_HANDLE*, UCHAR*, ULONG,
                                        UCHAR*, ULONG, ULONG);
using BCryptHashDataFn = NTSTATUS (*)(BCRYPT_HASH_HANDLE, UCHAR*, ULONG, ULONG);
using BCryptFinishHashFn = NTSTATUS (*)(BCRYPT_HASH_HANDLE, UCHAR*, ULONG, ULONG);
using BCryptCloseAlgorithmProviderFn = NTSTATUS (*)(BCRYPT_ALG_HANDLE, ULONG);
using BCryptDestroyHashFn = NTSTATUS (*)(BCRYPT_HASH_HANDLE);
using BCryptDeriveKeyPBKDF2Fn = NTSTATUS (*)(BCRYPT_ALG_HANDLE, UCHAR*, ULONG, UCHAR*, ULONG,
                                             ULONGLONG, UCHAR*, ULONG, ULONG);

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, const wchar_t* algorithm_id,
                                     const wchar_t* implementation, ULONG flags);
NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, const wchar_t* property, UCHAR* output,
                           ULONG output_size, ULONG* result_size, ULONG flags);
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, UCHAR* hash_object,
                          ULONG hash_object_size, UCHAR* secret, ULONG secret_size, ULONG flags);
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, UCHAR* input, ULONG input_size, ULONG flags);
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, UCHAR* output, ULONG output_size, ULONG flags);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags);
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash);
NTSTATUS BCryptDeriveKeyPBKDF2(BCRYPT_ALG_HANDLE prf, UCHAR* password, ULONG password_size,
                               UCHAR* salt, ULONG salt_size, ULONGLONG iterations,
                               UCHAR* derived_key, ULONG derived_key_size, ULONG flags);

namespace bcrypt_testing {
// Calls made to the library since the last reset (every export counts).
unsigned long CallCount();
// Handles open now (algorithms plus hashes), to find leaks.
long OpenHandles();
// The next BCryptHashData calls fail with this status (0 ends it).
void SetHashDataStatus(NTSTATUS status);
void Reset();
}  // namespace bcrypt_testing

}  // namespace platform::bcrypt
