// Certificates and secrets that commands take from the command line and put
// into settings sections: a server certificate to pin, a client certificate
// as a PKCS #12 file with its password, and the encryption of a secret with
// the service's public settings key before it leaves the utility.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ipcclient/systemmonitoragentcontroller.h"
#include "platform/crypto/cert_store.h"
#include "tool/certificates/openssl_identity.h"
#include "tool/crypt/encryption.h"

namespace certificates {

// A certificate or PKCS #12 file is a few kilobytes: a larger one is refused
// before it is read.
inline constexpr std::uint64_t kCertificateFileLimit = 1024 * 1024;

// The certificate of a file holding DER, or Base64 text with or without PEM
// header lines; null for content that is no certificate. A file that cannot
// be opened, sized or read raises error::win32exception with its error, one
// larger than kCertificateFileLimit with ERROR_FILE_TOO_LARGE.
platform::crypto::PCCERT_CONTEXT load_certificate_file(const std::wstring& path);

}  // namespace certificates

namespace agent {

namespace utils {
// The private key and certificate of PKCS #12 bytes as DER; every failure
// raises with the TLS library's text.
using certificates::ParsePkcs12;
}  // namespace utils

// The stored form of a server certificate to pin: the Base64 text of its DER
// encoding. A file that holds no certificate, or one that is untrusted or
// corrupted, raises a std::exception whose text the command prints.
std::vector<std::uint8_t> AcceptPinnedCertificate(const std::wstring& path);

// Returns when the PKCS #12 bytes open with the password and hold an
// acceptable certificate; raises std::runtime_error with the reason otherwise.
void ValidateClientCertificate(const std::vector<std::uint8_t>& pkcs12,
                               const std::wstring& password);
// The check of systems before Windows 6.0: the blob parses with the password.
void ValidateCertificateOpenSsl(const std::vector<std::uint8_t>& pkcs12,
                                const std::wstring& password);

// The service's public settings key (procedure 0); false after a logged failure.
bool ImportProductPublicKey(VELTA::SystemMonitorAgentController& controller,
                            tool::crypt::crypt_key& key);
// Replaces a non-empty field by its cipher text under the service's public
// key; true also for an empty field. On false the field is unchanged and
// must not be stored.
bool EncryptWithProductKey(VELTA::SystemMonitorAgentController& controller,
                           std::vector<std::uint8_t>& field);

}  // namespace agent
