// Small text and Windows helpers that many custom actions share.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

// Decimal text; the unsigned form writes a negative argument as its unsigned value.
std::wstring ntos(std::int32_t value);
std::wstring ntos(std::uint32_t value);

namespace winapi {
// QueryPerformanceCounter as "high.low" in lower-case hexadecimal.
std::wstring query_performance_counter_text();
// The text with environment variables expanded; empty for no text.
std::wstring expand_environment_text(const wchar_t* text);
}  // namespace winapi

namespace utility {
// Appends '\' unless the path is empty or ends in '\' or '/'.
std::wstring EnsureTrailingBackslash(const std::wstring& path);
// Removes one occurrence of c at the start, then one at the end.
std::wstring TrimChar(const std::wstring& text, wchar_t c);
// (folder with its separator, file name), after trimming one blank at each end.
std::pair<std::wstring, std::wstring> SplitPath(const std::wstring& path);
}  // namespace utility
