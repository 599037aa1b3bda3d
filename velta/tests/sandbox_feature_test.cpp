// The sandbox service in its slot of the agent object: its settings from the
// agent's settings manager, the proxy of the Connection section with the
// password the agent's crypto provider decrypts, the control interface's and
// the product status's views, against the fake sandbox server on a loopback
// port.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cpprest/json.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/testing/child_process.h"
#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "settings/settings_ser/connection_settings.h"
#include "settings/settings_ser/sandbox_settings.h"
#include "tool/crypt/crypto_provider.h"
#include "tool/crypt/secure_buffer.h"
#include "tool/system/velta_error.h"
#include "velta/agent.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/storage_api.h"
#include "velta/feature_views.h"
#include "velta/sandbox/tests/package_writer.h"
#include "velta/sandbox/tests/service_fixture.h"
#include "velta/tests/agent_clock_test.h"

namespace VELTA::BL {
namespace {

std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

std::vector<std::uint8_t> Md5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  return {digest, digest + size};
}

class SandboxFeatureTest : public testing::AgentClockTest {
 protected:
  void SetUp() override {
    AgentClockTest::SetUp();
    server_ = std::make_unique<platform::testing::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", SANDBOX_SERVER_PY});
    const auto line = server_->ReadLine(std::chrono::seconds(30));
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(std::sscanf(line->c_str(), "port=%d control=%d", &port_, &control_port_), 2) << *line;
    agent_ = std::make_unique<SystemMonitorAgent>(DefaultFeatureFactories());
    agent_->StartCriticalPart();
    agent_->StartRegularPart();
    agent_->CompleteInitialization();
  }
  void TearDown() override {
    if (agent_ && !agent_->IsShuttingDown()) agent_->Shutdown();
    agent_.reset();
    if (server_) server_->Stop();
    server_.reset();
    AgentClockTest::TearDown();
  }
  SandboxStatusView& Status() {
    auto* view = dynamic_cast<SandboxStatusView*>(&agent_->GetSandbox());
    EXPECT_NE(view, nullptr);
    return *view;
  }
  SandboxControlView& Control() {
    auto* view = dynamic_cast<SandboxControlView*>(&agent_->GetSandbox());
    EXPECT_NE(view, nullptr);
    return *view;
  }
  // Section 13 through the agent's settings manager: on, one server, plain
  // HTTP as the fake server speaks it.
  void EnableSandbox(const std::wstring& address, std::uint32_t port, bool use_proxy = false) {
    Settings::SandBoxServerSettings settings;
    ASSERT_TRUE(agent_->GetSettingsManager().GetSettings(settings));
    settings.Enable.Local = true;
    settings.UseTls.Local = false;
    settings.UseProxy.Local = use_proxy;
    auto server = std::make_shared<Settings::ServerAddress>();
    server->Address = address;
    server->Port = port;
    settings.Servers.Local = {server};
    ASSERT_TRUE(agent_->GetSettingsManager().SetSettings(settings));
  }
  // The Connection section's manual proxy: the fake server on its loopback
  // port, with the user and the password the crypto provider encrypted when
  // `user` is set.
  void SetManualProxy(const std::wstring& user = {}, const std::wstring& password = {}) {
    Settings::ConnectionSettings connection;
    ASSERT_TRUE(agent_->GetSettingsManager().GetSettings(connection));
    Settings::ConnectionOptions options = connection.Options.Get();
    options.ProxyUsage = Settings::ProxyUsageType::Manual;
    options.ProxySettings.Server = L"127.0.0.1";
    options.ProxySettings.Port = static_cast<std::uint32_t>(port_);
    if (!user.empty()) {
      options.ProxySettings.Authentication.Type = 1;
      options.ProxySettings.Authentication.User = user;
      options.ProxySettings.Authentication.Password = agent_->GetCryptoProvider().Encrypt(
          tool::secure_buffer(platform::Utf16LeEncode(password)));
    }
    connection.Options.Local = options;
    ASSERT_TRUE(agent_->GetSettingsManager().SetSettings(connection));
  }
  bool WaitForNode(const std::wstring& node) {
    return platform::testing::WaitUntil([&] { return Status().GetSandboxStatus().Node == node; });
  }
  std::vector<web::json::value> RequestsTo(const std::string& method, const std::string& path) {
    const auto [status, text] =
        sandbox_testing::Exchange(control_port_, "POST", "/__control/records", "{}");
    EXPECT_EQ(status, 200) << text;
    std::vector<web::json::value> out;
    const web::json::value records = web::json::value::parse(text);
    for (const auto& r : records.at("requests").as_array())
      if (r.at("method").as_string() == method && r.at("path").as_string() == path)
        out.push_back(r);
    return out;
  }
  // Turns the service on for "sandbox.test:8443" through the proxy, asks for
  // the configuration and gives the headers of the one request the fake
  // server got for it (an object without "Host" when there was none).
  web::json::value ConfigRequestHeadersThroughTheProxy() {
    EnableSandbox(L"sandbox.test", 8443, true);
    EXPECT_TRUE(WaitForNode(L"http://sandbox.test:8443/"));
    EXPECT_FALSE(Control().GetConfigJson().empty());
    const auto requests = RequestsTo("GET", "/ssb/v1/config");
    EXPECT_EQ(requests.size(), 1u);
    if (requests.size() != 1)
      return web::json::value::object({{"Host", web::json::value::string("")}});
    return requests[0].at("headers");
  }
  std::wstring Node() const { return L"http://127.0.0.1:" + std::to_wstring(port_) + L"/"; }

  std::unique_ptr<platform::testing::ChildProcess> server_;
  int port_ = 0;
  int control_port_ = 0;
  std::unique_ptr<SystemMonitorAgent> agent_;
};

TEST_F(SandboxFeatureTest, TheSettingsOfTheAgentTurnItOnAndTheViewsAnswer) {
  EXPECT_EQ(sink_->Count("Sandbox Service: initializing..."), 1u);
  EXPECT_EQ(sink_->Count("Sandbox Service: completing initialization..."), 1u);
  // The database lies in the product data folder's sandbox folder.
  EXPECT_TRUE(std::filesystem::exists(
      platform::fs::ToHostPath(GetProductDataFolder() + L"Sandbox\\sandbox.db")));
  // Off by default: no server, and the control interface's requests fail.
  Settings::IntegrationStatus status = Status().GetSandboxStatus();
  EXPECT_FALSE(status.Enabled);
  EXPECT_TRUE(status.Node.empty());
  try {
    Control().GetConfigJson();
    ADD_FAILURE() << "no error";
  } catch (const ProductError& e) {
    EXPECT_EQ(e.code(), 1400u);
  }

  EnableSandbox(L"127.0.0.1", static_cast<std::uint32_t>(port_));
  ASSERT_TRUE(WaitForNode(Node()));
  const web::json::value config = web::json::value::parse(Control().GetConfigJson());
  EXPECT_EQ(config.at("vms").at(0).at("vm_id").as_string(), "Win10x64");
  ASSERT_EQ(RequestsTo("GET", "/ssb/v1/config").size(), 1u);
  status = Status().GetSandboxStatus();
  EXPECT_TRUE(status.Enabled);
  EXPECT_TRUE(status.Connected);
  EXPECT_FALSE(status.Malfunctioned);
  EXPECT_FALSE(status.Installed);  // no 'tiburn' service on this host
  // The product status carries the same record.
  Settings::ProductAggregatedStatus aggregated;
  agent_->GetProductAggregatedStatus(aggregated);
  EXPECT_EQ(aggregated.SandboxStatus.Node, Node());
  EXPECT_TRUE(aggregated.SandboxStatus.Connected);

  agent_->Shutdown();
  EXPECT_EQ(sink_->Count("Sandbox Service: shutting down..."), 1u);
  EXPECT_EQ(sink_->Count("Sandbox Service: signal commutator closed."), 1u);
}

// The proxy of the Connection section: the requests go to the proxy (the
// fake server answers in its place) for the configured server.
TEST_F(SandboxFeatureTest, AManualProxyOfTheConnectionSettingsCarriesTheRequests) {
  SetManualProxy();

  const web::json::value headers = ConfigRequestHeadersThroughTheProxy();
  EXPECT_EQ(headers.at("Host").as_string(), "sandbox.test:8443");
  EXPECT_FALSE(headers.has_field("Proxy-Authorization"));
  EXPECT_GE(sink_->Count("SandboxService using proxy: uri=http://127.0.0.1:" +
                         std::to_string(port_) + ", username="),
            1u);
}

// The proxy's stored password is decrypted by the agent's crypto provider
// and sent with the user from the first request on.
TEST_F(SandboxFeatureTest, AManualProxyWithAStoredPasswordSendsTheDecryptedCredentials) {
  SetManualProxy(L"alice", L"s3cret \u00e9");

  const web::json::value headers = ConfigRequestHeadersThroughTheProxy();
  EXPECT_EQ(headers.at("Host").as_string(), "sandbox.test:8443");
  ASSERT_TRUE(headers.has_field("Proxy-Authorization"));
  // "alice:s3cret \u00e9" in UTF-8, Base64.
  EXPECT_EQ(headers.at("Proxy-Authorization").as_string(), "Basic YWxpY2U6czNjcmV0IMOp");
  EXPECT_GE(sink_->Count("SandboxService using proxy: uri=http://127.0.0.1:" +
                         std::to_string(port_) + ", username=alice"),
            1u);
}

// A package handed over through the control interface's view is queued and
// posted to the server, and its file leaves the caller's folder.
TEST_F(SandboxFeatureTest, ASubmissionThroughTheControlViewReachesTheServer) {
  EnableSandbox(L"127.0.0.1", static_cast<std::uint32_t>(port_));
  ASSERT_TRUE(WaitForNode(Node()));
  const std::string config = R"({"tasks":[{"sb_files":[{"file_name_guest":"C:\\a.exe"}]}]})";
  const std::wstring package = L"C:\\in\\p.tar";
  ASSERT_TRUE(sandbox_testing::WritePackage(platform::fs::ToHostPath(package),
                                            {{"0", "object"}, {"sandbox_config.json", config}}));
  {
    const sandbox_testing::PackageHandle opened(package);
    Control().SubmitMultitask(3, L"S-1-5-21-7", Md5(config), opened.get(), package, true);
  }
  ASSERT_TRUE(platform::testing::WaitUntil(
      [&] { return RequestsTo("POST", "/ssb/v1/multitasks").size() == 1; }));
  const auto post = RequestsTo("POST", "/ssb/v1/multitasks")[0];
  EXPECT_EQ(post.at("query").at("hash").as_string(), Md5Hex(config));
  EXPECT_EQ(post.at("headers").at("Content-Type").as_string(), "application/tar");
  EXPECT_FALSE(std::filesystem::exists(platform::fs::ToHostPath(package)));
  EXPECT_TRUE(sink_->WaitFor("Sandbox task submitted with objectName: C:\\a.exe"));
}

}  // namespace
}  // namespace VELTA::BL
