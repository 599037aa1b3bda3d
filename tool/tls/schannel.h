// TLS over a web::socket with the Schannel package: drives the handshake of
// either side from the bytes that arrive, presents a certificate from a
// certificate storage, checks the peer's certificate, and encrypts and
// decrypts application records. Log channel "tls".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/sspi.h"
#include "tool/tls/certificate_storage.h"
#include "tool/tls/security_channel.h"
#include "tool/web/io_memory.h"

namespace tls {

class schannel : public security_channel {
 public:
  enum side_type { server = 1, client = 2 };
  // (server name indication, side flag, peer certificate): whether the peer
  // certificate is acceptable.
  using verifier =
      std::function<bool(const std::string&, int, platform::crypto::PCCERT_CONTEXT)>;
  struct cipher {
    std::string name;
    std::array<platform::net::ALG_ID, 4> algorithms{};
  };

  static constexpr std::uint32_t kReceiveSize = 34816;
  static constexpr std::uint32_t kSendSize = 18432;
  static constexpr ULONG kClientRequest = 0x8C11C;
  static constexpr ULONG kServerRequest = 0x1811C;

  schannel(int side, std::shared_ptr<tool::crypt::certificate_storage> storage);
  ~schannel() override;
  schannel(const schannel&) = delete;
  schannel& operator=(const schannel&) = delete;

  // Not established: SEC_E_INTERNAL_ERROR. Otherwise one record of the
  // plaintext (at most the maximum message size) in the send buffer.
  void encrypt(record& out, const std::uint8_t* begin, const std::uint8_t* end) override;
  // Not established: SEC_E_INTERNAL_ERROR. True when a record gave data.
  bool decrypt(const std::uint8_t* begin, const std::uint8_t* end, web::io_data& out) override;
  void bind(web::socket* socket) override { socket_ = socket; }

  // Feeds one piece of peer data (none, to start) to this side's handshake,
  // which writes its tokens through the socket. Failures throw.
  void handshake(const std::uint8_t* begin, const std::uint8_t* end, web::socket& socket);
  // Restarts the handshake on the bound socket, which stops passing its
  // bytes through this channel until the handshake is done again.
  void renegotiate();

  bool established() const { return established_ != 0; }
  void set_default_name(const std::string& name) { default_name_ = name; }
  void set_ciphers(const std::vector<cipher>& ciphers) { ciphers_ = ciphers; }
  void set_verifier(std::shared_ptr<verifier> check) { verifier_ = std::move(check); }
  // 2 adds TLS 1.1, 4 TLS 1.2 and strong cryptography (default 7).
  void set_protocols(std::uint8_t flags) { protocols_ = flags; }

  platform::net::SECURITY_STATUS status() const { return status_; }
  ULONG request_flags() const { return request_flags_; }
  const std::string& server_name() const { return sni_; }
  const platform::net::SecPkgContext_StreamSizes& stream_sizes() const { return sizes_; }

 private:
  void client_handshake(const std::uint8_t* begin, const std::uint8_t* end, web::socket& socket);
  void server_handshake(const std::uint8_t* begin, const std::uint8_t* end, web::socket& socket);
  void select_certificate(const std::string& name);
  void acquire_credentials(const char* side_text, const wchar_t* package, ULONG use, DWORD flags,
                           DWORD protocols);
  void client_credentials();
  void server_credentials();
  void append_received(const std::uint8_t* begin, const std::uint8_t* end);
  void send_token(platform::net::SecBuffer& token, const char* peer, web::socket& socket);
  void keep_extra(const platform::net::SecBuffer& extra, const char* success_text,
                  const char* continue_text);
  void query_stream_sizes();
  void check_server_certificate();
  void release_security();
  std::string prefix() const;
  [[noreturn]] void raise(platform::net::SECURITY_STATUS status, int line,
                          const std::string& message = std::string());

  web::socket* socket_ = nullptr;
  std::shared_ptr<verifier> verifier_;
  int side_;
  web::io_memory receive_;
  web::io_memory send_;
  std::string default_name_;
  std::string sni_;
  platform::net::CredHandle credentials_;
  bool has_credentials_ = false;
  platform::net::CtxtHandle context_;
  bool has_context_ = false;
  platform::crypto::PCCERT_CONTEXT certificate_ = nullptr;
  platform::net::SECURITY_STATUS status_ = platform::net::SEC_E_OK;
  std::uint8_t established_ = 0;
  platform::net::SecPkgContext_StreamSizes sizes_;
  ULONG request_flags_ = kClientRequest;
  std::shared_ptr<tool::crypt::certificate_storage> storage_;
  std::uint8_t protocols_ = 7;
  std::vector<cipher> ciphers_;
};

}  // namespace tls
