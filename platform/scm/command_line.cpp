/*
 * Turns a service's command line into a host program and its arguments, and finds the folder that
 * holds the host programs. ResolveCommandLine expands environment variables first, then takes one
 * of two paths: a quoted program gets a single lookup, an unquoted one is tried at growing
 * lengths. Both go through HostProgram, which maps a Windows path to the host and accepts only an
 * existing regular file.
 */
#include "platform/scm/command_line.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/base/command_line.h"
#include "platform/base/environment.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"

namespace platform::scm {

namespace testing {
namespace {
std::filesystem::path program_dir_override;
}  // namespace
void SetProgramDir(const std::filesystem::path& dir) {
  program_dir_override = dir;
}
}  // namespace testing

namespace detail {

namespace {

// The error_code form doesn't throw, so a path that is missing or can't be examined counts as no
// file. A folder is refused too, so the unquoted search goes on past it.
bool IsFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The host file of a Windows program path, trying ".exe" when it has no extension.
std::optional<std::filesystem::path> HostProgram(std::wstring_view windows_path) {
  std::wstring name(windows_path);
  std::vector<std::wstring> candidates{name};
  auto last = name.find_last_of(L"\\/");
  // Looks for the dot only from the last separator on: "C:\app.d\tool" still gets ".exe" as a
  // second try, while "C:\app\tool.bin" is tried only as it stands.
  if (name.find(L'.', last == std::wstring::npos ? 0 : last) == std::wstring::npos)
    candidates.push_back(name + L".exe");
  for (const auto& candidate : candidates) {
    auto host = fs::TryToHostPath(candidate);
    if (host && IsFile(*host)) return host;
  }
  return std::nullopt;
}

}  // namespace

DWORD ResolveCommandLine(std::wstring_view command_line, ResolvedProgram* resolved) {
  std::wstring text = ExpandEnvironmentStrings(command_line);
  std::size_t start = 0;
  while (start < text.size() && IsCommandLineBlank(text[start])) ++start;
  if (start >= text.size()) return ERROR_FILE_NOT_FOUND;
  if (text[start] == L'"') {
    std::vector<std::wstring> parts = SplitCommandLine(text);
    auto program = HostProgram(parts[0]);
    if (!program) return ERROR_FILE_NOT_FOUND;
    resolved->program = *program;
    resolved->arguments.assign(parts.begin() + 1, parts.end());
    return ERROR_SUCCESS;
  }
  // Unquoted: "C:\Program Files\x.exe -k" tries "C:\Program" first, as Windows does.
  std::size_t end = start;
  for (;;) {
    while (end < text.size() && !IsCommandLineBlank(text[end])) ++end;
    if (auto program = HostProgram(std::wstring_view(text).substr(start, end - start))) {
      resolved->program = *program;
      resolved->arguments.clear();
      SplitCommandLineArguments(text, end, &resolved->arguments);
      return ERROR_SUCCESS;
    }
    while (end < text.size() && IsCommandLineBlank(text[end])) ++end;
    if (end >= text.size()) return ERROR_FILE_NOT_FOUND;
  }
}

std::filesystem::path ProgramDir() {
  if (!testing::program_dir_override.empty()) return testing::program_dir_override;
  if (const char* dir = std::getenv("VELTA_PROGRAM_DIR"); dir != nullptr && *dir != 0) return dir;
  std::error_code ec;
  // When the link can't be read this gives an empty path, not an exception.
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

}  // namespace detail
}  // namespace platform::scm
