// The peer of the TLS benchmarks: 16 KiB records written with SSL_write and
// read with SSL_read by two OpenSSL connections joined by memory BIOs, with
// the suite ECDHE-RSA-AES128-GCM-SHA256 of TLS 1.2 and the given certificate.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <vector>

#include "platform/crypto/cert_store.h"
#include "platform/crypto/certificate_key.h"

namespace velta_bench {

inline constexpr std::size_t kTlsRecord = 16384;
inline constexpr const char* kTlsSuite = "ECDHE-RSA-AES128-GCM-SHA256";

// The peer: two OpenSSL connections joined by memory BIOs.
inline void PeerSslRecords(benchmark::State& state, platform::crypto::PCCERT_CONTEXT cert) {
  namespace crypto = platform::crypto;
  const unsigned char* der = cert->pbCertEncoded;
  X509* x509 = d2i_X509(nullptr, &der, cert->cbCertEncoded);
  EVP_PKEY* key = crypto::AcquireCertificatePrivateKey(cert);
  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  for (SSL_CTX* ctx : {server_ctx, client_ctx}) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, kTlsSuite);
  }
  SSL_CTX_use_certificate(server_ctx, x509);
  SSL_CTX_use_PrivateKey(server_ctx, key);
  X509_free(x509);
  EVP_PKEY_free(key);
  SSL* server = SSL_new(server_ctx);
  SSL* client = SSL_new(client_ctx);
  BIO* to_server = BIO_new(BIO_s_mem());
  BIO* from_server = BIO_new(BIO_s_mem());
  BIO* to_client = BIO_new(BIO_s_mem());
  BIO* from_client = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(to_server, -1);
  BIO_set_mem_eof_return(to_client, -1);
  SSL_set_bio(server, to_server, from_server);
  SSL_set_bio(client, to_client, from_client);
  SSL_set_accept_state(server);
  SSL_set_connect_state(client);
  std::vector<char> wire(64 * 1024);
  auto pump = [&](BIO* from, BIO* to) {
    int n;
    while ((n = BIO_read(from, wire.data(), static_cast<int>(wire.size()))) > 0) {
      BIO_write(to, wire.data(), n);
    }
  };
  for (int i = 0; i < 10 && (!SSL_is_init_finished(client) || !SSL_is_init_finished(server)); ++i) {
    SSL_do_handshake(client);
    pump(from_client, to_server);
    SSL_do_handshake(server);
    pump(from_server, to_client);
  }
  const std::vector<char> plain(kTlsRecord, 'p');
  std::vector<char> record(kTlsRecord + 64);
  std::vector<char> out(kTlsRecord);
  for (auto _ : state) {
    if (SSL_write(client, plain.data(), static_cast<int>(kTlsRecord)) != static_cast<int>(kTlsRecord)) {
      state.SkipWithError("SSL_write failed");
      break;
    }
    const int size = BIO_read(from_client, record.data(), static_cast<int>(record.size()));
    BIO_write(to_server, record.data(), size);
    if (SSL_read(server, out.data(), static_cast<int>(out.size())) != static_cast<int>(kTlsRecord)) {
      state.SkipWithError("SSL_read failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTlsRecord));
  state.SetLabel(SSL_get_cipher_name(client));
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  SSL_CTX_free(server_ctx);
}


}  // namespace velta_bench
