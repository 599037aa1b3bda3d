// Signed messages of managed protection: the magic "YTML", the payload size
// (32-bit, little-endian) and that many bytes of PKCS#7 signed data holding
// the content.
#pragma once

#include <cstddef>
#include <string>

namespace ytm::utils {

inline constexpr char kSignedMessageMagic[4] = {'Y', 'T', 'M', 'L'};
inline constexpr std::size_t kSignedMessageHeaderSize = 8;

// The content of the signed message `message` once its signature checks.
// `signer` is handed to the signer-certificate callback: a
// `const VELTA::BL::PrivateQelSignerDigest*` pinning the signer's key; null
// (or any other key) refuses every signer. Bytes after the payload are not
// read. Every failure raises error::win32exception with the failing code.
std::string VerifySignedMessage(const std::string& message, void* signer);

}  // namespace ytm::utils
