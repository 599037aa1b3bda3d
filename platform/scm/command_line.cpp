#include "platform/scm/command_line.h"

#include <unistd.h>

#include <cstdlib>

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

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

// The arguments after the program name, by the rules of the C runtime.
void SplitArguments(std::wstring_view text, std::size_t at, std::vector<std::wstring>* out) {
  while (at < text.size()) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    if (at >= text.size()) break;
    std::wstring argument;
    bool quoted = false;
    while (at < text.size() && (quoted || !IsBlank(text[at]))) {
      std::size_t slashes = 0;
      while (at < text.size() && text[at] == L'\\') {
        ++slashes;
        ++at;
      }
      if (at < text.size() && text[at] == L'"') {
        argument.append(slashes / 2, L'\\');
        if (slashes % 2 == 1) {
          argument += L'"';
          ++at;
        } else if (quoted && at + 1 < text.size() && text[at + 1] == L'"') {
          argument += L'"';
          at += 2;
        } else {
          quoted = !quoted;
          ++at;
        }
      } else {
        argument.append(slashes, L'\\');
        if (at < text.size() && (quoted || !IsBlank(text[at]))) argument += text[at++];
      }
    }
    out->push_back(std::move(argument));
  }
}

bool IsFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The host file of a Windows program path, trying ".exe" when it has no extension.
std::optional<std::filesystem::path> HostProgram(std::wstring_view windows_path) {
  std::wstring name(windows_path);
  std::vector<std::wstring> candidates{name};
  auto last = name.find_last_of(L"\\/");
  if (name.find(L'.', last == std::wstring::npos ? 0 : last) == std::wstring::npos)
    candidates.push_back(name + L".exe");
  for (const auto& candidate : candidates) {
    auto host = fs::TryToHostPath(candidate);
    if (host && IsFile(*host)) return host;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::wstring> SplitCommandLine(std::wstring_view text) {
  std::vector<std::wstring> out;
  std::size_t at = 0;
  while (at < text.size() && IsBlank(text[at])) ++at;
  if (at >= text.size()) return out;
  if (text[at] == L'"') {
    auto close = text.find(L'"', at + 1);
    if (close == std::wstring_view::npos) close = text.size();
    out.emplace_back(text.substr(at + 1, close - at - 1));
    at = close + 1;
  } else {
    std::size_t end = at;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    out.emplace_back(text.substr(at, end - at));
    at = end;
  }
  SplitArguments(text, at, &out);
  return out;
}

DWORD ResolveCommandLine(std::wstring_view command_line, ResolvedProgram* resolved) {
  std::wstring text = ExpandEnvironmentStrings(command_line);
  std::size_t start = 0;
  while (start < text.size() && IsBlank(text[start])) ++start;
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
    while (end < text.size() && !IsBlank(text[end])) ++end;
    if (auto program = HostProgram(std::wstring_view(text).substr(start, end - start))) {
      resolved->program = *program;
      resolved->arguments.clear();
      SplitArguments(text, end, &resolved->arguments);
      return ERROR_SUCCESS;
    }
    while (end < text.size() && IsBlank(text[end])) ++end;
    if (end >= text.size()) return ERROR_FILE_NOT_FOUND;
  }
}

std::filesystem::path ProgramDir() {
  if (!testing::program_dir_override.empty()) return testing::program_dir_override;
  if (const char* dir = std::getenv("VELTA_PROGRAM_DIR"); dir != nullptr && *dir != 0) return dir;
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

}  // namespace detail
}  // namespace platform::scm
