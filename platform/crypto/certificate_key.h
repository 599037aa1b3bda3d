// The private key of a certificate context, for the TLS layer that presents
// the certificate. A certificate's key is found through its key-provider
// property (the key container it names); until containers exist here the
// only source is a key a test attached to the certificate in memory.
#pragma once

#include <cstdint>
#include <span>

#include "platform/crypto/cryptmsg.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept out of this header

namespace platform::crypto {

inline constexpr DWORD CRYPT_E_NO_KEY_PROPERTY = 0x8009200Bu;

// A new reference to the certificate's private key (release it with
// EVP_PKEY_free), or null with the last error set: CRYPT_E_NO_KEY_PROPERTY
// when the certificate has no key, ERROR_INVALID_PARAMETER for no context.
evp_pkey_st* AcquireCertificatePrivateKey(PCCERT_CONTEXT certificate);

namespace crypto_testing {
// Attaches a private key (PKCS #8 DER, unencrypted) to every context of the
// certificate with these encoded bytes, for this process; the key must
// match the certificate's public key. False when it does not or the bytes
// are no key.
bool AttachCertificatePrivateKey(std::span<const std::uint8_t> certificate_der,
                                 std::span<const std::uint8_t> pkcs8_der);
void ForgetCertificatePrivateKeys();
}  // namespace crypto_testing

}  // namespace platform::crypto
