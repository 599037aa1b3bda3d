#include "agent/playback/cloud_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"

namespace VELTA::Shell::Playback {
namespace {

class CloudServiceConfigurationTest : public platform::testing::HostRootTest {};

TEST_F(CloudServiceConfigurationTest, AgreedServiceWithTheGivenProxy) {
  const auto configuration = MakeQelServiceConfiguration(
      L"proxy.corp:3128", L"alice", L"s3cret", [](std::vector<std::uint8_t> bytes) {
        bytes.insert(bytes.begin(), 0xEE);  // stands for the encryption
        return bytes;
      });
  EXPECT_TRUE(configuration.service.Enable.Get());
  EXPECT_TRUE(configuration.service.ConfirmTermsAndConditions.Get());
  EXPECT_TRUE(configuration.service.SendStatistics.Get());
  EXPECT_TRUE(configuration.service.UseTkvForFiles.Get());
  const auto& proxy = configuration.connection.ProxySettings;
  EXPECT_EQ(proxy.Server, L"proxy.corp:3128");
  EXPECT_EQ(proxy.ProxyAuthType, 1);
  EXPECT_EQ(proxy.Authentication.User, L"alice");
  EXPECT_EQ(proxy.Authentication.Type, 3);
  std::vector<std::uint8_t> expected = platform::Utf16LeEncode(L"s3cret");
  expected.insert(expected.begin(), 0xEE);
  EXPECT_EQ(proxy.Authentication.Password, expected);
  EXPECT_EQ(configuration.product_name, L"velta");
  EXPECT_EQ(configuration.install_id, L"{00000000-0000-0000-0000-000000000000}");
}

TEST_F(CloudServiceConfigurationTest, UserAndPasswordWithoutProxyChangeNothing) {
  const auto plain = MakeQelServiceConfiguration(L"", L"", L"");
  const auto with_user = MakeQelServiceConfiguration(L"", L"alice", L"s3cret");
  EXPECT_EQ(with_user.connection.ProxySettings.Server, plain.connection.ProxySettings.Server);
  EXPECT_EQ(with_user.connection.ProxySettings.Authentication.User, L"");
  EXPECT_TRUE(with_user.connection.ProxySettings.Authentication.Password.empty());
  EXPECT_EQ(with_user.connection.ProxySettings.Authentication.Type, 0);
}

}  // namespace
}  // namespace VELTA::Shell::Playback

namespace VELTA::Shell::Playback {
namespace {

// The service over the cloud components that lie beside the test program.
TEST_F(CloudServiceConfigurationTest, ServiceIsBuiltOverTheComponents) {
  std::filesystem::create_directories(host_root() / "c" / "ProgramData" / "Lumetrica Lab" /
                                      "Ostrel Agent" / "4.0" / "Update");
  std::shared_ptr<BL::IQelService> service;
  ASSERT_NO_THROW(service = CreateQELService(L"proxy.corp:3128", L"alice", L"s3cret"));
  ASSERT_NE(service, nullptr);
  EXPECT_FALSE(service->IsPrivateQel());
  service.reset();  // the providers go with it
}

}  // namespace
}  // namespace VELTA::Shell::Playback
