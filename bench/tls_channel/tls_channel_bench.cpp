// 16 KiB records through the socket layer and the secure channel: a client
// web::socket with a tls::schannel writes each piece, the server's socket
// takes it through its completion port and decrypts it into its sink, on two
// loopback sockets. Beside it, the same records with SSL_write and SSL_read
// over memory BIOs with the same suite.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/peer_ratio.h"
#include "bench/tls_peer_records.h"
#include "platform/crypto/cert_store.h"
#include "platform/net/testing/tls_loop.h"
#include "platform/net/winsock.h"
#include "tool/asyncio/completion_port.h"
#include "tool/tls/schannel.h"
#include "tool/wproxy/socket.h"

namespace {

namespace net = platform::net;
namespace pc = platform::crypto;

std::filesystem::path HostRootFolder() {
  return std::filesystem::temp_directory_path() /
         ("tls_channel_bench_root_" + std::to_string(::getpid()));
}

pc::PCCERT_CONTEXT TheCertificate() {
  static const pc::PCCERT_CONTEXT cert = [] {
    // An owner-only host root of its own for the certificate's store.
    std::filesystem::create_directories(HostRootFolder());
    std::filesystem::permissions(HostRootFolder(), std::filesystem::perms::owner_all);
    ::setenv("VELTA_HOST_ROOT", HostRootFolder().c_str(), 1);
    return net::tls_testing::MakeSelfSignedCertificate();
  }();
  return cert;
}

// Every name gets the one certificate.
class OneCertificate : public tool::crypt::certificate_storage {
 public:
  pc::PCCERT_CONTEXT get(const std::string&) override {
    return pc::CertDuplicateCertificateContext(TheCertificate());
  }
  pc::PCCERT_CONTEXT get(const std::wstring&) override {
    return pc::CertDuplicateCertificateContext(TheCertificate());
  }
};

// One end's sink: handshake bytes until established, then plaintext counted.
class End : public web::async_input, public web::socket::state {
 public:
  explicit End(tls::schannel& channel) : channel_(channel) {}
  void attach(web::socket& s) { socket_ = &s; }
  bool on_message(const std::uint8_t* first, const std::uint8_t* last) override {
    std::lock_guard lock(mutex_);
    if (!channel_.established()) {
      channel_.handshake(first, last, *socket_);
      if (channel_.established()) socket_->set_security_channel(&channel_);
      return true;
    }
    received += static_cast<std::size_t>(last - first);
    return true;
  }
  void on_state(std::int32_t) override {}
  std::mutex mutex_;
  std::atomic<std::size_t> received{0};

 private:
  tls::schannel& channel_;
  web::socket* socket_ = nullptr;
};

void BM_SocketChannelRecords(benchmark::State& state) {
  net::WSADATA data{};
  net::WSAStartup(0x0202, &data);
  auto storage = std::make_shared<OneCertificate>();
  asyncio::completion_port port(2, 1);
  tls::schannel client_channel(tls::schannel::client, storage);
  tls::schannel server_channel(tls::schannel::server, storage);
  client_channel.set_default_name("localhost");
  client_channel.set_verifier(std::make_shared<tls::schannel::verifier>(
      [](const std::string&, int, pc::PCCERT_CONTEXT) { return true; }));
  client_channel.set_ciphers(
      {{velta_bench::kTlsSuite, {net::CALG_AES_128, net::CALG_SHA_256, net::CALG_ECDH_EPHEM, 0}}});

  net::SOCKET listener = net::socket(net::AF_INET_WS, net::SOCK_STREAM_WS, net::IPPROTO_TCP_WS);
  net::SOCKADDR_IN at{};
  at.sin_family = net::AF_INET_WS;
  at.sin_addr.S_addr = 0x0100007F;
  net::bind(listener, reinterpret_cast<net::SOCKADDR*>(&at), sizeof(at));
  net::listen(listener, 1);
  int length = sizeof(at);
  net::getsockname(listener, reinterpret_cast<net::SOCKADDR*>(&at), &length);

  End client_end(client_channel);
  End server_end(server_channel);
  web::socket client(net::socket(net::AF_INET_WS, net::SOCK_STREAM_WS, net::IPPROTO_TCP_WS),
                     nullptr, &client_end, &client_end, false);
  client.connect(at, 10000);
  web::socket server(net::accept(listener, nullptr, nullptr), &port, &server_end, &server_end,
                     true);
  net::closesocket(listener);
  client.attach(&port);
  client_end.attach(client);
  server_end.attach(server);
  server.read();
  client.read();
  {
    std::lock_guard lock(client_end.mutex_);
    client_channel.handshake(nullptr, nullptr, client);
  }
  for (int i = 0; i < 5000 && !(client_channel.established() && server_channel.established());
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!client_channel.established() || !server_channel.established()) {
    state.SkipWithError("handshake failed");
    return;
  }
  const std::vector<std::uint8_t> plain(velta_bench::kTlsRecord, 'p');
  // At most 64 records (1 MiB) in flight: the stream is measured, not one
  // record's round trip through the reactor and the completion thread.
  constexpr std::size_t kWindow = 64 * velta_bench::kTlsRecord;
  std::size_t sent = 0;
  for (auto _ : state) {
    client.write(plain.data(), plain.data() + plain.size());
    sent += plain.size();
    while (sent - server_end.received.load() > kWindow) {
    }
  }
  while (server_end.received.load() < sent) std::this_thread::yield();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * velta_bench::kTlsRecord));
  client.shutdown(3);
  client.close();
  server.close();
  while (client.is_attached() || server.is_attached()) std::this_thread::yield();
}

}  // namespace

int main(int argc, char** argv) {
  // Two threads take part on our side: wall time is the fair measure.
  velta_bench::PeerRatioReporter reporter(false, "raw SSL_write/SSL_read over memory BIOs");
  benchmark::RegisterBenchmark("SocketChannelRecords16K", BM_SocketChannelRecords)->UseRealTime();
  benchmark::RegisterBenchmark("PeerSslRecords16K", [](benchmark::State& state) {
    velta_bench::PeerSslRecords(state, TheCertificate());
  })->UseRealTime();
  reporter.Compare("SocketChannelRecords16K/real_time", "PeerSslRecords16K/real_time");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  pc::CertFreeCertificateContext(TheCertificate());
  std::error_code ec;
  std::filesystem::remove_all(HostRootFolder(), ec);
  return 0;
}
