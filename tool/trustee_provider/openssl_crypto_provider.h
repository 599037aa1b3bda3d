// The hash provider over the OpenSSL 1.1 crypto library that ships in the
// service's folder ("crypto_ssl_1_1.dll"), for systems before Windows 7.
#pragma once

#include <memory>

#include "platform/module/crypto_ssl.h"
#include "platform/module/module.h"
#include "tool/trustee_provider/hash_provider.h"

namespace tool::crypt {

class openssl_provider : public algorithm_provider {
 public:
  // Loads the library from the service's folder, else takes the module of that
  // name already loaded in the process, and resolves its nine functions.
  openssl_provider();
  ~openssl_provider() override;
  openssl_provider(const openssl_provider&) = delete;
  openssl_provider& operator=(const openssl_provider&) = delete;

  using algorithm_provider::file_md5;
  using algorithm_provider::file_sha256;
  using algorithm_provider::pbkdf2;

  std::wstring file_md5(HANDLE file, std::uint8_t* digest) override;
  std::wstring data_md5(iio_data& source) override;
  std::wstring file_sha256(HANDLE file, std::uint8_t* digest) override;
  std::wstring data_sha256(iio_data& source) override;
  void random(std::size_t count, std::vector<std::uint8_t>& out) override;
  std::shared_ptr<hash_provider> create_hash_provider(hash_provider::type type) override;
  std::vector<std::uint8_t> salted_sha256(const std::wstring& text,
                                          const std::vector<std::uint8_t>& salt) override;

  static constexpr const wchar_t* kLibraryName = L"crypto_ssl_1_1.dll";

  // The digest functions, shared with the incremental hash objects.
  struct digests {
    platform::crypto_ssl::SHA256_Init_Fn sha256_init = nullptr;
    platform::crypto_ssl::SHA256_Update_Fn sha256_update = nullptr;
    platform::crypto_ssl::SHA256_Final_Fn sha256_final = nullptr;
    platform::crypto_ssl::MD5_Init_Fn md5_init = nullptr;
    platform::crypto_ssl::MD5_Update_Fn md5_update = nullptr;
    platform::crypto_ssl::MD5_Final_Fn md5_final = nullptr;
  };

 protected:
  const char* source() const override;
  void derive_pbkdf2(const std::vector<std::uint8_t>& password,
                     const std::vector<std::uint8_t>& salt, std::uint32_t iterations,
                     std::vector<std::uint8_t>& key) const override;

 private:
  std::unique_ptr<class openssl_session> open_session(hash_provider::type type) const;

  platform::HMODULE module_ = nullptr;
  bool owns_module_ = false;
  digests digests_;
  platform::crypto_ssl::RAND_bytes_Fn rand_bytes_ = nullptr;
  platform::crypto_ssl::PKCS5_PBKDF2_HMAC_Fn pbkdf2_ = nullptr;
  platform::crypto_ssl::EVP_sha512_Fn sha512_ = nullptr;
};

}  // namespace tool::crypt
