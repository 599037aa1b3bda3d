// The framework objects over the proxy provider, in a test component
// environment that plays the cloud client's locator.
#include "velta/proxy/framework_objects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component/tests/test_locator.h"
#include "platform/security/thread_token.h"
#include "velta/proxy/tests/proxy_fixture.h"

namespace VELTA::BL {
namespace {

using testing::ProxyFixture;
using ozu::types::wstring_t;
namespace ns = network_services;

// The framework's own provider: records what reaches it and whether the
// proxy provider still had a stored proxy then.
class FrameworkProvider : public ozu::Object<FrameworkProvider, ns::IProxySettingsProvider> {
 public:
  explicit FrameworkProvider(ProxyProvider& provider) : provider_(provider) {}
  ozu::result_t ResolveProxy(const wstring_t& host, ns::ProxyList* proxies) override {
    calls.push_back("ResolveProxy " + Text(host));
    ns::Proxy proxy;
    proxy.proxyEndpoint.host = u"cloudproxy";
    proxy.proxyEndpoint.port = 3128;
    proxy.proxyAuth.method = 2;
    proxy.proxyAuth.username = u"carol";
    proxies->push_back(proxy);
    return 0;
  }
  ozu::result_t ResolveProxyAsync(const wstring_t& host, ns::IProxyResolveCallback*) override {
    calls.push_back("ResolveProxyAsync " + Text(host));
    return 0;
  }
  ozu::result_t GetProxyAuthenticationAsync(const wstring_t& host, const ns::Proxy&,
                                            ns::IProxyCredentialsCallback*) override {
    calls.push_back("GetProxyAuthenticationAsync " + Text(host));
    return 0;
  }
  ozu::result_t UpdateProxy2(const wstring_t& host, const ns::Proxy&,
                             ozu::result_t result) override {
    calls.push_back("UpdateProxy2 " + Text(host) + " stored=" +
                    std::to_string(provider_.GetStoredProxy().has_value()));
    return result == 0 ? 0 : 7;
  }
  ozu::result_t UpdateProxy(const wstring_t& host, const ns::Proxy&) override {
    calls.push_back("UpdateProxy " + Text(host));
    return 0;
  }
  static std::string Text(const wstring_t& text) {
    return platform::WideToUtf8(platform::FromUtf16(text.view()));
  }
  std::vector<std::string> calls;

 private:
  ProxyProvider& provider_;
};

class FrameworkObjectsTest : public ProxyFixture {
 protected:
  Settings::ProxyProviderSettings StoredProxy() {
    Settings::ProxyProviderSettings settings;
    settings.ActiveProxy.Local.Info.ProxyHost = L"proxy";
    settings.ActiveProxy.Local.Info.ProxyPort = 8080;
    return settings;
  }
  ozu::objptr<ozu::testing::TestLocator> locator_ =
      ozu::objptr<ozu::testing::TestLocator>::Attach(new ozu::testing::TestLocator);
};

TEST_F(FrameworkObjectsTest, EveryOperationIsForwardedAndAFailedProxyClearsTheCacheFirst) {
  ProxyProvider& provider = MakeProvider(StoredProxy());
  auto* framework = new FrameworkProvider(provider);
  locator_->extra[ns::IProxySettingsProvider::kIid] =
      ozu::objptr<ozu::IObject>::Attach(static_cast<ns::IProxySettingsProvider*>(framework));
  auto product = ozu::objptr<ProductProxySettingsProvider>::Attach(
      new ProductProxySettingsProvider(locator_.get(), provider));
  EXPECT_TRUE(log().Count("[ProductProxySettingsProvider] created"));

  ns::ProxyList proxies;
  EXPECT_EQ(product->ResolveProxy(u"qel.example", &proxies), 0u);
  ASSERT_EQ(proxies.size(), 1u);
  EXPECT_EQ(product->ResolveProxyAsync(u"qel.example", nullptr), 0u);
  EXPECT_EQ(product->GetProxyAuthenticationAsync(u"qel.example", proxies[0], nullptr), 0u);
  EXPECT_EQ(product->UpdateProxy(u"qel.example", proxies[0]), 0u);
  EXPECT_EQ(product->UpdateProxy2(u"qel.example", proxies[0], 0), 0u);
  EXPECT_EQ(product->UpdateProxy2(u"qel.example", proxies[0], 0xA02A0002u), 7u);
  const std::vector<std::string> expected = {
      "ResolveProxy qel.example",          "ResolveProxyAsync qel.example",
      "GetProxyAuthenticationAsync qel.example", "UpdateProxy qel.example",
      "UpdateProxy2 qel.example stored=1", "UpdateProxy2 qel.example stored=0"};
  EXPECT_EQ(framework->calls, expected);
  EXPECT_TRUE(log().Count(
      "[ProductProxySettingsProvider] ResolveProxy proxy:\nproxy.proxyEndpoint.host = cloudproxy\n"
      "proxy.proxyEndpoint.port = 3128\nproxy.proxyAuth.method   = 2\n"
      "proxy.proxyAuth.username = carol\n"));
  EXPECT_TRUE(log().Count("[UpdateProxy] UpdateProxy for host: qel.example"));
  EXPECT_TRUE(log().Count("UpdateProxy2 for host: qel.example result: 0xa02a0002"));
  EXPECT_EQ(log().Count("Proxy cache were erased"), 1u);
  product.reset();
  EXPECT_TRUE(log().Count("[ProductProxySettingsProvider] destroyed"));
}

TEST_F(FrameworkObjectsTest, WithoutTheFrameworksProviderEveryOperationFails) {
  ProxyProvider& provider = MakeProvider();
  auto product = ozu::objptr<ProductProxySettingsProvider>::Attach(
      new ProductProxySettingsProvider(locator_.get(), provider));
  ns::ProxyList proxies;
  EXPECT_EQ(product->ResolveProxy(u"qel.example", &proxies), 0x80000040u);
  EXPECT_EQ(product->UpdateProxy(u"qel.example", {}), 0x80000040u);
  EXPECT_TRUE(log().Count("200 [ProductProxySettingsProvider] ResolveProxy failed: "));
  EXPECT_TRUE(log().Count("200 [ProductProxySettingsProvider] UpdateProxy failed: "));
}

TEST_F(FrameworkObjectsTest, AnAuthenticationRequestGetsTheDecryptedCredentials) {
  Settings::ProxyProviderSettings settings = StoredProxy();
  settings.ActiveProxy.Local.Auth.Username = L"dave";
  settings.ActiveProxy.Local.Auth.Password =
      crypto_->Encrypt(tool::secure_buffer(platform::Utf16LeEncode(L"s3cret-pass")));
  ProxyProvider& provider = MakeProvider(settings);
  auto callback = ozu::objptr<ProxyAuthenticationCallback>::Attach(
      new ProxyAuthenticationCallback(locator_.get(), provider, *crypto_));
  ns::ProxyAuthenticationRequest request;
  request.proxy = u"http://proxy:8080";
  EXPECT_EQ(callback->OnAuthenticationRequest(&request), 0u);
  EXPECT_EQ(request.username.view(), u"dave");
  EXPECT_EQ(request.password.view(), u"s3cret-pass");
  EXPECT_EQ(request.password.get_allocator().get(), locator_->allocator.get());
  EXPECT_TRUE(log().Count("300 [ProxyAuthenticationCallback] Credential resolved succesfully. User: dave"));
  EXPECT_TRUE(NeverLogged("s3cret-pass"));
}

TEST_F(FrameworkObjectsTest, WithoutCredentialsOrAConsoleUserTheObjectsSaySo) {
  ASSERT_TRUE(platform::security::testing::SetWtsSessionState(1, platform::security::WTSDisconnected));
  ProxyProvider& provider = MakeProvider();
  auto callback = ozu::objptr<ProxyAuthenticationCallback>::Attach(
      new ProxyAuthenticationCallback(locator_.get(), provider, *crypto_));
  ns::ProxyAuthenticationRequest request;
  request.proxy = u"proxy:8080";
  EXPECT_EQ(callback->OnAuthenticationRequest(&request), 0x8000004Cu);
  EXPECT_TRUE(log().Count("500 [ProxyAuthenticationCallback] Prompt authentication for 'proxy:8080"));
  EXPECT_TRUE(log().Count("[ProxyAuthenticationCallback] Credentials were not found."));

  auto impersonator = ozu::objptr<UserImpersonator>::Attach(new UserImpersonator);
  EXPECT_EQ(impersonator->Impersonate(), 0x80000040u);
  EXPECT_TRUE(log().Count("200 [UserImpersonator] cannot impersonate by active user"));
}

TEST_F(FrameworkObjectsTest, TheImpersonatorActsAsTheConsoleUserUntilReverted) {
  auto impersonator = ozu::objptr<UserImpersonator>::Attach(new UserImpersonator);
  ASSERT_EQ(impersonator->Impersonate(), 0u);
  platform::security::Token thread;
  EXPECT_EQ(platform::security::OpenThreadToken(platform::security::TOKEN_QUERY, true, &thread),
            ERROR_SUCCESS);
  platform::security::Sid user;
  ASSERT_EQ(platform::security::GetTokenUser(thread, &user), ERROR_SUCCESS);
  EXPECT_EQ(platform::security::ConvertSidToStringSid(user), ConsoleUserSid());
  EXPECT_EQ(impersonator->Revert(), 0u);
  EXPECT_NE(platform::security::OpenThreadToken(platform::security::TOKEN_QUERY, true, &thread),
            ERROR_SUCCESS);
}

}  // namespace
}  // namespace VELTA::BL
