/*
 * Runs the digest calls on OpenSSL's EVP interface, keeping only a context pointer and a marker in
 * the caller's opaque bytes. Init stores them, Update looks them up, and Final frees the context
 * and clears them, so a later Update or Final returns 0 until the next Init. Atomic globals count
 * calls and open contexts, and one can make updates fail.
 */
#include "platform/module/crypto_ssl.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace platform::crypto_ssl {

namespace {

std::atomic<unsigned long> g_calls{0};
std::atomic<long> g_open{0};
std::atomic<bool> g_update_fails{false};

constexpr std::uint32_t kLive = 0x4C495645;  // "LIVE"

// The context bytes: the EVP context pointer, then a marker that it is live.
struct Slot {
  EVP_MD_CTX* context;
  std::uint32_t marker;
};
// The MD5 context is the smaller of the two, so a slot that fits its 92 bytes also fits the 112 of
// SHA-256.
static_assert(sizeof(Slot) <= kMd5ContextSize);

// The slot is copied out rather than reached through a cast, because a plain byte array need not
// be aligned for a pointer.
EVP_MD_CTX* Get(const unsigned char* bytes) {
  Slot slot;
  std::memcpy(&slot, bytes, sizeof slot);
  return slot.marker == kLive ? slot.context : nullptr;
}

void Put(unsigned char* bytes, EVP_MD_CTX* context) {
  const Slot slot{context, context ? kLive : 0};
  std::memcpy(bytes, &slot, sizeof slot);
}

int Init(unsigned char* bytes, const EVP_MD* md) {
  ++g_calls;
  if (bytes == nullptr) return 0;
  if (EVP_MD_CTX* old = Get(bytes)) {
    // A second Init restarts the digest without leaking the first context.
    return EVP_DigestInit_ex(old, md, nullptr);
  }
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr || EVP_DigestInit_ex(context, md, nullptr) != 1) {
    EVP_MD_CTX_free(context);
    return 0;
  }
  Put(bytes, context);
  ++g_open;
  return 1;
}

int Update(unsigned char* bytes, const void* data, std::size_t size) {
  ++g_calls;
  EVP_MD_CTX* context = bytes ? Get(bytes) : nullptr;
  if (context == nullptr || g_update_fails.load()) return 0;
  return EVP_DigestUpdate(context, data, size);
}

int Final(unsigned char* digest, unsigned char* bytes) {
  ++g_calls;
  EVP_MD_CTX* context = bytes ? Get(bytes) : nullptr;
  if (context == nullptr) return 0;
  int ok = 1;
  if (digest != nullptr) {
    ok = EVP_DigestFinal_ex(context, digest, nullptr);
  }
  // The context is released even when the digest is null or finishing failed, so one Final
  // balances one Init whatever it returns.
  EVP_MD_CTX_free(context);
  Put(bytes, nullptr);
  --g_open;
  return ok;
}

}  // namespace

int SHA256_Init(SHA256_CTX* c) {
  return Init(c ? c->opaque : nullptr, EVP_sha256());
}
int SHA256_Update(SHA256_CTX* c, const void* data, std::size_t size) {
  return Update(c ? c->opaque : nullptr, data, size);
}
int SHA256_Final(unsigned char* digest, SHA256_CTX* c) {
  return Final(digest, c ? c->opaque : nullptr);
}
int MD5_Init(MD5_CTX* c) {
  return Init(c ? c->opaque : nullptr, EVP_md5());
}
int MD5_Update(MD5_CTX* c, const void* data, std::size_t size) {
  return Update(c ? c->opaque : nullptr, data, size);
}
int MD5_Final(unsigned char* digest, MD5_CTX* c) {
  return Final(digest, c ? c->opaque : nullptr);
}

int RAND_bytes(unsigned char* buffer, int count) {
  ++g_calls;
  // The leading :: picks the OpenSSL function; without it this function would call itself.
  return ::RAND_bytes(buffer, count);
}

int PKCS5_PBKDF2_HMAC(const char* password, int password_size, const unsigned char* salt,
                      int salt_size, int iterations, EVP_MD_PTR digest, int key_size,
                      unsigned char* key) {
  ++g_calls;
  return ::PKCS5_PBKDF2_HMAC(password, password_size, salt, salt_size, iterations,
                             static_cast<const EVP_MD*>(digest), key_size, key);
}

EVP_MD_PTR EVP_sha512() {
  ++g_calls;
  return ::EVP_sha512();
}

namespace crypto_ssl_testing {
unsigned long CallCount() {
  return g_calls.load();
}
long OpenContexts() {
  return g_open.load();
}
void SetUpdateFails(bool fail) {
  g_update_fails = fail;
}
// The open-context count is left alone, as contexts still live will lower it when they are
// finalised.
void Reset() {
  g_calls = 0;
  g_update_fails = false;
}
}  // namespace crypto_ssl_testing

}  // namespace platform::crypto_ssl
