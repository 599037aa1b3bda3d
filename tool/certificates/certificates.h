// The certificates the agent makes, installs, finds and pins: a self-signed
// authority whose key lives in a machine key container, TLS client
// certificates it issues, self-signed client certificates, certificates read
// from DER or base64 text, their base64 form, system-store operations and
// the public-key hash used for pinning.
//
// Contexts are X509_ASN_ENCODING | PKCS_7_ASN_ENCODING; the caller owns every
// context a function answers and frees it with CertFreeCertificateContext.
// Failures throw error::win32exception with the failing step's error (or the
// code named), the source "tool\certificates\certificates" and the line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/crypto/cert_store.h"

namespace certificates {

using PCCERT_CONTEXT = platform::crypto::PCCERT_CONTEXT;

inline constexpr const char* kSource = "tool\\certificates\\certificates";
inline constexpr const char* kServerAuthentication = "1.3.6.1.5.5.7.3.1";
inline constexpr const char* kClientAuthentication = "1.3.6.1.5.5.7.3.2";

// Adds the certificate to the system store `store_name` ("ROOT" when null)
// of the location `store_flags` (CERT_SYSTEM_STORE_LOCAL_MACHINE), replacing
// an existing copy.
void add_to_store(PCCERT_CONTEXT certificate, DWORD store_flags,
                  const wchar_t* store_name = nullptr);
// The same function under the name some callers know it by.
inline void add_to_root_store(PCCERT_CONTEXT certificate, DWORD store_flags,
                              const wchar_t* store_name = nullptr) {
  add_to_store(certificate, store_flags, store_name);
}
// Adds the certificate's DER bytes to "ROOT", replacing an existing copy.
void add_encoded_to_root(PCCERT_CONTEXT certificate, DWORD store_flags);

// The first certificate of the system store that CertFindCertificateInStore
// finds for the find type and parameter, or null.
PCCERT_CONTEXT find_in_store(const wchar_t* store_name, DWORD store_flags, DWORD find_type,
                             const void* find_parameter);

// DER bytes, or base64 text with or without PEM header and footer lines;
// null for anything else. Never throws.
PCCERT_CONTEXT load_certificate(std::span<const std::uint8_t> bytes) noexcept;

// The base64 text of the certificate's DER bytes, without a terminator;
// a null certificate throws ERROR_INVALID_PARAMETER.
std::vector<std::uint8_t> to_base64(PCCERT_CONTEXT certificate);

// SHA-1 of the certificate's SubjectPublicKeyInfo (20 bytes).
std::vector<std::uint8_t> public_key_hash(PCCERT_CONTEXT certificate);

// Removes the certificate from its store and releases the context, also when
// the removal fails: the context must not be used afterwards.
void delete_certificate(PCCERT_CONTEXT certificate);

// 0 when a private key of the certificate is found, ERROR_INVALID_PARAMETER
// for null, otherwise the error of the search. Never throws.
DWORD private_key_error(PCCERT_CONTEXT certificate) noexcept;

// A self-signed authority (SHA-512 with RSA, twenty years, basic constraints
// CA critical) with a signature key in the machine container
// `container_name`, which is reused when it exists. Null when the signed
// bytes give no context.
PCCERT_CONTEXT create_authority(const std::wstring& container_name, const std::wstring& subject,
                                DWORD key_bits, const char* const* usages, DWORD usage_count);

// A self-signed certificate (twenty years) with an exchange key in the
// machine container `container_name`, signed with `signature_algorithm`
// ("1.2.840.113549.1.1.11" or "1.2.840.113549.1.1.5").
PCCERT_CONTEXT create_self_signed(const std::wstring& container_name, const std::wstring& subject,
                                  const char* signature_algorithm, DWORD key_bits,
                                  const char* const* usages, DWORD usage_count);

// A certificate for `subject` (one year) signed by `issuer`'s key, with an
// exchange key in the machine container named by the subject text of the
// provider `provider_name` / `provider_type`, and the DNS names as subject
// alternative names. The issuer must carry an authority key identifier.
PCCERT_CONTEXT issue_certificate(const wchar_t* provider_name, DWORD provider_type,
                                 PCCERT_CONTEXT issuer, const std::wstring& subject, DWORD key_bits,
                                 const char* const* usages, DWORD usage_count,
                                 const wchar_t* const* dns_names, DWORD dns_count);

// Deletes the SChannel machine container "CN=" + name. 0, or the error of the
// failing step. Never throws.
DWORD delete_key_container(const std::wstring& name) noexcept;

}  // namespace certificates
