// Bytes from a TLS peer reach the security package unchecked: whatever a
// client sends as its first flight, whatever a server answers a ClientHello
// with, and whatever arrives once the channel is up, each cut anywhere, must
// give a status and stay inside the caller's buffers.
//
// Input: one byte choosing where the bytes go (server handshake, client
// handshake, decrypt), one byte where to cut them, then the bytes.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/crypto/certificate_key.h"
#include "platform/crypto/cryptmsg.h"
#include "platform/crypto/wintrust.h"
#include "platform/net/sspi.h"

namespace {

namespace net = platform::net;
namespace crypto = platform::crypto;
using Bytes = std::vector<std::uint8_t>;

Bytes Der(X509* cert) {
  unsigned char* out = nullptr;
  const int size = i2d_X509(cert, &out);
  Bytes der(out, out + (size > 0 ? size : 0));
  OPENSSL_free(out);
  return der;
}

// Credentials of both sides, made once: a self-signed certificate whose key
// is attached in memory.
struct Setup {
  net::CredHandle client{}, server{};
  Setup() {
    const auto root =
        std::filesystem::temp_directory_path() / ("tls_fuzz_root_" + std::to_string(::getpid()));
    ::setenv("VELTA_HOST_ROOT", root.c_str(), 1);
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    unsigned char* key_out = nullptr;
    const int key_size = i2d_PrivateKey(key, &key_out);
    const Bytes der = Der(cert);
    crypto::crypto_testing::AttachCertificatePrivateKey(
        der, Bytes(key_out, key_out + (key_size > 0 ? key_size : 0)));
    OPENSSL_clear_free(key_out, static_cast<std::size_t>(key_size > 0 ? key_size : 0));
    crypto::crypto_testing::AddStoreCertificate(L"MY", der);
    X509_free(cert);
    EVP_PKEY_free(key);
    crypto::HCERTSTORE store =
        crypto::CertOpenStore(crypto::CERT_STORE_PROV_SYSTEM_W, crypto::X509_ASN_ENCODING, 0,
                              crypto::CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY");
    crypto::PCCERT_CONTEXT context = crypto::CertFindCertificateInStore(
        store, crypto::X509_ASN_ENCODING, 0, crypto::CERT_FIND_ANY, nullptr, nullptr);
    net::SCHANNEL_CRED server_cred;
    server_cred.cCreds = 1;
    server_cred.paCred = &context;
    net::AcquireCredentialsHandleW(nullptr, net::SCHANNEL_NAME_W, net::SECPKG_CRED_INBOUND, nullptr,
                                   &server_cred, nullptr, nullptr, &server, nullptr);
    net::SCHANNEL_CRED client_cred;
    client_cred.dwFlags = net::SCH_CRED_MANUAL_CRED_VALIDATION | net::SCH_CRED_NO_DEFAULT_CREDS;
    net::AcquireCredentialsHandleW(nullptr, net::UNISP_NAME_W, net::SECPKG_CRED_OUTBOUND, nullptr,
                                   &client_cred, nullptr, nullptr, &client, nullptr);
    crypto::CertFreeCertificateContext(context);
    crypto::CertCloseStore(store, 0);
  }
};

// One handshake call; the token is handed back and freed.
net::SECURITY_STATUS Step(bool client, net::CredHandle* cred, net::CtxtHandle* ctx, bool first,
                          const Bytes& in, Bytes* token) {
  net::SecBuffer ib[2] = {
      {static_cast<ULONG>(in.size()), net::SECBUFFER_TOKEN, const_cast<std::uint8_t*>(in.data())},
      {0, net::SECBUFFER_EMPTY, nullptr}};
  net::SecBufferDesc id{net::SECBUFFER_VERSION, 2, ib};
  net::SecBuffer ob[1] = {{0, net::SECBUFFER_TOKEN, nullptr}};
  net::SecBufferDesc od{net::SECBUFFER_VERSION, 1, ob};
  ULONG attributes = 0;
  const net::SECURITY_STATUS s =
      client ? net::InitializeSecurityContextW(cred, first ? nullptr : ctx, L"fuzz", 0x8C11C, 0, 0,
                                               first ? nullptr : &id, 0, ctx, &od, &attributes,
                                               nullptr)
             : net::AcceptSecurityContext(cred, first ? nullptr : ctx, &id, 0x1811C, 0, ctx, &od,
                                          &attributes, nullptr);
  const auto* p = static_cast<const std::uint8_t*>(ob[0].pvBuffer);
  if (token != nullptr) token->assign(p, p + (p != nullptr ? ob[0].cbBuffer : 0));
  net::FreeContextBuffer(ob[0].pvBuffer);
  if (ib[1].BufferType == net::SECBUFFER_EXTRA && ib[1].cbBuffer > in.size()) __builtin_trap();
  return s;
}

void Decrypt(net::CtxtHandle* ctx, Bytes bytes) {
  net::SecBuffer b[4] = {{static_cast<ULONG>(bytes.size()), net::SECBUFFER_DATA, bytes.data()},
                         {0, net::SECBUFFER_EMPTY, nullptr},
                         {0, net::SECBUFFER_EMPTY, nullptr},
                         {0, net::SECBUFFER_EMPTY, nullptr}};
  net::SecBufferDesc d{net::SECBUFFER_VERSION, 4, b};
  net::DecryptMessage(ctx, &d, 0, nullptr);
  // Every buffer it describes lies inside the caller's bytes.
  for (const net::SecBuffer& x : b) {
    if (x.pvBuffer == nullptr) continue;
    const auto* p = static_cast<const std::uint8_t*>(x.pvBuffer);
    if (p < bytes.data() || p + x.cbBuffer > bytes.data() + bytes.size()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  if (size < 2) return 0;
  const int where = data[0] % 3;
  const std::size_t cut = 2 + (size > 2 ? data[1] % (size - 1) : 0);
  const Bytes head(data + 2, data + cut), whole(data + 2, data + size);
  net::CtxtHandle client{}, server{};
  Bytes token;
  if (where == 0) {
    if (Step(false, &setup.server, &server, true, head, nullptr) != net::SEC_E_INVALID_HANDLE) {
      Step(false, &setup.server, &server, false, whole, nullptr);
    }
  } else {
    Step(true, &setup.client, &client, true, {}, &token);
    if (where == 1) {
      Step(true, &setup.client, &client, false, head, nullptr);
      Step(true, &setup.client, &client, false, whole, nullptr);
    } else {
      // A real handshake first, then the bytes as records.
      Bytes back;
      bool done = false;
      for (int i = 0, first = 1; i < 4 && !done; ++i, first = 0) {
        const net::SECURITY_STATUS s = Step(false, &setup.server, &server, first, token, &back);
        const net::SECURITY_STATUS c = Step(true, &setup.client, &client, false, back, &token);
        done = s == net::SEC_E_OK && c == net::SEC_E_OK;
      }
      Decrypt(&client, head);
      Decrypt(&client, whole);
    }
  }
  net::DeleteSecurityContext(&client);
  net::DeleteSecurityContext(&server);
  return 0;
}
