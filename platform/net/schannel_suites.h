// Cipher suites of the TLS package: CryptoAPI algorithm identifiers mapped
// to the parts of OpenSSL's suites through one table, both ways.
#pragma once

#include <string>

#include "platform/net/sspi.h"

struct ssl_ctx_st;     // OpenSSL's SSL_CTX
struct ssl_cipher_st;  // OpenSSL's SSL_CIPHER

namespace platform::net::detail {

enum class AlgKind { kExchange, kSignature, kCipher, kHash };

// The OpenSSL cipher list (TLS 1.2 and older) for the identifiers and
// strengths of a credential, chosen from the suites `ctx` offers now: a
// suite stays when, for each kind the list names, it uses one of the named
// members. Empty when none is left; *unknown when an identifier is not in
// the table.
std::string RestrictSuites(ssl_ctx_st* ctx, const SCHANNEL_CRED& cred, bool* unknown);
// The identifier of a suite's part of that kind (0 when it has none here).
ALG_ID AlgOf(const ssl_cipher_st* suite, AlgKind kind);
// Bits of the suite's hash: its MAC, or for AEAD suites the handshake hash.
DWORD HashBits(const ssl_cipher_st* suite);

}  // namespace platform::net::detail
