// The private keys of certificates: finding the container whose key pairs
// with a certificate (CryptFindCertificateKeyProvInfo). The TLS layer takes
// the key through certificate_key.h.
#pragma once

#include <cstddef>

#include "platform/crypto/cert_store.h"

namespace platform::crypto {

inline constexpr DWORD CRYPT_FIND_USER_KEYSET_FLAG = 0x1;
inline constexpr DWORD CRYPT_FIND_MACHINE_KEYSET_FLAG = 0x2;
inline constexpr DWORD CRYPT_FIND_SILENT_KEYSET_FLAG = 0x40;

// Looks through the machine's containers (users have none) for the private
// key of the certificate's public key and sets the certificate's
// CERT_KEY_PROV_INFO_PROP_ID to it. The container the property already
// names is tried first. None: FALSE with NTE_NO_KEY.
BOOL CryptFindCertificateKeyProvInfo(PCCERT_CONTEXT context, DWORD flags, void* reserved);

namespace crypto_testing {
// Key containers held open (by provider handles, stores of imported keys or
// in use), for tests that check nothing leaks.
std::size_t LiveKeyContainerCount();
}  // namespace crypto_testing

}  // namespace platform::crypto
