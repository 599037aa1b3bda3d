// TLS records through the security package: one 16 KiB record encrypted by
// EncryptMessage on one context and decrypted in place by DecryptMessage on
// its peer, beside the same work done with SSL_write and SSL_read over
// memory BIOs, with the same suite (ECDHE-RSA-AES128-GCM-SHA256, TLS 1.2).
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "bench/peer_ratio.h"
#include "bench/tls_peer_records.h"
#include "platform/base/testing/process_host_root.h"
#include "platform/crypto/certificate_key.h"
#include "platform/crypto/cert_store.h"
#include "platform/net/sspi.h"
#include "platform/net/testing/tls_loop.h"

namespace {

namespace net = platform::net;
namespace crypto = platform::crypto;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kRecord = 16384;

// One certificate for both: ours takes it as a context, the peer as OpenSSL
// objects. Its store lives in a host root of the process's own (made with
// its drive, removed at exit); without one the store cannot be written.
crypto::PCCERT_CONTEXT TheCertificate() {
  static const crypto::PCCERT_CONTEXT cert = [] {
    platform::testing::UseProcessHostRoot("velta-tls-bench-");
    crypto::PCCERT_CONTEXT made = net::tls_testing::MakeSelfSignedCertificate();
    if (made == nullptr) {
      std::fprintf(stderr, "the bench's certificate could not be stored\n");
      std::abort();
    }
    return made;
  }();
  return cert;
}

// Ours: a client and a server context of the package, handshaken in process.
void BM_SspiRecords(benchmark::State& state) {
  crypto::PCCERT_CONTEXT cert = TheCertificate();

  net::ALG_ID algs[] = {net::CALG_AES_128, net::CALG_SHA_256, net::CALG_ECDH_EPHEM};
  net::SCHANNEL_CRED client_cred;
  client_cred.grbitEnabledProtocols = net::SP_PROT_TLS1_2_CLIENT;
  client_cred.dwFlags = 0x400018;
  client_cred.cSupportedAlgs = 3;
  client_cred.palgSupportedAlgs = algs;
  net::SCHANNEL_CRED server_cred;
  crypto::PCCERT_CONTEXT certs[1] = {cert};
  server_cred.cCreds = 1;
  server_cred.paCred = certs;
  server_cred.dwFlags = net::SCH_USE_STRONG_CRYPTO;
  net::CredHandle client_h, server_h;
  if (net::AcquireCredentialsHandleW(nullptr, net::UNISP_NAME_W, net::SECPKG_CRED_OUTBOUND, nullptr,
                                     &client_cred, nullptr, nullptr, &client_h,
                                     nullptr) != net::SEC_E_OK ||
      net::AcquireCredentialsHandleW(nullptr, net::SCHANNEL_NAME_W, net::SECPKG_CRED_INBOUND,
                                     nullptr, &server_cred, nullptr, nullptr, &server_h,
                                     nullptr) != net::SEC_E_OK) {
    state.SkipWithError("credentials refused");
    return;
  }

  // Token by token until both sides are done.
  net::CtxtHandle client{}, server{};
  auto step = [](bool is_client, net::CredHandle* cred, net::CtxtHandle* ctx, bool first,
                 const Bytes& in, Bytes* out) {
    auto result = net::tls_testing::HandshakeCall(is_client, cred, ctx, first, in, L"localhost",
                                                  is_client ? 0x8C11C : 0x1811C);
    *out = std::move(result.token);
    return result.status;
  };
  Bytes to_server, to_client;
  net::SECURITY_STATUS cs = step(true, &client_h, &client, true, {}, &to_server);
  net::SECURITY_STATUS ss = step(false, &server_h, &server, true, to_server, &to_client);
  cs = step(true, &client_h, &client, false, to_client, &to_server);
  ss = step(false, &server_h, &server, false, to_server, &to_client);
  cs = step(true, &client_h, &client, false, to_client, &to_server);
  if (cs != net::SEC_E_OK || ss != net::SEC_E_OK) {
    state.SkipWithError("handshake failed");
    return;
  }

  net::SecPkgContext_StreamSizes sizes;
  net::QueryContextAttributesW(&client, net::SECPKG_ATTR_STREAM_SIZES, &sizes);
  if (sizes.cbHeader != 13 || sizes.cbTrailer != 16) {  // not the peer's AES-GCM suite
    state.SkipWithError("another suite was chosen");
    return;
  }
  const Bytes plain(kRecord, 'p');
  Bytes record(sizes.cbHeader + kRecord + sizes.cbTrailer);
  for (auto _ : state) {
    std::memcpy(record.data() + sizes.cbHeader, plain.data(), kRecord);
    net::SecBuffer eb[4] = {
        {sizes.cbHeader, net::SECBUFFER_STREAM_HEADER, record.data()},
        {static_cast<ULONG>(kRecord), net::SECBUFFER_DATA, record.data() + sizes.cbHeader},
        {sizes.cbTrailer, net::SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + kRecord},
        {0, net::SECBUFFER_EMPTY, nullptr}};
    net::SecBufferDesc ed{net::SECBUFFER_VERSION, 4, eb};
    if (net::EncryptMessage(&client, 0, &ed, 0) != net::SEC_E_OK) {
      state.SkipWithError("encrypt failed");
      break;
    }
    net::SecBuffer db[4] = {
        {eb[0].cbBuffer + eb[1].cbBuffer + eb[2].cbBuffer, net::SECBUFFER_DATA, record.data()},
        {0, net::SECBUFFER_EMPTY, nullptr},
        {0, net::SECBUFFER_EMPTY, nullptr},
        {0, net::SECBUFFER_EMPTY, nullptr}};
    net::SecBufferDesc dd{net::SECBUFFER_VERSION, 4, db};
    if (net::DecryptMessage(&server, &dd, 0, nullptr) != net::SEC_E_OK ||
        db[1].cbBuffer != kRecord) {
      state.SkipWithError("decrypt failed");
      break;
    }
    benchmark::DoNotOptimize(db[1].pvBuffer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
  net::DeleteSecurityContext(&client);
  net::DeleteSecurityContext(&server);
  net::FreeCredentialsHandle(&client_h);
  net::FreeCredentialsHandle(&server_h);
}

}  // namespace

int main(int argc, char** argv) {
  // Single-threaded work: processor time is what a loaded machine disturbs least.
  velta_bench::PeerRatioReporter reporter(true, "raw SSL_write/SSL_read over memory BIOs");
  benchmark::RegisterBenchmark("SspiRecords16K", BM_SspiRecords);
  benchmark::RegisterBenchmark("PeerSslRecords16K", [](benchmark::State& state) {
    velta_bench::PeerSslRecords(state, TheCertificate());
  });
  reporter.Compare("SspiRecords16K", "PeerSslRecords16K");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  crypto::CertFreeCertificateContext(TheCertificate());
  return 0;
}
