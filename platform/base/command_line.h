// Windows command lines split by the rules of CommandLineToArgvW and the C
// runtime, for the code that starts programs from a command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A blank between arguments: space or tab.
bool IsCommandLineBlank(wchar_t c);

// The arguments from position `at` on (after the program name), by the rules
// of the C runtime, appended to *out.
void SplitCommandLineArguments(std::wstring_view text, std::size_t at,
                               std::vector<std::wstring>* out);

// CommandLineToArgvW: the program name ends at its closing quote or at the first
// blank; in the arguments 2n backslashes before a quote give n and toggle
// quoting, 2n+1 give n and a literal quote, "" inside quotes is a quote.
std::vector<std::wstring> SplitCommandLine(std::wstring_view command_line);

}  // namespace platform
