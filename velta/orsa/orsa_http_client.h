// The central server's HTTPS client: one base address, requests one after
// another on one connection per proxy answer, the proxy chosen per request
// with its credentials, an optional client certificate and the server
// certificate decision (the pin, or the chain and host name against the
// host's ROOT store). The HTTP library stays inside tool/http.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tool/certificates/openssl_identity.h"
#include "tool/http/proxied_client.h"
#include "velta/orsa/default_certificate.h"

namespace VELTA::BL {

// The HRESULT of ERROR_WINHTTP_SECURE_INVALID_CERT: the server's certificate
// was refused.
inline constexpr std::uint32_t kHttpInvalidCertificate = 0x80072F89u;
// Answers are read up to this size; a longer body is cut there.
inline constexpr std::size_t kMaxAnswerSize = 1024 * 1024;

// An error of the HTTP layer (no answer): its code is an HRESULT or the
// library's system error code.
class OrsaHttpError : public std::runtime_error {
 public:
  OrsaHttpError(std::uint32_t code, const std::string& what)
      : std::runtime_error(what), code_(code) {}
  std::uint32_t code() const noexcept { return code_; }

 private:
  std::uint32_t code_;
};

struct OrsaHttpReply {
  std::uint16_t status = 0;
  std::string content_type;
  std::string body;  // at most kMaxAnswerSize bytes
};

// Where the presented client certificate came from; it names the line a
// failure to present it logs.
enum class ClientCertificateSource { kNone, kConfigured, kDefault };

using certificates::DerKeyPair;

struct OrsaHttpOptions {
  std::wstring base_uri;
  bool compression = false;
  std::wstring user_agent;
  http::proxy_choice proxy;
  // Presented to the server when set (its private key must be reachable).
  CertificatePtr client_certificate;
  ClientCertificateSource client_certificate_source = ClientCertificateSource::kNone;
  // Presented instead of client_certificate when its certificate is set.
  DerKeyPair client_key_pair;
  // When set, it alone decides on the server's DER certificate; otherwise
  // the chain and host name are checked against the host's ROOT store.
  std::function<bool(const std::vector<std::uint8_t>& der)> check_server;
};

class OrsaHttpClient {
 public:
  explicit OrsaHttpClient(OrsaHttpOptions options);
  ~OrsaHttpClient();
  OrsaHttpClient(const OrsaHttpClient&) = delete;
  OrsaHttpClient& operator=(const OrsaHttpClient&) = delete;

  // POSTs the body ("application/json") to the path below the base address,
  // gzipped with "Content-Encoding" when `gzip` is set. Throws OrsaHttpError
  // when no answer comes.
  OrsaHttpReply Post(const std::wstring& path, const std::string& body, bool gzip);

  const std::wstring& base_uri() const;
  bool compression() const;
  // How many connections the distinct proxy answers made so far.
  std::size_t route_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the Content-Type names the JSON media type, whatever its case and
// parameters.
bool IsJsonMediaType(const std::string& content_type);

}  // namespace VELTA::BL
