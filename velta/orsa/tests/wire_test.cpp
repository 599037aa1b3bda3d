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

#include "tool/certificates/certificates.h"
#include "tool/system_audit/runtime_process_cache.h"
#include "velta/orsa/orsa_http_client.h"
#include "velta/orsa/tests/producer_fixture.h"
#include "velta/orsa/tests/serializer_fixture.h"

namespace VELTA::BL::testing {
namespace {

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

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
      Shell("cd " + dir_ +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem"
            " -subj /CN=test-ca -days 2 2>/dev/null"
            " && openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr"
            " -subj /CN=agent 2>/dev/null"
            " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
            " -out client.pem -days 2 2>/dev/null"
            " && openssl pkcs12 -export -in client.pem -inkey client.key -out client.p12"
            " -passout pass: 2>/dev/null"
            " && openssl pkcs12 -export -in client.pem -inkey client.key -out secret.p12"
            " -passout pass:secret 2>/dev/null");
    }
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    server_ = fork();
    if (server_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with a test that crashes
      dup2(out[1], 1);
      close(out[0]);
      const std::string cert = dir_ + "/server.pem", key = dir_ + "/server.key";
      const std::string client_ca = dir_ + "/ca.pem";
      if (DemandsClientCertificate())
        execlp("python3", "python3", CENTRAL_SERVER, "--cert", cert.c_str(), "--key", key.c_str(),
               "--client-ca", client_ca.c_str(), nullptr);
      else
        execlp("python3", "python3", CENTRAL_SERVER, "--cert", cert.c_str(), "--key", key.c_str(),
               nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    int https = 0;
    ASSERT_EQ(fscanf(lines, "https=%d control=%d", &https, &control_), 2);
    fclose(lines);
    https_ = static_cast<std::uint32_t>(https);
  }
  void TearDown() override {
    ProducerTest::TearDown();
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    Shell("rm -rf " + dir_);
  }
  // POSTs JSON to the control listener; GET when empty. A control call that
  // fails fails the test.
  std::string Control(const std::string& path, const std::string& json = "") {
    const std::string url = "http://127.0.0.1:" + std::to_string(control_) + path;
    const std::string script =
        json.empty()
            ? "import urllib.request,sys;sys.stdout.write(urllib.request.urlopen(sys.argv[1],"
              "timeout=30).read().decode())"
            : "import urllib.request,sys;urllib.request.urlopen(urllib.request.Request("
              "sys.argv[1],data=sys.argv[2].encode()),timeout=30);sys.stdout.write('ok')";
    const std::string out = Shell("python3 -c \"" + script + "\" '" + url + "' '" + json + "'");
    EXPECT_FALSE(out.empty()) << "control " << path << " " << json;
    return out;
  }
  virtual bool DemandsClientCertificate() const { return false; }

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
  pid_t server_ = -1;
  int control_ = 0;
  std::uint32_t https_ = 0;
};

const std::string kDocument =
    "{\"agent\":{\"hostName\":\"h\",\"hostTimestamp\":\"2024-03-05T07:08:09.123456700Z\","
    "\"version\":\"1\",\"selfDefenseState\":false,\"osName\":\"W\",\"osVersion\":\"10\"},"
    "\"events\":[]}";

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
  const auto unpinned = [](Settings::OrsaServerSettings& s) {
    s.UsePinnedCertificate = false;
    s.PinnedCertificate.clear();
  };
  Make("server", unpinned);
  EXPECT_FALSE(producer_->Connect());
  EXPECT_EQ(producer_->connection_monitor().GetState(),
            OrsaServerConnectionMonitor::kServerCertificateRefused);
  const std::string pem = ReadFile(dir_ + "/server.pem");
  auto certificate = certificates::load_certificate(
      std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()));
  ASSERT_NE(certificate, nullptr);
  certificates::add_to_store(certificate, platform::crypto::CERT_SYSTEM_STORE_LOCAL_MACHINE);
  platform::crypto::CertFreeCertificateContext(certificate);
  Make("server", unpinned);
  EXPECT_TRUE(producer_->Connect());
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

}  // namespace
}  // namespace VELTA::BL::testing
