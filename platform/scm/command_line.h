// Service command lines (ImagePath) by Windows rules, and the host program each
// service type runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/command_line.h"
#include "platform/base/win_types.h"

namespace platform::scm::detail {

using platform::SplitCommandLine;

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
