// Authenticode verification of executable files, embedded or through a
// security catalog, and the texts of who signed them. One verifier per query,
// used on its caller's thread; every handle it opens is released before it
// returns. Log channel "trustee".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace tool::crypt {

// Signature flags of an image record.
namespace sigflag {
inline constexpr std::uint32_t Signed = 0x1;
inline constexpr std::uint32_t Revoked = 0x2;
inline constexpr std::uint32_t Trusted = 0x4;
inline constexpr std::uint32_t Explicit = 0x8;
inline constexpr std::uint32_t Expired = 0x10;
inline constexpr std::uint32_t Failure = 0x20;
inline constexpr std::uint32_t Untrusted = 0x40;
inline constexpr std::uint32_t Invalid = 0x80;
inline constexpr std::uint32_t Catalog = 0x100;
}  // namespace sigflag

using certificate_der = std::vector<std::uint8_t>;

struct cert_info {
  std::uint64_t timestamp = 0;  // FILETIME of the signer's time stamp
  std::wstring subject;         // X.500 form
  bool embedded = true;
  bool signed_ = false;
  bool trusted = false;
  DWORD error = 0;
  // The signing certificate and the chain built for it (signer first).
  std::shared_ptr<const certificate_der> certificate;
  std::shared_ptr<const std::vector<certificate_der>> chain;

  cert_info() = default;
  cert_info(cert_info&&) = default;
  cert_info& operator=(cert_info&&) = default;
};

struct auth_info {
  std::wstring program_name;
  std::wstring publisher_link;
  std::wstring more_info_link;
  std::wstring serial_number;
  std::wstring issuer_name;
  std::wstring subject_name;
  std::wstring issuer;
  std::wstring subject;
  std::wstring thumbprint;
  std::wstring organization;
  bool embedded = true;
  bool exists = false;
  bool verified = false;
  DWORD error = 0;
};

// The flags of a record: Signed (+ Catalog when not embedded), Trusted, or
// the one error bit its code gives.
std::uint32_t signature_flags(const cert_info& info);

// A small DER walker: the content of the first element with tag number
// `tag` that follows the OID (any, when `oid` is null). Constructed elements
// are searched to a depth of 64; a length beyond the data or of more than two
// bytes ends the search. Null when nothing is found.
const std::uint8_t* get_oid_data_from_asn1(const std::uint8_t* data, std::size_t length,
                                           const std::uint8_t* oid, std::size_t oid_length, int tag,
                                           std::size_t* out_length);

// FILETIME of an RFC 3161 token's genTime (content bytes of its
// ContentInfo); 0 when it holds none that can be read.
std::uint64_t rfc3161_signing_time(const std::vector<std::uint8_t>& content);

class trustee_provider {
 public:
  // Throws error::win32exception when "wintrust.dll" is not loaded.
  trustee_provider();

  cert_info get_cert_info(const std::wstring& path);
  cert_info get_cert_info(HANDLE file, const std::wstring& path);
  auth_info get_auth_info(const std::wstring& path);
  auth_info get_auth_info(HANDLE file, const std::wstring& path);
  // (catalog path, member tag); throws error::win32exception.
  std::pair<std::wstring, std::wstring> find_catalog(HANDLE file, const std::wstring& path);

  const std::wstring& catalog_hash_algorithm() const { return catalog_hash_algorithm_; }

 private:
  using acquire2_fn = BOOL (*)(void**, const GUID*, const wchar_t*, const void*, DWORD);
  using calc_hash2_fn = BOOL (*)(void*, HANDLE, DWORD*, BYTE*, DWORD);

  std::wstring catalog_hash_algorithm_ = L"SHA1";
  acquire2_fn acquire_context2_ = nullptr;
  calc_hash2_fn calc_hash2_ = nullptr;
  bool cached_catalog_only_ = false;
};

}  // namespace tool::crypt
