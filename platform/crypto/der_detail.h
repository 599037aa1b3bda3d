// Shared inside platform/crypto: bounds-checked DER reading and the signed
// content of a PKCS #7 message, used by the trust and the message calls.
#pragma once

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace platform::crypto {
struct CERT_PUBLIC_KEY_INFO;
struct CERT_INFO;
}  // namespace platform::crypto

namespace platform::crypto::detail {

// A bounds-checked DER element header: tag byte, content start and length.
struct Tlv {
  std::uint8_t tag = 0;
  std::size_t content = 0;
  std::size_t length = 0;
  std::size_t end() const { return content + length; }
};

std::optional<Tlv> ReadTlv(std::span<const std::uint8_t> b, std::size_t at, std::size_t limit);
// Dotted text of an OID element's content (empty when it is no OID).
std::string OidText(std::span<const std::uint8_t> b, const Tlv& t);
// The bytes of an open handle (from its start) or of a Windows path.
std::optional<std::vector<std::uint8_t>> ReadWindowsFile(const wchar_t* path, HANDLE handle);
std::optional<std::uint64_t> Asn1TimeToFileTime(const ASN1_TIME* t);
// SpcString: unicode [0] IMPLICIT BMPString or ascii [1] IMPLICIT IA5String.
std::wstring SpcStringText(std::span<const std::uint8_t> b, const Tlv& t);
// The signed content octets of a SignedData (what its message digest covers).
std::optional<std::vector<std::uint8_t>> SignedContent(PKCS7* p7);
// A certificate store (HCERTSTORE) holding these DER certificates, in order;
// released with CertCloseStore.
void* NewMemoryStore(std::vector<std::vector<std::uint8_t>> certificates);
// Opens a signed message (HCRYPTMSG) and the stores its signer is looked up
// in: the message's own certificates, then the machine's ROOT and CA stores.
// False (nothing opened) when the bytes are no signed message.
bool OpenSignedMessage(const std::vector<std::uint8_t>& der, void** message,
                       std::vector<void*>* stores);
void CloseSignedMessage(void* message, const std::vector<void*>& stores);

// Handles handed out (stores, contexts, messages), so that a stale or foreign
// pointer is refused instead of followed.
void TrackHandle(const void* p);
bool UntrackHandle(const void* p);
bool IsLiveHandle(const void* p);

// DER writing, for the structures CryptoAPI encodes itself.
using Der = std::vector<std::uint8_t>;
Der DerElement(std::uint8_t tag, std::span<const std::uint8_t> content);
// The elements one after the other, inside `tag` (a SEQUENCE by default).
Der DerWrap(std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t tag = 0x30);
// Empty when the text is no OID.
Der DerOid(std::string_view dotted);
// A non-negative INTEGER of big-endian magnitude bytes.
Der DerUnsigned(std::span<const std::uint8_t> big_endian, std::uint8_t tag = 0x02);
// A named-bit-list BIT STRING: trailing zero bits are not written.
Der DerNamedBits(std::span<const std::uint8_t> bits, std::uint8_t tag = 0x03);
// UTCTime for 1950-2049, GeneralizedTime otherwise (RFC 5280); empty when
// the FILETIME cannot be written.
Der DerTime(std::uint64_t file_time);
// SubjectPublicKeyInfo of a CERT_PUBLIC_KEY_INFO, and its OpenSSL key (null
// when it is none); the key is freed with EVP_PKEY_free.
Der SpkiDer(const CERT_PUBLIC_KEY_INFO& info);
EVP_PKEY* KeyOf(const CERT_PUBLIC_KEY_INFO& info);
std::string ObjText(const ASN1_OBJECT* obj);
// CryptoAPI's little-endian form of an INTEGER's magnitude.
std::vector<std::uint8_t> ToLe(const ASN1_INTEGER* integer);
std::vector<std::uint8_t> NameDer(const X509_NAME* name);
std::vector<std::uint8_t> TypeDer(const ASN1_TYPE* type);
// Whether the CERT_INFO names this issuer and serial (little-endian); serial
// numbers compare by value.
bool SameIssuerSerial(const CERT_INFO& a, std::span<const std::uint8_t> issuer,
                      std::span<const std::uint8_t> serial_le);
// Names as text (cert_name.cpp): one attribute's value; the whole name in a
// CertNameToStrW string type; the simple display name (CN, OU, O, e-mail).
std::optional<std::wstring> EntryText(X509_NAME_ENTRY* entry);
std::optional<std::wstring> NameText(const X509_NAME* name, DWORD str_type);
std::wstring SimpleDisplayName(const X509_NAME* name);
// Keeps `object` alive as long as the store is.
void KeepWithStore(void* store, std::shared_ptr<void> object);

std::vector<std::uint8_t> Sha1(std::span<const std::uint8_t> data);
std::wstring HexUpper(std::span<const std::uint8_t> data);
// ReadStateFile as bytes: null with errno set when the file is missing,
// larger than `max_size`, or could have been written by another account.
std::optional<std::vector<std::uint8_t>> ReadBoundedFile(const std::filesystem::path& path,
                                                         std::size_t max_size);

}  // namespace platform::crypto::detail
