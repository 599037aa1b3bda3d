#include "velta/orsa/orsa_http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cpprest/http_client.h>
#include <cpprest/rawptrstream.h>
#include <atomic>
#include <chrono>
#include <sstream>

#include "platform/base/text.h"
#include "platform/crypto/cert_store.h"
#include "platform/crypto/certificate_key.h"
#include "tool/http/stream_compressor.h"

namespace VELTA::BL {

namespace crypto = platform::crypto;
namespace http_client = web::http::client;

namespace {

constexpr std::chrono::seconds kRequestTimeout{30};

std::vector<std::uint8_t> DerOf(X509* certificate) {
  std::vector<std::uint8_t> der;
  const int size = i2d_X509(certificate, nullptr);
  if (size <= 0) return der;
  der.resize(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(certificate, &out);
  return der;
}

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
  while ((context = crypto::CertEnumCertificatesInStore(root, context)) != nullptr) {
    if (X509* certificate = X509Of(*context)) {
      X509_STORE_add_cert(store, certificate);
      X509_free(certificate);
    }
  }
  crypto::CertCloseStore(root, 0);
  return store;
}

}  // namespace

bool IsJsonMediaType(const std::string& content_type) {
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
  std::unique_ptr<http_client::http_client> client;
  // Set by the verification when it refused the server's certificate.
  std::atomic<bool> certificate_refused{false};

  static int Verify(X509_STORE_CTX* store_context, void* argument) {
    auto* self = static_cast<Impl*>(argument);
    bool accepted = false;
    if (self->options.check_server) {
      X509* leaf = X509_STORE_CTX_get0_cert(store_context);
      accepted = leaf != nullptr && self->options.check_server(DerOf(leaf));
      X509_STORE_CTX_set_error(store_context,
                               accepted ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
    } else {
      accepted = X509_verify_cert(store_context) > 0;
    }
    if (!accepted) self->certificate_refused.store(true);
    return accepted ? 1 : 0;
  }

  void SetUpContext(boost::asio::ssl::context& context) {
    SSL_CTX* ssl = context.native_handle();
    SSL_CTX_set_cert_store(ssl, RootStore());
    SSL_CTX_set_cert_verify_callback(ssl, &Impl::Verify, this);
    if (options.client_certificate) {
      if (X509* certificate = X509Of(*options.client_certificate)) {
        SSL_CTX_use_certificate(ssl, certificate);
        X509_free(certificate);
      }
      if (EVP_PKEY* key = crypto::AcquireCertificatePrivateKey(options.client_certificate.get())) {
        SSL_CTX_use_PrivateKey(ssl, key);
        EVP_PKEY_free(key);
      }
    }
  }
};

OrsaHttpClient::OrsaHttpClient(OrsaHttpOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  http_client::http_client_config config;
  config.set_timeout(kRequestTimeout);
  // The verification of SetUpContext decides; the library's own host-name
  // check runs inside it when no pin is set.
  config.set_validate_certificates(true);
  Impl* impl = impl_.get();
  config.set_ssl_context_callback(
      [impl](boost::asio::ssl::context& context) { impl->SetUpContext(context); });
  impl_->client = std::make_unique<http_client::http_client>(
      platform::WideToUtf8(impl_->options.base_uri), config);
}

OrsaHttpClient::~OrsaHttpClient() = default;

const std::wstring& OrsaHttpClient::base_uri() const {
  return impl_->options.base_uri;
}

bool OrsaHttpClient::compression() const {
  return impl_->options.compression;
}

OrsaHttpReply OrsaHttpClient::Post(const std::wstring& path, const std::string& body, bool gzip) {
  web::http::http_request request(web::http::methods::POST);
  request.set_request_uri(platform::WideToUtf8(path));
  request.headers().add("User-Agent", platform::WideToUtf8(impl_->options.user_agent));
  if (gzip) {
    std::istringstream in(body);
    std::ostringstream out;
    http::gzip_compress(in, out);
    const std::string compressed = out.str();
    request.headers().add("Content-Encoding", "gzip");
    request.set_body(std::vector<unsigned char>(compressed.begin(), compressed.end()));
  } else {
    request.set_body(std::vector<unsigned char>(body.begin(), body.end()));
  }
  request.headers().set_content_type("application/json");
  impl_->certificate_refused.store(false);
  try {
    web::http::http_response response = impl_->client->request(request).get();
    OrsaHttpReply reply;
    reply.status = response.status_code();
    reply.content_type = response.headers().content_type();
    std::vector<std::uint8_t> bytes(kMaxAnswerSize);
    concurrency::streams::rawptr_buffer<std::uint8_t> buffer(bytes.data(), bytes.size(),
                                                             std::ios::out);
    std::size_t read = 0;
    auto stream = response.body();
    while (read < bytes.size()) {
      const std::size_t got = stream.read(buffer, bytes.size() - read).get();
      if (got == 0) break;
      read += got;
    }
    std::string text(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(read));
    reply.body = std::move(text);
    return reply;
  } catch (const std::exception& e) {
    if (impl_->certificate_refused.load())
      throw OrsaHttpError(kHttpInvalidCertificate,
                          std::string("server certificate refused: ") + e.what());
    const auto* http = dynamic_cast<const web::http::http_exception*>(&e);
    throw OrsaHttpError(http ? static_cast<std::uint32_t>(http->error_code().value()) : 0u,
                        e.what());
  }
}

}  // namespace VELTA::BL
