// One TCP connection to one Kafka broker, optionally over TLS with a client
// certificate: an overlapped read keeps running on the completion port and
// collects the bytes of one size-prefixed response at a time. The producer
// derives from it, builds the requests, sends them through the socket and
// parses the answers. Log channel "kafka".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tool/kafka/response.h"
#include "tool/tls/schannel.h"
#include "tool/wproxy/socket.h"

namespace asyncio {
class completion_port;
}

namespace kafka {

class client : public web::async_input, public web::socket::state {
 public:
  static constexpr std::chrono::milliseconds kTlsPoll{25};
  static constexpr std::chrono::milliseconds kTlsWait{29999};
  static constexpr std::chrono::milliseconds kDetachPoll{50};

  // The channel is borrowed; the storage gives the TLS client certificate
  // (default name "ovl").
  client(asyncio::completion_port* channel,
         std::shared_ptr<tool::crypt::certificate_storage> storage);
  ~client() override;
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // True at once when connected. Otherwise connects a new socket to the
  // dotted IPv4 address (waiting up to the connect wait, none unless set),
  // attaches it and posts its first read;
  // a previous socket goes after the mutex is released. Failures are logged
  // and answered false.
  bool connect(const std::string& address, std::uint16_t port);
  // connect, then the TLS handshake, waited for up to the TLS wait.
  bool connect_tls(const std::string& address, std::uint16_t port,
                   const std::vector<tls::schannel::cipher>& ciphers);
  bool is_connected();
  std::shared_ptr<response> current_response();
  bool response_finished();
  // Shuts down and closes the socket and waits until it left the port.
  void close();

  // The data sink and the state sink of the socket.
  bool on_message(const std::uint8_t* first, const std::uint8_t* last) override;
  void on_state(std::int32_t error) override;

  // How long connect_tls waits for the handshake (29999 ms unless a test
  // shortens it).
  void set_tls_wait(std::chrono::milliseconds wait) { tls_wait_ = wait; }
  // How long connect waits for the broker to take the connection (for ever
  // unless set): a broker that never answers the connect must not hold its
  // caller.
  void set_connect_wait(std::chrono::milliseconds wait) { connect_wait_ = wait; }
  std::string name() const;

 protected:
  // Guards socket_ and response_.
  std::mutex mutex_;
  std::shared_ptr<response> response_;
  std::unique_ptr<web::socket> socket_;

 private:
  void refuse_response(const std::shared_ptr<response>& refused);

  tls::schannel tls_;
  asyncio::completion_port* channel_;
  std::uint8_t use_tls_ = 0;
  std::chrono::milliseconds tls_wait_ = kTlsWait;
  std::optional<std::chrono::milliseconds> connect_wait_;
};

}  // namespace kafka
