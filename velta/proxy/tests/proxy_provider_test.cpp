// The proxy provider over the machine's WinHTTP setting and the console
// user's Internet settings, both written through test control.
#include "velta/proxy/proxy_provider.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "component/network/url.h"
#include "platform/askcred/test_control.h"
#include "platform/net/winhttp.h"
#include "velta/proxy/tests/proxy_fixture.h"

namespace VELTA::BL {
namespace {

using testing::ProxyFixture;
namespace net = platform::net;

class ProxyProviderTest : public ProxyFixture {};

TEST(ProxyInfoFromUrl, TakesHostAndDecimalPortFromEveryProxyForm) {
  struct Case {
    const wchar_t* text;
    const wchar_t* host;
    std::uint32_t port;
  };
  const Case cases[] = {
      {L"proxyhost:3128", L"proxyhost", 3128},
      {L"http://proxyhost:3128/", L"proxyhost", 3128},
      {L"URL:proxyhost:3128", L"proxyhost", 3128},
      {L"url:proxyhost:3128", L"proxyhost", 3128},
      {L"proxyhost", L"proxyhost", 0},
      {L"http://proxy:/", L"proxy", 0},
      {L"http://[fe80::1]:8080/", L"[fe80::1]", 8080},
      {L"http://user:pw@proxy:80/", L"proxy", 80},
      // As stol reads it: blanks first, digits up to the first other character.
      {L"http://proxy: 80/", L"proxy", 80},
      {L"http://proxy:80x/", L"proxy", 80},
      {L"URL:", L"", 0},
      {L"", L"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.text));
    const Settings::HostProxyInfo info = ProxyProvider::ProxyInfoFromUrl(c.text);
    EXPECT_EQ(info.ProxyHost, c.host);
    EXPECT_EQ(info.ProxyPort, c.port);
    EXPECT_FALSE(info.UseAutoDetect || info.BypassLocalAddresses || !info.AutoConfigUrl.empty());
  }
}

TEST(ProxyInfoFromUrl, APortThatIsNoNumberOrTooLargeThrowsAsStolDoes) {
  try {
    ProxyProvider::ProxyInfoFromUrl(L"http://proxy:abc/");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid stol argument");
  }
  for (const wchar_t* text : {L"proxy:2147483648", L"proxy:99999999999999999999999"}) {
    try {
      ProxyProvider::ProxyInfoFromUrl(text);
      ADD_FAILURE() << "no error";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "stol argument out of range");
    }
  }
  EXPECT_THROW(ProxyProvider::ProxyInfoFromUrl(L"proxy:"), ozu::network::UrlSyntaxError);
}

TEST_F(ProxyProviderTest, TheFirstProxyOfTheWinHttpListIsResolvedAndStoredOnce) {
  net::testing::WriteWinHttpSettings("proxy1:8080;proxy2:8080", "<local>");
  ProxyProvider& provider = MakeProvider();
  auto first = provider.ResolveHostProxy();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ProxyHost, L"proxy1");
  EXPECT_EQ(first->ProxyPort, 8080u);
  ASSERT_EQ(Emitted().size(), 1u);
  EXPECT_EQ(Emitted()[0].ActiveProxy.Local.Info.ProxyHost, L"proxy1");
  EXPECT_TRUE(log().Count("default host proxy: proxy1"));
  EXPECT_TRUE(log().Count("detected host proxy: proxy1\nauto detect: false\nauto config url: "));

  // Equal in host and port to the stored one: answered without a store. The
  // target is not looked at.
  auto second = provider.ResolveHostProxy(L"https://orsa.example/api");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ProxyHost, L"proxy1");
  EXPECT_EQ(Emitted().size(), 1u);
  EXPECT_TRUE(log().Count("found proxy in storage: proxy1"));
}

TEST_F(ProxyProviderTest, ListSeparatorsSplitTheWinHttpListAndALeadingOneGivesAnEmptyHost) {
  struct Case {
    const char* list;
    const wchar_t* host;
  };
  const Case cases[] = {{"proxy1:8080 proxy2:8080", L"proxy1"},
                        {"proxy1:8080,proxy2:8080", L"proxy1"},
                        {";proxy2:8080", L""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    net::testing::WriteWinHttpSettings(c.list, "");
    auto info = MakeProvider().DetectHostProxy();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ProxyHost, c.host);
  }
}

TEST_F(ProxyProviderTest, AutomaticDetectionOnlyIsStoredAgainAtEveryResolution) {
  net::testing::WriteWinHttpSettings("", "");
  net::testing::IeSettings ie;
  ie.auto_detect = 1;
  ie.auto_config_url = L"http://wpad/wpad.dat";
  net::testing::WriteIeSettings(ConsoleUserSid(), ie);
  ProxyProvider& provider = MakeProvider();
  for (std::size_t round = 1; round <= 2; ++round) {
    auto info = provider.ResolveHostProxy();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ProxyHost, L"");
    EXPECT_EQ(info->ProxyPort, 0u);
    EXPECT_TRUE(info->UseAutoDetect);
    EXPECT_EQ(info->AutoConfigUrl, L"http://wpad/wpad.dat");
    // Such a value never counts as a stored proxy.
    EXPECT_FALSE(provider.GetStoredProxy());
    EXPECT_EQ(Emitted().size(), round);
  }
  EXPECT_TRUE(log().Count(
      "ie host proxy: \nie auto detect: true\nie auto config url: http://wpad/wpad.dat"));
}

TEST_F(ProxyProviderTest, TheUsersProxyStringIsTakenWhole) {
  net::testing::WriteWinHttpSettings("", "");
  net::testing::IeSettings ie;
  ie.proxy_enable = 1;
  ie.proxy_server = L"userproxy:3128";
  net::testing::WriteIeSettings(ConsoleUserSid(), ie);
  auto info = MakeProvider().DetectHostProxy();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ProxyHost, L"userproxy");
  EXPECT_EQ(info->ProxyPort, 3128u);
  EXPECT_FALSE(info->UseAutoDetect);
}

TEST_F(ProxyProviderTest, WithoutAConsoleUserNothingIsDetectedAndTheFailureIsLogged) {
  net::testing::WriteWinHttpSettings("", "");
  ASSERT_TRUE(platform::security::testing::SetWtsSessionState(1, platform::security::WTSDisconnected));
  ProxyProvider& provider = MakeProvider();
  EXPECT_THROW(provider.DetectHostProxy(), std::exception);
  EXPECT_FALSE(provider.ResolveHostProxy());
  EXPECT_TRUE(log().Count("200 unexpected result when detect proxy: winapi error occured at source "
                          "proxyprovider("));
  EXPECT_TRUE(log().Count("error code 1168, Unable to get active user session"));
  EXPECT_TRUE(Emitted().empty());
}

TEST_F(ProxyProviderTest, StoredValuesCountOnlyWhenComplete) {
  struct Case {
    const wchar_t* host;
    std::uint32_t port;
    const wchar_t* user;
    std::vector<std::uint8_t> password;
    bool proxy;
    bool auth;
  };
  const Case cases[] = {{L"p", 80, L"u", {1}, true, true},
                        {L"", 80, L"", {1}, false, false},
                        {L"p", 0, L"u", {}, false, false}};
  for (const auto& c : cases) {
    Settings::ProxyProviderSettings settings;
    settings.ActiveProxy.Local.Info.ProxyHost = c.host;
    settings.ActiveProxy.Local.Info.ProxyPort = c.port;
    settings.ActiveProxy.Local.Auth.Username = c.user;
    settings.ActiveProxy.Local.Auth.Password = c.password;
    ProxyProvider& provider = MakeProvider(settings);
    EXPECT_EQ(provider.GetStoredProxy().has_value(), c.proxy);
    EXPECT_EQ(provider.GetStoredAuth().has_value(), c.auth);
  }
}

// The section on disk still holds the credentials: only the provider's copy is
// cleared, and the next request prompts the user again.
TEST_F(ProxyProviderTest, AfterClearCacheCredentialsArePromptedForAgain) {
  Settings::ProxyProviderSettings settings;
  settings.ActiveProxy.Local.Info.ProxyHost = L"proxy";
  settings.ActiveProxy.Local.Info.ProxyPort = 3128;
  settings.ActiveProxy.Local.Auth.Username = L"old";
  settings.ActiveProxy.Local.Auth.Password =
      crypto_->Encrypt(tool::secure_buffer(platform::Utf16LeEncode(L"old-secret")));
  platform::askcred::test::SetAnswer(u"alice", u"new-secret");
  ProxyProvider& provider = MakeProvider(settings);

  auto stored = provider.GetProxyAuth(L"http://proxy:3128");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Username, L"old");
  EXPECT_EQ(log().Count("Prompt auth for proxy"), 0u);

  provider.ClearCache();
  EXPECT_TRUE(log().Count("Proxy cache were erased"));
  EXPECT_TRUE(Emitted().empty());  // section 31 keeps what it had
  EXPECT_FALSE(provider.GetStoredProxy());
  provider.ClearCache();  // nothing left to erase
  EXPECT_EQ(log().Count("Proxy cache were erased"), 1u);

  auto asked = provider.GetProxyAuth(L"http://proxy:3128");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->Username, L"alice");
  EXPECT_EQ(Decrypt(asked->Password), L"new-secret");
  EXPECT_TRUE(log().Count("Prompt auth for proxy: proxy"));
  ASSERT_EQ(Emitted().size(), 1u);
  EXPECT_EQ(Emitted()[0].ActiveProxy.Local.Auth.Password, asked->Password);
  EXPECT_TRUE(NeverLogged("new-secret"));
}

}  // namespace
}  // namespace VELTA::BL
