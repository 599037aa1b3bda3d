#include "interpreter/recognition.h"

#include <utility>

namespace interpreter::services::recognition {
namespace {

// The pattern is built around the extension list: the fixed texts stay exactly
// as the recognizers have always used them.
constexpr std::wstring_view kPatternPrefix =
    LR"re((?:[\w]\:|\\?)(\\|\/|[^<>:"\?\*\|])+(\.(([\w]*))re";
constexpr std::wstring_view kPatternSuffix = LR"re())(:[^\\ / :\\*\\ ? \"<>\\|]*)*)re";
static_assert(kPatternPrefix.size() == 47);
static_assert(kPatternSuffix.size() == 31);

bool IsSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

std::wstring WithBackslashes(std::wstring text) {
  for (auto& c : text) {
    if (c == L'/') c = L'\\';
  }
  return text;
}

// Length of the root name: "X:" or "\\server"; 0 when there is none.
std::size_t RootNameLength(const std::wstring& path) {
  if (path.size() >= 2 && path[1] == L':' &&
      ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'))) {
    return 2;
  }
  if (path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2])) {
    std::size_t end = 3;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    return end;
  }
  return 0;
}

// Ordinal comparison ignoring the case of ASCII letters, as the C runtime's
// wide case-insensitive compare does in the "C" locale.
bool EqualsAsciiNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c + (L'a' - L'A') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The extension of the file-name part, without its dot unless it is the dot alone.
std::wstring_view ExtensionOf(std::wstring_view argument) {
  const auto slash = argument.find_last_of(L"\\/");
  const std::wstring_view name =
      slash == std::wstring_view::npos ? argument : argument.substr(slash + 1);
  const auto dot = name.rfind(L'.');
  if (dot == std::wstring_view::npos || name == L"." || name == L"..") return {};
  std::wstring_view extension = name.substr(dot);
  if (extension.size() > 1) extension.remove_prefix(1);
  return extension;
}

// Where a match of the recognizer pattern may begin. A match is an optional
// drive ("x:") or backslash, then a run of path characters holding a dot after
// its first character, then the extension and stream suffixes. Path
// characters exclude < > : " ? * |, so a start can only match when a dot
// follows within the run that begins there (or after a drive prefix); and
// then it always does, the first extension alternative taking any word run.
// Ruling out the other starts keeps a long argument linear: the engine would
// otherwise rescan the rest of the run from every start.
std::vector<char> RecognizerMatchStarts(std::wstring_view text) {
  auto is_barrier = [](wchar_t c) {
    return c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'?' || c == L'*' || c == L'|';
  };
  auto is_word = [](wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
           c == L'_';
  };
  const std::size_t n = text.size();
  // dot_ahead[i]: a dot lies at i or after it with no barrier before it.
  std::vector<char> dot_ahead(n + 1, 0);
  for (std::size_t i = n; i-- > 0;) {
    dot_ahead[i] = text[i] == L'.' ? 1 : (is_barrier(text[i]) ? 0 : dot_ahead[i + 1]);
  }
  // A run starting at c holds a dot after its first character.
  auto run_matches = [&](std::size_t c) {
    return c + 1 < n && !is_barrier(text[c]) && dot_ahead[c + 1];
  };
  std::vector<char> starts(n + 1, 0);
  for (std::size_t s = 0; s < n; ++s) {
    const bool drive = s + 1 < n && is_word(text[s]) && text[s + 1] == L':';
    starts[s] = run_matches(s) || (drive && run_matches(s + 2));
  }
  return starts;
}

struct Entry {
  std::int32_t id;
  std::vector<std::wstring> extensions;
  ArgumentFilter filter;
};

std::vector<Entry> RecognizerTable() {
  const std::vector<std::wstring> reg{L"reg"};
  const std::vector<std::wstring> script_host{L"wsf", L"vbs", L"js"};
  const std::vector<std::wstring> dll{L"dll"};
  const std::vector<std::wstring> pdf{L"pdf"};
  return {
      {1, {L"bat", L"cmd"}, &SkipSwitchArguments},
      {2, reg, nullptr},
      {3, reg, nullptr},
      {4, reg, nullptr},
      {5, script_host, nullptr},
      {6, script_host, nullptr},
      {7, {L"msc"}, nullptr},
      {8, {L"msi", L"msp", L"mst", L"msm"}, nullptr},
      {9, {L"hta"}, nullptr},
      {10, dll, nullptr},
      {11, dll, nullptr},
      {12, {L"cpl"}, nullptr},
      {14, dll, nullptr},
      {15, {L"js", L"css", L"html", L"htm"}, nullptr},
      {16, {L"chm"}, nullptr},
      {18, dll, nullptr},
      {19, dll, nullptr},
      {21, {L"ps1", L"psm1", L"psd1", L"bat", L"cmd"}, nullptr},
      {22, {L"pl"}, nullptr},
      {23, {L"py", L"pyd"}, nullptr},
      {24, {L"rb"}, nullptr},
      {25, {L"jar", L"class"}, nullptr},
      {26, {L"ahk"}, nullptr},
      {27, {L"au3"}, nullptr},
      {28, {L"txt", L"rtf", L"dot", L"docm", L"docx", L"dotx", L"dotm", L"docb", L"doc"}, nullptr},
      {29,
       {L"xls", L"xlt", L"xlm", L"xlsx", L"xlsm", L"xltx", L"xltm", L"xlsb", L"xla", L"xlam",
        L"xll", L"xlw"},
       nullptr},
      {30, {L"txt", L"rtf", L"docm", L"docx", L"doc", L"odt"}, nullptr},
      {31,
       {L"ppt", L"pot", L"pps", L"pptx", L"pptm", L"potx", L"potm", L"ppam", L"ppsx", L"ppsm",
        L"sldx", L"sldm"},
       nullptr},
      {32, pdf, nullptr},
      {33, pdf, nullptr},
      {34, pdf, nullptr},
  };
}

}  // namespace

std::wstring MakeRecognizerPattern(const std::vector<std::wstring>& extensions) {
  std::wstring pattern(kPatternPrefix);
  for (const auto& extension : extensions) pattern += L"|" + extension;
  pattern += kPatternSuffix;
  return pattern;
}

std::wstring ImageDirectory(const std::wstring& image_path) {
  const std::wstring path = WithBackslashes(image_path);
  std::size_t root_end = RootNameLength(path);
  while (root_end < path.size() && IsSeparator(path[root_end])) ++root_end;
  if (root_end == path.size()) return path;
  std::size_t end = path.size();
  while (end > root_end && !IsSeparator(path[end - 1])) --end;
  while (end > root_end && IsSeparator(path[end - 1])) --end;
  return path.substr(0, end);
}

bool IsAbsoluteWindowsPath(const std::wstring& path) {
  const std::size_t root_name = RootNameLength(path);
  return root_name > 0 && root_name < path.size() && IsSeparator(path[root_name]);
}

std::wstring JoinWindowsPath(const std::wstring& base, const std::wstring& relative) {
  std::wstring joined = WithBackslashes(base);
  if (!joined.empty() && !relative.empty() && joined.back() != L':' && joined.back() != L'\\' &&
      !IsSeparator(relative.front())) {
    joined += L'\\';
  }
  return joined + relative;
}

std::vector<std::wstring> ExtractFiles(const std::vector<std::wstring>& arguments,
                                       const std::wstring& current_directory,
                                       const BoundedRegex& expression,
                                       const std::wstring& image_directory) {
  std::vector<std::wstring> files;
  const bool other_image_directory = image_directory != current_directory;
  for (const auto& argument : arguments) {
    expression.ForEachMatch(argument, [&](std::size_t position, std::size_t length) {
      const std::wstring match = WithBackslashes(argument.substr(position, length));
      if (IsAbsoluteWindowsPath(match)) {
        files.push_back(match);
        return;
      }
      files.push_back(JoinWindowsPath(current_directory, match));
      if (other_image_directory) files.push_back(JoinWindowsPath(image_directory, match));
    });
  }
  return files;
}

std::vector<std::wstring> SkipSwitchArguments(const std::vector<std::wstring>& arguments,
                                              const std::wstring& current_directory,
                                              const BoundedRegex& expression,
                                              const std::wstring& image_directory) {
  std::vector<std::wstring> kept;
  for (const auto& argument : arguments) {
    if (!argument.empty() && argument.front() != L'/' && argument.front() != L'-') {
      kept.push_back(argument);
    }
  }
  return ExtractFiles(kept, current_directory, expression, image_directory);
}

RegexRecognizer::RegexRecognizer(const std::wstring& pattern, std::vector<std::wstring> extensions,
                                 ArgumentFilter filter)
    : expression_(pattern, /*icase=*/true, {}, &RecognizerMatchStarts),
      extensions_(std::move(extensions)),
      filter_(filter) {}

RecognizeResult RegexRecognizer::operator()(const RecognizeRequest& request) const {
  RecognizeResult result;
  if (request.Arguments.size() < 2) return result;
  const std::vector<std::wstring> examined(request.Arguments.begin() + 1, request.Arguments.end());
  if (request.ByExtension) {
    for (const auto& argument : examined) {
      const std::wstring_view extension = ExtensionOf(argument);
      for (const auto& wanted : extensions_) {
        if (EqualsAsciiNoCase(extension, wanted)) result.Files.push_back(argument);
      }
    }
    return result;
  }
  const std::wstring image_directory = ImageDirectory(request.ImagePath);
  const ArgumentFilter search = filter_ != nullptr ? filter_ : &ExtractFiles;
  result.Files = search(examined, request.CurrentDirectory, expression_, image_directory);
  return result;
}

RecognizerEngine::RecognizerEngine() {
  for (auto& entry : RecognizerTable()) {
    const std::wstring pattern = MakeRecognizerPattern(entry.extensions);
    entries_.emplace(entry.id, RegexRecognizer(pattern, std::move(entry.extensions), entry.filter));
  }
}

RecognizeResult RecognizerEngine::Recognize(const RecognizeRequest& request) const {
  const auto found = entries_.find(request.Interpreter);
  if (found == entries_.end()) return {};
  return found->second(request);
}

std::unique_ptr<Recognizer> CreateRecognizerEngine() {
  return std::make_unique<RecognizerEngine>();
}

}  // namespace interpreter::services::recognition
