/*
 * Adapts the settings manager to the key pair interface of the crypto provider, telling a record
 * that is absent from one that is damaged.
 */
#include "velta/detail/crypt_key_pair_store.h"

#include <exception>
#include <vector>

#include "platform/fs/file.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/storage_api.h"

namespace VELTA::BL {

ICryptKeyPairStore::ReadResult SettingsCryptKeyPairStore::GetCryptKeyPair(
    Settings::CryptKeyPairSettings& pair, std::string* reason) {
  try {
    // Existence is checked first because a failed read alone could not tell a missing file from a
    // broken one, and only kAbsent lets the provider make a new pair.
    if (!detail::StoredFileExists(detail::ContextFilePath<Settings::CryptKeyPairSettings>()))
      return ReadResult::kAbsent;
  } catch (const std::exception& e) {
    if (reason) *reason = e.what();
    return ReadResult::kDamaged;
  }
  // Reading into a local leaves the caller's pair untouched unless the result is kLoaded.
  Settings::CryptKeyPairSettings read;
  if (!manager_.GetCryptKeyPair(read)) {
    if (reason) *reason = "the CryptKeyPairSettings record cannot be read";
    return ReadResult::kDamaged;
  }
  if (!read.IsComplete()) return ReadResult::kAbsent;
  pair = std::move(read);
  return ReadResult::kLoaded;
}

bool SettingsCryptKeyPairStore::SetCryptKeyPair(const Settings::CryptKeyPairSettings& pair) {
  return manager_.SetCryptKeyPair(pair);
}

bool SettingsCryptKeyPairStore::SetAsideDamaged() {
  const std::wstring path = detail::ContextFilePath<Settings::CryptKeyPairSettings>();
  std::vector<std::uint8_t> bytes;
  // An unreadable file gives false and no copy is written.
  if (platform::fs::ReadFileBytes(path, &bytes) != ERROR_SUCCESS) return false;
  return platform::fs::WriteFileBytes(path + L".damaged", bytes.data(), bytes.size()) ==
         ERROR_SUCCESS;
}

}  // namespace VELTA::BL
