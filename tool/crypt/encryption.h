// Encryption with CryptoAPI keys, key export, data protection and MD5 of the
// tool layer.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/crypto/wincrypt.h"
#include "tool/crypt/secure_buffer.h"

// The library's namespace is tool::crypt: a global namespace named crypt would
// collide with the C library's crypt() function.
namespace tool::crypt {

// A key with the provider context it holds a reference on. Releasing destroys
// the key, then releases the context. Move-only.
class key_handle {
 public:
  key_handle() = default;
  key_handle(platform::crypto::HCRYPTKEY key, platform::crypto::HCRYPTPROV provider)
      : key_(key), provider_(provider) {}
  ~key_handle() { reset(); }
  key_handle(key_handle&& other) noexcept : key_(other.key_), provider_(other.provider_) {
    other.key_ = 0;
    other.provider_ = 0;
  }
  key_handle& operator=(key_handle&& other) noexcept;
  key_handle(const key_handle&) = delete;
  key_handle& operator=(const key_handle&) = delete;

  platform::crypto::HCRYPTKEY key() const { return key_; }
  platform::crypto::HCRYPTPROV provider() const { return provider_; }
  bool initialized() const { return key_ != 0; }
  void reset();
  void swap(key_handle& other) noexcept {
    std::swap(key_, other.key_);
    std::swap(provider_, other.provider_);
  }

 private:
  platform::crypto::HCRYPTKEY key_ = 0;
  platform::crypto::HCRYPTPROV provider_ = 0;
};

// The key holder as the server agent names it.
using crypt_key = key_handle;

// Owner of one provider context handle, or of none; destruction releases it.
// Keys made through it take a context reference of their own, so they stay
// usable after the context holder is gone.
class crypt_context {
 public:
  crypt_context() = default;
  ~crypt_context() { reset(0); }
  crypt_context(const crypt_context&) = delete;
  crypt_context& operator=(const crypt_context&) = delete;

  platform::crypto::HCRYPTPROV get() const { return provider_; }
  // Releases the context held so far and takes this one; always true.
  bool reset(platform::crypto::HCRYPTPROV provider);
  // CryptImportKey of the blob into `key`; on failure false with the last error
  // set and `key` as it was. std::runtime_error "Service provider is not
  // initialized." without a context.
  bool import_key(crypt_key& key, const std::uint8_t* blob, DWORD length);

 private:
  platform::crypto::HCRYPTPROV provider_ = 0;
};

namespace encryption {

// The padding of our RSA exchange keys. Both ends are ours, so OAEP replaces
// PKCS #1 v1.5.
inline constexpr DWORD kDefaultFlags = platform::crypto::CRYPT_OAEP;

// One RSA block: the plaintext is consumed (wiped on every exit); the ciphertext
// is the key's byte length, in CryptoAPI's little-endian order.
// std::runtime_error "Key is not initialized." for an empty key;
// error::win32exception (source "tool\crypt\encryption") for CryptoAPI failures.
std::vector<std::uint8_t> Encrypt(const key_handle& key, tool::secure_buffer plaintext, bool final,
                                  DWORD flags = kDefaultFlags);
tool::secure_buffer Decrypt(const key_handle& key, std::vector<std::uint8_t> ciphertext, bool final,
                            DWORD flags = kDefaultFlags);
bool ExportKey(const key_handle& key, std::vector<std::uint8_t>& out, DWORD blob_type, DWORD flags);

}  // namespace encryption

namespace dpapi {
bool Protect(const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& out, DWORD flags);
bool Unprotect(const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& out, DWORD flags);
}  // namespace dpapi

// MD5 (RFC 1321).
class md5 {
 public:
  md5();
  ~md5();
  md5(const md5&) = delete;
  md5& operator=(const md5&) = delete;

  void Init();
  void Update(const void* data, std::size_t length);
  void Final(std::uint8_t digest[16]);

  static std::uint8_t* Digest(std::uint8_t digest[16], const void* data, std::size_t length);

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace tool::crypt
