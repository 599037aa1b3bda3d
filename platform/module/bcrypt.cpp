#include "platform/module/bcrypt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/text.h"

namespace platform::bcrypt {

namespace {

std::atomic<unsigned long> g_calls{0};
std::atomic<long> g_open{0};
std::atomic<NTSTATUS> g_hash_data_status{STATUS_SUCCESS};

constexpr std::uint32_t kAlgorithmMagic = 0x414C4731;  // "ALG1"
constexpr std::uint32_t kHashMagic = 0x48534831;       // "HSH1"

struct Algorithm {
  std::uint32_t magic = kAlgorithmMagic;
  const char* name = nullptr;  // OpenSSL digest name
  const EVP_MD* md = nullptr;  // FetchedDigest(name)
  bool hmac = false;
};

struct Hash {
  std::uint32_t magic = kHashMagic;
  const Algorithm* algorithm = nullptr;
  EVP_MD_CTX* digest = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  ULONG length = 0;
};

// The id upper-cased is `name` (upper-case ASCII); compared unit by unit, as
// an algorithm is opened for every hash.
bool UpperIs(const wchar_t* id, const char* name) {
  for (; *name != 0; ++id, ++name) {
    if (*id == 0 || ToUpper(*id) != static_cast<wchar_t>(*name)) return false;
  }
  return *id == 0;
}

const char* DigestName(const wchar_t* id) {
  if (id == nullptr) return nullptr;
  for (const char* name : {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"}) {
    if (UpperIs(id, name)) return name;
  }
  return nullptr;
}

// The digest of a name DigestName gives, fetched from the provider once for
// the process: a digest looked up by name is fetched again at every hash's
// start, and a fetch costs more than hashing a short text.
const EVP_MD* FetchedDigest(const char* name) {
  static const char* const kNames[] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};
  static EVP_MD* fetched[std::size(kNames)] = {};
  static std::once_flag once[std::size(kNames)];
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (std::strcmp(kNames[i], name) != 0) continue;
    std::call_once(once[i], [i] { fetched[i] = EVP_MD_fetch(nullptr, kNames[i], nullptr); });
    return fetched[i];
  }
  return EVP_get_digestbyname(name);
}

Algorithm* AsAlgorithm(void* handle) {
  auto* a = static_cast<Algorithm*>(handle);
  return a != nullptr && a->magic == kAlgorithmMagic ? a : nullptr;
}

Hash* AsHash(void* handle) {
  auto* h = static_cast<Hash*>(handle);
  return h != nullptr && h->magic == kHashMagic ? h : nullptr;
}

ULONG DigestLength(const EVP_MD* md) {
  return md ? static_cast<ULONG>(EVP_MD_get_size(md)) : 0;
}

// What a hash object of ours needs besides the caller's buffer: nothing, but
// callers size that buffer from ObjectLength, so it must be plausible.
constexpr ULONG kObjectLength = 512;

void FreeHash(Hash* hash) {
  if (hash->digest) EVP_MD_CTX_free(hash->digest);
  if (hash->mac) EVP_MAC_CTX_free(hash->mac);
  hash->magic = 0;
  delete hash;
  --g_open;
}

}  // namespace

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, const wchar_t* algorithm_id,
                                     const wchar_t* /*implementation*/, ULONG flags) {
  ++g_calls;
  if (algorithm == nullptr) return STATUS_INVALID_PARAMETER;
  if (flags & ~BCRYPT_ALG_HANDLE_HMAC_FLAG) return STATUS_INVALID_PARAMETER;
  const char* name = DigestName(algorithm_id);
  if (name == nullptr) return STATUS_NOT_FOUND;
  auto* a = new Algorithm;
  a->name = name;
  a->md = FetchedDigest(name);
  a->hmac = (flags & BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0;
  ++g_open;
  *algorithm = a;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, const wchar_t* property, UCHAR* output,
                           ULONG output_size, ULONG* result_size, ULONG /*flags*/) {
  ++g_calls;
  if (property == nullptr || result_size == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG value = 0;
  const std::wstring_view name(property);
  if (auto* a = AsAlgorithm(object)) {
    if (name == BCRYPT_HASH_LENGTH) {
      value = DigestLength(a->md);
    } else if (name == BCRYPT_OBJECT_LENGTH) {
      value = kObjectLength;
    } else {
      return STATUS_NOT_SUPPORTED;
    }
  } else if (auto* h = AsHash(object)) {
    if (name != BCRYPT_HASH_LENGTH) return STATUS_NOT_SUPPORTED;
    value = h->length;
  } else {
    return STATUS_INVALID_HANDLE;
  }
  *result_size = sizeof(ULONG);
  if (output == nullptr) return STATUS_SUCCESS;
  if (output_size < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(output, &value, sizeof value);
  return STATUS_SUCCESS;
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash,
                          UCHAR* /*hash_object*/, ULONG /*hash_object_size*/, UCHAR* secret,
                          ULONG secret_size, ULONG flags) {
  ++g_calls;
  Algorithm* a = AsAlgorithm(algorithm);
  if (a == nullptr) return STATUS_INVALID_HANDLE;
  if (hash == nullptr || flags != 0) return STATUS_INVALID_PARAMETER;
  auto* h = new Hash;
  h->algorithm = a;
  h->length = DigestLength(a->md);
  bool ok = false;
  if (a->hmac) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    h->mac = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(a->name), 0),
        OSSL_PARAM_construct_end()};
    static const unsigned char kEmpty = 0;
    ok = h->mac &&
         EVP_MAC_init(h->mac, secret ? secret : &kEmpty, secret ? secret_size : 0, params) == 1;
  } else {
    h->digest = EVP_MD_CTX_new();
    ok = h->digest && EVP_DigestInit_ex(h->digest, a->md, nullptr) == 1;
  }
  ++g_open;
  if (!ok) {
    FreeHash(h);
    return STATUS_NO_MEMORY;
  }
  *hash = h;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, UCHAR* input, ULONG input_size, ULONG /*flags*/) {
  ++g_calls;
  Hash* h = AsHash(hash);
  if (h == nullptr) return STATUS_INVALID_HANDLE;
  if (const NTSTATUS injected = g_hash_data_status.load(); injected != STATUS_SUCCESS)
    return injected;
  if (input == nullptr && input_size != 0) return STATUS_INVALID_PARAMETER;
  if (input_size == 0) return STATUS_SUCCESS;
  const int ok = h->mac ? EVP_MAC_update(h->mac, input, input_size)
                        : EVP_DigestUpdate(h->digest, input, input_size);
  return ok == 1 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, UCHAR* output, ULONG output_size,
                          ULONG /*flags*/) {
  ++g_calls;
  Hash* h = AsHash(hash);
  if (h == nullptr) return STATUS_INVALID_HANDLE;
  if (output == nullptr || output_size != h->length) return STATUS_INVALID_PARAMETER;
  int ok = 0;
  if (h->mac) {
    std::size_t written = 0;
    ok = EVP_MAC_final(h->mac, output, &written, output_size);
  } else {
    unsigned int written = 0;
    ok = EVP_DigestFinal_ex(h->digest, output, &written);
  }
  return ok == 1 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags) {
  ++g_calls;
  Algorithm* a = AsAlgorithm(algorithm);
  if (a == nullptr) return STATUS_INVALID_HANDLE;
  if (flags != 0) return STATUS_INVALID_PARAMETER;
  a->magic = 0;
  delete a;
  --g_open;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
  ++g_calls;
  Hash* h = AsHash(hash);
  if (h == nullptr) return STATUS_INVALID_HANDLE;
  FreeHash(h);
  return STATUS_SUCCESS;
}

NTSTATUS BCryptDeriveKeyPBKDF2(BCRYPT_ALG_HANDLE prf, UCHAR* password, ULONG password_size,
                               UCHAR* salt, ULONG salt_size, ULONGLONG iterations,
                               UCHAR* derived_key, ULONG derived_key_size, ULONG flags) {
  ++g_calls;
  Algorithm* a = AsAlgorithm(prf);
  if (a == nullptr) return STATUS_INVALID_HANDLE;
  // PBKDF2 needs a keyed PRF: the algorithm must have been opened for HMAC.
  if (!a->hmac || flags != 0 || iterations == 0 || derived_key == nullptr ||
      derived_key_size == 0 || (password == nullptr && password_size != 0) ||
      (salt == nullptr && salt_size != 0) || iterations > 0x7FFFFFFF)
    return STATUS_INVALID_PARAMETER;
  static const unsigned char kEmpty = 0;
  const int ok = PKCS5_PBKDF2_HMAC(
      reinterpret_cast<const char*>(password ? password : &kEmpty), static_cast<int>(password_size),
      salt ? salt : &kEmpty, static_cast<int>(salt_size), static_cast<int>(iterations),
      EVP_get_digestbyname(a->name), static_cast<int>(derived_key_size), derived_key);
  return ok == 1 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

namespace bcrypt_testing {
unsigned long CallCount() {
  return g_calls.load();
}
long OpenHandles() {
  return g_open.load();
}
void SetHashDataStatus(NTSTATUS status) {
  g_hash_data_status = status;
}
void Reset() {
  g_calls = 0;
  g_hash_data_status = STATUS_SUCCESS;
}
}  // namespace bcrypt_testing

}  // namespace platform::bcrypt
