// Managed-protection signed messages made with openssl for tests: a root and
// a leaf, the pin of the leaf's key, and contents signed by either.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/crypto/testing/signing.h"

namespace VELTA::BL::testing {

class YtmSigner {
 public:
  explicit YtmSigner(const std::filesystem::path& folder) : pki_(folder) {
    namespace st = platform::crypto::signing_testing;
    st::Run(
        "openssl x509 -in " + F("leaf.pem") +
        " -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary -out " +
        F("pin.bin"));
    pin_ = st::ReadFile(pki_.folder() / "pin.bin");
  }

  // SHA-256 of the leaf's SubjectPublicKeyInfo.
  const std::vector<std::uint8_t>& pin() const { return pin_; }

  // The PKCS#7 signed data of `content`, by the leaf or by the root.
  std::string SignedData(const std::string& content, bool by_leaf = true) const {
    namespace st = platform::crypto::signing_testing;
    st::WriteFile(pki_.folder() / "content.bin",
                  std::vector<std::uint8_t>(content.begin(), content.end()));
    const std::string who = by_leaf ? "leaf" : "root";
    st::Run("openssl cms -sign -binary -nodetach -outform DER -md sha256 -in " + F("content.bin") +
            " -signer " + F(who + ".pem") + " -inkey " + F(who + ".key") + " -out " +
            F("message.der"));
    const auto der = st::ReadFile(pki_.folder() / "message.der");
    return std::string(der.begin(), der.end());
  }

  // "YTML", the payload size (little-endian) and the payload.
  static std::string Wrap(const std::string& payload, std::uint32_t size) {
    std::string out = "YTML";
    for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xFF);
    return out + payload;
  }
  static std::string Wrap(const std::string& payload) {
    return Wrap(payload, static_cast<std::uint32_t>(payload.size()));
  }

  std::string Signed(const std::string& content, bool by_leaf = true) const {
    return Wrap(SignedData(content, by_leaf));
  }

 private:
  std::string F(const std::string& name) const {
    return "'" + (pki_.folder() / name).string() + "'";
  }

  platform::crypto::signing_testing::Pki pki_;
  std::vector<std::uint8_t> pin_;
};

}  // namespace VELTA::BL::testing
