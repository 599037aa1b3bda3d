// Service command lines (ImagePath) by Windows rules, and the host program each
// service type runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::scm::detail {

// CommandLineToArgvW: the program name ends at its closing quote or at the first
// blank; in the arguments 2n backslashes before a quote give n and toggle
// quoting, 2n+1 give n and a literal quote, "" inside quotes is a quote.
std::vector<std::wstring> SplitCommandLine(std::wstring_view command_line);

// The host program and arguments of a command line. An unquoted program path with
// blanks is resolved as CreateProcess does: the shortest leading run of words
// that names an existing file (".exe" added when it has no extension).
// ERROR_FILE_NOT_FOUND when nothing on the host matches.
struct ResolvedProgram {
  std::filesystem::path program;
  std::vector<std::wstring> arguments;  // after the program name
};
DWORD ResolveCommandLine(std::wstring_view command_line, ResolvedProgram* resolved);

// Where our host programs (velta-svchost, tavsen-host) are found:
// $VELTA_PROGRAM_DIR, else the folder of the running program.
std::filesystem::path ProgramDir();

}  // namespace platform::scm::detail
