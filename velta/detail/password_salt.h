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

// The salt used when no random source is available: the registry value
// "PasswordFallbackSalt" under HKLM\SOFTWARE\LumetricaLab\VELTA\4.0\Environment
// when it holds 64 hexadecimal characters (kept in upper case), otherwise
// kDefaultFallbackPasswordSalt. Never empty.
inline constexpr wchar_t kDefaultFallbackPasswordSalt[] =
    L"5D8E21F7C09A4B63E7F158D2A06C3B94E1D7A28F60C95B3E4A17D0F82C6E9B51";
std::wstring ConfiguredFallbackPasswordSalt();

// 64 random bytes as 128 lower-case hexadecimal digits. Without a random
// source, the configured fallback salt (logged at level 300), so the Password
// section is never written with an empty salt.
std::wstring GenerateDefaultPasswordSalt(const RandomBytesSource& source = SystemRandomBytes);

}  // namespace VELTA::BL::detail
