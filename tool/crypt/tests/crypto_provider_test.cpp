#include "tool/crypt/crypto_provider.h"

#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"
#include "platform/crypto/dpapi.h"
#include "platform/fs/file.h"
#include "tool/system/bl_log.h"
#include "tool/system/velta_error.h"

namespace VELTA::BL {
namespace {

const std::wstring kPath = L"C:\\ProgramData\\Velta\\Data\\CryptKeyPairSettings.bin";

class CryptoProviderTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\ProgramData\\Velta\\Data"), ERROR_SUCCESS);
    SetLogSink([this](int level, const std::string& text) {
      log_.push_back(std::to_string(level) + " " + text);
    });
  }
  void TearDown() override {
    SetLogSink(nullptr);
    HostRootTest::TearDown();
  }
  static tool::secure_buffer Text(const std::string& text) {
    return tool::secure_buffer(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  static std::string Text(const tool::secure_buffer& buffer) {
    return std::string(buffer.begin(), buffer.end());
  }

  std::vector<std::string> log_;
};

TEST_F(CryptoProviderTest, RestartReloadsThePairAndOldSecretsDecrypt) {
  FileCryptKeyPairStore store(kPath);
  std::vector<std::uint8_t> cipher, public_key;
  {
    CryptoProvider first(store);
    public_key = first.GetPublicKey();
    EXPECT_EQ(public_key.size(), 20u + CryptoProvider::kKeyBits / 8);
    cipher = first.Encrypt(Text("proxy:secret"));
    EXPECT_EQ(cipher.size(), CryptoProvider::kKeyBits / 8);
    EXPECT_FALSE(first.GetProtectedPrivateKey().empty());
  }
  Settings::CryptKeyPairSettings stored;
  ASSERT_EQ(store.GetCryptKeyPair(stored, nullptr), ICryptKeyPairStore::ReadResult::kLoaded);
  EXPECT_NE(stored.PublicKey, public_key);  // kept protected, not in clear
  CryptoProvider second(store);
  EXPECT_EQ(second.GetPublicKey(), public_key);
  EXPECT_EQ(Text(second.Decrypt(cipher)), "proxy:secret");
  EXPECT_EQ(second.GetProtectedPrivateKey(), stored.PrivateKey);
}

TEST_F(CryptoProviderTest, EmptyPrivateKeyIsTreatedAsAbsent) {
  FileCryptKeyPairStore store(kPath);
  std::vector<std::uint8_t> protected_public;
  ASSERT_TRUE(platform::crypto::CryptProtectData({1, 2, 3}, L"", nullptr, 0, &protected_public));
  ASSERT_TRUE(store.SetCryptKeyPair({protected_public, {}}));
  CryptoProvider provider(store);
  EXPECT_EQ(Text(provider.Decrypt(provider.Encrypt(Text("x")))), "x");
  Settings::CryptKeyPairSettings stored;
  ASSERT_EQ(store.GetCryptKeyPair(stored, nullptr), ICryptKeyPairStore::ReadResult::kLoaded);
  EXPECT_FALSE(stored.PrivateKey.empty());
}

TEST_F(CryptoProviderTest, PairFromAnotherComputerFailsAtStartAndIsKept) {
  std::vector<std::uint8_t> file;
  {
    platform::testing::ScopedHostRoot other;
    ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\ProgramData\\Velta\\Data"), ERROR_SUCCESS);
    FileCryptKeyPairStore foreign(kPath);
    CryptoProvider provider(foreign);
    ASSERT_EQ(platform::fs::ReadFileBytes(kPath, &file), ERROR_SUCCESS);
  }
  ASSERT_EQ(platform::fs::WriteFileBytes(kPath, file.data(), file.size()), ERROR_SUCCESS);
  FileCryptKeyPairStore store(kPath);
  try {
    CryptoProvider provider(store);
    FAIL() << "no exception";
  } catch (const ProductError& e) {
    EXPECT_EQ(e.code(), 6u);
    EXPECT_EQ(e.area(), 5u);
    EXPECT_NE(std::string(e.what()).find("invalid decryption key"), std::string::npos);
  }
  std::vector<std::uint8_t> after;
  ASSERT_EQ(platform::fs::ReadFileBytes(kPath, &after), ERROR_SUCCESS);
  EXPECT_EQ(after, file);  // not replaced
}

TEST_F(CryptoProviderTest, DamagedRecordIsKeptAsideReportedAndReplaced) {
  struct Case {
    const char* name;
    bool tamper_blob;  // else garbage file
  } cases[] = {{"garbage file", false}, {"tampered blob", true}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> damaged;
    if (c.tamper_blob) {
      { CryptoProvider provider(*std::make_unique<FileCryptKeyPairStore>(kPath)); }
      ASSERT_EQ(platform::fs::ReadFileBytes(kPath, &damaged), ERROR_SUCCESS);
      damaged[damaged.size() - 5] ^= 0x40;  // inside the protected private key
    } else {
      damaged = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'a', 'i', 'r'};
    }
    ASSERT_EQ(platform::fs::WriteFileBytes(kPath, damaged.data(), damaged.size()), ERROR_SUCCESS);
    log_.clear();
    FileCryptKeyPairStore store(kPath);
    CryptoProvider provider(store);
    std::vector<std::uint8_t> kept;
    ASSERT_EQ(platform::fs::ReadFileBytes(kPath + L".damaged", &kept), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(kept, damaged) << c.name;
    ASSERT_FALSE(log_.empty()) << c.name;
    EXPECT_EQ(log_.front().rfind("200 CryptoProvider: stored key pair is damaged", 0), 0u)
        << log_.front();
    EXPECT_EQ(Text(provider.Decrypt(provider.Encrypt(Text("after")))), "after");
  }
}

}  // namespace
}  // namespace VELTA::BL
