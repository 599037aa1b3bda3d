// Shared inside platform/crypto: bounds-checked DER reading and the signed
// content of a PKCS #7 message, used by the trust and the message calls.
#pragma once

#include <openssl/asn1.h>
#include <openssl/pkcs7.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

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

}  // namespace platform::crypto::detail
