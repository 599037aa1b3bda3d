// Wide text on the host. std::wstring holds UTF-32 here; byte formats and
// anything that counts UTF-16 code units go through the UTF-16 helpers below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace platform {

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_UTF7 = 65000;
inline constexpr UINT CP_UTF8 = 65001;

// UTF-8 <-> wide. Invalid UTF-8 sequences become U+FFFD.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);
// Strict form: nullopt on any invalid sequence.
std::optional<std::wstring> TryUtf8ToWide(std::string_view text);
// One step of the above: decodes the sequence at text[i] (i < size) and moves
// i past the bytes it took, at least one; false on an invalid sequence.
bool DecodeUtf8At(std::string_view text, std::size_t& i, char32_t& code_point);
// Appends the UTF-8 form of one code point; a surrogate or a value beyond
// U+10FFFF becomes U+FFFD.
void AppendUtf8CodePoint(std::string& out, char32_t code_point);

// Wide <-> UTF-16 code units. Characters that UTF-16 cannot carry become U+FFFD;
// unpaired surrogates in the input become U+FFFD on the way back.
std::u16string ToUtf16(std::wstring_view text);
std::wstring FromUtf16(std::u16string_view text);
// Strict form: nullopt on an unpaired surrogate.
std::optional<std::wstring> TryFromUtf16(std::u16string_view text);

// UTF-16LE byte forms, as files and wire formats carry them.
std::vector<std::uint8_t> Utf16LeEncode(std::wstring_view text, bool with_terminator = false);
// A trailing odd byte is dropped; decoding stops at the first NUL unit when
// stop_at_nul is set.
std::wstring Utf16LeDecode(const std::uint8_t* data, std::size_t size, bool stop_at_nul = false);
inline std::wstring Utf16LeDecode(const std::vector<std::uint8_t>& bytes, bool stop_at_nul = false) {
  return Utf16LeDecode(bytes.data(), bytes.size(), stop_at_nul);
}
std::optional<std::wstring> TryUtf16LeDecode(const std::uint8_t* data, std::size_t size);

// Number of UTF-16 code units the text takes.
std::size_t Utf16Length(std::wstring_view text);

// Code-page conversion like WideCharToMultiByte/MultiByteToWideChar. CP_ACP and
// CP_OEMCP resolve through the configured OS identity. Characters the code page
// cannot carry become default_char and set *used_default.
std::string WideToMultiByte(UINT code_page, std::wstring_view text, char default_char = '?',
                            bool* used_default = nullptr);
std::wstring MultiByteToWide(UINT code_page, std::string_view text);
inline std::string WideToAnsi(std::wstring_view text) { return WideToMultiByte(CP_ACP, text); }
inline std::wstring AnsiToWide(std::string_view text) { return MultiByteToWide(CP_ACP, text); }
// True when the code page is known to the converter.
bool IsValidCodePage(UINT code_page);

// Case handling with the fixed Unicode simple case mapping (no locale dependence).
wchar_t ToUpper(wchar_t c);
wchar_t ToLower(wchar_t c);
std::wstring ToUpper(std::wstring_view text);
std::wstring ToLower(std::wstring_view text);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);
// <0, 0, >0 like _wcsicmp.
int CompareNoCase(std::wstring_view a, std::wstring_view b);

}  // namespace platform
