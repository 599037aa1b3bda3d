#include "qel/qel_env/client_services.h"

#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "component/ozu/object.h"
#include "platform/base/wsa_error.h"
#include "platform/crypto/cert_store.h"
#include "platform/net/addrinfo.h"
#include "platform/net/sspi.h"
#include "platform/net/winsock.h"

namespace qel_env {

namespace {

namespace net = platform::net;
namespace result = ozu::result;
using ozu::result_t;

constexpr result_t kNoEndpoint = 0x80000063u;
constexpr result_t kTimedOut = 0x80000500u;
constexpr std::uint32_t kMaxHandshakeBytes = 1u << 16;

// A socket of the platform's Winsock, closed with the object.
class Socket {
 public:
  Socket() { net::WSAStartup(0x0202, &data_); }
  ~Socket() {
    if (socket_ != net::INVALID_SOCKET) net::closesocket(socket_);
    net::WSACleanup();
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Connected to the host's first IPv4 address.
  bool Connect(const char* host, std::uint16_t port, int type, int protocol) {
    net::SOCKADDR_IN address{};
    address.sin_family = net::AF_INET_WS;
    address.sin_port = static_cast<USHORT>(port >> 8 | (port & 0xFF) << 8);
    std::vector<net::AddrInfo> answers;
    net::AddrInfoHints hints;
    hints.family = net::AF_INET_W;
    const std::string name(host);
    if (net::GetAddrInfoW(std::wstring(name.begin(), name.end()), hints, &answers) != 0 ||
        answers.empty() || answers[0].address.size() != 4) {
      return false;
    }
    std::memcpy(&address.sin_addr, answers[0].address.data(), 4);
    socket_ = net::socket(net::AF_INET_WS, type, protocol);
    if (socket_ == net::INVALID_SOCKET) return false;
    return net::connect(socket_, reinterpret_cast<const net::SOCKADDR*>(&address),
                        sizeof address) == 0;
  }

  bool SendAll(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const int chunk = static_cast<int>(std::min<std::size_t>(size, 1u << 20));
      const int sent = net::send(socket_, p, chunk, 0);
      if (sent <= 0) return false;
      p += sent;
      size -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  // Bytes received (0: the peer closed), or -1 with `timed_out` set when
  // nothing came in time.
  int Receive(void* buffer, std::uint32_t size, std::uint32_t timeout_ms, bool* timed_out) {
    const DWORD ms = timeout_ms == 0 ? 1 : timeout_ms;
    net::setsockopt(socket_, net::SOL_SOCKET_WS, net::SO_RCVTIMEO_WS,
                    reinterpret_cast<const char*>(&ms), sizeof ms);
    const int got = net::recv(socket_, static_cast<char*>(buffer), static_cast<int>(size), 0);
    *timed_out = got < 0 && net::WSAGetLastError() == platform::WSAETIMEDOUT;
    return got;
  }

 private:
  net::WSADATA data_{};
  net::SOCKET socket_ = net::INVALID_SOCKET;
};

// The DER SubjectPublicKeyInfo of a DER certificate; empty when unreadable.
std::vector<std::uint8_t> PublicKeyInfo(const std::uint8_t* der, std::size_t size) {
  const unsigned char* p = der;
  X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(size));
  if (certificate == nullptr) return {};
  std::vector<std::uint8_t> out;
  unsigned char* encoded = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &encoded);
  if (length > 0) out.assign(encoded, encoded + length);
  OPENSSL_free(encoded);
  X509_free(certificate);
  return out;
}

class TlsChannel : public ozu::Object<TlsChannel, qel::host::IChannel> {
 public:
  ~TlsChannel() override {
    if (has_context_) net::DeleteSecurityContext(&context_);
    if (has_credential_) net::FreeCredentialsHandle(&credential_);
  }

  result_t Open(const char* host, std::uint16_t port,
                const ozu::types::vector_t<std::uint8_t>* pins, std::uint32_t pin_count,
                std::uint32_t timeout_ms) {
    if (!socket_.Connect(host, port, net::SOCK_STREAM_WS, net::IPPROTO_TCP_WS)) return kNoEndpoint;
    net::SCHANNEL_CRED settings;
    settings.grbitEnabledProtocols = net::SP_PROT_TLS1_2_CLIENT;
    settings.dwFlags = net::SCH_CRED_MANUAL_CRED_VALIDATION | net::SCH_CRED_NO_DEFAULT_CREDS;
    if (net::AcquireCredentialsHandleW(nullptr, net::UNISP_NAME_W, net::SECPKG_CRED_OUTBOUND,
                                       nullptr, &settings, nullptr, nullptr, &credential_,
                                       nullptr) != net::SEC_E_OK) {
      return kNoEndpoint;
    }
    has_credential_ = true;
    if (!Handshake(host, timeout_ms)) return kNoEndpoint;
    // The server's key must be one the caller pinned.
    platform::crypto::PCCERT_CONTEXT certificate = nullptr;
    if (net::QueryContextAttributesW(&context_, net::SECPKG_ATTR_REMOTE_CERT_CONTEXT,
                                     &certificate) != net::SEC_E_OK ||
        certificate == nullptr) {
      return kNoEndpoint;
    }
    const auto key = PublicKeyInfo(certificate->pbCertEncoded, certificate->cbCertEncoded);
    platform::crypto::CertFreeCertificateContext(certificate);
    bool pinned = false;
    for (std::uint32_t i = 0; i < pin_count && !pinned; ++i) {
      pinned = !key.empty() && pins[i].size() == key.size() &&
               std::memcmp(pins[i].data(), key.data(), key.size()) == 0;
    }
    if (!pinned) return kNoEndpoint;
    if (net::QueryContextAttributesW(&context_, net::SECPKG_ATTR_STREAM_SIZES, &sizes_) !=
        net::SEC_E_OK) {
      return kNoEndpoint;
    }
    return result::kOk;
  }

  result_t Send(const void* data, std::uint32_t size) override {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
      const std::uint32_t chunk = std::min<std::uint32_t>(size, sizes_.cbMaximumMessage);
      std::vector<std::uint8_t> record(sizes_.cbHeader + chunk + sizes_.cbTrailer);
      std::memcpy(record.data() + sizes_.cbHeader, p, chunk);
      net::SecBuffer buffers[4] = {{sizes_.cbHeader, net::SECBUFFER_STREAM_HEADER, record.data()},
                                   {chunk, net::SECBUFFER_DATA, record.data() + sizes_.cbHeader},
                                   {sizes_.cbTrailer, net::SECBUFFER_STREAM_TRAILER,
                                    record.data() + sizes_.cbHeader + chunk},
                                   {0, net::SECBUFFER_EMPTY, nullptr}};
      net::SecBufferDesc message{net::SECBUFFER_VERSION, 4, buffers};
      if (net::EncryptMessage(&context_, 0, &message, 0) != net::SEC_E_OK) return kNoEndpoint;
      const std::size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
      if (!socket_.SendAll(record.data(), total)) return kNoEndpoint;
      p += chunk;
      size -= chunk;
    }
    return result::kOk;
  }

  result_t Receive(void* buffer, std::uint32_t size, std::uint32_t timeout_ms,
                   std::uint32_t* got) override {
    if (got == nullptr) return result::kInvalidArgument;
    *got = 0;
    while (plain_.empty() && !closed_) {
      if (!encrypted_.empty()) {
        net::SecBuffer buffers[4] = {
            {static_cast<ULONG>(encrypted_.size()), net::SECBUFFER_DATA, encrypted_.data()},
            {0, net::SECBUFFER_EMPTY, nullptr},
            {0, net::SECBUFFER_EMPTY, nullptr},
            {0, net::SECBUFFER_EMPTY, nullptr}};
        net::SecBufferDesc message{net::SECBUFFER_VERSION, 4, buffers};
        const auto status = net::DecryptMessage(&context_, &message, 0, nullptr);
        if (status == net::SEC_E_OK) {
          std::vector<std::uint8_t> extra;
          for (const auto& b : buffers) {
            const auto* bytes = static_cast<const std::uint8_t*>(b.pvBuffer);
            if (b.BufferType == net::SECBUFFER_DATA) {
              plain_.insert(plain_.end(), bytes, bytes + b.cbBuffer);
            } else if (b.BufferType == net::SECBUFFER_EXTRA) {
              extra.assign(bytes, bytes + b.cbBuffer);
            }
          }
          encrypted_.swap(extra);
          continue;
        }
        if (status == net::SEC_I_CONTEXT_EXPIRED) {
          closed_ = true;
          break;
        }
        if (status != net::SEC_E_INCOMPLETE_MESSAGE) return kNoEndpoint;
      }
      std::uint8_t chunk[16384];
      bool timed_out = false;
      const int n = socket_.Receive(chunk, sizeof chunk, timeout_ms, &timed_out);
      if (timed_out) return kTimedOut;
      if (n < 0) return kNoEndpoint;
      if (n == 0) {
        closed_ = true;
        break;
      }
      encrypted_.insert(encrypted_.end(), chunk, chunk + n);
    }
    const std::uint32_t take =
        std::min<std::uint32_t>(size, static_cast<std::uint32_t>(plain_.size()));
    std::memcpy(buffer, plain_.data(), take);
    plain_.erase(plain_.begin(), plain_.begin() + take);
    *got = take;
    return result::kOk;
  }

 private:
  bool Handshake(const char* host, std::uint32_t timeout_ms) {
    const std::string name(host);
    const std::wstring target(name.begin(), name.end());
    const ULONG request = net::ISC_REQ_ALLOCATE_MEMORY | net::ISC_REQ_CONFIDENTIALITY |
                          net::ISC_REQ_STREAM | net::ISC_REQ_MANUAL_CRED_VALIDATION |
                          net::ISC_REQ_REPLAY_DETECT | net::ISC_REQ_SEQUENCE_DETECT;
    std::vector<std::uint8_t> input;
    bool first = true;
    for (;;) {
      net::SecBuffer in_buffers[2] = {
          {static_cast<ULONG>(input.size()), net::SECBUFFER_TOKEN, input.data()},
          {0, net::SECBUFFER_EMPTY, nullptr}};
      net::SecBufferDesc in{net::SECBUFFER_VERSION, 2, in_buffers};
      net::SecBuffer out_buffer{0, net::SECBUFFER_TOKEN, nullptr};
      net::SecBufferDesc out{net::SECBUFFER_VERSION, 1, &out_buffer};
      ULONG attributes = 0;
      const auto status = net::InitializeSecurityContextW(
          &credential_, first ? nullptr : &context_, target.c_str(), request, 0, 0,
          first ? nullptr : &in, 0, &context_, &out, &attributes, nullptr);
      if (first) has_context_ = true;
      first = false;
      if (out_buffer.pvBuffer != nullptr) {
        const bool sent =
            out_buffer.cbBuffer == 0 || socket_.SendAll(out_buffer.pvBuffer, out_buffer.cbBuffer);
        net::FreeContextBuffer(out_buffer.pvBuffer);
        if (!sent) return false;
      }
      if (status == net::SEC_E_OK || status == net::SEC_I_CONTINUE_NEEDED) {
        std::vector<std::uint8_t> extra;
        if (in_buffers[1].BufferType == net::SECBUFFER_EXTRA) {
          extra.assign(input.end() - in_buffers[1].cbBuffer, input.end());
        }
        input.swap(extra);
        if (status == net::SEC_E_OK) {
          encrypted_ = std::move(input);
          return true;
        }
        if (!input.empty()) continue;
      } else if (status != net::SEC_E_INCOMPLETE_MESSAGE) {
        return false;
      }
      std::uint8_t chunk[16384];
      bool timed_out = false;
      const int n = socket_.Receive(chunk, sizeof chunk, timeout_ms, &timed_out);
      if (n <= 0 || input.size() + static_cast<std::size_t>(n) > kMaxHandshakeBytes) return false;
      input.insert(input.end(), chunk, chunk + n);
    }
  }

  Socket socket_;
  net::CredHandle credential_;
  net::CtxtHandle context_;
  bool has_credential_ = false;
  bool has_context_ = false;
  net::SecPkgContext_StreamSizes sizes_;
  std::vector<std::uint8_t> encrypted_;
  std::vector<std::uint8_t> plain_;
  bool closed_ = false;
};

class DatagramChannel : public ozu::Object<DatagramChannel, qel::host::IChannel> {
 public:
  bool Open(const char* host, std::uint16_t port) {
    return socket_.Connect(host, port, net::SOCK_DGRAM_WS, net::IPPROTO_UDP_WS);
  }
  result_t Send(const void* data, std::uint32_t size) override {
    return socket_.SendAll(data, size) ? result::kOk : kNoEndpoint;
  }
  result_t Receive(void* buffer, std::uint32_t size, std::uint32_t timeout_ms,
                   std::uint32_t* got) override {
    if (got == nullptr) return result::kInvalidArgument;
    bool timed_out = false;
    const int n = socket_.Receive(buffer, size, timeout_ms, &timed_out);
    if (timed_out) return kTimedOut;
    if (n < 0) return kNoEndpoint;
    *got = static_cast<std::uint32_t>(n);
    return result::kOk;
  }

 private:
  Socket socket_;
};

}  // namespace

result_t OpenTlsChannel(const char* host, std::uint16_t port,
                        const ozu::types::vector_t<std::uint8_t>* pins, std::uint32_t pin_count,
                        std::uint32_t timeout_ms, qel::host::IChannel** out) {
  if (host == nullptr || out == nullptr || (pin_count > 0 && pins == nullptr)) {
    return result::kInvalidArgument;
  }
  auto channel = ozu::objptr<TlsChannel>::Attach(new TlsChannel);
  if (const result_t code = channel->Open(host, port, pins, pin_count, timeout_ms);
      ozu::Failed(code)) {
    return code;
  }
  *out = channel.Detach();
  return result::kOk;
}

result_t OpenDatagramChannel(const char* host, std::uint16_t port, qel::host::IChannel** out) {
  if (host == nullptr || out == nullptr) return result::kInvalidArgument;
  auto channel = ozu::objptr<DatagramChannel>::Attach(new DatagramChannel);
  if (!channel->Open(host, port)) return kNoEndpoint;
  *out = channel.Detach();
  return result::kOk;
}

}  // namespace qel_env
