// Text forms of values shared by both XML back ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cctool::Serialization::detail {

// "yes"/"true"/"1" and "no"/"false"/"0", any letter case, nothing around them.
std::optional<bool> ParseBoolText(std::wstring_view text);

// A decimal integer after optional leading white space and sign; characters
// after the number are ignored. Nullopt without digits, on overflow, and for
// a negative value of an unsigned kind.
template <class T>
std::optional<T> ParseIntegerText(std::wstring_view text);

// The value of a version text "major.minor" (digits only on both sides).
bool ParseVersionText(std::wstring_view text, std::uint16_t& major, std::uint16_t& minor);

// Whether every character may stand in XML 1.0 text.
bool IsXmlText(std::wstring_view text);

}  // namespace cctool::Serialization::detail
