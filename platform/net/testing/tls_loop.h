// Test support for the TLS package: one handshake call of either side with
// its results gathered, and a self-signed certificate with its key for
// credentials. Used by the tests, the fuzz target and the benchmark.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/crypto/cryptmsg.h"
#include "platform/net/sspi.h"

namespace platform::net::tls_testing {

struct HandshakeResult {
  SECURITY_STATUS status = SEC_E_OK;
  std::vector<std::uint8_t> token;    // the output token (freed already)
  ULONG rest_type = SECBUFFER_EMPTY;  // what became of the second input buffer
  ULONG rest_size = 0;
  ULONG attributes = 0;
};

// InitializeSecurityContextW (client) or AcceptSecurityContext with the
// input as a TOKEN buffer beside an EMPTY one and one allocated output
// token. `first`: no context yet (a client's first call has no input).
HandshakeResult HandshakeCall(bool client, CredHandle* credential, CtxtHandle* context, bool first,
                              std::span<const std::uint8_t> input, const wchar_t* target,
                              ULONG request);

// A self-signed RSA 2048 certificate for "localhost", put in the local
// machine's MY store of the current host root, with its private key
// attached; the caller frees the context.
crypto::PCCERT_CONTEXT MakeSelfSignedCertificate();

// Puts the DER certificate in the local machine's MY store of the current
// host root; its context there (the caller frees it), or null when refused.
crypto::PCCERT_CONTEXT AddMachineCertificate(const std::vector<std::uint8_t>& der);

}  // namespace platform::net::tls_testing
