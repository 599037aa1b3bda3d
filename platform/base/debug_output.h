// The debugger output of the process (OutputDebugString). Linux has no
// debugger channel, so every text is kept in a bounded capture buffer that
// tests read, and is echoed to stderr when VELTA_DEBUG_OUTPUT=stderr.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

void OutputDebugStringA(std::string_view text);
// Wide texts are kept as UTF-8.
void OutputDebugStringW(std::wstring_view text);

// Test control: the texts sent since the last clear, oldest first. The buffer
// keeps the newest kDebugOutputCapacity texts.
inline constexpr std::size_t kDebugOutputCapacity = 4096;
std::vector<std::string> CapturedDebugOutput();
void ClearDebugOutput();

}  // namespace platform
