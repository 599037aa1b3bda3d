#include "tool/kafka/client.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "platform/base/text.h"
#include "platform/crypto/string_encoding.h"
#include "platform/net/winsock.h"
#include "tool/asyncio/completion_port.h"
#include "tool/kafka/kafka_log.h"
#include "tool/system/error.h"

namespace kafka {

namespace net = platform::net;

namespace {

constexpr DWORD kInfinite = 0xFFFFFFFFu;

// CryptBinaryToStringW with CRYPT_STRING_HEXASCII, as narrow text.
std::string hex_ascii(const std::uint8_t* first, const std::uint8_t* last) {
  const auto size = static_cast<DWORD>(last - first);
  DWORD length = 0;
  if (size == 0 || !platform::crypto::CryptBinaryToStringW(
                       first, size, platform::crypto::CRYPT_STRING_HEXASCII, nullptr, &length)) {
    return std::string();
  }
  std::wstring text(length, L'\0');
  if (!platform::crypto::CryptBinaryToStringW(first, size, platform::crypto::CRYPT_STRING_HEXASCII,
                                              text.data(), &length)) {
    return std::string();
  }
  text.resize(length);
  return platform::WideToUtf8(text);
}

net::SOCKADDR_IN ipv4_address(const std::string& address, std::uint16_t port) {
  net::SOCKADDR_IN in{};
  int length = sizeof(in);
  const std::wstring text = platform::Utf8ToWide(address);
  if (net::WSAStringToAddressW(text.c_str(), net::AF_INET_WS, nullptr,
                               reinterpret_cast<net::SOCKADDR*>(&in), &length) != 0) {
    throw error::win32exception(static_cast<DWORD>(net::WSAGetLastError()), __FILE__, __LINE__,
                                "not an IPv4 address");
  }
  in.sin_port = static_cast<USHORT>((port >> 8) | (port << 8));
  return in;
}

}  // namespace

client::client(asyncio::completion_port* channel,
               std::shared_ptr<tool::crypt::certificate_storage> storage)
    : tls_(tls::schannel::client, std::move(storage)), channel_(channel) {
  tls_.set_default_name("ovl");
}

client::~client() {
  close();
  std::unique_ptr<web::socket> last;
  {
    std::lock_guard lock(mutex_);
    last = std::move(socket_);
    response_.reset();
  }
}

std::string client::name() const {
  char text[40];
  std::snprintf(text, sizeof(text), "client(%p)", static_cast<const void*>(this));
  return text;
}

bool client::connect(const std::string& address, std::uint16_t port) {
  if (is_connected()) return true;
  std::unique_ptr<web::socket> previous;
  try {
    const net::SOCKADDR_IN to = ipv4_address(address, port);
    auto fresh = std::make_unique<web::socket>(
        net::socket(net::AF_INET_WS, net::SOCK_STREAM_WS, net::IPPROTO_TCP_WS), nullptr, this,
        this, false);
    DWORD wait = kInfinite;
    if (connect_wait_) {
      wait = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(
          connect_wait_->count(), 1, kInfinite - 1));
    }
    try {
      fresh->connect(to, wait);
    } catch (const error::win32exception& e) {
      // The socket's wait ran out: it throws the last Windows Sockets error,
      // the would-block of the connect under way (its clock counts whole
      // milliseconds, so the time alone can fall a fraction short).
      if (!fresh->is_connected() && wait != kInfinite && e.code() == platform::WSAEWOULDBLOCK) {
        throw std::runtime_error("no connection within " + std::to_string(wait) + " ms");
      }
      throw;
    }
    std::lock_guard lock(mutex_);
    previous = std::move(socket_);
    socket_ = std::move(fresh);
    socket_->attach(channel_);
    socket_->read();
  } catch (const std::exception& e) {
    KAFKA_LOG(200) << "unable to connect '" << address << "', " << e.what();
    return false;
  }
  previous.reset();  // outside the mutex: its last completion may still want it
  return true;
}

bool client::connect_tls(const std::string& address, std::uint16_t port,
                         const std::vector<tls::schannel::cipher>& ciphers) {
  if (!connect(address, port)) return false;
  try {
    {
      std::lock_guard lock(mutex_);
      use_tls_ = 1;
      tls_.set_ciphers(ciphers);
      tls_.handshake(nullptr, nullptr, *socket_);
    }
    KAFKA_LOG(500) << name() << ") waiting establish tls connection with broker " << address
                   << ":" << port;
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (tls_.established() || !socket_ || socket_->is_finished()) break;
      }
      if (std::chrono::steady_clock::now() - started > tls_wait_) break;
      std::this_thread::sleep_for(kTlsPoll);
    }
    bool established = false;
    {
      std::lock_guard lock(mutex_);
      established = tls_.established();
    }
    if (!established) {
      KAFKA_LOG(200) << name() << ") could not established tls connection with broker "
                     << address << ":" << port;
      throw std::runtime_error(
          "TLS connection with broker has been refused. Reason: timeout or wrong certificate");
    }
  } catch (const std::exception& e) {
    KAFKA_LOG(200) << "unable to connect '" << address << "', " << e.what();
    return false;
  }
  KAFKA_LOG(500) << name() << ") established tls connection with broker " << address << ":"
                 << port;
  return true;
}

bool client::is_connected() {
  std::lock_guard lock(mutex_);
  return socket_ && socket_->is_connected();
}

std::shared_ptr<response> client::current_response() {
  std::lock_guard lock(mutex_);
  return response_;
}

bool client::response_finished() {
  std::lock_guard lock(mutex_);
  return response_ && response_->is_complete();
}

bool client::on_message(const std::uint8_t* first, const std::uint8_t* last) {
  std::shared_ptr<response> refused;
  {
    std::lock_guard lock(mutex_);
    if (!socket_) return true;
    if (use_tls_ && !tls_.established()) {
      // The handshake's bytes; its failures reach the socket, which detaches.
      tls_.handshake(first, last, *socket_);
      if (tls_.established()) socket_->set_security_channel(&tls_);
      return true;
    }
    KAFKA_LOG(500) << name() << ") read:\r\n" << hex_ascii(first, last);
    if (response_ && !response_->is_complete() && !response_->add(first, last)) {
      refused = response_;
    }
  }
  if (refused) refuse_response(refused);
  return true;
}

// A response the broker's bytes cannot make: nothing more on this
// connection can be trusted to line up with a request.
void client::refuse_response(const std::shared_ptr<response>& refused) {
  KAFKA_LOG(200) << name() << ") response refused: " << refused->failure()
                 << "; the connection is closed";
  std::lock_guard lock(mutex_);
  if (!socket_) return;
  socket_->shutdown(3);
  socket_->close();
}

void client::on_state(std::int32_t error) {
  KAFKA_LOG(200) << name() << ") occured error=" << error;
}

void client::close() {
  web::socket* socket = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!socket_ || !socket_->is_connected()) return;
    socket = socket_.get();
  }
  try {
    socket->shutdown(3);
    socket->close();
    while (socket->is_attached()) {
      KAFKA_LOG(500) << name() << ") wait detaching from channel";
      std::this_thread::sleep_for(kDetachPoll);
    }
  } catch (const std::exception& e) {
    KAFKA_LOG(200) << "close failed: " << e.what();
  }
}

}  // namespace kafka
