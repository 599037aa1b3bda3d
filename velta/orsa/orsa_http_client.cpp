/*
 * Sends JSON bodies by HTTP POST and returns the answer or throws an error with a code. The
 * constructor gives the HTTP client a hook that prepares a TLS context: the machine's root
 * certificates, a verification callback and the client certificate if there is one. The callback
 * records a refusal in a shared flag. Post clears that flag before sending and reads it when
 * sending fails, to tell a refused server certificate from other transport errors.
 */
#include "velta/orsa/orsa_http_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/crypto/cert_store.h"
#include "tool/certificates/tls_presentation.h"
#include "tool/http/stream_compressor.h"
#include "velta/detail/settings_log.h"

namespace VELTA::BL {

namespace crypto = platform::crypto;

namespace {

constexpr std::chrono::seconds kRequestTimeout{30};

std::vector<std::uint8_t> DerOf(X509* certificate) {
  std::vector<std::uint8_t> der;
  // The first call only measures. The second advances the pointer it is given, so it gets a copy
  // and `der` keeps its start. A certificate that cannot be encoded gives an empty vector.
  const int size = i2d_X509(certificate, nullptr);
  if (size <= 0) return der;
  der.resize(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(certificate, &out);
  return der;
}

// The caller owns the result and frees it; null means the bytes did not parse.
X509* X509Of(const crypto::CERT_CONTEXT& context) {
  const unsigned char* in = context.pbCertEncoded;
  return d2i_X509(nullptr, &in, static_cast<long>(context.cbCertEncoded));
}

// The host's machine-wide trust anchors, as the TLS library reads them.
X509_STORE* RootStore() {
  X509_STORE* store = X509_STORE_new();
  crypto::HCERTSTORE root = crypto::CertOpenStore(crypto::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                                  crypto::CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (root == nullptr) return store;
  crypto::PCCERT_CONTEXT context = nullptr;
  // Each call frees the context passed in, and the loop ends only on null, so no context is left
  // to free.
  while ((context = crypto::CertEnumCertificatesInStore(root, context)) != nullptr) {
    if (X509* certificate = X509Of(*context)) {
      // The store takes its own reference, hence the X509_free that follows.
      X509_STORE_add_cert(store, certificate);
      X509_free(certificate);
    }
  }
  crypto::CertCloseStore(root, 0);
  return store;
}

void LogUnset(const char* what, unsigned long code) {
  char text[24];
  std::snprintf(text, sizeof text, "%lx", code);
  VELTA_BL_LOG(200) << "Unable to set " << what << " for OrsaServer: status=0x" << text;
}

// The OpenSSL error to report, or the Win32 one when the TLS library queued
// none.
unsigned long FailureCode() {
  // Takes the oldest queued error and drops the rest, so a later failure on this thread does not
  // report a stale one.
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  return queued != 0 ? queued : platform::GetLastError();
}

}  // namespace

bool IsJsonMediaType(const std::string& content_type) {
  // ` Application/JSON; charset=utf-8` is cut at the semicolon, trimmed and compared without case,
  // so it matches. Without a semicolon find gives npos and substr keeps the whole text.
  std::string media = content_type.substr(0, content_type.find(';'));
  const auto first = media.find_first_not_of(" \t");
  const auto last = media.find_last_not_of(" \t");
  if (first == std::string::npos) return false;
  media = media.substr(first, last - first + 1);
  static constexpr char kJson[] = "application/json";
  if (media.size() != sizeof kJson - 1) return false;
  for (std::size_t i = 0; i < media.size(); ++i) {
    char c = media[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kJson[i]) return false;
  }
  return true;
}

struct OrsaHttpClient::Impl {
  OrsaHttpOptions options;
  // Set by the verification when it refused the server's certificate.
  std::atomic<bool> certificate_refused{false};
  // Last: its connections go before what their TLS set-up reads.
  std::unique_ptr<http::proxied_client> client;

  // OpenSSL takes 1 as accept and 0 as refuse. With check_server set, that function alone decides
  // and X509_verify_cert is not run; a missing leaf certificate reaches it as an empty vector.
  static int Verify(X509_STORE_CTX* store_context, void* argument) {
    auto* self = static_cast<Impl*>(argument);
    bool accepted = false;
    if (self->options.check_server) {
      X509* leaf = X509_STORE_CTX_get0_cert(store_context);
      accepted =
          self->options.check_server(leaf != nullptr ? DerOf(leaf) : std::vector<std::uint8_t>{});
      X509_STORE_CTX_set_error(store_context,
                               accepted ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
    } else {
      // Failures can also be negative, so only values above 0 count.
      accepted = X509_verify_cert(store_context) > 0;
    }
    if (!accepted) self->certificate_refused.store(true);
    return accepted ? 1 : 0;
  }

  // The certificate presented on each connection; a failure is logged and
  // the connection goes on without it.
  void PresentClientCertificate(SSL_CTX* ssl) {
    // A key pair given as DER wins: this branch returns even when setting it failed, without
    // trying client_certificate.
    if (!options.client_key_pair.certificate.empty()) {
      const unsigned char* in = options.client_key_pair.certificate.data();
      X509* certificate =
          d2i_X509(nullptr, &in, static_cast<long>(options.client_key_pair.certificate.size()));
      in = options.client_key_pair.private_key.data();
      EVP_PKEY* key = d2i_AutoPrivateKey(
          nullptr, &in, static_cast<long>(options.client_key_pair.private_key.size()));
      // The certificate goes in before the key, because OpenSSL checks a key against the
      // certificate already loaded.
      const bool set = certificate != nullptr && key != nullptr &&
                       SSL_CTX_use_certificate(ssl, certificate) == 1 &&
                       SSL_CTX_use_PrivateKey(ssl, key) == 1;
      if (!set) LogUnset("client certificate", FailureCode());
      // The context holds its own references to what it accepted, and both frees take null.
      X509_free(certificate);
      EVP_PKEY_free(key);
      return;
    }
    if (!options.client_certificate) return;  // none to present: nothing can fail
    const char* what = options.client_certificate_source == ClientCertificateSource::kDefault
                           ? "default client certificate"
                           : "client certificate";
    if (const unsigned long failure =
            certificates::present_client_certificate(ssl, options.client_certificate.get()))
      LogUnset(what, failure);
  }

  void SetUpContext(SSL_CTX* ssl) {
    // The context takes over the store, so it is not freed here.
    SSL_CTX_set_cert_store(ssl, RootStore());
    SSL_CTX_set_cert_verify_callback(ssl, &Impl::Verify, this);
    PresentClientCertificate(ssl);
  }
};

OrsaHttpClient::OrsaHttpClient(OrsaHttpOptions options) : impl_(std::make_unique<Impl>()) {
  // Stored first, as the lines below read from it; the proxy is then moved out, so options.proxy
  // is not to be read afterwards.
  impl_->options = std::move(options);
  http::client_options client;
  client.base_uri = impl_->options.base_uri;
  client.timeout = kRequestTimeout;
  client.proxy = std::move(impl_->options.proxy);
  // The verification of SetUpContext decides; the library's own host-name
  // check runs inside it when no pin is set.
  client.validate_certificates = true;
  // The hook captures the address of the heap object, which stays the same even if the unique_ptr
  // owning it is moved.
  Impl* impl = impl_.get();
  client.tls_context = [impl](ssl_ctx_st* context) { impl->SetUpContext(context); };
  impl_->client = std::make_unique<http::proxied_client>(std::move(client));
}

OrsaHttpClient::~OrsaHttpClient() = default;

const std::wstring& OrsaHttpClient::base_uri() const {
  return impl_->options.base_uri;
}

bool OrsaHttpClient::compression() const {
  return impl_->options.compression;
}

std::size_t OrsaHttpClient::route_count() const {
  return impl_->client->route_count();
}

// The gzip argument alone decides on compression; options.compression is not consulted here. The
// status of an answer is passed on unjudged, so the caller must look at it.
OrsaHttpReply OrsaHttpClient::Post(const std::wstring& path, const std::string& body, bool gzip) {
  http::client_request request;
  request.path = path;
  request.headers.emplace_back("User-Agent", platform::WideToUtf8(impl_->options.user_agent));
  if (gzip) {
    std::istringstream in(body);
    std::ostringstream out;
    http::gzip_compress(in, out);
    const std::string compressed = out.str();
    request.headers.emplace_back("Content-Encoding", "gzip");
    request.body.assign(compressed.begin(), compressed.end());
  } else {
    request.body.assign(body.begin(), body.end());
  }
  request.content_type = "application/json";
  // A refusal left from an earlier request would otherwise label a later timeout as a certificate
  // failure.
  impl_->certificate_refused.store(false);
  try {
    http::client_reply answer = impl_->client->send(request, kMaxAnswerSize);
    OrsaHttpReply reply;
    reply.status = answer.status;
    reply.content_type = std::move(answer.content_type);
    reply.body = std::move(answer.body);
    return reply;
  } catch (const http::transport_error& e) {
    if (impl_->certificate_refused.load())
      throw OrsaHttpError(kHttpInvalidCertificate,
                          std::string("server certificate refused: ") + e.what());
    throw OrsaHttpError(static_cast<std::uint32_t>(e.code()), e.what());
  }
}

}  // namespace VELTA::BL
