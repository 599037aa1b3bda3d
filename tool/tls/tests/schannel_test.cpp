#include "tool/tls/schannel.h"
#include "tool/tls/testing/openssl_peer.h"
#include "tool/tls/tls_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/os_identity.h"
#include "platform/base/testing/child_process.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/crypto/key_container.h"
#include "platform/crypto/wincrypt.h"
#include "platform/net/addrinfo.h"
#include "tool/asyncio/completion_port.h"
#include "tool/certificates/certificates.h"
#include "tool/system/error.h"
#include "tool/web/io_memory.h"
#include "tool/wproxy/socket.h"

namespace tls {
namespace {

namespace net = platform::net;
namespace pc = platform::crypto;
using platform::testing::WaitUntil;
using Bytes = std::vector<std::uint8_t>;

// The channel is taken before any capture of it.
logging::logger& kChannel = tls_log();

const int kWinsockStarted = [] {
  net::WSADATA data{};
  return net::WSAStartup(0x0202, &data);
}();

constexpr const char* kUsages[] = {certificates::kClientAuthentication,
                                   certificates::kServerAuthentication};
constexpr const wchar_t* kSchannel = L"Microsoft RSA SChannel Cryptographic Provider";

USHORT Swap16(USHORT v) { return static_cast<USHORT>((v >> 8) | (v << 8)); }

net::SOCKADDR_IN Loopback(USHORT port) {
  net::SOCKADDR_IN in{};
  in.sin_family = net::AF_INET_WS;
  in.sin_port = Swap16(port);
  in.sin_addr.S_addr = 0x0100007F;
  return in;
}

net::SOCKET NewTcp() {
  return net::socket(net::AF_INET_WS, net::SOCK_STREAM_WS, net::IPPROTO_TCP_WS);
}

// A listening socket on a loopback port of the system's choosing.
net::SOCKET Listen(USHORT* port) {
  net::SOCKET listener = NewTcp();
  net::SOCKADDR_IN any = Loopback(0);
  net::bind(listener, reinterpret_cast<net::SOCKADDR*>(&any), sizeof(any));
  net::listen(listener, 1);
  int length = sizeof(any);
  net::getsockname(listener, reinterpret_cast<net::SOCKADDR*>(&any), &length);
  *port = Swap16(any.sin_port);
  return listener;
}

// Certificates issued on demand by the test authority, for any name, with
// both usages; remembers the names asked for.
class IssuingStorage : public tool::crypt::certificate_storage {
 public:
  explicit IssuingStorage(pc::PCCERT_CONTEXT authority) : authority_(authority) {}
  ~IssuingStorage() override {
    for (auto& [name, context] : issued_) pc::CertFreeCertificateContext(context);
  }
  pc::PCCERT_CONTEXT get(const std::string& name) override {
    return get(platform::Utf8ToWide(name));
  }
  pc::PCCERT_CONTEXT get(const std::wstring& name) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(name);
    pc::PCCERT_CONTEXT& context = issued_[name];
    if (!context) {
      const wchar_t* dns[] = {name.c_str()};
      context = certificates::issue_certificate(kSchannel, pc::PROV_RSA_SCHANNEL, authority_,
                                                L"CN=" + name, 2048, kUsages, 2, dns, 1);
      if (!pc::CryptFindCertificateKeyProvInfo(context, pc::CRYPT_FIND_MACHINE_KEYSET_FLAG,
                                               nullptr)) {
        throw std::runtime_error("issued certificate without its key");
      }
    }
    return pc::CertDuplicateCertificateContext(context);
  }
  std::vector<std::wstring> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  pc::PCCERT_CONTEXT authority_;
  std::mutex mutex_;
  std::map<std::wstring, pc::PCCERT_CONTEXT> issued_;
  std::vector<std::wstring> asked_;
};

// The owner's side of a TLS socket, as the broker client runs it: peer bytes
// go to the handshake until it is done, then the channel decrypts them.
class Driver : public web::async_input, public web::socket::state {
 public:
  explicit Driver(schannel& channel) : channel_(channel) {}
  void start(web::socket& s) {
    socket_ = &s;
    std::lock_guard lock(mutex_);
    step(nullptr, nullptr);
  }
  bool on_message(const std::uint8_t* first, const std::uint8_t* last) override {
    std::lock_guard lock(mutex_);
    if (!channel_.established()) {
      step(first, last);
    } else {
      data_.append(reinterpret_cast<const char*>(first), static_cast<std::size_t>(last - first));
    }
    return true;
  }
  void on_state(std::int32_t) override {}
  // Read under the lock the socket's thread holds while it steps the handshake.
  bool established() {
    std::lock_guard lock(mutex_);
    return channel_.established();
  }
  std::string data() {
    std::lock_guard lock(mutex_);
    return data_;
  }
  std::optional<DWORD> failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  std::mutex& mutex() { return mutex_; }

 private:
  void step(const std::uint8_t* first, const std::uint8_t* last) {
    try {
      channel_.handshake(first, last, *socket_);
      if (channel_.established()) socket_->set_security_channel(&channel_);
    } catch (const error::win32exception& e) {
      failure_ = e.code();
    }
  }
  schannel& channel_;
  web::socket* socket_ = nullptr;
  std::mutex mutex_;
  std::string data_;
  std::optional<DWORD> failure_;
};

class SchannelTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    authority_ = certificates::create_authority(L"TLS Test Authority", L"CN=TLS Test Authority",
                                                2048, kUsages, 2);
    ASSERT_NE(authority_, nullptr);
    certificates::add_encoded_to_root(authority_, pc::CERT_SYSTEM_STORE_LOCAL_MACHINE);
    storage_ = std::make_shared<IssuingStorage>(authority_);
    testing::WritePem(authority_, Path("authority.pem"));
  }
  void TearDown() override {
    storage_.reset();
    if (authority_) pc::CertFreeCertificateContext(authority_);
    HostRootTest::TearDown();
  }
  std::string Path(const std::string& name) const { return (host_root() / name).string(); }
  void MakeServerPem() {
    ASSERT_TRUE(testing::MakeSelfSignedPem(Path("server.pem"), Path("server.key")));
  }
  pc::PCCERT_CONTEXT authority_ = nullptr;
  std::shared_ptr<IssuingStorage> storage_;
};

// Two connected sockets on loopback, each inside a web::socket with no port.
struct Pair {
  Pair() {
    USHORT port = 0;
    net::SOCKET listener = Listen(&port);
    net::SOCKET c = NewTcp();
    net::SOCKADDR_IN to = Loopback(port);
    net::connect(c, reinterpret_cast<net::SOCKADDR*>(&to), sizeof(to));
    net::SOCKET s = net::accept(listener, nullptr, nullptr);
    net::closesocket(listener);
    client = std::make_unique<web::socket>(c, nullptr, nullptr, nullptr, true);
    server = std::make_unique<web::socket>(s, nullptr, nullptr, nullptr, true);
  }
  // What has arrived on the socket; waits for at least `least` bytes.
  static Bytes Drain(web::socket& s, ULONG least = 1) {
    Bytes out;
    const auto handle = reinterpret_cast<net::SOCKET>(s.handle());
    WaitUntil([&] {
      ULONG available = 0;
      return net::ioctlsocket(handle, net::FIONREAD_WS, &available) == 0 && available >= least;
    });
    char buffer[16384];
    for (;;) {
      const int got = net::recv(handle, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      out.insert(out.end(), buffer, buffer + got);
    }
    return out;
  }
  std::unique_ptr<web::socket> client;
  std::unique_ptr<web::socket> server;
};

// The size of the server's last handshake token, from its log line.
ULONG FinalFlightSize(logging::testing::CaptureSink& sink) {
  ULONG size = 0;
  const std::string marker = " send handshake bytes ";
  for (const std::string& line : sink.lines()) {
    const auto at = line.find(marker);
    if (at != std::string::npos && line.find(" to client ") != std::string::npos) {
      size = static_cast<ULONG>(std::stoul(line.substr(at + marker.size())));
    }
  }
  return size;
}

std::string Decrypted(schannel& channel, const Bytes& input) {
  web::io_memory out(65536);
  if (!channel.decrypt(input.empty() ? nullptr : input.data(),
                       input.empty() ? nullptr : input.data() + input.size(), out)) {
    return "<none>";
  }
  const void* address = nullptr;
  std::uint32_t size = 0;
  out.memory(&address, &size);
  return std::string(static_cast<const char*>(address), size);
}

Bytes Encrypted(schannel& channel, const std::string& text) {
  security_channel::record record;
  const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
  channel.encrypt(record, first, first + text.size());
  return Bytes(record.data, record.data + record.size);
}

TEST_F(SchannelTest, BothSidesHandshakeAndServerDataInTheLastHandshakeReadComesFromTheFirstDecrypt) {
  logging::testing::ScopedCapture capture("tls");
  Pair pair;
  schannel client(schannel::client, storage_);
  schannel server(schannel::server, storage_);
  client.set_default_name("ovl");
  client.bind(pair.client.get());
  server.bind(pair.server.get());
  EXPECT_EQ(client.request_flags(), 0x8C11Cu);
  client.handshake(nullptr, nullptr, *pair.client);
  for (int round = 0; round < 10 && !client.established(); ++round) {
    const Bytes from_client = Pair::Drain(*pair.server);
    server.handshake(from_client.data(), from_client.data() + from_client.size(), *pair.server);
    ULONG expected = 1;
    if (server.established()) {
      // Written at once after the final flight: the client reads both together.
      const Bytes early = Encrypted(server, "early data");
      pair.server->write(early.data(), early.data() + early.size());
      expected = FinalFlightSize(capture.sink()) + static_cast<ULONG>(early.size());
    }
    const Bytes from_server = Pair::Drain(*pair.client, expected);
    client.handshake(from_server.data(), from_server.data() + from_server.size(), *pair.client);
  }
  ASSERT_TRUE(client.established());
  ASSERT_TRUE(server.established());
  EXPECT_EQ(server.server_name(), "ovl");  // taken from the ClientHello
  EXPECT_EQ(storage_->asked(), (std::vector<std::wstring>{L"ovl", L"ovl"}));
  EXPECT_EQ(Decrypted(client, {}), "early data");
  EXPECT_EQ(Decrypted(client, {}), "<none>");

  const Bytes record = Encrypted(client, "to the server");
  EXPECT_GT(record.size(), client.stream_sizes().cbHeader);
  // Cut short, the record waits in the buffer; its rest completes it.
  const Bytes head(record.begin(), record.begin() + 7);
  const Bytes rest(record.begin() + 7, record.end());
  EXPECT_EQ(Decrypted(server, head), "<none>");
  EXPECT_EQ(server.status(), platform::net::SEC_E_INCOMPLETE_MESSAGE);
  EXPECT_EQ(Decrypted(server, rest), "to the server");

  // A stream of records taken in socket-sized pieces: each piece's records
  // come out in order, what follows the last whole one waits for the next.
  std::vector<std::string> texts;
  Bytes stream;
  for (const std::size_t size : {16384u, 1u, 5000u, 16384u, 16384u, 300u, 16384u}) {
    texts.emplace_back(size, static_cast<char>('a' + texts.size()));
    const Bytes r = Encrypted(client, texts.back());
    stream.insert(stream.end(), r.begin(), r.end());
  }
  std::vector<std::string> got;
  for (std::size_t at = 0; at < stream.size(); at += 16384) {
    const Bytes piece(stream.begin() + static_cast<std::ptrdiff_t>(at),
                      stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + 16384, stream.size())));
    for (std::string text = Decrypted(server, piece); text != "<none>";
         text = Decrypted(server, {})) {
      got.push_back(text);
    }
  }
  EXPECT_EQ(got, texts);
}

TEST_F(SchannelTest, EncryptAndDecryptBeforeTheHandshakeThrow0x80090304) {
  schannel channel(schannel::client, storage_);
  web::io_memory out(1024);
  const std::uint8_t byte = 0;
  for (int call = 0; call < 2; ++call) {
    try {
      if (call == 0) {
        security_channel::record record;
        channel.encrypt(record, &byte, &byte + 1);
      } else {
        channel.decrypt(&byte, &byte + 1, out);
      }
      FAIL() << call;
    } catch (const error::win32exception& e) {
      EXPECT_EQ(e.code(), 0x80090304u) << call;
      EXPECT_STREQ(e.file(), "tool\\tls\\sec_channel");
    }
  }
}

TEST_F(SchannelTest, APartialRecordWaitsAndSendsNothingAndAnEmptyNameAsksForTheComputersName) {
  Pair pair;
  schannel client(schannel::client, storage_);
  schannel server(schannel::server, storage_);
  client.handshake(nullptr, nullptr, *pair.client);
  const std::wstring computer = platform::GetComputerName();
  EXPECT_EQ(storage_->asked(), std::vector<std::wstring>{computer});
  const Bytes hello = Pair::Drain(*pair.server);
  server.handshake(hello.data(), hello.data() + hello.size(), *pair.server);
  const Bytes flight = Pair::Drain(*pair.client);
  ASSERT_GT(flight.size(), 10u);

  logging::testing::ScopedCapture capture("tls");
  client.handshake(flight.data(), flight.data() + 10, *pair.client);
  EXPECT_EQ(capture->Count(" waiting complete tls message from server"), 1u);
  ULONG sent = 0;
  net::ioctlsocket(reinterpret_cast<net::SOCKET>(pair.server->handle()), net::FIONREAD_WS, &sent);
  EXPECT_EQ(sent, 0u);
  client.handshake(flight.data() + 10, flight.data() + flight.size(), *pair.client);
  EXPECT_EQ(Pair::Drain(*pair.server).empty(), false);
}

TEST_F(SchannelTest, APeerCertificateRefusedByTheVerifierOrTheChainFailsWith0x8009030D) {
  struct Case {
    const char* what;
    bool has_verifier;
    bool trusted_root;
  };
  const Case cases[] = {{"verifier says no", true, true}, {"chain unknown", false, false}};
  for (const Case& c : cases) {
    if (!c.trusted_root) {
      std::filesystem::remove_all(host_root() / "certstore" / "LocalMachine" / "ROOT");
    }
    Pair pair;
    schannel client(schannel::client, storage_);
    schannel server(schannel::server, storage_);
    client.set_default_name("ovl");
    std::string checked_name;
    if (c.has_verifier) {
      client.set_verifier(std::make_shared<schannel::verifier>(
          [&](const std::string& name, int side, pc::PCCERT_CONTEXT peer) {
            checked_name = name;
            EXPECT_EQ(side, 1);
            EXPECT_NE(peer, nullptr);
            return false;
          }));
    }
    client.handshake(nullptr, nullptr, *pair.client);
    std::optional<DWORD> failure;
    for (int round = 0; round < 10 && !failure && !client.established(); ++round) {
      const Bytes from_client = Pair::Drain(*pair.server);
      server.handshake(from_client.data(), from_client.data() + from_client.size(), *pair.server);
      const Bytes from_server = Pair::Drain(*pair.client);
      try {
        client.handshake(from_server.data(), from_server.data() + from_server.size(),
                         *pair.client);
      } catch (const error::win32exception& e) {
        failure = e.code();
      }
    }
    EXPECT_EQ(failure, 0x8009030Du) << c.what;
    EXPECT_FALSE(client.established()) << c.what;
    if (c.has_verifier) {
      EXPECT_EQ(checked_name, "ovl");
    }
  }
}

TEST_F(SchannelTest, TheClientTalksToOpensslServerThroughTheSocketAndFollowsItsRenegotiation) {
  MakeServerPem();
  testing::OpensslPeer server({"s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-tls1_2", "-cert",
                  Path("server.pem"), "-key", Path("server.key"), "-Verify", "1", "-CAfile",
                  Path("authority.pem")});
  const USHORT accepted = server.AcceptedPort();
  ASSERT_NE(accepted, 0) << server.log();

  asyncio::completion_port port(2, 1);
  schannel channel(schannel::client, storage_);
  channel.set_default_name("ovl");
  std::atomic<int> verified{0};
  channel.set_verifier(std::make_shared<schannel::verifier>(
      [&](const std::string&, int, pc::PCCERT_CONTEXT) { return ++verified > 0; }));
  Driver driver(channel);
  web::socket s(NewTcp(), nullptr, &driver, &driver, false);
  s.connect(Loopback(accepted), 10000);
  ASSERT_TRUE(s.attach(&port));
  s.read();
  driver.start(s);
  ASSERT_TRUE(WaitUntil([&] { return driver.established() || driver.failure(); }));
  ASSERT_FALSE(driver.failure()) << std::hex << *driver.failure() << server.log();
  ASSERT_TRUE(server.WaitFor("CIPHER is")) << server.log();
  EXPECT_NE(server.log().find("CN = ovl"), std::string::npos) << server.log();

  auto send = [&](const std::string& text) {
    std::lock_guard lock(driver.mutex());
    const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
    return s.write(first, first + text.size());
  };
  EXPECT_EQ(send("hello from the agent\n"), 21u);
  ASSERT_TRUE(server.WaitFor("hello from the agent")) << server.log();
  server.Type("hello from s_server");
  ASSERT_TRUE(WaitUntil([&] { return driver.data() == "hello from s_server\n"; }))
      << driver.data();

  server.Type("R");
  ASSERT_TRUE(WaitUntil([&] { return verified.load() == 2 || driver.failure(); }))
      << server.log();
  ASSERT_TRUE(WaitUntil([&] { return driver.established(); }));
  EXPECT_FALSE(driver.failure());
  EXPECT_EQ(send("after renegotiation\n"), 20u);
  ASSERT_TRUE(server.WaitFor("after renegotiation")) << server.log();
  s.shutdown(3);
  s.close();
  ASSERT_TRUE(WaitUntil([&] { return !s.is_attached(); }));
}

TEST_F(SchannelTest, AServerCertificateNoRootVouchesForIsRefusedWith0x8009030D) {
  MakeServerPem();
  testing::OpensslPeer server({"s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-tls1_2", "-cert",
                  Path("server.pem"), "-key", Path("server.key")});
  const USHORT accepted = server.AcceptedPort();
  ASSERT_NE(accepted, 0) << server.log();
  asyncio::completion_port port(1, 1);
  schannel channel(schannel::client, storage_);
  channel.set_default_name("ovl");
  Driver driver(channel);
  web::socket s(NewTcp(), &port, &driver, &driver, false);
  s.connect(Loopback(accepted), 10000);
  s.read();
  driver.start(s);
  ASSERT_TRUE(WaitUntil([&] { return driver.failure().has_value(); }));
  EXPECT_EQ(*driver.failure(), 0x8009030Du);
  EXPECT_FALSE(driver.established());
  s.close();
  ASSERT_TRUE(WaitUntil([&] { return !s.is_attached(); }));
}

TEST_F(SchannelTest, TheServerTakesItsNameFromTheClientHelloOrResolvesItsDefaultAddress) {
  std::wstring host;
  const std::uint8_t loopback[4] = {127, 0, 0, 1};
  const std::string resolved =
      net::GetNameInfoW(loopback, &host) == 0 ? platform::WideToUtf8(host) : "127.0.0.1";
  struct Case {
    std::vector<std::string> name_args;
    std::string expected;
  };
  const Case cases[] = {{{"-servername", "broker.test"}, "broker.test"},
                        {{"-noservername"}, resolved}};
  for (const Case& c : cases) {
    USHORT listening = 0;
    net::SOCKET listener = Listen(&listening);
    std::vector<std::string> args = {"s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(listening),
                                     "-tls1_2", "-CAfile", Path("authority.pem")};
    args.insert(args.end(), c.name_args.begin(), c.name_args.end());
    testing::OpensslPeer client(args);
    net::SOCKET accepted = net::accept(listener, nullptr, nullptr);
    net::closesocket(listener);

    asyncio::completion_port port(1, 1);
    schannel channel(schannel::server, storage_);
    channel.set_default_name("127.0.0.1");
    Driver driver(channel);
    web::socket s(accepted, &port, &driver, &driver, true);
    driver.start(s);
    s.read();
    ASSERT_TRUE(WaitUntil([&] { return driver.established() || driver.failure(); }));
    ASSERT_FALSE(driver.failure()) << std::hex << *driver.failure() << client.log();
    EXPECT_EQ(channel.server_name(), c.expected);
    client.Type("hello from s_client");
    ASSERT_TRUE(WaitUntil([&] { return driver.data() == "hello from s_client\n"; }))
        << driver.data() << client.log();
    s.close();
    ASSERT_TRUE(WaitUntil([&] { return !s.is_attached(); }));
  }
}

}  // namespace
}  // namespace tls
