// The salt of the product password, made once at the first start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace VELTA::BL::detail {

// Fills the buffer with cryptographically random bytes; false when no random
// source is available.
using RandomBytesSource = std::function<bool(std::uint8_t* buffer, std::size_t size)>;

// The system's cryptographic provider (RSA full, verify context, silent).
bool SystemRandomBytes(std::uint8_t* buffer, std::size_t size);

// 64 random bytes as 128 lower-case hexadecimal digits. Without a random
// source this throws error::win32exception: a salt that every installation
// shares would make the password hashes comparable across installations, so
// no built-in salt is ever used.
std::wstring GenerateDefaultPasswordSalt(const RandomBytesSource& source = SystemRandomBytes);

}  // namespace VELTA::BL::detail
