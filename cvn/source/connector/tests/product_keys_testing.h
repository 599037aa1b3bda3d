// The main service's side of the settings key pair for the connector tests:
// a fresh RSA key pair, the public blob as it is, the private blob under the
// data protection (whose machine key lies under the test's host root).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "connector/facade.h"
#include "platform/crypto/wincrypt.h"
#include "tool/crypt/encryption.h"

namespace VELTA::CVN::testing {

class ProductKeys : public Facade::CryptoKeyProvider {
 public:
  using Bytes = std::vector<std::uint8_t>;

  ProductKeys() {
    namespace crypto = platform::crypto;
    crypto::HCRYPTPROV provider = 0;
    EXPECT_TRUE(crypto::CryptAcquireContext(&provider, nullptr, nullptr, crypto::PROV_RSA_FULL,
                                            crypto::CRYPT_VERIFYCONTEXT));
    crypto::HCRYPTKEY key = 0;
    EXPECT_TRUE(crypto::CryptGenKey(provider, crypto::AT_KEYEXCHANGE,
                                    crypto::CRYPT_EXPORTABLE | (1024u << 16), &key));
    public_blob_ = Export(key, crypto::PUBLICKEYBLOB);
    const Bytes private_blob = Export(key, crypto::PRIVATEKEYBLOB);
    EXPECT_TRUE(tool::crypt::dpapi::Protect(private_blob, protected_private_, 0));
    crypto::CryptDestroyKey(key);
    crypto::CryptReleaseContext(provider, 0);
  }

  std::int16_t GetPublicCryptoKeyForSettings(Bytes& key) override {
    ++calls;
    key = public_blob_;
    return error;
  }
  std::int16_t GetPrivateCryptoKeyForSettingsProtected(Bytes& key) override {
    ++calls;
    key = protected_private_;
    return error;
  }

  int calls = 0;
  std::int16_t error = 0;

 private:
  static Bytes Export(platform::crypto::HCRYPTKEY key, BYTE type) {
    namespace crypto = platform::crypto;
    DWORD length = 0;
    EXPECT_TRUE(crypto::CryptExportKey(key, 0, type, 0, nullptr, &length));
    Bytes blob(length);
    EXPECT_TRUE(crypto::CryptExportKey(key, 0, type, 0, blob.data(), &length));
    blob.resize(length);
    return blob;
  }

  Bytes public_blob_;
  Bytes protected_private_;
};

}  // namespace VELTA::CVN::testing
