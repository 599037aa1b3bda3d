// Moves a password between the main service's protection (encrypted with its
// public settings key) and the management SDK's local protection. Keys are
// fetched from the service on every use and never kept. An operation that
// replaces an open password wipes its bytes first; a caller that holds one
// (after a decryption) keeps it in an `OpenPassword`.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "connector/facade.h"
#include "connector/tracer_provider.h"

namespace tool::crypt {
class key_handle;
}

namespace VELTA::CVN {

// Wipes the bytes it watches when it goes, whatever they hold by then.
class OpenPassword {
 public:
  explicit OpenPassword(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  ~OpenPassword();
  OpenPassword(const OpenPassword&) = delete;
  OpenPassword& operator=(const OpenPassword&) = delete;

 private:
  std::vector<std::uint8_t>& bytes_;
};

class SecureData : public TracerProvider {
 public:
  using Bytes = std::vector<std::uint8_t>;

  SecureData(const TracerProvider& tracer, std::shared_ptr<Facade::CryptoKeyProvider> keys);

  // Each rewrites the bytes in place on success; an empty value passes at once.
  bool EncryptByProductKey(Bytes& data) const;
  bool DecryptByProductKey(Bytes& data) const;
  bool ProtectLocally(Bytes& data) const;
  bool UnprotectLocally(Bytes& data) const;

 private:
  bool ImportPublicKey(tool::crypt::key_handle& key) const;
  bool ImportPrivateKey(tool::crypt::key_handle& key) const;

  std::shared_ptr<Facade::CryptoKeyProvider> keys_;
};

}  // namespace VELTA::CVN
