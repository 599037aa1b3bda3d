// What the host lends the cloud-client modules, which link nothing of it: TCP
// connections under TLS and UDP datagrams over the platform's sockets, and
// the key store. The environment object of the locator answers it.
#pragma once

#include <cstdint>

#include "component/ozu/memory.h"
#include "component/ozu/object.h"
#include "qel/interfaces/keystore.h"

namespace qel::host {

using ozu::iid_t;
using ozu::result_t;

// One connection: a TLS stream or a UDP socket bound to one peer.
struct IChannel : ozu::IObject {
  static constexpr iid_t kIid = 0x6A1C0E51u;
  // All bytes (a stream) or one datagram.
  virtual result_t Send(const void* data, std::uint32_t size) = 0;
  // What arrived, at most `size` bytes (a stream) or one datagram cut to
  // `size`; 0 bytes once a stream's peer closed. 0x80000500 when nothing
  // came within `timeout_ms`, 0x80000063 when the connection failed.
  virtual result_t Receive(void* buffer, std::uint32_t size, std::uint32_t timeout_ms,
                           std::uint32_t* got) = 0;

 protected:
  ~IChannel() = default;
};

struct IClientServices : ozu::IObject {
  static constexpr iid_t kIid = 0x6A1C0E50u;
  // A TCP connection to the IPv4 address or host name and a TLS 1.2 (or
  // later) handshake whose server certificate's SubjectPublicKeyInfo (DER)
  // equals one of `pins`; 0x80000063 when the peer cannot be reached, the
  // handshake fails or no pin matches.
  virtual result_t OpenTls(const char* host, std::uint16_t port,
                           const ozu::types::vector_t<std::uint8_t>* pins, std::uint32_t pin_count,
                           std::uint32_t timeout_ms, IChannel** out) = 0;
  virtual result_t OpenDatagram(const char* host, std::uint16_t port, IChannel** out) = 0;
  // The key store loaded from a "VK10" key file.
  virtual result_t OpenKeyStore(const ozu::types::wstring_t& path,
                                qel::secman::IKeyStore** out) = 0;

 protected:
  ~IClientServices() = default;
};

}  // namespace qel::host
