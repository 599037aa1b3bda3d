// The crypto provider's key pair kept in the settings store's
// CryptKeyPairSettings record, through the settings manager.
#pragma once

#include <string>

#include "tool/crypt/crypto_provider.h"

namespace VELTA::BL {

class SettingsManager;

class SettingsCryptKeyPairStore : public ICryptKeyPairStore {
 public:
  explicit SettingsCryptKeyPairStore(SettingsManager& manager) : manager_(manager) {}

  // kAbsent when no record is stored or one half is empty (the provider then
  // makes a pair); kDamaged when the record cannot be read.
  ReadResult GetCryptKeyPair(Settings::CryptKeyPairSettings& pair, std::string* reason) override;
  bool SetCryptKeyPair(const Settings::CryptKeyPairSettings& pair) override;
  // Keeps a copy of the record file beside it with the suffix ".damaged".
  bool SetAsideDamaged() override;

 private:
  SettingsManager& manager_;
};

}  // namespace VELTA::BL
