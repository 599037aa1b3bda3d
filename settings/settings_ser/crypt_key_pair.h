// The service's RSA key pair between runs: two blobs protected with the
// data-protection call. No key is built in; both are empty until the first
// run makes a pair. Not a section: no holder, no policy, no locks; the store
// keeps it in a file of its own in the product data folder.
#pragma once

#include <cstdint>
#include <tuple>

#include "settings/serialization/conventions.h"

namespace VELTA::Settings {

struct CryptKeyPairSettings {
  ByteVector PublicKey;
  ByteVector PrivateKey;

  // A pair is usable only when both halves are present; otherwise the crypto
  // provider makes a new one.
  bool IsComplete() const { return !PublicKey.empty() && !PrivateKey.empty(); }
};

template <>
struct Schema<CryptKeyPairSettings> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"PublicKey", 0, &CryptKeyPairSettings::PublicKey),
                      MakeField(2, L"PrivateKey", 0, &CryptKeyPairSettings::PrivateKey)};
  }
};

VELTA_SETTINGS_RECORD_FORMS(extern, CryptKeyPairSettings);

}  // namespace VELTA::Settings
