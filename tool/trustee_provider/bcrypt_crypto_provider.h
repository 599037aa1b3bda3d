// The hash provider over the Windows CNG library (bcrypt.dll).
#pragma once

#include <memory>

#include "platform/module/bcrypt.h"
#include "platform/module/module.h"
#include "tool/trustee_provider/hash_provider.h"

namespace tool::crypt {

class bcrypt_provider : public algorithm_provider {
 public:
  // Loads bcrypt.dll from the system folder and resolves its eight functions;
  // throws error::win32exception with the last error when one is missing.
  bcrypt_provider();
  ~bcrypt_provider() override;
  bcrypt_provider(const bcrypt_provider&) = delete;
  bcrypt_provider& operator=(const bcrypt_provider&) = delete;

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

  // The deleter of algorithm handles: BCryptCloseAlgorithmProvider with flags 0.
  static void close_algorithm(platform::bcrypt::BCryptCloseAlgorithmProviderFn close,
                              platform::bcrypt::BCRYPT_ALG_HANDLE algorithm);

  // "%SystemRoot%\System32\bcrypt.dll" (SysWOW64 under WOW64), expanded.
  static std::wstring library_path();

 protected:
  bool logs_sha256_open_failures() const override { return true; }
  const char* source() const override;
  void derive_pbkdf2(const std::vector<std::uint8_t>& password,
                     const std::vector<std::uint8_t>& salt, std::uint32_t iterations,
                     std::vector<std::uint8_t>& key) const override;

 private:
  struct functions;
  std::shared_ptr<void> open_algorithm(const wchar_t* name, ULONG flags) const;
  std::unique_ptr<class bcrypt_session> open_session(hash_provider::type type) const;
  std::vector<std::uint8_t> hash_salted(const std::wstring& text,
                                        const std::vector<std::uint8_t>& salt) const;

  platform::HMODULE module_ = nullptr;
  std::unique_ptr<functions> fn_;
};

}  // namespace tool::crypt
