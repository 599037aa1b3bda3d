// Certificate chains over OpenSSL: CertGetCertificateChain builds the chain of
// a certificate from the local machine's stores (trusted roots only from the
// "ROOT" folder, intermediates from "CA" and the caller's additional store)
// and marks each element and the whole chain with trust status bits;
// CertVerifyCertificateChainPolicy judges such a chain by the base, the
// Authenticode or the SSL policy.
//
// Nothing is fetched: revocation is only what the "Disallowed" folder lists.
// A listed certificate carries CERT_TRUST_IS_REVOKED; no ignore flag of the
// policies lets it through, as explicit distrust cannot be waived.
#pragma once

#include "platform/base/time.h"
#include "platform/base/win_types.h"
#include "platform/crypto/cert_store.h"

namespace platform::crypto {

using HCERTCHAINENGINE = void*;

// Error status bits (element and chain).
inline constexpr DWORD CERT_TRUST_NO_ERROR = 0x00000000;
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x00000001;
inline constexpr DWORD CERT_TRUST_IS_REVOKED = 0x00000004;
inline constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x00000008;
inline constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x00000010;
inline constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x00000020;
inline constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x00000040;
inline constexpr DWORD CERT_TRUST_IS_CYCLIC = 0x00000080;
inline constexpr DWORD CERT_TRUST_INVALID_EXTENSION = 0x00000100;
inline constexpr DWORD CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x00000400;
inline constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x00010000;

// Info status bits.
inline constexpr DWORD CERT_TRUST_HAS_NAME_MATCH_ISSUER = 0x00000004;
inline constexpr DWORD CERT_TRUST_IS_SELF_SIGNED = 0x00000008;

// CertGetCertificateChain flags: accepted; no cache or retrieval exists here.
inline constexpr DWORD CERT_CHAIN_CACHE_END_CERT = 0x00000001;
inline constexpr DWORD CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL = 0x00000004;

inline constexpr DWORD USAGE_MATCH_TYPE_AND = 0;
inline constexpr DWORD USAGE_MATCH_TYPE_OR = 1;

inline constexpr const char* szOID_PKIX_KP_SERVER_AUTH = "1.3.6.1.5.5.7.3.1";
inline constexpr const char* szOID_PKIX_KP_CLIENT_AUTH = "1.3.6.1.5.5.7.3.2";
inline constexpr const char* szOID_PKIX_KP_CODE_SIGNING = "1.3.6.1.5.5.7.3.3";

struct CERT_ENHKEY_USAGE {
  DWORD cUsageIdentifier = 0;
  char** rgpszUsageIdentifier = nullptr;
};

struct CERT_USAGE_MATCH {
  DWORD dwType = USAGE_MATCH_TYPE_AND;
  CERT_ENHKEY_USAGE Usage;
};

struct CERT_CHAIN_PARA {
  DWORD cbSize = sizeof(CERT_CHAIN_PARA);
  CERT_USAGE_MATCH RequestedUsage;
};

struct CERT_TRUST_STATUS {
  DWORD dwErrorStatus = 0;
  DWORD dwInfoStatus = 0;
};

struct CERT_CHAIN_ELEMENT {
  DWORD cbSize = sizeof(CERT_CHAIN_ELEMENT);
  PCCERT_CONTEXT pCertContext = nullptr;
  CERT_TRUST_STATUS TrustStatus;
};
using PCERT_CHAIN_ELEMENT = CERT_CHAIN_ELEMENT*;

struct CERT_SIMPLE_CHAIN {
  DWORD cbSize = sizeof(CERT_SIMPLE_CHAIN);
  CERT_TRUST_STATUS TrustStatus;
  DWORD cElement = 0;
  PCERT_CHAIN_ELEMENT* rgpElement = nullptr;  // end certificate first
};
using PCERT_SIMPLE_CHAIN = CERT_SIMPLE_CHAIN*;

struct CERT_CHAIN_CONTEXT {
  DWORD cbSize = sizeof(CERT_CHAIN_CONTEXT);
  CERT_TRUST_STATUS TrustStatus;
  DWORD cChain = 0;
  PCERT_SIMPLE_CHAIN* rgpChain = nullptr;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

// Builds the chain of `certificate` at `time` (null: now, from the
// platform clock). The engine must be null (the default engine). Gives TRUE
// with a chain whose status bits say what is wrong; FALSE only for bad
// arguments (E_INVALIDARG).
BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT certificate,
                             const FILETIME* time, HCERTSTORE additional_store,
                             const CERT_CHAIN_PARA* para, DWORD flags, void* reserved,
                             PCCERT_CHAIN_CONTEXT* chain);
PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT chain);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain);

// Policies: small integers in place of the OID text.
inline const char* const CERT_CHAIN_POLICY_BASE = reinterpret_cast<const char*>(1);
inline const char* const CERT_CHAIN_POLICY_AUTHENTICODE = reinterpret_cast<const char*>(2);
inline const char* const CERT_CHAIN_POLICY_SSL = reinterpret_cast<const char*>(4);

// Policy flags (CERT_CHAIN_POLICY_PARA::dwFlags).
inline constexpr DWORD CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG = 0x00000001;
inline constexpr DWORD CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG = 0x00000008;
inline constexpr DWORD CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG = 0x00000010;
inline constexpr DWORD CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG = 0x00000020;
inline constexpr DWORD CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS = 0x00000F00;

// Registry policy settings of the Authenticode extra parameters.
inline constexpr DWORD WTPF_IGNOREEXPIRATION = 0x00000100;
inline constexpr DWORD WTPF_IGNOREREVOKATION = 0x00000200;
inline constexpr DWORD WTPF_IGNOREREVOCATIONONTS = 0x00020000;

// Statuses the policies give (besides those in wintrust.h).
inline constexpr LONG TRUST_E_CERT_SIGNATURE = static_cast<LONG>(0x80096004u);
inline constexpr LONG TRUST_E_BASIC_CONSTRAINTS = static_cast<LONG>(0x80096019u);
inline constexpr LONG CERT_E_CRITICAL = static_cast<LONG>(0x800B0105u);
inline constexpr LONG CRYPT_E_REVOCATION_OFFLINE = static_cast<LONG>(0x80092013u);
inline constexpr LONG CERT_E_CN_NO_MATCH = static_cast<LONG>(0x800B010Fu);

// SSL policy: which side the end certificate authenticates, and the checks
// the caller waives (SSL_EXTRA_CERT_CHAIN_POLICY_PARA::fdwChecks).
inline constexpr DWORD AUTHTYPE_CLIENT = 1;
inline constexpr DWORD AUTHTYPE_SERVER = 2;
inline constexpr DWORD SECURITY_FLAG_IGNORE_REVOCATION = 0x00000080;
inline constexpr DWORD SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x00000100;
inline constexpr DWORD SECURITY_FLAG_IGNORE_WRONG_USAGE = 0x00000200;
inline constexpr DWORD SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000;
inline constexpr DWORD SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = 0x00002000;

struct CERT_CHAIN_POLICY_PARA {
  DWORD cbSize = sizeof(CERT_CHAIN_POLICY_PARA);
  DWORD dwFlags = 0;
  void* pvExtraPolicyPara = nullptr;
};

struct CERT_CHAIN_POLICY_STATUS {
  DWORD cbSize = sizeof(CERT_CHAIN_POLICY_STATUS);
  DWORD dwError = 0;
  LONG lChainIndex = -1;
  LONG lElementIndex = -1;
  void* pvExtraPolicyStatus = nullptr;
};

struct AUTHENTICODE_EXTRA_CERT_CHAIN_POLICY_PARA {
  DWORD cbSize = sizeof(AUTHENTICODE_EXTRA_CERT_CHAIN_POLICY_PARA);
  DWORD dwRegPolicySettings = 0;
  const CMSG_SIGNER_INFO* pSignerInfo = nullptr;
};

// Without it the SSL policy judges a server certificate with no name check.
struct SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
  DWORD cbSize = sizeof(SSL_EXTRA_CERT_CHAIN_POLICY_PARA);
  DWORD dwAuthType = AUTHTYPE_SERVER;
  DWORD fdwChecks = 0;
  // The host name (or IP address text) the server certificate must carry:
  // a DNS name of its alternative names (a wildcard standing for the whole
  // leftmost label), or its common name when it has no DNS names. Null: no
  // name check.
  const wchar_t* pwszServerName = nullptr;
};

struct AUTHENTICODE_EXTRA_CERT_CHAIN_POLICY_STATUS {
  DWORD cbSize = sizeof(AUTHENTICODE_EXTRA_CERT_CHAIN_POLICY_STATUS);
  BOOL fCommercial = 0;
};

// The SSL policy also wants the end certificate fit for server (or client)
// authentication and, when a server name is given, issued to that name.
// Judges a chain: TRUE with the verdict in status->dwError (0: accepted) and
// the chain and element index of the fault (-1 when none); FALSE only when
// the call itself fails (unknown policy: ERROR_FILE_NOT_FOUND; bad
// arguments: E_INVALIDARG).
BOOL CertVerifyCertificateChainPolicy(const char* policy, PCCERT_CHAIN_CONTEXT chain,
                                      const CERT_CHAIN_POLICY_PARA* para,
                                      CERT_CHAIN_POLICY_STATUS* status);

namespace crypto_testing {
std::size_t LiveChainCount();
}  // namespace crypto_testing

}  // namespace platform::crypto
