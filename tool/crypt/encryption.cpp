#include "tool/crypt/encryption.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#include "platform/base/error.h"
#include "platform/crypto/dpapi.h"
#include "tool/system/error.h"

namespace tool::crypt {

namespace pc = platform::crypto;

namespace {
constexpr const char* kSource = "tool\\crypt\\encryption";
}

key_handle& key_handle::operator=(key_handle&& other) noexcept {
  if (this != &other) {
    reset();
    key_ = other.key_;
    provider_ = other.provider_;
    other.key_ = 0;
    other.provider_ = 0;
  }
  return *this;
}

void key_handle::reset() {
  if (key_ != 0) pc::CryptDestroyKey(key_);
  if (provider_ != 0) pc::CryptReleaseContext(provider_, 0);
  key_ = 0;
  provider_ = 0;
}

bool crypt_context::reset(pc::HCRYPTPROV provider) {
  if (provider_ != 0) pc::CryptReleaseContext(provider_, 0);
  provider_ = provider;
  return true;
}

bool crypt_context::import_key(crypt_key& key, const std::uint8_t* blob, DWORD length) {
  if (provider_ == 0) throw std::runtime_error("Service provider is not initialized.");
  if (!pc::CryptContextAddRef(provider_, nullptr, 0)) return false;
  pc::HCRYPTKEY imported = 0;
  const BOOL ok = pc::CryptImportKey(provider_, blob, length, 0, 0, &imported);
  const DWORD error = platform::GetLastError();
  crypt_key made(imported, provider_);
  if (!ok) {
    made.reset();
    platform::SetLastError(error);
    return false;
  }
  key.swap(made);
  return true;
}

namespace encryption {

std::vector<std::uint8_t> Encrypt(const key_handle& key, tool::secure_buffer plaintext, bool final,
                                  DWORD flags) {
  if (!key.initialized()) throw std::runtime_error("Key is not initialized.");
  DWORD plain_length = static_cast<DWORD>(plaintext.size());
  DWORD length = plain_length;
  if (!pc::CryptEncrypt(key.key(), 0, final, flags, nullptr, &length, plain_length)) {
    error::throw_win32_error(platform::GetLastError(), kSource, 57, "CryptEncrypt call failed");
  }
  plaintext.resize(length);
  DWORD data_length = plain_length;
  if (!pc::CryptEncrypt(key.key(), 0, final, flags, plaintext.data(), &data_length, length)) {
    error::throw_win32_error(platform::GetLastError(), kSource, 73, "CryptEncrypt call failed");
  }
  std::vector<std::uint8_t> out(plaintext.begin(), plaintext.begin() + data_length);
  return out;  // the plaintext buffer wipes itself
}

tool::secure_buffer Decrypt(const key_handle& key, std::vector<std::uint8_t> ciphertext, bool final,
                            DWORD flags) {
  if (!key.initialized()) throw std::runtime_error("Key is not initialized.");
  tool::secure_buffer buffer(ciphertext.data(), ciphertext.size());
  DWORD length = static_cast<DWORD>(buffer.size());
  if (!pc::CryptDecrypt(key.key(), 0, final, flags, buffer.data(), &length)) {
    DWORD error = platform::GetLastError();
    buffer.wipe();
    error::throw_win32_error(error, kSource, 89, "CryptDecrypt call failed");
  }
  buffer.resize(length);
  return buffer;
}

bool ExportKey(const key_handle& key, std::vector<std::uint8_t>& out, DWORD blob_type,
               DWORD flags) {
  if (!key.initialized()) throw std::runtime_error("Key is not initialized.");
  tool::secure_buffer work(256);
  DWORD length = static_cast<DWORD>(work.size());
  if (!pc::CryptExportKey(key.key(), 0, blob_type, flags, work.data(), &length)) {
    if (platform::GetLastError() != ERROR_MORE_DATA) return false;
    work.resize(length);
    if (!pc::CryptExportKey(key.key(), 0, blob_type, flags, work.data(), &length)) return false;
  }
  out.assign(work.begin(), work.begin() + length);
  return true;
}

}  // namespace encryption

namespace dpapi {

bool Protect(const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& out, DWORD flags) {
  std::vector<std::uint8_t> blob;
  if (!pc::CryptProtectData(data, L"some secure data", nullptr, flags, &blob)) return false;
  out = std::move(blob);
  return true;
}

bool Unprotect(const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& out, DWORD flags) {
  std::vector<std::uint8_t> plain;
  if (!pc::CryptUnprotectData(data, nullptr, nullptr, flags, &plain)) return false;
  out = std::move(plain);
  return true;
}

}  // namespace dpapi

md5::md5() : ctx_(EVP_MD_CTX_new()) {
  Init();
}
md5::~md5() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void md5::Init() {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr);
}

void md5::Update(const void* data, std::size_t length) {
  if (length != 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, length);
}

void md5::Final(std::uint8_t digest[16]) {
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length);
}

std::uint8_t* md5::Digest(std::uint8_t digest[16], const void* data, std::size_t length) {
  std::memset(digest, 0, 16);
  md5 context;
  context.Update(data, length);
  context.Final(digest);
  return digest;
}

}  // namespace tool::crypt
