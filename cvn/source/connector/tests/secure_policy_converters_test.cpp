#include "connector/secure_policy_converters.h"

#include <gtest/gtest.h>

#include <map>

#include "cvn/source/connector/tests/connector_testing.h"
#include "cvn/source/connector/tests/product_keys_testing.h"
#include "cvn/source/connector/tests/settings_sync_testing.h"
#include "platform/base/testing/host_root_test.h"

namespace VELTA::CVN::Facade {
namespace {

namespace S = Settings;
using SecretBytes = std::vector<std::uint8_t>;
using testing::StoredPolicies;

class SecurePolicyConvertersTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    keys_ = std::make_shared<testing::ProductKeys>();
    store_ = std::make_shared<StoredPolicies>();
    data_ = std::make_unique<SecureData>(TracerProvider(), keys_);
  }

  testing::ScopedCapture capture_;
  std::shared_ptr<testing::ProductKeys> keys_;
  std::shared_ptr<StoredPolicies> store_;
  std::unique_ptr<SecureData> data_;
};

TEST_F(SecurePolicyConvertersTest, SandboxPolicyPasswordIsReprotectedBothWays) {
  const SecretBytes password = {'p', 'w'};
  S::SandBoxServerPolicy stored;
  stored.CvnAuth.Value.CvnPassword = password;
  ASSERT_TRUE(data_->EncryptByProductKey(stored.CvnAuth.Value.CvnPassword));
  store_->sections[13] = PolicyToBlob(stored);
  SandboxPolicyObjectConverter converter(ConnectorLogger(), store_, keys_);

  QVPAR::Params* out = nullptr;
  converter.GetFromProduct(0, &out);
  ParamsPtr params(out);
  ASSERT_TRUE(params);
  ParamsPtr value = testing::ChildOf(params.get(), L"QVPRSS_Val");
  S::SandBoxServerPolicy seen;
  ASSERT_TRUE(value && DeserializeFromParams(seen, value.get()));
  SecretBytes plain = seen.CvnAuth.Value.CvnPassword;
  ASSERT_TRUE(data_->UnprotectLocally(plain));
  EXPECT_EQ(plain, password);

  QVPAR::Params* unsupported = nullptr;
  params->Clone(&unsupported);
  converter.PutToProduct(params.get(), &unsupported);
  ParamsPtr left(unsupported);
  EXPECT_FALSE(left->HasValue(L"QVPRSS_Val"));
  const auto written = PolicyFromBlob<S::SandBoxServerPolicy>(store_->sections.at(13)).value();
  plain = written.CvnAuth.Value.CvnPassword;
  ASSERT_TRUE(data_->DecryptByProductKey(plain));
  EXPECT_EQ(plain, password);
}

TEST_F(SecurePolicyConvertersTest, UnprocessablePasswordRaises1186AndKeepsUnsupported) {
  S::ConnectionPolicy stored;
  stored.Options.Value.ProxySettings.Authentication.Password = {1, 2, 3};
  store_->sections[14] = PolicyToBlob(stored);
  ConnectionPolicyObjectConverter converter(ConnectorLogger(), store_, keys_);
  QVPAR::Params* out = nullptr;
  ExpectSdkError([&] { converter.GetFromProduct(0, &out); }, 1186, "");
  EXPECT_EQ(out, nullptr);

  ParamsPtr value;
  ASSERT_TRUE(SerializeToParams(stored, &value));
  ParamsPtr params(MakePolicyValue(value.get()));
  QVPAR::Params* unsupported = nullptr;
  params->Clone(&unsupported);
  ExpectSdkError([&] { converter.PutToProduct(params.get(), &unsupported); }, 1186, "");
  ParamsPtr left(unsupported);
  EXPECT_TRUE(left->HasValue(L"QVPRSS_Val"));
  EXPECT_EQ(store_->writes, 0);
  EXPECT_EQ(
      capture_.sink().count("200 ConnectionPolicyObjectConverter: unable to process secure data"),
      2u);
}

}  // namespace
}  // namespace VELTA::CVN::Facade
