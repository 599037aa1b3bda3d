// Bytes from a TLS peer reach the security package unchecked: whatever a
// client sends as its first flight, whatever a server answers a ClientHello
// with, and whatever arrives once the channel is up, each cut anywhere, must
// give a status and stay inside the caller's buffers.
//
// Input: one byte choosing where the bytes go (server handshake, client
// handshake, decrypt), one byte where to cut them, then the bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/cert_store.h"
#include "platform/net/sspi.h"
#include "platform/net/testing/tls_loop.h"

namespace {

namespace net = platform::net;
namespace crypto = platform::crypto;
using Bytes = std::vector<std::uint8_t>;

// Credentials of both sides, made once.
struct Setup {
  net::CredHandle client{}, server{};
  Setup() {
    const auto root =
        std::filesystem::temp_directory_path() / ("tls_fuzz_root_" + std::to_string(::getpid()));
    ::setenv("VELTA_HOST_ROOT", root.c_str(), 1);
    crypto::PCCERT_CONTEXT context = net::tls_testing::MakeSelfSignedCertificate();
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
  }
};

// One handshake call; the token is handed back.
net::SECURITY_STATUS Step(bool client, net::CredHandle* cred, net::CtxtHandle* ctx, bool first,
                          const Bytes& in, Bytes* token) {
  auto result = net::tls_testing::HandshakeCall(client, cred, ctx, first, in, L"fuzz",
                                                client ? 0x8C11C : 0x1811C);
  if (token != nullptr) *token = std::move(result.token);
  if (result.rest_type == net::SECBUFFER_EXTRA && result.rest_size > in.size()) __builtin_trap();
  return result.status;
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
