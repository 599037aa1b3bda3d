// The installation's RSA key pair: secrets in settings are encrypted with its
// public key and decrypted with its private key. The pair is made once and kept,
// DPAPI-protected, in the settings store's CryptKeyPairSettings record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "settings/settings_ser/crypt_key_pair.h"
#include "tool/crypt/secure_buffer.h"

namespace VELTA::BL {

// Where the key pair is kept: the settings manager's GetCryptKeyPair and
// SetCryptKeyPair, plus the means to keep a damaged record instead of
// overwriting it.
class ICryptKeyPairStore {
 public:
  enum class ReadResult { kLoaded, kAbsent, kDamaged };

  virtual ~ICryptKeyPairStore() = default;
  // kDamaged: the record exists but cannot be read; *reason says why.
  virtual ReadResult GetCryptKeyPair(Settings::CryptKeyPairSettings& pair, std::string* reason) = 0;
  virtual bool SetCryptKeyPair(const Settings::CryptKeyPairSettings& pair) = 0;
  // Keeps the current record under another name so that it survives a new pair.
  virtual bool SetAsideDamaged() = 0;
};

class CryptoProvider {
 public:
  // Loads the stored pair or makes a new one. Throws error::win32exception when
  // a step fails, and VELTA::ProductError 6 "invalid decryption key" when the
  // stored pair was protected on another machine (its secrets would be lost).
  explicit CryptoProvider(ICryptKeyPairStore& store);
  ~CryptoProvider();
  CryptoProvider(const CryptoProvider&) = delete;
  CryptoProvider& operator=(const CryptoProvider&) = delete;

  std::vector<std::uint8_t> Encrypt(tool::secure_buffer plaintext) const;
  tool::secure_buffer Decrypt(std::vector<std::uint8_t> ciphertext) const;

  std::vector<std::uint8_t> GetProtectedPrivateKey() const;
  std::vector<std::uint8_t> GetPublicKey() const;

  // Length of the generated keys.
  static constexpr unsigned kKeyBits = 2048;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// A key-pair store in one file, reached by Windows path: "VKP1", then the two
// protected blobs, each as a 32-bit little-endian length and the bytes. A
// damaged file is kept beside it with the suffix ".damaged".
class FileCryptKeyPairStore : public ICryptKeyPairStore {
 public:
  explicit FileCryptKeyPairStore(std::wstring windows_path) : path_(std::move(windows_path)) {}

  ReadResult GetCryptKeyPair(Settings::CryptKeyPairSettings& pair, std::string* reason) override;
  bool SetCryptKeyPair(const Settings::CryptKeyPairSettings& pair) override;
  bool SetAsideDamaged() override;

 private:
  std::wstring path_;
};

}  // namespace VELTA::BL
