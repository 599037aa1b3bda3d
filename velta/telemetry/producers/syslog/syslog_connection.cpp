/*
 * Delivers syslog messages to one receiver over UDP, TCP, TLS or DTLS, connecting on demand. Send
 * asks connected(), replaces a dead connection through Close and Open, then writes; Open parses
 * the address, connects and runs the handshake the settings ask for. During a TLS handshake the
 * sending thread waits on changed_ while on_message and on_state advance the channel or set
 * broken_. mutex_ guards the socket, channel, session and broken_, but is not held over Send's
 * write or the shutdown in Close. Sends must not overlap.
 */
#include "velta/telemetry/producers/syslog/syslog_connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/text.h"
#include "platform/crypto/chain.h"
#include "platform/net/addrinfo.h"
#include "tool/asyncio/completion_port.h"
#include "tool/system/error.h"
#include "tool/system/timer.h"
#include "tool/tls/schannel.h"
#include "velta/detail/settings_log.h"
#include "velta/telemetry/producers/syslog/syslog_dtls.h"
#include "velta/telemetry/producers/syslog/syslog_format.h"

namespace VELTA::BL::Syslog {

namespace net = platform::net;
namespace crypto = platform::crypto;

namespace {

constexpr auto kDetachPoll = std::chrono::milliseconds(20);
constexpr auto kDetachWait = std::chrono::seconds(5);

// The Windows Sockets started once for the process, as a program does.
void StartWinsock() {
  static const int started = [] {
    net::WSADATA data{};
    return net::WSAStartup(0x0202, &data);
  }();
  (void)started;
}

// Swaps the two low bytes into network order: 6514 is 0x1972 and becomes 0x7219. Higher bits are
// dropped, so the range check in ParseReceiverAddress has to come first.
USHORT NetworkPort(std::uint32_t port) {
  return static_cast<USHORT>(((port & 0xFF) << 8) | ((port >> 8) & 0xFF));
}

// Every address of the receiver, in the resolver's order.
std::vector<net::AddrInfo> Resolve(const ReceiverAddress& receiver) {
  net::AddrInfoHints hints;
  std::vector<net::AddrInfo> answers;
  const int rc = net::GetAddrInfoW(receiver.host, hints, &answers);
  std::erase_if(answers, [](const net::AddrInfo& a) {
    return !(a.family == net::AF_INET_W && a.address.size() == 4) &&
           !(a.family == net::AF_INET6_W && a.address.size() == 16);
  });
  if (rc != 0 || answers.empty()) {
    throw error::win32exception(static_cast<DWORD>(rc != 0 ? rc : platform::WSAHOST_NOT_FOUND),
                                __FILE__, __LINE__, "syslog server address was not resolved");
  }
  return answers;
}

// The limit of five digits keeps std::stoul from overflowing; a value such as 99999 still passes
// here and is refused by the range check on the port.
bool IsDigits(std::wstring_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

}  // namespace

// For "[::1]:514" with a settings port of 0, close is 4, host becomes "::1", rest is ":514" and
// the port becomes 514; with 6514 in the settings it throws. Without a leading bracket the whole
// address is the host, so a ":514" after a host name is not split off.
ReceiverAddress ParseReceiverAddress(const std::wstring& address, std::uint32_t port) {
  ReceiverAddress receiver{address, port};
  if (!address.empty() && address.front() == L'[') {
    const auto close = address.find(L']');
    if (close == std::wstring::npos || close == 1)
      throw std::runtime_error("syslog server address is not usable");
    receiver.host = address.substr(1, close - 1);
    const std::wstring_view rest = std::wstring_view(address).substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != L':' || !IsDigits(rest.substr(1)))
        throw std::runtime_error("syslog server address is not usable");
      const auto own = static_cast<std::uint32_t>(std::stoul(std::wstring(rest.substr(1))));
      if (port != 0 && own != port)
        throw std::runtime_error("syslog server address names another port than the settings");
      receiver.port = own;
    }
    // Brackets hold an IPv6 address only.
    if (receiver.host.find(L':') == std::wstring::npos)
      throw std::runtime_error("syslog server address is not usable");
  }
  if (receiver.host.empty()) throw std::runtime_error("syslog server address is empty");
  if (receiver.port == 0 || receiver.port > 0xFFFF)
    throw std::runtime_error("syslog server port is not usable");
  return receiver;
}

// Builds the chain, then applies the SSL policy with `name` as the server name. The schannel
// verifier in Handshake and OpenSSL's callback in syslog_dtls.cpp both decide here, so a change
// affects TLS and DTLS alike. The caller keeps ownership of `peer`.
bool ReceiverCertificateAcceptable(const std::wstring& name, crypto::PCCERT_CONTEXT peer) {
  crypto::PCCERT_CHAIN_CONTEXT chain = nullptr;
  crypto::CERT_CHAIN_PARA para;
  if (!crypto::CertGetCertificateChain(nullptr, peer, nullptr, peer->hCertStore, &para, 0, nullptr,
                                       &chain)) {
    VELTA_BL_LOG(200) << "SyslogMessageProducer: the receiver's certificate is not acceptable: "
                         "no chain";
    return false;
  }
  crypto::SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl;
  ssl.pwszServerName = name.c_str();
  crypto::CERT_CHAIN_POLICY_PARA policy;
  policy.pvExtraPolicyPara = &ssl;
  crypto::CERT_CHAIN_POLICY_STATUS verdict;
  // The return value tells whether the policy could be checked at all; the outcome is in
  // verdict.dwError, so both have to be good.
  const bool accepted = crypto::CertVerifyCertificateChainPolicy(crypto::CERT_CHAIN_POLICY_SSL,
                                                                 chain, &policy, &verdict) &&
                        verdict.dwError == 0;
  crypto::CertFreeCertificateChain(chain);
  if (!accepted) {
    VELTA_BL_LOG(200) << "SyslogMessageProducer: the receiver's certificate is not acceptable: "
                         "error=0x"
                      << std::hex << verdict.dwError;
  }
  return accepted;
}

// tls_ and dtls_ are computed from udp_, so udp_ must stay declared before them; at most one of
// the two is true. The completion port is made for the TLS stream, whose handshake is driven by
// arriving bytes.
Connection::Connection(const Settings::SyslogServerSettings& settings,
                       std::shared_ptr<tool::crypt::certificate_storage> storage)
    : settings_(settings),
      udp_(settings.Server.PortType == Settings::SocketPortType::Udp),
      tls_(settings.UseTls && !udp_),
      dtls_(settings.UseTls && udp_),
      storage_(std::move(storage)) {
  StartWinsock();
  if (tls_) port_ = std::make_unique<asyncio::completion_port>(1, 1);
}

// Close comes first because it waits for the socket to detach from the port that is closed next.
Connection::~Connection() {
  Close();
  if (port_) port_->Close();
}

bool Connection::connected() const {
  std::lock_guard lock(mutex_);
  if (!socket_ || !socket_->is_connected() || broken_) return false;
  if (datagram_tls_) return datagram_tls_->Open();
  // A stream whose receiver has closed would still take a write and lose
  // it: a closed stream is opened anew before the message goes. The socket
  // itself is asked (a peek that takes nothing), not the network events,
  // which the reactor may not have seen yet.
  if (!udp_ && !tls_) {
    constexpr int kPeek = 0x2;  // MSG_PEEK
    char byte = 0;
    const auto handle = reinterpret_cast<net::SOCKET>(socket_->handle());
    // Zero means the receiver closed its side. A positive count is unread data, which the peek
    // leaves in place, and WSAEWOULDBLOCK is an open, quiet stream; both count as connected.
    const int got = net::recv(handle, &byte, 1, kPeek);
    if (got == 0) return false;
    if (got < 0 && net::WSAGetLastError() != platform::WSAEWOULDBLOCK) return false;
  }
  return true;
}

void Connection::Open() {
  const ReceiverAddress receiver =
      ParseReceiverAddress(settings_.Server.Address, settings_.Server.Port);
  Connect(receiver);
  if (tls_) Handshake(receiver.host);
  if (dtls_) DatagramHandshake(receiver.host);
  VELTA_BL_LOG(400) << "SyslogMessageProducer: connected to " << settings_.Server.Address << ":"
                    << receiver.port << " over "
                    << (dtls_ ? "dtls" : (udp_ ? "udp" : (tls_ ? "tls" : "tcp")));
}

// The receiver's addresses in the resolver's order: the first that takes
// the connection (for UDP: the first).
void Connection::Connect(const ReceiverAddress& receiver) {
  const std::vector<net::AddrInfo> answers = Resolve(receiver);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const net::AddrInfo& answer = answers[i];
    const bool v6 = answer.family == net::AF_INET6_W;
    const int family = v6 ? net::AF_INET6_WS : net::AF_INET_WS;
    // The sinks are passed for TLS alone. Plain TCP and UDP get no on_state call that would set
    // broken_, so connected() has to ask the TCP socket itself.
    auto fresh = std::make_unique<web::socket>(
        udp_ ? net::socket(family, net::SOCK_DGRAM_WS, net::IPPROTO_UDP_WS)
             : net::socket(family, net::SOCK_STREAM_WS, net::IPPROTO_TCP_WS),
        nullptr, tls_ ? this : nullptr, tls_ ? this : nullptr, false);
    try {
      if (v6) {
        net::SOCKADDR_IN6 to{};
        to.sin6_family = net::AF_INET6_WS;
        to.sin6_port = NetworkPort(receiver.port);
        std::memcpy(&to.sin6_addr, answer.address.data(), 16);
        fresh->connect(to, settings_.Timeout);
      } else {
        net::SOCKADDR_IN to{};
        to.sin_family = net::AF_INET_WS;
        to.sin_port = NetworkPort(receiver.port);
        std::memcpy(&to.sin_addr, answer.address.data(), 4);
        fresh->connect(to, settings_.Timeout);
      }
    } catch (const std::exception& e) {
      // The last address's failure goes to the caller. Each attempt has its own socket, as the
      // family may differ between answers, and gets the whole time-out, so several dead addresses
      // add up.
      if (i + 1 == answers.size()) throw;
      VELTA_BL_LOG(300) << "SyslogMessageProducer: " << net::AddressToString(answer)
                        << " did not take the connection (" << e.what()
                        << "); the next address is tried";
      continue;
    }
    std::lock_guard lock(mutex_);
    socket_ = std::move(fresh);
    broken_ = false;
    return;
  }
}

// Must be entered without mutex_ held: the wait below gives up one level of the recursive lock,
// and a second level would keep on_message out until the time-out.
void Connection::Handshake(const std::wstring& name) {
  auto channel = std::make_unique<tls::schannel>(tls::schannel::client, storage_);
  // The receiver's certificate: chained to a root of the local machine and
  // issued to the address the settings name.
  channel->set_verifier(std::make_shared<tls::schannel::verifier>(
      [name](const std::string&, int, crypto::PCCERT_CONTEXT peer) {
        return ReceiverCertificateAcceptable(name, peer);
      }));
  std::unique_lock lock(mutex_);
  channel_ = std::move(channel);
  // The socket is attached to the port before the handshake starts and the first read is asked
  // for. The lock keeps on_message off the channel until the wait releases it.
  socket_->attach(port_.get());
  channel_->handshake(nullptr, nullptr, *socket_);
  socket_->read();
  const bool done = changed_.wait_for(lock, std::chrono::milliseconds(settings_.Timeout),
                                      [&] { return channel_->established() || broken_; });
  if (!done || !channel_->established()) {
    throw std::runtime_error("TLS connection with the syslog server was not established");
  }
  socket_->set_security_channel(channel_.get());
}

void Connection::DatagramHandshake(const std::wstring& name) {
  // The context is needed just while DatagramTls is constructed, so it is released on both ways
  // out; null means no client certificate.
  crypto::PCCERT_CONTEXT client = storage_ ? storage_->get(std::string()) : nullptr;
  std::unique_ptr<DatagramTls> session;
  try {
    session = std::make_unique<DatagramTls>(reinterpret_cast<net::SOCKET>(socket_->handle()), name,
                                            client);
  } catch (...) {
    if (client) crypto::CertFreeCertificateContext(client);
    throw;
  }
  if (client) crypto::CertFreeCertificateContext(client);
  session->Handshake(settings_.Timeout);
  std::lock_guard lock(mutex_);
  datagram_tls_ = std::move(session);
}

// Feeds the handshake while Handshake waits; bytes that find no channel or an established one are
// dropped. A failed step sets broken_ and notifies, or the waiting thread would sit out the whole
// time-out.
bool Connection::on_message(const std::uint8_t* first, const std::uint8_t* last) {
  std::lock_guard lock(mutex_);
  if (!socket_ || !channel_ || channel_->established()) return true;
  try {
    channel_->handshake(first, last, *socket_);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SyslogMessageProducer: TLS handshake failed: " << e.what();
    broken_ = true;
  }
  changed_.notify_all();
  return true;
}

void Connection::on_state(std::int32_t error) {
  std::lock_guard lock(mutex_);
  VELTA_BL_LOG(400) << "SyslogMessageProducer: the connection ended: error=" << error;
  broken_ = true;
  changed_.notify_all();
}

bool Connection::Send(const std::string& message) {
  try {
    if (!connected()) {
      Close();
      Open();
    }
    if (datagram_tls_) {
      // One message to a record, framed by its length as on the stream.
      datagram_tls_->Write(OctetCounted(message));
      return true;
    }
    // A datagram is one message; a stream frames each by its length.
    const std::string frame = udp_ ? message : OctetCounted(message);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(frame.data());
    int error = 0;
    std::size_t sent = 0;
    web::socket* socket = nullptr;
    {
      // The lock covers fetching the pointer and not the write, so on_state on another thread is
      // not held up by a slow receiver.
      std::lock_guard lock(mutex_);
      socket = socket_.get();
    }
    // Sends come from one thread at a time (the broker's delivery), which
    // alone opens and closes the socket. A receiver that stops reading would
    // hold a stream's write for ever (and with it the broker's delivery and
    // stop): once a write has taken the settings' time-out the stream is
    // shut down, which ends the write with an error.
    tool::system::timer guard;
    if (!udp_) {
      guard.start(
          tool::system::timer_queue(),
          [socket](void*) {
            VELTA_BL_LOG(300) << "SyslogMessageProducer: a write took longer than the time-out; "
                                 "the connection is shut down";
            socket->shutdown(3);
          },
          nullptr, settings_.Timeout, 0, 0);
    }
    sent = socket->write(begin, begin + frame.size(), error);
    // Stopped before the result is judged, since the callback uses the raw socket pointer and the
    // handler below destroys the socket.
    guard.stop();
    // A datagram must go out whole: 1000 of 1500 bytes with error 0 is a failure, reported as
    // WSAEMSGSIZE.
    if (error != 0 || (udp_ && sent != frame.size())) {
      throw error::win32exception(static_cast<DWORD>(error != 0 ? error : platform::WSAEMSGSIZE),
                                  __FILE__, __LINE__, "syslog message was not sent");
    }
    return true;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(300) << "SyslogMessageProducer: send to " << settings_.Server.Address << ":"
                      << settings_.Server.Port << " failed: " << e.what();
    Close();
    return false;
  }
}

// May be called again: with no socket left it returns early. The members are moved out under the
// lock and shut down without it, so a callback from the socket can still take mutex_ meanwhile.
void Connection::Close() {
  std::unique_ptr<web::socket> socket;
  std::unique_ptr<tls::schannel> channel;
  std::unique_ptr<DatagramTls> datagram_tls;
  {
    std::lock_guard lock(mutex_);
    socket = std::move(socket_);
    channel = std::move(channel_);
    datagram_tls = std::move(datagram_tls_);
    broken_ = false;
  }
  // The session goes before the socket: its closing alert and the removal of its event both need
  // the handle open.
  if (datagram_tls) {
    datagram_tls->Shutdown();
    datagram_tls.reset();
  }
  if (!socket) return;
  try {
    socket->shutdown(3);
    socket->close();
  } catch (const std::exception&) {
    // Closing what broke already.
  }
  // The port's last completion may still hold the socket.
  const auto until = std::chrono::steady_clock::now() + kDetachWait;
  while (socket->is_attached() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(kDetachPoll);
}

}  // namespace VELTA::BL::Syslog
