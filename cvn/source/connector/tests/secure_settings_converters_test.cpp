#include "connector/secure_settings_converters.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "cvn/source/connector/tests/connector_testing.h"
#include "cvn/source/connector/tests/product_keys_testing.h"
#include "platform/base/testing/host_root_test.h"

namespace VELTA::CVN::Facade {
namespace {

namespace S = Settings;
using Bytes = std::vector<std::uint8_t>;
using testing::ProductKeys;

// The main service's settings store, section by section; the agent's
// threads may call it at once.
class StoredSettings : public SettingsManager {
 public:
  std::int16_t GetSettings(std::int32_t section, Blob& settings) override {
    std::lock_guard lock(mutex_);
    auto found = sections.find(section);
    if (found == sections.end()) return 502;
    settings = found->second;
    return 0;
  }
  std::int16_t SetSettings(std::int32_t section, const Blob& settings) override {
    std::lock_guard lock(mutex_);
    sections[section] = settings;
    ++writes;
    return 0;
  }

  std::map<std::int32_t, Blob> sections;
  int writes = 0;

 private:
  std::mutex mutex_;
};

// The service's keys for threads that ask at once.
class SharedKeys : public CryptoKeyProvider {
 public:
  explicit SharedKeys(std::shared_ptr<ProductKeys> keys) : keys_(std::move(keys)) {}
  std::int16_t GetPublicCryptoKeyForSettings(Bytes& key) override {
    std::lock_guard lock(mutex_);
    return keys_->GetPublicCryptoKeyForSettings(key);
  }
  std::int16_t GetPrivateCryptoKeyForSettingsProtected(Bytes& key) override {
    std::lock_guard lock(mutex_);
    return keys_->GetPrivateCryptoKeyForSettingsProtected(key);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<ProductKeys> keys_;
};

const Bytes kPassword = {'p', '@', 's', 's'};

class SecureSettingsConvertersTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    keys_ = std::make_shared<ProductKeys>();
    store_ = std::make_shared<StoredSettings>();
    data_ = std::make_unique<SecureData>(TracerProvider(), keys_);
  }

  Bytes ProductCipher(Bytes plain) const {
    EXPECT_TRUE(data_->EncryptByProductKey(plain));
    return plain;
  }
  Bytes Plain(Bytes value, bool product) const {
    EXPECT_TRUE(product ? data_->DecryptByProductKey(value) : data_->UnprotectLocally(value));
    return value;
  }

  template <class T>
  void Store(std::int32_t id, const T& s) {
    store_->sections[id] = SettingsToBlob(s);
  }
  template <class T>
  T Stored(std::int32_t id) const {
    return SettingsFromBlob<T>(store_->sections.at(id)).value();
  }

  // What the server receives for the section; nullptr when nothing was handed.
  template <class T>
  ParamsPtr Read(DataObjectConverter& converter, T* s) {
    QVPAR::Params* out = nullptr;
    converter.GetFromProduct(0, &out);
    ParamsPtr params(out);
    if (params) {
      EXPECT_TRUE(DeserializeFromParams(*s, params.get()));
    }
    return params;
  }

  ScopedCapture capture_;
  std::shared_ptr<ProductKeys> keys_;
  std::shared_ptr<StoredSettings> store_;
  std::unique_ptr<SecureData> data_;
};

TEST_F(SecureSettingsConvertersTest, ServerSeesAStableProtectedPasswordUntilTheProductChangesIt) {
  S::SandBoxServerSettings stored;
  stored.CvnAuth.Local.CvnLogin = L"analyst";
  stored.CvnAuth.Local.CvnPassword = ProductCipher(kPassword);
  Store(13, stored);
  SandBoxServerSettingsObjectConverter converter(nullptr, store_, keys_);

  S::SandBoxServerSettings first, second, third;
  ASSERT_TRUE(Read(converter, &first));
  ASSERT_TRUE(Read(converter, &second));
  EXPECT_EQ(first.CvnAuth.Local.CvnLogin, L"analyst");
  EXPECT_NE(first.CvnAuth.Local.CvnPassword, stored.CvnAuth.Local.CvnPassword);
  EXPECT_EQ(Plain(first.CvnAuth.Local.CvnPassword, false), kPassword);
  EXPECT_EQ(second.CvnAuth.Local.CvnPassword, first.CvnAuth.Local.CvnPassword);

  stored.CvnAuth.Local.CvnPassword = ProductCipher({'n', 'e', 'w'});
  Store(13, stored);
  ASSERT_TRUE(Read(converter, &third));
  EXPECT_EQ(Plain(third.CvnAuth.Local.CvnPassword, false), (Bytes{'n', 'e', 'w'}));
}

TEST_F(SecureSettingsConvertersTest, WriteStoresTheProductsEncryptionOfTheServersPassword) {
  S::ConnectionSettings stored;
  stored.Options.Local.ProxySettings.Server = L"proxy.example";
  stored.Options.Local.ProxySettings.Authentication.Password = ProductCipher(kPassword);
  Store(14, stored);
  ConnectionSettingsObjectConverter converter(ConnectorLogger(), store_, keys_);

  S::ConnectionSettings seen;
  ParamsPtr params = Read(converter, &seen);
  ASSERT_TRUE(params);
  EXPECT_EQ(capture_.sink().count("500 Try to get BLOB of settings : Connection"), 1u);
  converter.PutToProduct(params.get(), nullptr);
  ASSERT_EQ(store_->writes, 1);
  const auto written = Stored<S::ConnectionSettings>(14);
  EXPECT_EQ(written.Options.Local.ProxySettings.Server, L"proxy.example");
  const Bytes& cipher = written.Options.Local.ProxySettings.Authentication.Password;
  EXPECT_NE(cipher, stored.Options.Local.ProxySettings.Authentication.Password);
  EXPECT_EQ(Plain(cipher, true), kPassword);

  // The product's value changed with the write: the next read hands a fresh
  // protection of the same password.
  S::ConnectionSettings after;
  ASSERT_TRUE(Read(converter, &after));
  EXPECT_EQ(Plain(after.Options.Local.ProxySettings.Authentication.Password, false), kPassword);
}

TEST_F(SecureSettingsConvertersTest, EmptyPasswordsStayEmptyWithoutAKeyRequest) {
  Store(14, S::ConnectionSettings());
  ConnectionSettingsObjectConverter converter(nullptr, store_, keys_);
  S::ConnectionSettings seen;
  ParamsPtr params = Read(converter, &seen);
  ASSERT_TRUE(params);
  EXPECT_TRUE(seen.Options.Local.ProxySettings.Authentication.Password.empty());
  converter.PutToProduct(params.get(), nullptr);
  EXPECT_TRUE(Stored<S::ConnectionSettings>(14)
                  .Options.Local.ProxySettings.Authentication.Password.empty());
  EXPECT_EQ(keys_->calls, 0);
}

TEST_F(SecureSettingsConvertersTest, UnprocessablePasswordsRaise1186AndHandAndWriteNothing) {
  S::SandBoxServerSettings stored;
  stored.CvnAuth.Local.CvnPassword = {1, 2, 3, 4};  // not the product's encryption
  Store(13, stored);
  SandBoxServerSettingsObjectConverter converter(ConnectorLogger(), store_, keys_);
  QVPAR::Params* out = nullptr;
  ExpectSdkError([&] { converter.GetFromProduct(0, &out); }, 1186, "");
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(capture_.sink().count("200 Unable to process secure data"), 1u);

  // A server value the SDK did not protect: the section stays as it was.
  ParamsPtr params;
  ASSERT_TRUE(SerializeToParams(stored, &params));
  ExpectSdkError([&] { converter.PutToProduct(params.get(), nullptr); }, 1186, "");
  EXPECT_EQ(store_->writes, 0);
  EXPECT_EQ(capture_.sink().count("200 Unable to process secure data"), 1u);
}

TEST_F(SecureSettingsConvertersTest, MessageBrokerStopsAtTheFirstPasswordThatFails) {
  S::MessageBrokerSettings stored;
  stored.OrsaServer.Local.ClientPKCS12Password = {9, 9, 9};
  stored.JorvServer.Local.ClientPKCS12Password = ProductCipher(kPassword);
  Store(4, stored);
  MessageBrokerSettingsObjectConverter converter(ConnectorLogger(), store_, keys_);
  keys_->calls = 0;
  S::MessageBrokerSettings seen;
  ExpectSdkError([&] { Read(converter, &seen); }, 1186, "");
  const auto& sink = capture_.sink();
  EXPECT_EQ(sink.count("200 MessageBrokerSettingsObjectConverter: unable to process orsa secure "
                       "data"),
            1u);
  EXPECT_EQ(sink.count("jorv secure data"), 0u);
  EXPECT_EQ(keys_->calls, 1);  // the second password was never decrypted

  stored.OrsaServer.Local.ClientPKCS12Password = ProductCipher({'o'});
  stored.JorvServer.Local.ClientPKCS12Password = {7, 7};
  Store(4, stored);
  ExpectSdkError([&] { Read(converter, &seen); }, 1186, "");
  EXPECT_EQ(sink.count("200 MessageBrokerSettingsObjectConverter: unable to process jorv secure "
                       "data"),
            1u);

  stored.JorvServer.Local.ClientPKCS12Password = ProductCipher(kPassword);
  Store(4, stored);
  ParamsPtr params = Read(converter, &seen);
  ASSERT_TRUE(params);
  EXPECT_EQ(Plain(seen.OrsaServer.Local.ClientPKCS12Password, false), (Bytes{'o'}));
  EXPECT_EQ(Plain(seen.JorvServer.Local.ClientPKCS12Password, false), kPassword);
  converter.PutToProduct(params.get(), nullptr);
  const auto written = Stored<S::MessageBrokerSettings>(4);
  EXPECT_EQ(Plain(written.OrsaServer.Local.ClientPKCS12Password, true), (Bytes{'o'}));
  EXPECT_EQ(Plain(written.JorvServer.Local.ClientPKCS12Password, true), kPassword);
}

// Eight agent threads read and write one password section at once: the
// password cache stays whole, and the server's value still opens to the
// password after every round.
TEST_F(SecureSettingsConvertersTest, EightAgentThreadsShareThePasswordCache) {
  S::SandBoxServerSettings stored;
  stored.CvnAuth.Local.CvnPassword = ProductCipher(kPassword);
  Store(13, stored);
  auto shared = std::make_shared<SharedKeys>(keys_);
  SandBoxServerSettingsObjectConverter converter(nullptr, store_, shared);
  const SecureData opener(TracerProvider(), shared);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 60; ++round) {
        QVPAR::Params* out = nullptr;
        converter.GetFromProduct(0, &out);
        ParamsPtr params(out);
        S::SandBoxServerSettings seen;
        if (!params || !DeserializeFromParams(seen, params.get())) {
          ++wrong;
          continue;
        }
        Bytes plain = seen.CvnAuth.Local.CvnPassword;
        if (!opener.UnprotectLocally(plain) || plain != kPassword) ++wrong;
        converter.PutToProduct(params.get(), nullptr);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Plain(Stored<S::SandBoxServerSettings>(13).CvnAuth.Local.CvnPassword, true), kPassword);
}

}  // namespace
}  // namespace VELTA::CVN::Facade
