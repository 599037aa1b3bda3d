// The process environment as Windows code sees it: case-insensitive names, the
// usual Windows variables (SystemRoot, ProgramData, TEMP, ...) and %VAR% expansion.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Value of a variable; names compare without regard to case.
std::optional<std::wstring> GetEnvironmentVariable(std::wstring_view name);
// Sets a variable; nullopt removes it. Names are kept as first written.
void SetEnvironmentVariable(std::wstring_view name, std::optional<std::wstring> value);

// Replaces each %NAME% with the variable's value, like ExpandEnvironmentStrings:
// an unknown name and an unterminated % are left as written.
std::wstring ExpandEnvironmentStrings(std::wstring_view text);

// A copy of the whole block, ordered by upper-cased name.
std::map<std::wstring, std::wstring> EnvironmentBlock();

// Rebuilds the block from the process environment and the Windows defaults.
void ResetEnvironment();

}  // namespace platform
