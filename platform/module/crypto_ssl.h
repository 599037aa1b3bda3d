// The nine functions of the OpenSSL 1.1 crypto library file "crypto_ssl_1_1.dll"
// that ships beside the service, as product code resolves them by name: the
// one-shot-context digests (MD5_*, SHA256_*), RAND_bytes, PKCS5_PBKDF2_HMAC and
// EVP_sha512. The 1.1 context layouts are kept in size (MD5 92 bytes, SHA-256
// 112 bytes); inside, the context holds an EVP digest of the system OpenSSL,
// which deprecates the low-level calls. Init allocates it and Final releases it,
// so a context that is initialised must be finalised.
#pragma once

#include <cstddef>

namespace platform::crypto_ssl {

inline constexpr std::size_t kMd5ContextSize = 92;
inline constexpr std::size_t kSha256ContextSize = 112;

struct MD5_CTX {
  unsigned char opaque[kMd5ContextSize];
};
struct SHA256_CTX {
  unsigned char opaque[kSha256ContextSize];
};
static_assert(sizeof(MD5_CTX) == 92);
static_assert(sizeof(SHA256_CTX) == 112);

// An EVP_MD of the library, opaque to callers.
using EVP_MD_PTR = const void*;

using SHA256_Init_Fn = int (*)(SHA256_CTX*);
using SHA256_Update_Fn = int (*)(SHA256_CTX*, const void*, std::size_t);
using SHA256_Final_Fn = int (*)(unsigned char*, SHA256_CTX*);
using MD5_Init_Fn = int (*)(MD5_CTX*);
using MD5_Update_Fn = int (*)(MD5_CTX*, const void*, std::size_t);
using MD5_Final_Fn = int (*)(unsigned char*, MD5_CTX*);
using RAND_bytes_Fn = int (*)(unsigned char*, int);
using PKCS5_PBKDF2_HMAC_Fn = int (*)(const char*, int, const unsigned char*, int, int, EVP_MD_PTR,
                                     int, unsigned char*);
using EVP_sha512_Fn = EVP_MD_PTR (*)();

// Each returns 1 on success and 0 on failure, as the library does.
int SHA256_Init(SHA256_CTX* context);
int SHA256_Update(SHA256_CTX* context, const void* data, std::size_t size);
int SHA256_Final(unsigned char* digest, SHA256_CTX* context);
int MD5_Init(MD5_CTX* context);
int MD5_Update(MD5_CTX* context, const void* data, std::size_t size);
int MD5_Final(unsigned char* digest, MD5_CTX* context);
int RAND_bytes(unsigned char* buffer, int count);
int PKCS5_PBKDF2_HMAC(const char* password, int password_size, const unsigned char* salt,
                      int salt_size, int iterations, EVP_MD_PTR digest, int key_size,
                      unsigned char* key);
EVP_MD_PTR EVP_sha512();

namespace crypto_ssl_testing {
// Calls made to the library since the last reset.
unsigned long CallCount();
// Contexts initialised and not yet finalised.
long OpenContexts();
// The next *_Update calls fail (return 0).
void SetUpdateFails(bool fail);
void Reset();
}  // namespace crypto_ssl_testing

}  // namespace platform::crypto_ssl
