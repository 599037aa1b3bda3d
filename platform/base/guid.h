// GUID values and their text forms ("{6B29FC40-CA47-1067-B31D-00DD010662DA}").
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};

  friend bool operator==(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::equal(std::begin(a.Data4), std::end(a.Data4), std::begin(b.Data4));
  }
  friend bool operator<(const GUID& a, const GUID& b);
};
using IID = GUID;
using CLSID = GUID;
using UUID = GUID;

inline constexpr GUID GUID_NULL{};

namespace platform {

enum class GuidFormat {
  kBracesUpper,  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, as StringFromGUID2 writes
  kBracesLower,
  kPlainUpper,  // without braces
  kPlainLower,  // as UuidToString writes
};

// Accepts the 36-character form with or without braces, any letter case.
std::optional<GUID> ParseGuid(std::wstring_view text);
std::optional<GUID> ParseGuid(std::string_view text);
std::wstring FormatGuid(const GUID& guid, GuidFormat format = GuidFormat::kBracesUpper);
std::string FormatGuidA(const GUID& guid, GuidFormat format = GuidFormat::kBracesUpper);

// The 16-byte memory form: Data1..Data3 little-endian, then Data4.
std::array<std::uint8_t, 16> GuidToBytes(const GUID& guid);
GUID GuidFromBytes(const std::uint8_t* bytes);

// A random (version 4) GUID from the system's random source.
GUID NewGuid();

// A name-based (version 5, SHA-1) GUID: the same namespace and name always give
// the same GUID, so identifiers of our own stay stable across hosts and runs.
// The namespace is hashed in network byte order, as RFC 4122 says.
GUID NameBasedGuid(const GUID& name_space, std::string_view name);

}  // namespace platform

template <>
struct std::hash<GUID> {
  std::size_t operator()(const GUID& g) const noexcept;
};
