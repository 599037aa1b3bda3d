// The proxied client against a real origin (Python's HTTP server) and a real
// proxy (tinyproxy) on loopback.
#include "tool/http/proxied_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/base/testing/child_process.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/loopback_port.h"
#include "platform/wfp/test_control.h"
#include "platform/wfp/testing/filter_set.h"
#include "tool/http/testing/tinyproxy.h"

namespace http {
namespace {

using testing::Tinyproxy;

constexpr std::size_t kMaxBody = 64 * 1024;

class ProxiedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/proxied_client_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
    std::ofstream(dir_ / "page.txt") << "the origin's page";
    origin_ = std::make_unique<platform::testing::ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
        dir_.string()});
    const auto line = origin_->ReadLine(std::chrono::seconds(20));
    ASSERT_TRUE(line) << "no origin";
    ASSERT_EQ(std::sscanf(line->c_str(), "Serving HTTP on 127.0.0.1 port %d", &origin_port_), 1)
        << *line;
  }
  void TearDown() override {
    origin_->Kill();
    origin_->Stop();
    std::filesystem::remove_all(dir_);
  }
  std::wstring Origin() const {
    return L"http://127.0.0.1:" + std::to_wstring(origin_port_);
  }
  static std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }
  static client_reply Get(proxied_client& client) {
    client_request r;
    r.method = "GET";
    r.path = L"page.txt";
    return client.send(r, kMaxBody);
  }

  std::filesystem::path dir_;
  std::unique_ptr<platform::testing::ChildProcess> origin_;
  int origin_port_ = 0;
};

TEST_F(ProxiedClientTest, EachDistinctProxyAnswerHasItsOwnConnectionAndDirectSkipsTheProxy) {
  Tinyproxy proxy(dir_ / "proxy");
  ASSERT_NE(proxy.port(), 0);
  // Through the proxy, direct, through the proxy again, and a resolver that
  // fails: direct.
  const int answers[] = {1, 0, 1, 2};
  std::size_t asked = 0;
  client_options options;
  options.base_uri = Origin();
  options.proxy.mode = proxy_choice::kind::per_request;
  options.proxy.resolve = [&](const std::wstring& url, proxy_answer& answer) {
    EXPECT_EQ(url, Origin() + L"/page.txt");
    const int kind = answers[asked++];
    if (kind == 2) throw std::runtime_error("no resolver");
    if (kind == 1) answer.proxy_uri = Wide(proxy.uri());
    return true;
  };
  proxied_client client(options);
  for (std::size_t i = 0; i < std::size(answers); ++i) {
    const client_reply answer = Get(client);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "the origin's page");
  }
  EXPECT_EQ(asked, std::size(answers));
  EXPECT_EQ(client.route_count(), 2u);
  EXPECT_EQ(proxy.Requests(), 2u);
}

TEST_F(ProxiedClientTest, AConfigurationScriptChoosesTheProxyAndAMissingOneGoesDirect) {
  Tinyproxy proxy(dir_ / "proxy");
  ASSERT_NE(proxy.port(), 0);
  std::ofstream(dir_ / "proxy.pac") << "function FindProxyForURL(url, host) {\n"
                                       "  if (shExpMatch(url, '*/page.txt')) return 'PROXY 127.0.0.1:"
                                    << proxy.port() << "; DIRECT';\n  return 'DIRECT';\n}\n";
  const struct {
    const char* name;
    std::wstring script;
    std::size_t proxied;  // requests the proxy saw after the two sends
  } cases[] = {
      {"the script's proxy", Origin() + L"/proxy.pac", 2},
      {"no script: direct", Origin() + L"/missing.pac", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_options options;
    options.base_uri = Origin();
    options.proxy.mode = proxy_choice::kind::per_request;
    options.proxy.resolve = [&](const std::wstring&, proxy_answer& answer) {
      answer.auto_config_url = c.script;
      return true;
    };
    proxied_client client(options);
    for (int i = 0; i < 2; ++i) {
      const client_reply answer = Get(client);
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, "the origin's page");
    }
    EXPECT_EQ(proxy.Requests(), c.proxied);
  }
}

struct CredentialCase {
  const char* name;
  bool fixed;             // credentials given with the choice
  const char* user;       // given or answered; empty: none
  const char* password;
  std::uint16_t status;   // of each of the two requests (tinyproxy answers
                          // wrong credentials with 401)
  std::size_t asks;       // how often the callback was asked
};

TEST_F(ProxiedClientTest, AProxyDemandingCredentialsIsAnsweredOnceForEveryLaterRequest) {
  const CredentialCase cases[] = {
      {"answered", false, "alice", "s3cret", 200, 1},
      {"answered wrongly: asked once, never in a loop", false, "alice", "wrong", 401, 1},
      {"no answer: asked at each 407", false, "", "", 407, 2},
      {"fixed", true, "alice", "s3cret", 200, 0},
      {"fixed and wrong: never asked", true, "alice", "wrong", 401, 0},
  };
  Tinyproxy proxy(dir_ / "proxy", "alice", "s3cret");
  ASSERT_NE(proxy.port(), 0);
  for (const CredentialCase& c : cases) {
    std::size_t asks = 0;
    client_options options;
    options.base_uri = Origin();
    options.proxy.mode = proxy_choice::kind::given;
    options.proxy.uri = Wide(proxy.uri());
    if (c.fixed) options.proxy.credentials.emplace(Wide(c.user), Wide(c.password));
    options.proxy.ask = [&](const std::wstring& target, const std::wstring& via) {
      ++asks;
      EXPECT_EQ(target, Origin() + L"/page.txt");
      EXPECT_EQ(via, Wide(proxy.uri()));
      return proxy_credentials(Wide(c.user), Wide(c.password));
    };
    proxied_client client(options);
    EXPECT_EQ(Get(client).status, c.status) << c.name;
    EXPECT_EQ(Get(client).status, c.status) << c.name;
    EXPECT_EQ(asks, c.asks) << c.name;
    EXPECT_EQ(client.route_count(), 1u) << c.name;
  }
}

TEST_F(ProxiedClientTest, NoAnswerFromTheOriginOrTheProxyIsATransportError) {
  const std::uint16_t closed = platform::testing::FreeLoopbackPort();
  client_options options;
  options.base_uri = L"http://127.0.0.1:" + std::to_wstring(closed);
  options.timeout = std::chrono::seconds(20);
  {
    proxied_client client(options);
    EXPECT_THROW(Get(client), transport_error);
  }
  // A proxy that is not there, and one whose address is no URI.
  for (const std::wstring& uri :
       {L"http://127.0.0.1:" + std::to_wstring(closed), std::wstring(L"http://bad host:1")}) {
    options.base_uri = Origin();
    options.proxy.mode = proxy_choice::kind::given;
    options.proxy.uri = uri;
    proxied_client client(options);
    EXPECT_THROW(Get(client), transport_error);
  }
}

// The client's connects meet the filter engine as the Winsock substitute's
// do: under the isolation set (all but loopback blocked, one remote-standing
// host permitted) a request to another remote-standing host fails as a
// refused connect, and goes through once the filters are gone.
class ProxiedClientFilterTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    dir_ = host_root() / "origin";
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "page.txt") << "the origin's page";
    ASSERT_TRUE(platform::wfp::test::DeclareRemoteStanding({"127.0.10.0/24"}));
  }
  void TearDown() override {
    filters_.reset();
    for (auto& origin : origins_) {
      origin->Kill();
      origin->Stop();
    }
    HostRootTest::TearDown();
  }
  // An origin on the address; its base URI.
  std::wstring Serve(const std::string& address) {
    origins_.push_back(std::make_unique<platform::testing::ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", address, "--directory",
        dir_.string()}));
    const auto line = origins_.back()->ReadLine(std::chrono::seconds(20));
    int port = 0;
    EXPECT_TRUE(line && std::sscanf(line->c_str(), "Serving HTTP on %*s port %d", &port) == 1);
    return L"http://" + std::wstring(address.begin(), address.end()) + L":" +
           std::to_wstring(port);
  }
  void Isolate() {
    namespace wfp = platform::wfp;
    filters_ = std::make_unique<wfp::testing::FilterSet>();
    ASSERT_NE(filters_->BlockAllButLoopback(wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4), GUID_NULL);
    wfp::testing::FilterSpec permit;
    permit.action = wfp::FWP_ACTION_PERMIT;
    permit.remote = {wfp::testing::V4("127.0.10.5"), 0xFFFFFFFF};
    ASSERT_NE(filters_->Add(permit), GUID_NULL);
  }
  // 0 for a 200, the transport error's code otherwise (-1: another answer).
  static int Outcome(proxied_client& client) {
    client_request r;
    r.method = "GET";
    r.path = L"page.txt";
    try {
      return client.send(r, kMaxBody).status == 200 ? 0 : -1;
    } catch (const transport_error& e) {
      return e.code() == 0 ? -1 : e.code();
    }
  }

  std::filesystem::path dir_;
  std::vector<std::unique_ptr<platform::testing::ChildProcess>> origins_;
  std::unique_ptr<platform::wfp::testing::FilterSet> filters_;
};

TEST_F(ProxiedClientFilterTest, ConnectsToBlockedRemoteHostsAreRefusedWhileTheFiltersHold) {
  struct Case {
    const char* address;
    int isolated;
  } cases[] = {{"127.0.0.1", 0}, {"127.0.10.5", 0}, {"127.0.10.6", EACCES}};
  std::vector<std::unique_ptr<proxied_client>> clients;
  for (const Case& c : cases) {
    client_options options;
    options.base_uri = Serve(c.address);
    clients.push_back(std::make_unique<proxied_client>(options));
    // A connection already made before the filters came.
    EXPECT_EQ(Outcome(*clients.back()), 0) << c.address;
  }
  ASSERT_NO_FATAL_FAILURE(Isolate());
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Outcome(*clients[i]), cases[i].isolated) << cases[i].address;
  filters_.reset();
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Outcome(*clients[i]), 0) << cases[i].address;
}

// Through a proxy the connect goes to the proxy: its address is the one
// classified. Nothing listens on either proxy address, so a permitted one
// fails as a closed port does, never as a refused connect.
TEST_F(ProxiedClientFilterTest, ThroughAProxyTheProxysAddressIsClassified) {
  ASSERT_NO_FATAL_FAILURE(Isolate());
  const std::wstring origin = Serve("127.0.0.1");
  const std::wstring port = std::to_wstring(platform::testing::FreeLoopbackPort());
  for (const auto& [proxy, refused] :
       {std::pair{L"http://127.0.10.6:" + port, true}, {L"http://127.0.10.5:" + port, false}}) {
    client_options options;
    options.base_uri = origin;
    options.timeout = std::chrono::seconds(20);
    options.proxy.mode = proxy_choice::kind::given;
    options.proxy.uri = proxy;
    proxied_client client(options);
    const int outcome = Outcome(client);
    EXPECT_NE(outcome, 0);
    EXPECT_EQ(outcome == EACCES, refused) << outcome;
  }
}

}  // namespace
}  // namespace http
