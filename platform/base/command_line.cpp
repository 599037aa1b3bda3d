#include "platform/base/command_line.h"

namespace platform {

void SplitCommandLineArguments(std::wstring_view text, std::size_t at,
                               std::vector<std::wstring>* out) {
  while (at < text.size()) {
    while (at < text.size() && IsCommandLineBlank(text[at])) ++at;
    if (at >= text.size()) break;
    std::wstring argument;
    bool quoted = false;
    while (at < text.size() && (quoted || !IsCommandLineBlank(text[at]))) {
      // Characters without a rule of their own go over in one piece.
      std::size_t plain = at;
      while (plain < text.size() && text[plain] != L'\\' && text[plain] != L'"' &&
             (quoted || !IsCommandLineBlank(text[plain])))
        ++plain;
      if (plain > at) {
        argument.append(text.substr(at, plain - at));
        at = plain;
        continue;
      }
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
        if (at < text.size() && (quoted || !IsCommandLineBlank(text[at]))) argument += text[at++];
      }
    }
    out->push_back(std::move(argument));
  }
}

bool IsCommandLineBlank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

std::vector<std::wstring> SplitCommandLine(std::wstring_view text) {
  std::vector<std::wstring> out;
  std::size_t at = 0;
  while (at < text.size() && IsCommandLineBlank(text[at])) ++at;
  if (at >= text.size()) return out;
  if (text[at] == L'"') {
    auto close = text.find(L'"', at + 1);
    if (close == std::wstring_view::npos) close = text.size();
    out.emplace_back(text.substr(at + 1, close - at - 1));
    at = close + 1;
  } else {
    std::size_t end = at;
    while (end < text.size() && !IsCommandLineBlank(text[end])) ++end;
    out.emplace_back(text.substr(at, end - at));
    at = end;
  }
  SplitCommandLineArguments(text, at, &out);
  return out;
}

}  // namespace platform
