// The road to the syslog receiver of the settings: one datagram per message
// over UDP (with TLS: DTLS, RFC 6012), or a TCP stream (optionally TLS) of
// octet-counted messages (RFC 6587, RFC 5425), over IPv4 or IPv6. Connects
// on the first send and again after a failure; a TLS receiver must hold a
// certificate that chains to a root of the local machine and names the
// configured address.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "settings/settings_ser/message_broker_settings.h"
#include "tool/tls/certificate_storage.h"
#include "tool/wproxy/socket.h"

namespace asyncio {
class completion_port;
}
namespace tls {
class schannel;
}

namespace VELTA::BL::Syslog {

class DatagramTls;

// The receiver as the settings name it: a host name, an IPv4 address or an
// IPv6 address, the last also in brackets and then with a port of its own
// ("[::1]:514"), which must agree with the settings' port unless that is 0.
struct ReceiverAddress {
  std::wstring host;  // without brackets
  std::uint32_t port = 0;
};
// Throws std::runtime_error for an address or port that cannot be used.
ReceiverAddress ParseReceiverAddress(const std::wstring& address, std::uint32_t port);

// The receiver's certificate chains to a root of the local machine and is
// issued to `name`; a refusal is logged at level 200.
bool ReceiverCertificateAcceptable(const std::wstring& name, platform::crypto::PCCERT_CONTEXT peer);

class Connection : public web::async_input, public web::socket::state {
 public:
  // `storage` gives the certificate a TLS client presents (none: TLS fails).
  Connection(const Settings::SyslogServerSettings& settings,
             std::shared_ptr<tool::crypt::certificate_storage> storage);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One message out whole: true once written. A failure is logged, closes
  // the connection (the next send connects anew) and answers false.
  bool Send(const std::string& message);
  void Close();
  bool connected() const;

  // The socket's sinks: the TLS handshake's bytes; what the receiver sends
  // after it is not read.
  bool on_message(const std::uint8_t* first, const std::uint8_t* last) override;
  void on_state(std::int32_t error) override;

 private:
  void Open();
  void Connect(const ReceiverAddress& receiver);
  void Handshake(const std::wstring& name);
  void DatagramHandshake(const std::wstring& name);

  const Settings::SyslogServerSettings settings_;
  const bool udp_;
  const bool tls_;   // TLS of the stream
  const bool dtls_;  // TLS of the datagrams
  std::shared_ptr<tool::crypt::certificate_storage> storage_;
  std::unique_ptr<asyncio::completion_port> port_;
  // Recursive: a failing write or read tells the state sink on the thread
  // that holds it.
  mutable std::recursive_mutex mutex_;
  std::condition_variable_any changed_;
  std::unique_ptr<tls::schannel> channel_;
  std::unique_ptr<web::socket> socket_;
  std::unique_ptr<DatagramTls> datagram_tls_;
  bool broken_ = false;
};

}  // namespace VELTA::BL::Syslog
