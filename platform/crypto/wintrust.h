// Authenticode and catalog trust over OpenSSL: the "wintrust.dll" calls that
// product code resolves by name, and the certificate stores they consult.
//
// Stores are folders under the host root (cert_store.h):
//   <host root>/certstore/LocalMachine/<STORE>/<SHA1>.cer
// "ROOT" holds the only trusted roots (none are built in), "CA" intermediate
// certificates, "Disallowed" revoked certificates. Nothing is ever fetched:
// revocation is only what the Disallowed folder says.
//
// Catalogs are PKCS #7 signed certificate trust lists (content type
// 1.3.6.1.4.1.311.10.1) in the catroot folder
// "%SystemRoot%\System32\catroot\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\";
// a member tag is the upper-case hexadecimal text of the member's digest,
// stored as UTF-16LE in the subject identifier.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace platform::crypto {

// Trust statuses (HRESULTs), returned by WinVerifyTrust and set as last error.
inline constexpr LONG TRUST_E_PROVIDER_UNKNOWN = static_cast<LONG>(0x800B0001u);
inline constexpr LONG TRUST_E_ACTION_UNKNOWN = static_cast<LONG>(0x800B0002u);
inline constexpr LONG TRUST_E_SUBJECT_FORM_UNKNOWN = static_cast<LONG>(0x800B0003u);
inline constexpr LONG TRUST_E_SUBJECT_NOT_TRUSTED = static_cast<LONG>(0x800B0004u);
inline constexpr LONG TRUST_E_NOSIGNATURE = static_cast<LONG>(0x800B0100u);
inline constexpr LONG CERT_E_EXPIRED = static_cast<LONG>(0x800B0101u);
inline constexpr LONG CERT_E_MALFORMED = static_cast<LONG>(0x800B0108u);
inline constexpr LONG CERT_E_UNTRUSTEDROOT = static_cast<LONG>(0x800B0109u);
inline constexpr LONG CERT_E_CHAINING = static_cast<LONG>(0x800B010Au);
inline constexpr LONG TRUST_E_FAIL = static_cast<LONG>(0x800B010Bu);
inline constexpr LONG CERT_E_REVOKED = static_cast<LONG>(0x800B010Cu);
inline constexpr LONG CERT_E_WRONG_USAGE = static_cast<LONG>(0x800B0110u);
inline constexpr LONG TRUST_E_BAD_DIGEST = static_cast<LONG>(0x80096010u);

// {00AAC56B-CD44-11D0-8CC2-00C04FC295EE}
inline constexpr GUID WINTRUST_ACTION_GENERIC_VERIFY_V2{
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};
// {F750E6C3-38EE-11D1-85E5-00C04FC295EE}
inline constexpr GUID DRIVER_ACTION_VERIFY{
    0xF750E6C3, 0x38EE, 0x11D1, {0x85, 0xE5, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

inline constexpr DWORD WTD_UI_NONE = 2;
inline constexpr DWORD WTD_REVOKE_NONE = 0;
inline constexpr DWORD WTD_CHOICE_FILE = 1;
inline constexpr DWORD WTD_CHOICE_CATALOG = 2;
inline constexpr DWORD WTD_STATEACTION_VERIFY = 1;
inline constexpr DWORD WTD_STATEACTION_CLOSE = 2;
inline constexpr DWORD WTD_REVOCATION_CHECK_NONE = 0x10;
inline constexpr DWORD WTD_CACHE_ONLY_URL_RETRIEVAL = 0x1000;

struct WINTRUST_FILE_INFO {
  DWORD cbStruct = sizeof(WINTRUST_FILE_INFO);
  const wchar_t* pcwszFilePath = nullptr;
  HANDLE hFile = nullptr;
  const GUID* pgKnownSubject = nullptr;
};

struct WINTRUST_CATALOG_INFO {
  DWORD cbStruct = sizeof(WINTRUST_CATALOG_INFO);
  DWORD dwCatalogVersion = 0;
  const wchar_t* pcwszCatalogFilePath = nullptr;
  const wchar_t* pcwszMemberTag = nullptr;
  const wchar_t* pcwszMemberFilePath = nullptr;
  HANDLE hMemberFile = nullptr;
  BYTE* pbCalculatedFileHash = nullptr;
  DWORD cbCalculatedFileHash = 0;
};

struct WINTRUST_DATA {
  DWORD cbStruct = sizeof(WINTRUST_DATA);
  void* pPolicyCallbackData = nullptr;
  void* pSIPClientData = nullptr;
  DWORD dwUIChoice = WTD_UI_NONE;
  DWORD fdwRevocationChecks = WTD_REVOKE_NONE;
  DWORD dwUnionChoice = 0;
  union {
    WINTRUST_FILE_INFO* pFile;
    WINTRUST_CATALOG_INFO* pCatalog;
  };
  DWORD dwStateAction = 0;
  HANDLE hWVTStateData = nullptr;
  wchar_t* pwszURLReference = nullptr;
  DWORD dwProvFlags = 0;
  DWORD dwUIContext = 0;
};

// What a verification found, kept in the state until WTD_STATEACTION_CLOSE.
struct CRYPT_PROVIDER_DATA {
  LONG status = 0;
  // The PKCS #7 SignedData that was checked (the file's or the catalog's).
  std::vector<std::uint8_t> message;
  // Signing certificate first, then its issuers as far as the chain reached.
  std::vector<std::vector<std::uint8_t>> chain;
  // Certificates carried by the message (the message store).
  std::vector<std::vector<std::uint8_t>> message_certificates;
  // Signing time of the signer's time stamp as FILETIME (0: none).
  std::uint64_t timestamp = 0;
  std::wstring catalog_path;
  // The checked message opened (null when there was none to open) and the
  // stores the signer is looked up in: the message's own certificates, then
  // the local machine's ROOT and CA stores. Both belong to the state and are
  // closed with it; a copy of this structure must not outlive the state.
  void* hMsg = nullptr;  // HCRYPTMSG
  DWORD chStores = 0;
  void** pahStores = nullptr;  // HCERTSTORE[chStores]
};

// Verifies a file (embedded signature) or a catalog member. The result is the
// trust status (0 when trusted); it is also set as the thread's last error.
// With WTD_STATEACTION_VERIFY the state stays open in hWVTStateData until a
// call with WTD_STATEACTION_CLOSE releases it.
LONG WinVerifyTrust(void* window, const GUID* action, WINTRUST_DATA* data);
// The provider data of an open state, or null.
const CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE state);

// Catalog administration.
using HCATADMIN = void*;
using HCATINFO = void*;
using HANDLE_CAT = void*;

struct CATALOG_INFO {
  DWORD cbStruct = sizeof(CATALOG_INFO);
  wchar_t wszCatalogFile[260] = {};
};

struct CRYPTCATMEMBER {
  DWORD cbStruct = sizeof(CRYPTCATMEMBER);
  const wchar_t* pwszReferenceTag = nullptr;
};

inline constexpr DWORD CRYPTCAT_VERSION_1 = 0x100;
inline constexpr DWORD CRYPTCAT_VERSION_2 = 0x200;

BOOL CryptCATAdminAcquireContext(HCATADMIN* admin, const GUID* subsystem, DWORD flags);
// hash_algorithm "SHA1" or "SHA256" (null: SHA1); the strong-signature policy is accepted.
BOOL CryptCATAdminAcquireContext2(HCATADMIN* admin, const GUID* subsystem,
                                  const wchar_t* hash_algorithm, const void* strong_policy,
                                  DWORD flags);
BOOL CryptCATAdminReleaseContext(HCATADMIN admin, DWORD flags);
// SHA-1 of the file from its start: the Authenticode digest of a PE image, the
// digest of the whole file otherwise. A short buffer gives ERROR_INSUFFICIENT_BUFFER.
BOOL CryptCATAdminCalcHashFromFileHandle(HANDLE file, DWORD* hash_size, BYTE* hash, DWORD flags);
// The same with the algorithm of the context.
BOOL CryptCATAdminCalcHashFromFileHandle2(HCATADMIN admin, HANDLE file, DWORD* hash_size,
                                          BYTE* hash, DWORD flags);
// The next catalog (after `previous`, which is released) that lists the hash;
// null with ERROR_NOT_FOUND when there is none.
HCATINFO CryptCATAdminEnumCatalogFromHash(HCATADMIN admin, const BYTE* hash, DWORD hash_size,
                                          DWORD flags, HCATINFO* previous);
BOOL CryptCATCatalogInfoFromContext(HCATINFO catalog, CATALOG_INFO* info, DWORD flags);
BOOL CryptCATAdminReleaseCatalogContext(HCATADMIN admin, HCATINFO catalog, DWORD flags);

// One catalog file opened for its members.
HANDLE_CAT CryptCATOpen(const wchar_t* path, DWORD open_flags, ULONG_PTR provider, DWORD version,
                        DWORD encoding);
// The member after `previous` (null: the first); null at the end.
CRYPTCATMEMBER* CryptCATEnumerateMember(HANDLE_CAT catalog, CRYPTCATMEMBER* previous);
BOOL CryptCATClose(HANDLE_CAT catalog);

// The host folder of a local-machine system store ("ROOT", "CA", "Disallowed").
std::filesystem::path SystemStoreFolder(std::wstring_view store);
// Every certificate of a local-machine store folder, as DER.
std::vector<std::vector<std::uint8_t>> ReadStoreCertificates(std::wstring_view store);
// The Windows path of the system catalog folder (with its trailing backslash).
std::wstring CatrootFolder();

// Authenticode digest of a PE32/PE32+ image: everything but the checksum, the
// certificate-table entry and the certificate table; an unsigned image is
// padded with zeros to a multiple of 8. `algorithm` is "SHA1" or "SHA256".
// Null when the bytes are no PE image or its headers point outside it.
std::optional<std::vector<std::uint8_t>> PeAuthenticodeDigest(std::span<const std::uint8_t> image,
                                                              std::string_view algorithm);
// The PKCS #7 of the image's first WIN_CERT_TYPE_PKCS_SIGNED_DATA entry;
// null when there is none or it lies outside the image.
std::optional<std::vector<std::uint8_t>> PeEmbeddedSignature(std::span<const std::uint8_t> image);
bool IsPeImage(std::span<const std::uint8_t> image);

// Member tags of a catalog's bytes, in file order; null when the bytes are no
// signed trust list.
std::optional<std::vector<std::wstring>> CatalogMemberTags(std::span<const std::uint8_t> bytes);

// Certificate texts (CertGetNameStringW, CertNameToStrW, CryptHashCertificate).
enum class NameKind { kSimpleDisplay, kX500 };
// Simple display: CN, else OU, O, e-mail. X.500: "C=DE; S=Berlin; O=...; CN=..."
// in encoded order, no quoting (CERT_X500_NAME_STR | NO_QUOTING | SEMICOLON).
std::optional<std::wstring> CertificateName(std::span<const std::uint8_t> der, NameKind kind,
                                            bool issuer);
// Value of the first subject attribute with this OID ("2.5.4.10"); empty when absent.
std::optional<std::wstring> CertificateSubjectAttribute(std::span<const std::uint8_t> der,
                                                        const char* oid);
// Serial number, most significant byte first.
std::optional<std::vector<std::uint8_t>> CertificateSerial(std::span<const std::uint8_t> der);
std::vector<std::uint8_t> CertificateThumbprint(std::span<const std::uint8_t> der);

namespace crypto_testing {
// Adds a DER certificate to a store folder.
void AddStoreCertificate(std::wstring_view store, const std::vector<std::uint8_t>& der);
std::size_t LiveTrustStateCount();
}  // namespace crypto_testing

}  // namespace platform::crypto
