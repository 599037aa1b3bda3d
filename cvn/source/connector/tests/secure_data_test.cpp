#include "connector/secure_data.h"

#include <gtest/gtest.h>

#include "cvn/source/connector/tests/connector_testing.h"
#include "cvn/source/connector/tests/product_keys_testing.h"
#include "platform/base/testing/host_root_test.h"

namespace VELTA::CVN {
namespace {

using Bytes = SecureData::Bytes;
using testing::ProductKeys;

class SecureDataTest : public platform::testing::HostRootTest {
 protected:
  // The data protection's machine key lies under the test's host root.
  void SetUp() override {
    HostRootTest::SetUp();
    keys_ = std::make_shared<ProductKeys>();
    data_ = std::make_unique<SecureData>(TracerProvider(), keys_);
  }

  testing::ScopedCapture capture_;
  std::shared_ptr<ProductKeys> keys_;
  std::unique_ptr<SecureData> data_;
};

TEST_F(SecureDataTest, EmptyValuesPassEveryOperationWithoutAKeyRequest) {
  Bytes empty;
  EXPECT_TRUE(data_->EncryptByProductKey(empty));
  EXPECT_TRUE(data_->DecryptByProductKey(empty));
  EXPECT_TRUE(data_->ProtectLocally(empty));
  EXPECT_TRUE(data_->UnprotectLocally(empty));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(keys_->calls, 0);
}

TEST_F(SecureDataTest, ProductKeyAndLocalProtectionRoundTrip) {
  const Bytes password = {'s', 'e', 'c', 'r', 'e', 't'};
  Bytes value = password;
  ASSERT_TRUE(data_->EncryptByProductKey(value));
  EXPECT_NE(value, password);
  ASSERT_TRUE(data_->DecryptByProductKey(value));
  EXPECT_EQ(value, password);
  ASSERT_TRUE(data_->ProtectLocally(value));
  EXPECT_NE(value, password);
  ASSERT_TRUE(data_->UnprotectLocally(value));
  EXPECT_EQ(value, password);
  EXPECT_EQ(keys_->calls, 2);  // no key is kept between uses
}

TEST_F(SecureDataTest, RefusedKeysAndForeignBytesLeaveTheValueAsItWas) {
  Bytes value = {1, 2, 3, 4};
  const Bytes original = value;
  EXPECT_FALSE(data_->DecryptByProductKey(value));
  EXPECT_EQ(value, original);
  EXPECT_EQ(capture_.sink().count("200 Cant decrypt by product key. Error: "), 1u);
  EXPECT_FALSE(data_->UnprotectLocally(value));
  EXPECT_EQ(value, original);

  keys_->error = 5;
  EXPECT_FALSE(data_->EncryptByProductKey(value));
  EXPECT_FALSE(data_->DecryptByProductKey(value));
  EXPECT_EQ(value, original);
  EXPECT_EQ(capture_.sink().count("200 Cant get public key buffer from product"), 1u);
  EXPECT_EQ(capture_.sink().count("200 Cannot get public key from product"), 1u);
  EXPECT_EQ(capture_.sink().count("200 Cant get private key buffer"), 1u);
}

}  // namespace
}  // namespace VELTA::CVN
