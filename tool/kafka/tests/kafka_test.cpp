#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/system_info.h"
#include "platform/base/testing/child_process.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/crypto/cert_name.h"
#include "platform/crypto/cert_store.h"
#include "platform/crypto/string_encoding.h"
#include "platform/crypto/wincrypt.h"
#include "platform/net/winsock.h"
#include "tool/asyncio/completion_port.h"
#include "tool/certificates/certificates.h"
#include "tool/kafka/client.h"
#include "tool/kafka/default_certificate_storage.h"
#include "tool/kafka/kafka_log.h"
#include "tool/kafka/response.h"
#include "tool/tls/testing/openssl_peer.h"

namespace kafka {
namespace {

namespace pc = platform::crypto;
using platform::testing::WaitUntil;
using Bytes = std::vector<std::uint8_t>;

logging::logger& kChannel = kafka_log();
const int kWinsockStarted = [] {
  platform::net::WSADATA data{};
  return platform::net::WSAStartup(0x0202, &data);
}();

std::string BrokerScript() {
  const char* data = std::getenv("VELTA_TEST_DATA");
  return std::string(data ? data : "tool/kafka/tests/data") + "/broker.py";
}

TEST(KafkaResponse, TheSizePrefixAssemblesFromAnyCutAndCompletesOnTheLastByte) {
  const Bytes whole = {0, 0, 0, 10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  const std::vector<std::vector<std::size_t>> cuts = {{}, {2, 4}, {1, 2, 3}, {4}, {13}};
  for (const auto& at : cuts) {
    response r;
    std::size_t start = 0;
    std::vector<std::size_t> ends = at;
    ends.push_back(whole.size());
    for (std::size_t end : ends) {
      EXPECT_FALSE(r.is_complete());
      ASSERT_TRUE(r.add(whole.data() + start, whole.data() + end));
      start = end;
    }
    EXPECT_TRUE(r.is_complete());
    EXPECT_TRUE(r.wait(0));
    EXPECT_EQ(r.size(), 10u);
    EXPECT_EQ(r.body(), "abcdefghij");
  }
}

TEST(KafkaResponse, SizesOfZeroOrAboveTheLimitAndBytesBeyondTheResponseFailIt) {
  struct Case {
    Bytes bytes;
    bool adds;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, false},                           // never completes otherwise
      {{0x40, 0, 0, 0}, false},                        // 1 GiB
      {{0x04, 0, 0, 1}, false},                        // 64 MiB and one
      {{0x04, 0, 0, 0}, true},                         // 64 MiB itself
      {{0, 0, 0, 2, 'a', 'b', 'c'}, false},            // one byte too many in the first chunk
      {{0, 0, 0, 1}, true},
  };
  for (const Case& c : cases) {
    response r;
    EXPECT_EQ(r.add(c.bytes.data(), c.bytes.data() + c.bytes.size()), c.adds);
    EXPECT_EQ(r.is_failed(), !c.adds);
    EXPECT_EQ(r.wait(0), !c.adds);  // a failed response wakes its waiter
  }
  response later;
  const Bytes first = {0, 0, 0, 1, 'x'};
  const Bytes extra = {'y'};
  ASSERT_TRUE(later.add(first.data(), first.data() + first.size()));
  EXPECT_FALSE(later.add(extra.data(), extra.data() + extra.size()));
  EXPECT_EQ(later.body(), "x");

  response none;
  EXPECT_FALSE(none.wait(10));
}

// The producer's side, as far as these tests need it: a request frame out,
// a response installed for its answer.
class TestClient : public client {
 public:
  using client::client;
  std::shared_ptr<response> request(const std::string& text) {
    std::lock_guard lock(mutex_);
    response_ = std::make_shared<response>();
    std::string frame(4, '\0');
    frame[3] = static_cast<char>(text.size());
    frame += text;
    const auto* first = reinterpret_cast<const std::uint8_t*>(frame.data());
    socket_->write(first, first + frame.size());
    return response_;
  }
  bool finished() {
    std::lock_guard lock(mutex_);
    return socket_ && socket_->is_finished();
  }
  web::socket* socket() {
    std::lock_guard lock(mutex_);
    return socket_.get();
  }
};

class Broker {
 public:
  explicit Broker(std::vector<std::string> args) : child_(WithProgram(std::move(args)), false) {
    if (auto line = child_.ReadLine(std::chrono::seconds(20))) port_ = std::stoi(*line);
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  std::optional<std::string> ReadLine() { return child_.ReadLine(std::chrono::seconds(20)); }
  void Next() { child_.Send("next"); }

 private:
  static std::vector<std::string> WithProgram(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", BrokerScript()});
    return args;
  }
  platform::testing::ChildProcess child_;
  int port_ = 0;
};

std::string Hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

class KafkaClientTest : public platform::testing::HostRootTest {
 protected:
  asyncio::completion_port port_{2, 1};
};

TEST_F(KafkaClientTest, AnAnswerCutTwoTwoAndTenCompletesOnItsLastPieceAndAConnectedClientStays) {
  const Bytes answer = {0, 0, 0, 10, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  Broker broker({Hex(answer), "2,4"});
  ASSERT_NE(broker.port(), 0);
  TestClient c(&port_, nullptr);
  ASSERT_TRUE(c.connect("127.0.0.1", broker.port()));
  web::socket* first = c.socket();
  EXPECT_TRUE(c.connect("127.0.0.1", broker.port()));  // no new socket
  EXPECT_EQ(c.socket(), first);

  auto r = c.request("metadata");
  EXPECT_EQ(broker.ReadLine(), "request metadata");
  for (std::uint32_t seen : {2u, 4u}) {
    ASSERT_TRUE(WaitUntil([&] { return r->received() == seen; })) << r->received();
    EXPECT_FALSE(c.response_finished());
    broker.Next();
  }
  ASSERT_TRUE(r->wait(20000));
  EXPECT_TRUE(c.response_finished());
  EXPECT_EQ(r->body(), "0123456789");
  EXPECT_EQ(c.current_response(), r);
  c.close();
  EXPECT_FALSE(c.socket()->is_attached());
}

TEST_F(KafkaClientTest, AResponseOfSizeZeroOrOneGibibyteFailsAndClosesTheConnection) {
  for (const Bytes& answer : {Bytes{0, 0, 0, 0}, Bytes{0x40, 0, 0, 0, 'x'}}) {
    Broker broker({Hex(answer), "-"});
    logging::testing::ScopedCapture capture("kafka");
    TestClient c(&port_, nullptr);
    ASSERT_TRUE(c.connect("127.0.0.1", broker.port()));
    auto r = c.request("produce");
    ASSERT_TRUE(r->wait(20000));
    EXPECT_TRUE(r->is_failed());
    EXPECT_FALSE(r->is_complete());
    ASSERT_TRUE(WaitUntil([&] { return c.finished(); }));
    EXPECT_EQ(capture->Count(") response refused: refused size "), 1u);
  }
}

TEST_F(KafkaClientTest, ARefusedConnectIsLoggedAndAnsweredFalse) {
  logging::testing::ScopedCapture capture("kafka");
  TestClient c(&port_, nullptr);
  EXPECT_FALSE(c.connect("127.0.0.1", 1));
  EXPECT_EQ(capture->Count("unable to connect '127.0.0.1', "), 1u);
  EXPECT_FALSE(c.is_connected());
  EXPECT_FALSE(c.connect("not.an.address", 9092));
}

class KafkaTlsTest : public KafkaClientTest {
 protected:
  std::string Path(const std::string& name) const { return (host_root() / name).string(); }
};

TEST_F(KafkaTlsTest, TheBrokerChecksTheOvlCertificateOfTheAuthorityAndTheClientItsCertificate) {
  auto storage = std::make_shared<default_certificate_storage>(L"Project VELTA");
  pc::PCCERT_CONTEXT authority = certificates::find_in_store(
      L"ROOT", pc::CERT_SYSTEM_STORE_LOCAL_MACHINE, pc::CERT_FIND_SUBJECT_STR_W, L"Project VELTA");
  ASSERT_NE(authority, nullptr);
  tls::testing::WritePem(authority, Path("authority.pem"));
  pc::CertFreeCertificateContext(authority);
  ASSERT_TRUE(tls::testing::MakeSelfSignedPem(Path("broker.pem"), Path("broker.key")));
  // The broker's own certificate is trusted the way an administrator would.
  std::ifstream pem(Path("broker.pem"), std::ios::binary);
  const Bytes pem_bytes((std::istreambuf_iterator<char>(pem)), std::istreambuf_iterator<char>());
  pc::PCCERT_CONTEXT broker_certificate = certificates::load_certificate(pem_bytes);
  ASSERT_NE(broker_certificate, nullptr);
  certificates::add_to_store(broker_certificate, pc::CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  pc::CertFreeCertificateContext(broker_certificate);

  tls::testing::OpensslPeer broker({"s_server", "-accept", "127.0.0.1:0", "-naccept", "1",
                                    "-tls1_2", "-cert", Path("broker.pem"), "-key",
                                    Path("broker.key"), "-Verify", "1", "-CAfile",
                                    Path("authority.pem")});
  const std::uint16_t port = broker.AcceptedPort();
  ASSERT_NE(port, 0) << broker.log();
  TestClient c(&port_, storage);
  ASSERT_TRUE(c.connect_tls("127.0.0.1", port, {})) << broker.log();
  ASSERT_TRUE(broker.WaitFor("CIPHER is")) << broker.log();
  EXPECT_NE(broker.log().find("CN = ovl"), std::string::npos) << broker.log();
  EXPECT_NE(broker.log().find("depth=1 CN = Project VELTA\nverify return:1"), std::string::npos)
      << broker.log();

  c.request("over tls\n");
  ASSERT_TRUE(broker.WaitFor("over tls")) << broker.log();
  broker.Type("answer");  // not a frame: the response takes what it can
  ASSERT_TRUE(WaitUntil([&] { return c.current_response()->received() == 7; }));
}

TEST_F(KafkaTlsTest, ASilentBrokerFailsTheTlsConnectAfterTheWait) {
  auto storage = std::make_shared<default_certificate_storage>(L"Project VELTA");
  Broker silent({"--silent"});
  logging::testing::ScopedCapture capture("kafka");
  TestClient c(&port_, storage);
  c.set_tls_wait(std::chrono::milliseconds(300));
  EXPECT_FALSE(c.connect_tls("127.0.0.1", silent.port(), {}));
  EXPECT_EQ(capture->Count("unable to connect '127.0.0.1', TLS connection with broker has been "
                           "refused. Reason: timeout or wrong certificate"),
            1u);
  EXPECT_EQ(capture->Count(") could not established tls connection with broker 127.0.0.1:"), 1u);
}

class DefaultStorageTest : public platform::testing::HostRootTest {
 protected:
  static std::wstring ComputerDnsName() {
    wchar_t name[256];
    DWORD size = 256;
    platform::GetComputerNameEx(platform::ComputerNameDnsFullyQualified, name, &size);
    return std::wstring(name, size);
  }
  static bool ContainerExists(const std::wstring& name) {
    pc::HCRYPTPROV provider = 0;
    const std::wstring container = L"CN=" + name;
    if (!pc::CryptAcquireContextW(&provider, container.c_str(),
                                  L"Microsoft RSA SChannel Cryptographic Provider",
                                  pc::PROV_RSA_SCHANNEL, pc::CRYPT_MACHINE_KEYSET)) {
      return false;
    }
    pc::CryptReleaseContext(provider, 0);
    return true;
  }
};

TEST_F(DefaultStorageTest, TheAuthorityIsMadeOnceAndEachNameIssuedOnceAndItsContainerGoesAtTheEnd) {
  logging::testing::ScopedCapture capture("kafka");
  Bytes first_der;
  {
    default_certificate_storage storage(L"Project VELTA");
    EXPECT_EQ(capture->Count("authority certificate 'Project VELTA' has been created"), 1u);
    pc::PCCERT_CONTEXT a = storage.get(std::string("ovl"));
    pc::PCCERT_CONTEXT b = storage.get(std::wstring(L"ovl"));
    ASSERT_NE(a, nullptr);
    first_der.assign(a->pbCertEncoded, a->pbCertEncoded + a->cbCertEncoded);
    EXPECT_EQ(Bytes(b->pbCertEncoded, b->pbCertEncoded + b->cbCertEncoded), first_der);
    EXPECT_EQ(capture->Count("create certificate 'ovl'"), 1u);
    EXPECT_EQ(certificates::private_key_error(a), 0u);
    // Names: "ovl" and the computer's DNS name, as openssl reads them.
    wchar_t subject[128];
    pc::CertGetNameStringW(a, pc::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, subject, 128);
    EXPECT_EQ(std::wstring(subject), L"ovl");
    pc::CertFreeCertificateContext(a);
    pc::CertFreeCertificateContext(b);
    EXPECT_TRUE(ContainerExists(L"ovl"));
  }
  EXPECT_FALSE(ContainerExists(L"ovl"));
  EXPECT_EQ(capture->Count("delete crypto-container 'ovl', result = 0x0"), 1u);

  default_certificate_storage again(L"Project VELTA");
  EXPECT_EQ(capture->Count("authority certificate 'Project VELTA' has been found"), 1u);
  EXPECT_EQ(capture->Count("has been created"), 1u);
}

}  // namespace
}  // namespace kafka
