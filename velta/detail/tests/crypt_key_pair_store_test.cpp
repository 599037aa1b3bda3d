/*
 * Checks that a crypto provider keeps its key pair in the settings record, working through a
 * settings manager and its files. A provider asks the store for the pair when it is constructed; a
 * complete record is reused, while an unreadable one is kept aside and a new pair is written. Each
 * test builds the store over the fixture's manager, starts providers on it and compares the record
 * with what they hold.
 */
#include "velta/detail/crypt_key_pair_store.h"

#include <gtest/gtest.h>

#include "platform/fs/file.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/storage_api.h"
#include "velta/detail/tests/store_fixture.h"

namespace VELTA::BL {
namespace {

class CryptKeyPairRecord : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    manager_ = std::make_unique<SettingsManager>(&agent_, false);
    manager_->Init();
    manager_->InitComplete();
  }
  static tool::secure_buffer Text(const std::string& text) {
    return tool::secure_buffer(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  static std::wstring RecordPath() {
    return detail::ContextFilePath<Settings::CryptKeyPairSettings>();
  }

  // The manager holds the address of agent_, so agent_ is declared first: members are destroyed in
  // reverse order and the manager goes before it.
  testing::TestAgent agent_;
  std::unique_ptr<SettingsManager> manager_;
};

// The provider keeps its pair in the settings record: made at the first start,
// read back by the next provider, so secrets encrypted before still decrypt.
TEST_F(CryptKeyPairRecord, ProviderPairLivesInTheSettingsRecord) {
  SettingsCryptKeyPairStore store(*manager_);
  std::vector<std::uint8_t> cipher, public_key;
  {
    CryptoProvider first(store);
    public_key = first.GetPublicKey();
    cipher = first.Encrypt(Text("proxy:secret"));
    EXPECT_EQ(cipher.size(), CryptoProvider::kKeyBits / 8);
  }
  Settings::CryptKeyPairSettings record;
  ASSERT_TRUE(manager_->GetCryptKeyPair(record));
  ASSERT_TRUE(record.IsComplete());
  EXPECT_NE(record.PublicKey, public_key) << "kept protected, not in clear";

  // With the first provider gone, the pair can come only through the store; a newly made one would
  // fail the key comparison and could not decrypt the earlier cipher text.
  CryptoProvider second(store);
  EXPECT_EQ(second.GetPublicKey(), public_key);
  EXPECT_EQ(second.GetProtectedPrivateKey(), record.PrivateKey);
  const auto clear = second.Decrypt(cipher);
  EXPECT_EQ(std::string(clear.begin(), clear.end()), "proxy:secret");
}

// An unreadable record is kept aside and replaced by a new pair.
TEST_F(CryptKeyPairRecord, DamagedRecordIsKeptAsideAndReplaced) {
  SettingsCryptKeyPairStore store(*manager_);
  const std::string damaged = "<CryptKeyPairSettings><__Version";
  ASSERT_EQ(platform::fs::CreateDirectories(GetDataFolder()), ERROR_SUCCESS);
  ASSERT_EQ(platform::fs::WriteFileBytes(RecordPath(), damaged.data(), damaged.size()),
            ERROR_SUCCESS);
  Settings::CryptKeyPairSettings pair;
  EXPECT_EQ(store.GetCryptKeyPair(pair, nullptr), ICryptKeyPairStore::ReadResult::kDamaged);

  // Construction alone does the replacement: right after it the damaged bytes are under the path
  // with .damaged added, and a new pair is in the record.
  CryptoProvider provider(store);
  std::vector<std::uint8_t> kept;
  ASSERT_EQ(platform::fs::ReadFileBytes(RecordPath() + L".damaged", &kept), ERROR_SUCCESS);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), damaged);
  ASSERT_EQ(store.GetCryptKeyPair(pair, nullptr), ICryptKeyPairStore::ReadResult::kLoaded);
  EXPECT_EQ(pair.PrivateKey, provider.GetProtectedPrivateKey());
}

}  // namespace
}  // namespace VELTA::BL
