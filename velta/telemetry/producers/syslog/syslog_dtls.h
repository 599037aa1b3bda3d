// TLS of datagrams for a syslog receiver that the settings reach over UDP
// with TLS (RFC 6012): a DTLS 1.2 client session over a connected UDP
// socket of the socket layer. Each message travels octet-counted in one
// record. The receiver's certificate passes the checks of the TLS stream: a
// chain to a root of the local machine and the configured name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/crypto/cryptmsg.h"
#include "platform/net/winsock.h"

struct ssl_st;
struct ssl_ctx_st;

namespace VELTA::BL::Syslog {

class DatagramTls {
 public:
  // `socket` is connected to the receiver and outlives the session;
  // `client` (may be null) is the certificate presented when asked for.
  DatagramTls(platform::net::SOCKET socket, std::wstring name,
              platform::crypto::PCCERT_CONTEXT client);
  ~DatagramTls();
  DatagramTls(const DatagramTls&) = delete;
  DatagramTls& operator=(const DatagramTls&) = delete;

  // The handshake, flights sent again as DTLS times them, within
  // `timeout_ms`. Failures throw with the reason.
  void Handshake(std::uint32_t timeout_ms);
  // One frame in one record. Failures throw.
  void Write(const std::string& frame);
  // False once the receiver ended the session (an alert, or the network's
  // word that nobody listens); what it sent meanwhile is read here.
  bool Open();
  // Tells the receiver the session ends (close_notify), without waiting.
  void Shutdown();

  // The BIO's side.
  int SendDatagram(const char* data, int size);
  int ReceiveDatagram(char* data, int size);

 private:
  // The reason of the last failure of `result`, for the log and exceptions.
  std::string Failure(int result);
  // Waits for a datagram up to `wait_ms`; true when one is there.
  bool WaitReadable(std::uint32_t wait_ms);

  const platform::net::SOCKET socket_;
  const std::wstring name_;
  platform::net::WSAEVENT readable_ = nullptr;
  ssl_ctx_st* context_ = nullptr;
  ssl_st* ssl_ = nullptr;
  bool closed_ = false;
  // Network errors the BIO saw, which OpenSSL's error queue does not hold.
  int socket_error_ = 0;
};

}  // namespace VELTA::BL::Syslog
