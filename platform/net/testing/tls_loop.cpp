#include "platform/net/testing/tls_loop.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/crypto/cert_store.h"
#include "platform/crypto/certificate_key.h"

namespace platform::net::tls_testing {

HandshakeResult HandshakeCall(bool client, CredHandle* credential, CtxtHandle* context, bool first,
                              std::span<const std::uint8_t> input, const wchar_t* target,
                              ULONG request) {
  HandshakeResult result;
  SecBuffer in[2] = {
      {static_cast<ULONG>(input.size()), SECBUFFER_TOKEN, const_cast<std::uint8_t*>(input.data())},
      {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
  SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out};
  CtxtHandle* existing = first ? nullptr : context;
  result.status =
      client ? InitializeSecurityContextW(credential, existing, target, request, 0,
                                          SECURITY_NATIVE_DREP, first ? nullptr : &in_desc, 0,
                                          context, &out_desc, &result.attributes, nullptr)
             : AcceptSecurityContext(credential, existing, &in_desc, request, SECURITY_NATIVE_DREP,
                                     context, &out_desc, &result.attributes, nullptr);
  if (const auto* p = static_cast<const std::uint8_t*>(out[0].pvBuffer)) {
    result.token.assign(p, p + out[0].cbBuffer);
    FreeContextBuffer(out[0].pvBuffer);
  }
  result.rest_type = in[1].BufferType;
  result.rest_size = in[1].cbBuffer;
  return result;
}

crypto::PCCERT_CONTEXT MakeSelfSignedCertificate() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  auto der = [](auto encode) {
    unsigned char* out = nullptr;
    const int size = encode(&out);
    std::vector<std::uint8_t> bytes(out, out + (size > 0 ? size : 0));
    OPENSSL_clear_free(out, static_cast<std::size_t>(size > 0 ? size : 0));
    return bytes;
  };
  const auto cert_der = der([&](unsigned char** p) { return i2d_X509(cert, p); });
  auto key_der = der([&](unsigned char** p) { return i2d_PrivateKey(key, p); });
  crypto::crypto_testing::AttachCertificatePrivateKey(cert_der, key_der);
  OPENSSL_cleanse(key_der.data(), key_der.size());
  X509_free(cert);
  EVP_PKEY_free(key);
  return AddMachineCertificate(cert_der);
}

crypto::PCCERT_CONTEXT AddMachineCertificate(const std::vector<std::uint8_t>& der) {
  crypto::HCERTSTORE store =
      crypto::CertOpenStore(crypto::CERT_STORE_PROV_SYSTEM_W, crypto::X509_ASN_ENCODING, 0,
                            crypto::CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY");
  crypto::PCCERT_CONTEXT added = nullptr;
  crypto::CertAddEncodedCertificateToStore(store, crypto::X509_ASN_ENCODING, der.data(),
                                           static_cast<DWORD>(der.size()),
                                           crypto::CERT_STORE_ADD_REPLACE_EXISTING, &added);
  crypto::CertCloseStore(store, 0);
  return added;
}

}  // namespace platform::net::tls_testing
