// The central-server proxy's certificates: its own default client
// certificate, a configured PKCS #12 one, and the pinned server certificate.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "dorran/dorran_log.h"
#include "dorran/orsaserverproxy.h"
#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/crypto/cert_store.h"
#include "platform/crypto/cryptmsg.h"
#include "platform/crypto/pfx.h"
#include "platform/crypto/string_encoding.h"
#include "platform/crypto/wincrypt.h"
#include "tool/certificates/certificates.h"
#include "tool/certificates/openssl_identity.h"
#include "tool/certificates/tls_presentation.h"
#include "tool/http/proxied_client.h"
#include "tool/system/hex_string.h"

namespace VELTA::Agents {

namespace {

std::string LowerHex(const std::vector<std::uint8_t>& bytes) {
  return tool::to_hex_string(bytes, true);
}

namespace pc = platform::crypto;

constexpr wchar_t kDefaultCertificateName[] = L"Lumetrica Ostrel Agent Proxy";
// PKCS12_NO_PERSIST_KEY | CRYPT_MACHINE_KEYSET | PKCS12_INCLUDE_EXTENDED_PROPERTIES,
// then the same without PKCS12_NO_PERSIST_KEY.
constexpr DWORD kImportFlags = 0x8030;
constexpr DWORD kImportFlagsPersisted = 0x30;

std::function<void(std::wstring_view)>& WipeObserver() {
  static std::function<void(std::wstring_view)> observer;
  return observer;
}

void Log(int level, const std::string& text) {
  if (dorran::LogEnabled(level)) dorran::Log(level, text);
}

std::string Hex(unsigned long value) {
  return tool::to_hex_number(static_cast<std::uint32_t>(value));
}

// A password text overwritten with zeros on every way out.
class WipedPassword {
 public:
  explicit WipedPassword(std::wstring text) : text_(std::move(text)) {}
  ~WipedPassword() { Wipe(); }
  WipedPassword(const WipedPassword&) = delete;
  WipedPassword& operator=(const WipedPassword&) = delete;
  const wchar_t* c_str() const { return text_.c_str(); }
  void Wipe() {
    std::fill(text_.begin(), text_.end(), L'\0');
    if (WipeObserver()) WipeObserver()(text_);
  }

 private:
  std::wstring text_;
};

certificates::certificate_ptr Own(pc::PCCERT_CONTEXT context, std::shared_ptr<void> store = {}) {
  return certificates::certificate_ptr(context, [store](pc::PCCERT_CONTEXT c) {
    if (c != nullptr) pc::CertFreeCertificateContext(c);
  });
}

std::string PublicKeyHash(const std::vector<std::uint8_t>& der) {
  if (der.empty()) return {};
  const pc::CERT_CONTEXT* context = certificates::load_certificate(der);
  if (context == nullptr) return {};
  std::string text;
  try {
    text = LowerHex(HashPublicKey(context));
  } catch (const std::exception&) {
  }
  pc::CertFreeCertificateContext(context);
  return text;
}

std::vector<std::uint8_t> DerOf(X509* certificate) {
  std::vector<std::uint8_t> der;
  const int size = certificate != nullptr ? i2d_X509(certificate, nullptr) : 0;
  if (size <= 0) return der;
  der.resize(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(certificate, &out);
  return der;
}

// Under a pin only the server's own certificate decides: it must have the
// pinned certificate's bytes, whatever the chain above it says.
struct PinCheck {
  std::vector<std::uint8_t> pinned;

  static int Verify(X509_STORE_CTX* store_context, void* argument) {
    const auto* self = static_cast<const PinCheck*>(argument);
    const std::vector<std::uint8_t> der = DerOf(X509_STORE_CTX_get0_cert(store_context));
    const bool same = !self->pinned.empty() && der == self->pinned;
    if (!same)
      Log(200, "OrsaServer certificate mismatched with pinned certificate:\r\npinned hash: " +
                   PublicKeyHash(self->pinned) + "\r\nserver hash: " + PublicKeyHash(der));
    X509_STORE_CTX_set_error(store_context, same ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
    return same ? 1 : 0;
  }
};

// The pin of the TLS library's back end: the leaf alone is compared, a
// chain the library would accept above it never decides.
int VerifyPinnedLeaf(X509_STORE_CTX* store_context, void* argument) {
  const auto& pinned = *static_cast<const agent::utils::X509Ptr*>(argument);
  const bool same =
      certificates::VerifyPinnedX509(pinned, DerOf(X509_STORE_CTX_get0_cert(store_context)), &Log);
  X509_STORE_CTX_set_error(store_context, same ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
  return same ? 1 : 0;
}

// SSL_OP_ALL with SSL_OP_NO_SSLv3, SSL_OP_NO_TLSv1 and SSL_OP_NO_TLSv1_1.
constexpr std::uint64_t kOpenSslOptions = 0x96000854;

// The pinned certificate's DER form; empty when it cannot be decoded, which
// then matches no server.
std::vector<std::uint8_t> PinnedDer(const std::vector<std::uint8_t>& pinned) {
  const pc::CERT_CONTEXT* context = certificates::load_certificate(pinned);
  if (context == nullptr) return {};
  std::vector<std::uint8_t> der(context->pbCertEncoded,
                                context->pbCertEncoded + context->cbCertEncoded);
  pc::CertFreeCertificateContext(context);
  return der;
}

certificates::certificate_ptr ImportPkcs12(const Settings::OrsaServerSettings& server) {
  const std::string text(server.ClientPinnedCertificate.begin(),
                         server.ClientPinnedCertificate.end());
  DWORD size = 0;
  std::vector<BYTE> blob;
  if (pc::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()),
                               pc::CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr)) {
    blob.resize(size);
    if (!pc::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()),
                                  pc::CRYPT_STRING_BASE64, blob.data(), &size, nullptr, nullptr))
      blob.clear();
    blob.resize(std::min<std::size_t>(blob.size(), size));
  }
  pc::CRYPT_DATA_BLOB pfx{static_cast<DWORD>(blob.size()), blob.data()};
  if (blob.empty() || !pc::PFXIsPFXBlob(&pfx)) throw std::runtime_error("PKCS#12 is corrupted");
  WipedPassword password(DecryptPasswordText(server.ClientPKCS12Password));
  if (!pc::PFXVerifyPassword(&pfx, password.c_str(), 0)) {
    password.Wipe();
    throw std::runtime_error("Password for client certificate is requeried");
  }
  pc::HCERTSTORE store = pc::PFXImportCertStore(&pfx, password.c_str(), kImportFlags);
  if (store == nullptr) {
    Log(400, "client certificate import try another flags");
    store = pc::PFXImportCertStore(&pfx, password.c_str(), kImportFlagsPersisted);
  }
  password.Wipe();
  if (store == nullptr) throw std::runtime_error("Cannot import client certificate");
  // A key kept in memory lives as long as its store: the certificate holds it.
  std::shared_ptr<void> owned(store, &CloseCertificateStore);
  pc::PCCERT_CONTEXT found =
      pc::CertFindCertificateInStore(store, pc::X509_ASN_ENCODING | pc::PKCS_7_ASN_ENCODING, 0,
                                     pc::CERT_FIND_ANY, nullptr, nullptr);
  if (found == nullptr) throw std::runtime_error("Cannot import client certificate");
  certificates::certificate_ptr certificate = Own(found, owned);
  Log(400, "OrsaServer client certificate: pkh=" + LowerHex(HashPublicKey(certificate.get())));
  return certificate;
}

}  // namespace

void OrsaServerProxy::ObservePasswordWipes(std::function<void(std::wstring_view)> observer) {
  WipeObserver() = std::move(observer);
}

void OrsaServerProxy::ConfigureOpenSslTls(http::client_options& options,
                                          const Settings::OrsaServerSettings& server) {
  auto pair = std::make_shared<certificates::DerKeyPair>();
  if (server.UseClientPinnedCertificate && !server.ClientPinnedCertificate.empty()) {
    WipedPassword password(DecryptPasswordText(server.ClientPKCS12Password));
    std::string utf8;
    try {
      utf8 = platform::WideToUtf8(password.c_str());
      password.Wipe();
      const std::string text(server.ClientPinnedCertificate.begin(),
                             server.ClientPinnedCertificate.end());
      *pair = certificates::ParsePkcs12(certificates::DecodeBase64Leniently(text), utf8);
      std::fill(utf8.begin(), utf8.end(), '\0');
    } catch (...) {
      std::fill(utf8.begin(), utf8.end(), '\0');
      password.Wipe();
      // The reason stays out of the error: the set-up only reports a refusal.
      throw std::system_error(certificates::kClientCertificateRefused, std::system_category());
    }
  }
  // An undecodable pin or one the PEM reader refuses builds no client.
  std::shared_ptr<const agent::utils::X509Ptr> pinned;
  if (server.UsePinnedCertificate && !server.PinnedCertificate.empty())
    pinned = std::make_shared<const agent::utils::X509Ptr>(
        certificates::PinnedX509(server.PinnedCertificate));
  options.tls_context = [pair, pinned](ssl_ctx_st* context) {
    SSL_CTX_set_options(context, kOpenSslOptions);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (!pair->private_key.empty() && !pair->certificate.empty()) {
      const unsigned char* in = pair->private_key.data();
      EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &in, static_cast<long>(pair->private_key.size()));
      const bool set =
          key != nullptr && SSL_CTX_use_PrivateKey(context, key) == 1 &&
          SSL_CTX_use_certificate_ASN1(context, static_cast<int>(pair->certificate.size()),
                                       pair->certificate.data()) == 1;
      EVP_PKEY_free(key);
      if (!set) Log(200, "Unable to set client certificate for OrsaServer");
    }
    if (pinned)
      SSL_CTX_set_cert_verify_callback(context, &VerifyPinnedLeaf,
                                       const_cast<agent::utils::X509Ptr*>(pinned.get()));
  };
}

void OrsaServerProxy::CreateDefaultClientCertificate() {
  default_certificate_ = certificates::find_or_create_client_certificate(
      kDefaultCertificateName, [](int level, const std::string& text) { Log(level, text); });
}

void OrsaServerProxy::ImportClientCertificate(http::client_options& options,
                                              const Settings::OrsaServerSettings& server,
                                              const certificates::certificate_ptr& fallback) {
  certificates::certificate_ptr imported;
  if (server.UseClientPinnedCertificate && !server.ClientPinnedCertificate.empty())
    imported = ImportPkcs12(server);

  std::shared_ptr<PinCheck> check;
  if (server.UsePinnedCertificate && !server.PinnedCertificate.empty()) {
    check = std::make_shared<PinCheck>();
    check->pinned = PinnedDer(server.PinnedCertificate);
  }
  // Runs for each TLS context the library makes: the pin replaces the
  // library's chain and host-name check, and the client certificate is
  // presented; a failure to present it is logged and the connection goes on.
  options.tls_context = [check, imported, fallback](ssl_ctx_st* context) {
    if (check) SSL_CTX_set_cert_verify_callback(context, &PinCheck::Verify, check.get());
    if (imported) {
      if (const unsigned long failure =
              certificates::present_client_certificate(context, imported.get()))
        Log(200, "Unable to set client certificate for OrsaServer: status=0x" + Hex(failure));
    } else if (fallback) {
      if (const unsigned long failure =
              certificates::present_client_certificate(context, fallback.get()))
        Log(200,
            "Unable to set default client certificate for OrsaServer: status=0x" + Hex(failure));
    }
  };
}

}  // namespace VELTA::Agents
