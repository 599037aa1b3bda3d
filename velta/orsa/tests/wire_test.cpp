// The producer against the fake central server over real HTTPS on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/askcred/test_control.h"
#include "platform/base/os_identity.h"
#include "platform/net/winhttp.h"
#include "platform/registry/registry.h"
#include "platform/security/wts.h"
#include "settings/settings_ser/connection_settings.h"
#include "tool/certificates/certificates.h"
#include "tool/crypt/crypto_provider.h"
#include "tool/http/testing/central_server.h"
#include "tool/http/testing/tinyproxy.h"
#include "tool/system_audit/runtime_process_cache.h"
#include "velta/agent_settings.h"
#include "velta/orsa/orsa_http_client.h"
#include "velta/orsa/tests/producer_fixture.h"
#include "velta/orsa/tests/serializer_fixture.h"
#include "velta/proxy/proxy_provider.h"
#include "velta/registry_const_provider.h"

namespace VELTA::BL::testing {
namespace {

using http::testing::ReadFile;
using http::testing::Shell;

class WireTest : public ProducerTest {
 protected:
  void SetUp() override {
    ProducerTest::SetUp();
    char folder[] = "/tmp/orsa_wire_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
    for (const char* name : {"server", "other"}) {
      Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir_ + "/" + name +
            ".key -out " + dir_ + "/" + name +
            ".pem -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 2 2>/dev/null");
    }
    const std::string ca = dir_ + "/ca";
    if (DemandsClientCertificate()) {
      http::testing::MakeClientAuthority(dir_);
    }
    server_ = std::make_unique<http::testing::CentralServer>(
        CENTRAL_SERVER, dir_ + "/server.pem", dir_ + "/server.key",
        DemandsClientCertificate() ? dir_ + "/ca.pem" : std::string());
    control_ = server_->control_port();
    https_ = server_->https_port();
    ASSERT_NE(control_, 0);
  }
  void TearDown() override {
    ProducerTest::TearDown();
    server_.reset();
    Shell("rm -rf " + dir_);
  }
  // POSTs JSON to the control listener; GET when empty. A control call that
  // fails fails the test.
  std::string Control(const std::string& path, const std::string& json = "") {
    const std::string out = server_->Control(path, json);
    EXPECT_FALSE(out.empty()) << "control " << path << " " << json;
    return out;
  }
  virtual bool DemandsClientCertificate() const { return false; }
  // Refused until the server's certificate is in the host's ROOT store
  // (which it then stays in).
  void ExpectAnUnpinnedServerToChainToTheRootStore();

  // A PKCS #12 file of the client ("client": no password, "secret": the
  // password "secret"); the settings here carry no password.
  void UsePkcs12(Settings::OrsaServerSettings& settings, const std::string& file) {
    const std::string text = Shell("base64 -w0 " + dir_ + "/" + file + ".p12");
    settings.UseClientPinnedCertificate = true;
    settings.ClientPinnedCertificate.assign(text.begin(), text.end());
  }

  void Make(const char* pinned = "server",
            const std::function<void(Settings::OrsaServerSettings&)>& more = {}) {
    auto settings = std::make_shared<Settings::OrsaServerSettings>();
    auto address = std::make_shared<Settings::ServerAddress>();
    address->Address = L"127.0.0.1";
    address->Port = https_;
    settings->Servers.push_back(address);
    settings->UseTls = true;
    settings->UseCompression = true;
    settings->UsePinnedCertificate = true;
    const std::string pem = ReadFile(dir_ + "/" + pinned + ".pem");
    settings->PinnedCertificate.assign(pem.begin(), pem.end());
    if (more) more(*settings);
    producer_.reset();
    producer_ = std::make_unique<OrsaServerMessageProducer>(
        *agent_, settings, std::make_shared<const Settings::ThrottlingSettings>(), cache_);
  }

  std::string dir_;
  std::unique_ptr<http::testing::CentralServer> server_;
  int control_ = 0;
  std::uint32_t https_ = 0;
};

// A batch of one process termination, as the serializer would write it.
const std::string kDocument =
    "{\"agent\":{\"hostName\":\"h\",\"hostTimestamp\":\"2024-03-05T07:08:09.123456700Z\","
    "\"version\":\"1\",\"selfDefenseState\":false,\"osName\":\"W\","
    "\"osVersion\":\"10.0.19045 N/A Build 19045\"},"
    "\"events\":[{\"messageTimestamp\":\"2024-03-05T07:08:09.000000000Z\",\"version\":1,"
    "\"messageType\":4,\"uniqueProcessId\":7}]}";

// Settings without a pinned server certificate.
void Unpinned(Settings::OrsaServerSettings& s) {
  s.UsePinnedCertificate = false;
  s.PinnedCertificate.clear();
}

// Trusts the server's own certificate in the host's ROOT store: its chain is
// then valid.
void TrustInRootStore(const std::string& pem) {
  auto certificate = certificates::load_certificate(
      std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()));
  ASSERT_NE(certificate, nullptr);
  certificates::add_to_store(certificate, platform::crypto::CERT_SYSTEM_STORE_LOCAL_MACHINE);
  platform::crypto::CertFreeCertificateContext(certificate);
}

void WireTest::ExpectAnUnpinnedServerToChainToTheRootStore() {
  Make("server", Unpinned);
  EXPECT_FALSE(producer_->Connect());
  EXPECT_EQ(producer_->connection_monitor().GetState(),
            OrsaServerConnectionMonitor::kServerCertificateRefused);
  TrustInRootStore(ReadFile(dir_ + "/server.pem"));
  Make("server", Unpinned);
  EXPECT_TRUE(producer_->Connect());
}

TEST_F(WireTest, APinnedServerConnectsWithTheDefaultPathAndGetsGzippedDocuments) {
  SetEnvironmentText(L"ServerUuid", L"server-a");
  Make();
  EXPECT_TRUE(producer_->Send(kDocument));
  EXPECT_TRUE(producer_->IsConnected());
  EXPECT_EQ(producer_->ServerUuid(), L"server-a");
  EXPECT_FALSE(producer_->IsServerChanged());
  EXPECT_EQ(producer_->api_path(), L"orsa/agent/v1/sensors/" + producer_->sensor_id());
  const std::string records = Control("/records");
  EXPECT_NE(records.find("\"documents\": [{\"agent\""), std::string::npos) << records;
  EXPECT_NE(records.find("\"Content-Encoding\": \"gzip\""), std::string::npos);
  EXPECT_NE(records.find("\"violations\": []"), std::string::npos) << records;
  EXPECT_NE(records.find("\"apiVersions\": [\"v1\", \"v1.1\", \"v1.2\"]"), std::string::npos);
}

// The event route reads a posted body as the checker run alone does: a
// repeated member and an event of no type are recorded by member and rule.
TEST_F(WireTest, TheEventRouteRecordsTheViolationsOfAPostedDocument) {
  SetEnvironmentText(L"ServerUuid", L"server-a");
  Make();
  std::string broken = kDocument;
  broken.replace(broken.find("\"messageType\":4"), 15, "\"messageType\":4,\"messageType\":5");
  EXPECT_TRUE(producer_->Send(broken));
  const std::string records = Control("/records");
  EXPECT_NE(records.find("\"violations\": [\"event: events[0].messageType: duplicate-member: "),
            std::string::npos)
      << records;
  EXPECT_NE(records.find("\"event: events[0].messageType: unknown-type: "), std::string::npos)
      << records;
}

TEST_F(WireTest, AnotherServerCertificateThanThePinnedOneRefusesTheServer) {
  Make("other");
  EXPECT_FALSE(producer_->Send(kDocument));
  EXPECT_EQ(producer_->connection_monitor().GetState(),
            OrsaServerConnectionMonitor::kServerCertificateRefused);
  EXPECT_EQ(capture_->sink().Count("200 OrsaServer certificate mismatched with pinned certificate"),
            1u);
}

struct AnswerCase {
  const char* route;
  const char* forced;
  bool sent;
  std::uint16_t state;
};

TEST_F(WireTest, ForcedAnswersAreDeliveredRefusedOrKeptAsTheirStatusSays) {
  const AnswerCase cases[] = {
      {"event", R"({"route":"event","status":413,"count":1})", true, 1},
      {"event", R"({"route":"event","status":400,"count":1})", true, 1},
      {"event", R"({"route":"event","status":503,"count":1})", false, 4},
      {"event", R"({"route":"event","status":404,"count":1})", false, 4},
      {"connect", R"({"route":"connect","status":505,"count":1})", false, 4},
      {"connect", R"({"route":"connect","status":400,"count":1,"body":"SSL certificate error"})",
       false, 3},
      {"connect",
       R"({"route":"connect","status":200,"count":1,"body":"{}","contentType":"application/json"})",
       false, 4},
      {"connect",
       R"({"route":"connect","status":200,"count":1,"contentType":"application/json; charset=utf-8","body":"{\"server\":{\"installationId\":\"server-a\",\"version\":\"1\"}}"})",
       true, 1},
  };
  SetEnvironmentText(L"ServerUuid", L"server-a");
  for (const AnswerCase& c : cases) {
    Make();
    if (std::string(c.route) == "event") {
      ASSERT_TRUE(producer_->Connect());
    }
    Control("/force", c.forced);
    EXPECT_EQ(producer_->Send(kDocument), c.sent) << c.forced;
    EXPECT_EQ(producer_->connection_monitor().GetState(), c.state) << c.forced;
  }
  EXPECT_GE(capture_->sink().Count("300 Connection refused: incompatible API version."), 1u);
}

// The server's answer is read up to 1 MiB: one byte more and the exchange
// fails, however well formed the rest.
TEST_F(WireTest, AnAnswerAboveOneMebibyteFailsTheExchange) {
  SetEnvironmentText(L"ServerUuid", L"server-a");
  const std::string head = R"({"server":{"installationId":"server-a","version":"1"},"pad":")";
  const std::string tail = R"("})";
  for (const std::size_t size : {kMaxAnswerSize, kMaxAnswerSize + 1}) {
    SCOPED_TRACE(size);
    const std::string body = head + std::string(size - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(body.size(), size);
    std::string escaped;
    for (const char c : body) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    Make();
    Control("/force", R"({"route":"connect","status":200,"count":1,)"
                      R"("contentType":"application/json","body":")" +
                          escaped + "\"}");
    EXPECT_EQ(producer_->Connect() != nullptr, size == kMaxAnswerSize);
  }
}

// A server whose installation id cannot be compared with a stored one (no
// Environment key at all) is a new server, as one with another id is.
TEST_F(WireTest, WithoutTheEnvironmentKeyTheServerCountsAsNew) {
  SetEnvironmentText(L"ServerUuid", L"server-a");
  Make();
  ASSERT_TRUE(producer_->Connect());
  EXPECT_FALSE(producer_->IsServerChanged()) << "the stored id";
  ASSERT_EQ(reg::RegDeleteTree(HKEY_LOCAL_MACHINE, RegistryConstProvider::EnvironmentKeyPath()),
            ERROR_SUCCESS);
  Make();
  ASSERT_TRUE(producer_->Connect());
  EXPECT_TRUE(producer_->IsServerChanged());
}

TEST_F(WireTest, ANewInstallationIdHoldsOrdinarySendsUntilTheEcho) {
  SetEnvironmentText(L"ServerUuid", L"server-a");
  Make();
  ASSERT_TRUE(producer_->Connect());
  EXPECT_FALSE(producer_->IsServerChanged());
  Control("/identity", R"({"installationId":"server-b","version":"2"})");
  // The post answer names another server: the send fails, the reconnect
  // learns the new id.
  EXPECT_FALSE(producer_->Send(kDocument));
  EXPECT_FALSE(producer_->Send(kDocument));
  EXPECT_TRUE(producer_->IsServerChanged());
  EXPECT_EQ(producer_->ServerUuid(), L"server-b");
  // The periodic operation echoes the new id as a file change of process 4,
  // then ordinary sends go again.
  auto system = Messages::OrsaServer::testing::MakeProcess(
      400, 4, Messages::OrsaServer::testing::MakeImage(4, L"C:\\Windows\\System32\\ntoskrnl.exe"));
  system_audit::runtime_process_cache::instance().add(system);
  Control("/reset", "{}");
  producer_->PeriodicOperation();
  system_audit::runtime_process_cache::instance().remove(system->unique_pid());
  EXPECT_FALSE(producer_->IsServerChanged());
  const std::string records = Control("/records");
  EXPECT_NE(records.find("\"messageType\": 23"), std::string::npos) << records;
  EXPECT_NE(records.find("ORSA-UUID:server-b"), std::string::npos) << records;
  EXPECT_NE(records.find("\"violations\": []"), std::string::npos) << records;
  EXPECT_TRUE(producer_->Send(kDocument));
  // The operation's section signals run on the agent's queue: let them end
  // before the producer goes.
  DrainWorkQueue();
}

TEST_F(WireTest, AnEchoThatCannotBePostedIsTriedAgainAndSendsWaitMeanwhile) {
  SetEnvironmentText(L"ServerUuid", L"server-a");
  Control("/identity", R"({"installationId":"server-b","version":"2"})");
  Make();
  ASSERT_TRUE(producer_->Connect());
  ASSERT_TRUE(producer_->IsServerChanged());
  auto system = Messages::OrsaServer::testing::MakeProcess(
      400, 4, Messages::OrsaServer::testing::MakeImage(4, L"C:\\Windows\\System32\\ntoskrnl.exe"));
  system_audit::runtime_process_cache::instance().add(system);
  Control("/force", R"({"route":"event","status":503,"count":1})");
  producer_->PeriodicOperation();
  EXPECT_TRUE(producer_->IsServerChanged());
  EXPECT_FALSE(producer_->Send(kDocument));
  producer_->PeriodicOperation();
  system_audit::runtime_process_cache::instance().remove(system->unique_pid());
  EXPECT_FALSE(producer_->IsServerChanged());
  EXPECT_TRUE(producer_->Send(kDocument));
  DrainWorkQueue();
}

TEST_F(WireTest, WithoutAPinTheServerMustChainToTheHostsRootStore) {
  SetEnvironmentText(L"ServerUuid", L"server-a");
  ExpectAnUnpinnedServerToChainToTheRootStore();
}

TEST_F(WireTest, TheServersApiPathTakesThePostsAndAQueryOfAnotherKindIsLoggedOnly) {
  SetEnvironmentText(L"ServerUuid", L"server-a");
  Control("/api", R"({"apiVersion":"v1.2","apiPath":"custom/events","apiQuery":5})");
  Make();
  ASSERT_TRUE(producer_->Connect());
  EXPECT_EQ(capture_->sink().Count("300 OrsaServer API: v1.2, path = custom/events, query = "), 1u);
  EXPECT_TRUE(producer_->Send(kDocument));
  const std::string records = Control("/records");
  EXPECT_NE(records.find("\"path\": \"/custom/events/event\""), std::string::npos) << records;
}

// Plays a Windows release older than 6.0 while it lives.
struct OlderWindows {
  OlderWindows() {
    auto identity = platform::GetOsIdentity();
    identity.major_version = 5;
    identity.minor_version = 2;
    identity.build_number = 3790;
    platform::SetOsIdentity(identity);
  }
  ~OlderWindows() { platform::ResetOsIdentity(); }
};

TEST_F(WireTest, BelowWindows6OnlyThePinnedCertificatePassesEvenWhenAnotherOneChains) {
  SetEnvironmentText(L"ServerUuid", L"server-a");
  OlderWindows older;
  // Without a pin the chain must end in the host's ROOT store.
  ExpectAnUnpinnedServerToChainToTheRootStore();
  // With a pin, a chain-valid certificate that is not the pinned one fails.
  Make("other");
  EXPECT_FALSE(producer_->Connect());
  EXPECT_EQ(producer_->connection_monitor().GetState(),
            OrsaServerConnectionMonitor::kServerCertificateRefused);
  EXPECT_EQ(
      capture_->sink().Count("300 OrsaServer verify_callback: server certificate doesn't match"),
      1u);
  Make("server");
  EXPECT_TRUE(producer_->Connect());
  EXPECT_EQ(capture_->sink().Count("400 OrsaServer verify_callback: server certificate matches"),
            1u);
  // The CryptoAPI comparison does not run on these systems.
  EXPECT_EQ(capture_->sink().Count("OrsaServer certificate mismatched with pinned certificate"),
            0u);
}

TEST_F(WireTest, ACertificateThatCannotBePresentedIsLoggedAndTheRequestGoesOn) {
  SetEnvironmentText(L"ServerUuid", L"server-a");
  Make();
  // The default certificate loses the key container it named.
  ASSERT_TRUE(platform::crypto::CertSetCertificateContextProperty(
      producer_->default_client_certificate().get(), platform::crypto::CERT_KEY_PROV_INFO_PROP_ID,
      0, nullptr));
  EXPECT_TRUE(producer_->Connect());
  EXPECT_EQ(capture_->sink().Count(
                "200 Unable to set default client certificate for OrsaServer: status=0x8009200b"),
            1u);
}

class WireProxyTest : public WireTest {
 protected:
  void SetUp() override {
    WireTest::SetUp();
    // Proxy passwords are ciphertext of the agent's crypto provider, which
    // the regular part makes: an agent of the critical part's features and
    // that provider takes the fixture's one.
    agent_->Shutdown();
    agent_.reset();
    FeatureFactoryTable table;
    const auto defaults = DefaultFeatureFactories();
    for (FeatureSlot slot :
         {FeatureSlot::kSettingsManager, FeatureSlot::kImageTrackChangesDatabase,
          FeatureSlot::kKillChainEventStorage, FeatureSlot::kProxyProvider,
          FeatureSlot::kScoVerifier, FeatureSlot::kMdrService, FeatureSlot::kMessageBroker,
          FeatureSlot::kMessageBrokerProxy, FeatureSlot::kCryptoProvider}) {
      const auto i = static_cast<std::size_t>(slot);
      table[i] = defaults[i];
    }
    agent_ = std::make_unique<SystemMonitorAgent>(std::move(table));
    agent_->StartCriticalPart();
    agent_->StartRegularPart();
    DrainWorkQueue();
    proxy_ = std::make_unique<http::testing::Tinyproxy>(dir_ + "/proxy", "alice", "s3cret");
    ASSERT_NE(proxy_->port(), 0);
  }
  void TearDown() override {
    proxy_.reset();
    WireTest::TearDown();
  }
  // The Connection section: the proxy, and its credentials when `user` is set.
  void SetConnection(Settings::ProxyUsageType usage, const std::wstring& user = {},
                     const std::wstring& password = {}) {
    Settings::ConnectionSettings connection;
    auto& options = connection.Options.Local;
    options.ProxyUsage = usage;
    options.ProxySettings.Server = L"127.0.0.1";
    options.ProxySettings.Port = proxy_->port();
    if (!user.empty()) {
      options.ProxySettings.Authentication.Type = 1;
      options.ProxySettings.Authentication.User = user;
      options.ProxySettings.Authentication.Password = agent_->GetCryptoProvider().Encrypt(
          tool::secure_buffer(platform::Utf16LeEncode(password)));
    }
    ASSERT_TRUE(agent_->GetSettingsManager().SetSettings(connection));
  }
  void MakeWithProxy(bool use_proxy = true) {
    Make("server", [use_proxy](Settings::OrsaServerSettings& s) { s.UseProxy = use_proxy; });
  }
  std::size_t Count(const std::string& line) { return capture_->sink().Count(line); }
  // The host's proxy is tinyproxy, the Connection section names no
  // credentials and the console user answers the prompt so.
  void PromptedBehindTheHostProxy(std::u16string_view user, std::u16string_view password) {
    SetEnvironmentText(L"ServerUuid", L"server-a");
    SetConnection(Settings::ProxyUsageType::AutoDetect);
    platform::net::testing::WriteWinHttpSettings("127.0.0.1:" + std::to_string(proxy_->port()), "");
    platform::askcred::test::SetAnswer(user, password);
    MakeWithProxy();
  }
  // The credentials section 31 holds.
  Settings::UserCredentials StoredAuth() {
    Settings::ProxyProviderSettings stored;
    EXPECT_TRUE(agent_->ReadSettings(stored));
    return stored.ActiveProxy.Local.Auth;
  }

  std::unique_ptr<http::testing::Tinyproxy> proxy_;
};

struct ProxyCase {
  const char* name;
  Settings::ProxyUsageType usage;
  const wchar_t* password;  // of the user alice; empty: no credentials
  bool host_proxy;          // WinHTTP's default proxy is tinyproxy
  bool use_proxy;
  std::uint32_t disable_proxy;
  bool connects;
  bool through_proxy;
  const char* line;
};

TEST_F(WireProxyTest, TheConnectionSectionAndTheRegistryChooseTheProxyAtEveryBuild) {
  using Usage = Settings::ProxyUsageType;
  const ProxyCase cases[] = {
      {"given proxy with credentials", Usage::Manual, L"s3cret", false, true, 0, true, true,
       "400 OrsaServer using proxy: uri=http://127.0.0.1:"},
      {"given proxy with wrong credentials", Usage::Manual, L"wrong", false, true, 0, false, true,
       "400 OrsaServer used proxy: specified=true"},
      {"DisableProxyORSA 1", Usage::Manual, L"s3cret", false, true, 1, true, false,
       "400 OrsaServer used proxy: specified=false"},
      {"UseProxy off", Usage::Manual, L"s3cret", false, false, 0, true, false,
       "400 OrsaServer used proxy: specified=false"},
      {"WinHTTP's default proxy with credentials", Usage::AutoDetect, L"s3cret", true, true, 0,
       true, true, "400 OrsaServer used proxy with specified credentionals, user: alice"},
      {"a host without a proxy", Usage::AutoDetect, L"", false, true, 0, true, false,
       "400 OrsaServer request proxy for url:https://127.0.0.1:"},
      {"direct", Usage::Direct, L"s3cret", true, true, 0, true, false,
       "400 OrsaServer used proxy: specified=false"},
      // Last: the console session goes, and with it the user's settings.
      {"no console user", Usage::AutoDetect, L"", false, true, 0, true, false,
       "300 OrsaServer cannot resolve proxy."},
  };
  SetEnvironmentText(L"ServerUuid", L"server-a");
  for (const ProxyCase& c : cases) {
    SetEnvironmentNumber(L"DisableProxyORSA", 0);
    MakeWithProxy(c.use_proxy);
    // Read at the build, not at the producer's creation.
    SetEnvironmentNumber(L"DisableProxyORSA", c.disable_proxy);
    SetConnection(c.usage, c.password[0] ? L"alice" : L"", c.password);
    platform::net::testing::WriteWinHttpSettings(
        c.host_proxy ? "127.0.0.1:" + std::to_string(proxy_->port()) : "", "");
    agent_->GetProxyProvider().ClearCache();
    if (std::string(c.name) == "no console user") platform::security::testing::RemoveWtsSession(1);
    const std::size_t requests = proxy_->Requests();
    const std::size_t lines = Count(c.line);
    EXPECT_EQ(producer_->Connect() != nullptr, c.connects) << c.name;
    EXPECT_EQ(proxy_->Requests() > requests, c.through_proxy) << c.name;
    EXPECT_GT(Count(c.line), lines) << c.name;
    if (!c.connects) {
      EXPECT_EQ(producer_->connection_monitor().GetState(), OrsaServerConnectionMonitor::kFailed)
          << c.name;
      continue;
    }
    // The post goes the way of the connect, on the same connection.
    EXPECT_TRUE(producer_->Send(kDocument)) << c.name;
    EXPECT_EQ(producer_->GetClient()->route_count(), 1u) << c.name;
    EXPECT_EQ(proxy_->Requests() > requests, c.through_proxy) << c.name;
  }
  EXPECT_EQ(Count("s3cret"), 0u);
}

TEST_F(WireProxyTest, A407IsAnsweredThroughThePromptStoredEncryptedAndUsedNextTime) {
  PromptedBehindTheHostProxy(u"alice", u"s3cret");
  ASSERT_TRUE(producer_->Connect());
  EXPECT_TRUE(producer_->Send(kDocument));
  EXPECT_EQ(Count("400 OrsaServer used proxy without specified credentionals"), 1u);
  // Asked once: the post went with the answer the connect got.
  EXPECT_EQ(Count("300 OrsaServer credential resolved succesfully. User: alice"), 1u);
  const Settings::UserCredentials auth = StoredAuth();
  EXPECT_EQ(auth.Username, L"alice");
  const std::vector<std::uint8_t> plain = platform::Utf16LeEncode(L"s3cret");
  EXPECT_EQ(std::search(auth.Password.begin(), auth.Password.end(), plain.begin(), plain.end()),
            auth.Password.end());
  const tool::secure_buffer decrypted = agent_->GetCryptoProvider().Decrypt(auth.Password);
  EXPECT_EQ(platform::Utf16LeDecode(decrypted.data(), decrypted.size()), L"s3cret");
  // The next client takes the stored credentials: nobody answers a prompt now.
  platform::askcred::test::ClearAnswer();
  MakeWithProxy();
  EXPECT_TRUE(producer_->Connect());
  EXPECT_EQ(Count("300 OrsaServer credential resolved succesfully. User: alice"), 2u);
  EXPECT_EQ(Count("s3cret"), 0u);
}

TEST_F(WireProxyTest, ADismissedPromptLeavesThe407AndStoresNothing) {
  PromptedBehindTheHostProxy(u"", u"");
  EXPECT_FALSE(producer_->Connect());
  EXPECT_EQ(producer_->connection_monitor().GetState(), OrsaServerConnectionMonitor::kFailed);
  EXPECT_EQ(Count("300 OrsaServer using auto detect proxy. Can not resolved user credential"), 1u);
  EXPECT_TRUE(StoredAuth().Username.empty());
  EXPECT_TRUE(StoredAuth().Password.empty());
}

class WireClientCertificateTest : public WireTest {
 protected:
  bool DemandsClientCertificate() const override { return true; }
};

TEST_F(WireClientCertificateTest, TheServerTakesThePkcs12CertificateAndTheDefaultOne) {
  SetEnvironmentText(L"ServerUuid", L"server-a");
  Make("server", [&](Settings::OrsaServerSettings& s) { UsePkcs12(s, "client"); });
  EXPECT_TRUE(producer_->Connect());
  EXPECT_EQ(capture_->sink().Count("400 OrsaServer client certificate: pkh="), 1u);
  // The default certificate, unknown to the server, is refused; once the
  // server trusts it, it connects.
  Make();
  EXPECT_FALSE(producer_->Connect());
  EXPECT_EQ(producer_->connection_monitor().GetState(), OrsaServerConnectionMonitor::kFailed);
  const auto& certificate = *producer_->default_client_certificate();
  const std::string der(reinterpret_cast<const char*>(certificate.pbCertEncoded),
                        certificate.cbCertEncoded);
  {
    std::ofstream file(dir_ + "/default.der", std::ios::binary);
    file << der;
  }
  Shell("openssl x509 -inform der -in " + dir_ + "/default.der >> " + dir_ + "/ca.pem");
  Control("/stop", "{}");
  Control("/start", "{}");
  EXPECT_TRUE(producer_->Connect());
}

TEST_F(WireClientCertificateTest, AWrongPkcs12PasswordBuildsNoClient) {
  Make("server", [&](Settings::OrsaServerSettings& s) { UsePkcs12(s, "secret"); });
  EXPECT_FALSE(producer_->Connect());
  EXPECT_EQ(capture_->sink().Count(
                "200 Unable to create OrsaServer http client: Password for client certificate "
                "is requeried"),
            1u);
  EXPECT_EQ(producer_->connection_monitor().GetState(), OrsaServerConnectionMonitor::kFailed);
}

TEST_F(WireClientCertificateTest, BelowWindows6TheTlsLibraryReadsThePkcs12AndRefusesABadOne) {
  SetEnvironmentText(L"ServerUuid", L"server-a");
  OlderWindows older;
  Make("server", [&](Settings::OrsaServerSettings& s) { UsePkcs12(s, "client"); });
  EXPECT_TRUE(producer_->Connect());
  EXPECT_EQ(capture_->sink().Count("OrsaServer client certificate: pkh="), 0u);
  // A wrong password and a blob that is no PKCS #12: the agent's
  // certificate counts as refused.
  const std::function<void(Settings::OrsaServerSettings&)> refused[] = {
      [&](Settings::OrsaServerSettings& s) { UsePkcs12(s, "secret"); },
      [&](Settings::OrsaServerSettings& s) {
        UsePkcs12(s, "client");
        s.ClientPinnedCertificate.resize(40);
      },
  };
  for (const auto& settings : refused) {
    Make("server", settings);
    EXPECT_FALSE(producer_->Connect());
    EXPECT_EQ(producer_->connection_monitor().GetState(),
              OrsaServerConnectionMonitor::kClientCertificateRefused);
  }
  EXPECT_EQ(capture_->sink().Count("200 Unable to create OrsaServer http client: "), 2u);
}

}  // namespace
}  // namespace VELTA::BL::testing
