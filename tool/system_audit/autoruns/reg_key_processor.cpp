#include "tool/system_audit/autoruns/reg_key_processor.h"

#include <cwctype>

#include "interpreter/bounded_regex.h"
#include "platform/base/environment.h"
#include "platform/base/handle.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "tool/system/wow64.h"

namespace system_audit::autoruns::detail {

namespace recognition = interpreter::services::recognition;

namespace {

wchar_t fold(wchar_t c) {
  return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

bool ends_with_separator(const std::wstring& text) {
  return !text.empty() && (text.back() == L'\\' || text.back() == L'/');
}

std::unique_ptr<BoundedRegex> compile(const std::wstring& pattern) {
  return std::make_unique<BoundedRegex>(pattern, true, recognition::RegexLimits{}, nullptr,
                                        recognition::RegexDialect::ecmascript);
}

}  // namespace

bool less_no_case::operator()(const std::wstring& a, const std::wstring& b) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const wchar_t x = fold(a[i]);
    const wchar_t y = fold(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool equal_no_case(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

const regex_set& expressions() {
  static const std::unique_ptr<BoundedRegex> kClassId =
      compile(LR"(\s*(\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}))");
  static const std::unique_ptr<BoundedRegex> kProgramAtStart = compile(
      LR"(^\s*(?:(?:[a-z]:)|(?:%)|(?:\\))[^,:*?"<>|]*(?:.(?:exe|com|bat|cmd|dll|ax)\s*(?:$|")))");
  static const std::unique_ptr<BoundedRegex> kPathToken = compile(
      LR"(\s*["](?:(?:[a-z]:)|(?:%)|(?:\\))(?:(\s*)[^\s,:*?"<>|])*["]|((?:(?:[a-z]:)|(?:%)|(?:\\))(?:[^\s,:*?"<>|])*))");
  static const std::unique_ptr<BoundedRegex> kFirstToken =
      compile(LR"(^\s*["](?:(\s*)[^\s,*?"<>|])+["]|((?:[^\s,*?"<>|])+))");
  static const regex_set kSet{*kClassId, *kProgramAtStart, *kPathToken, *kFirstToken};
  return kSet;
}

std::optional<std::pair<std::size_t, std::size_t>> find_match(const BoundedRegex& expression,
                                                              std::wstring_view text) {
  try {
    return expression.Find(text);
  } catch (const recognition::RegexLimitExceeded&) {
    log_line(
        {L"regex : limit : ", expression.pattern(), L" : length : ", std::to_wstring(text.size())});
    return std::nullopt;
  }
}

bool matches_whole(const BoundedRegex& expression, std::wstring_view text) {
  return find_match(expression, text).has_value();
}

std::unique_ptr<BoundedRegex> compile_whole_text_pattern(const std::wstring& pattern) {
  try {
    return compile(L"^(?:" + pattern + L")$");
  } catch (const std::invalid_argument&) {
    return nullptr;
  }
}

std::pair<bool, std::wstring> find_clsid(std::wstring_view text) {
  const auto hit = find_match(expressions().class_id, text);
  if (!hit) return {false, {}};
  // The expression's leading blanks are no part of the id: a key path built
  // with them would name no registration.
  std::wstring_view id = text.substr(hit->first, hit->second);
  while (!id.empty() && std::iswspace(static_cast<wint_t>(id.front()))) id.remove_prefix(1);
  return {true, std::wstring(id)};
}

namespace {

std::wstring_view trim(std::wstring_view text, wchar_t c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

}  // namespace

std::wstring trim_token(std::wstring_view text) {
  return std::wstring(trim(trim(trim(text, L' '), L'"'), L' '));
}

namespace {

// Cuts a command line into tokens, keeping the one search of the path-token
// expression that is still good: its leftmost match from an earlier place is
// also the leftmost from any later place up to that match, so a long value is
// not searched again from every token (quadratic in its length).
class token_reader {
 public:
  explicit token_reader(std::wstring_view text) : text_(text) {}

  // The next token of the text from `offset`; `end` is where the match ended.
  bool next(std::size_t offset, std::wstring& token, std::size_t& end) {
    const regex_set& set = expressions();
    const std::wstring_view rest = text_.substr(offset);
    if (const auto hit = find_match(set.program_at_start, rest))
      return take(offset, *hit, token, end);
    if (!searched_ || (path_hit_ && path_hit_->first < offset)) {
      path_hit_ = find_match_from(set.path_token, offset);
      searched_ = true;
    }
    if (path_hit_) {
      const auto hit = *path_hit_;
      return take(0, hit, token, end);
    }
    if (const auto hit = find_match(set.first_token, rest)) return take(offset, *hit, token, end);
    return false;
  }

 private:
  std::optional<std::pair<std::size_t, std::size_t>> find_match_from(const BoundedRegex& expression,
                                                                     std::size_t offset) {
    try {
      return expression.Find(text_, offset);
    } catch (const recognition::RegexLimitExceeded&) {
      log_line({L"regex : limit : ", expression.pattern(), L" : length : ",
                std::to_wstring(text_.size() - offset)});
      return std::nullopt;
    }
  }
  bool take(std::size_t base, std::pair<std::size_t, std::size_t> hit, std::wstring& token,
            std::size_t& end) {
    token = trim_token(text_.substr(base + hit.first, hit.second));
    end = base + hit.first + hit.second;
    return true;
  }

  std::wstring_view text_;
  bool searched_ = false;
  std::optional<std::pair<std::size_t, std::size_t>> path_hit_;
};

}  // namespace

path_token next_path_token(std::wstring_view text) {
  token_reader reader(text);
  path_token result;
  std::size_t end = 0;
  result.found = reader.next(0, result.token, end);
  if (result.found) result.rest = std::wstring(text.substr(end));
  return result;
}

std::pair<bool, std::vector<std::wstring>> split_command_line(std::wstring_view text) {
  std::vector<std::wstring> tokens;
  token_reader reader(text);
  std::size_t offset = 0;
  while (offset < text.size()) {
    offset = text.find_first_not_of(L' ', offset);
    if (offset == std::wstring_view::npos) break;
    std::wstring token;
    std::size_t end = 0;
    if (!reader.next(offset, token, end)) break;
    if (!token.empty()) tokens.push_back(std::move(token));
    // An empty match at the very start would leave the text as it was.
    if (end <= offset) break;
    offset = end;
  }
  return {!tokens.empty(), std::move(tokens)};
}

bool is_path_like(std::wstring_view text) {
  if (text.starts_with(L"\\??\\")) text.remove_prefix(4);
  return find_match(expressions().path_token, text).has_value();
}

bool file_exists(const std::wstring& path) {
  namespace fs = platform::fs;
  // A folder is no file that could be started.
  if (!path.starts_with(L"\\\\")) {
    // Only a path that starts with two separators can name a volume, which
    // CreateFileW opens as a device: any other opens as the file itself, and
    // whether the open succeeds is all the check needs (a folder does not
    // open without backup semantics), without a handle to look up and close.
    return fs::File::CheckOpen(path, fs::GENERIC_READ, fs::FILE_SHARE_READ,
                               fs::FILE_ATTRIBUTE_NORMAL) == ERROR_SUCCESS;
  }
  HANDLE handle = fs::CreateFileW(path, fs::GENERIC_READ, fs::FILE_SHARE_READ, nullptr,
                                  fs::OPEN_EXISTING, fs::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return false;
  const auto file = fs::FileFromHandle(handle);
  const bool is_file = file && !file->is_directory();
  platform::CloseHandle(handle);
  return is_file;
}

bool is_wow6432_key(std::wstring_view key_path) {
  constexpr std::wstring_view kNode = L"Wow6432Node";
  if (key_path.size() < kNode.size()) return false;
  for (std::size_t i = 0; i + kNode.size() <= key_path.size(); ++i)
    if (equal_no_case(key_path.substr(i, kNode.size()), kNode)) return true;
  return false;
}

bool replace_first_no_case(std::wstring& text, std::wstring_view from, std::wstring_view to) {
  for (std::size_t i = 0; i + from.size() <= text.size(); ++i) {
    if (equal_no_case(std::wstring_view(text).substr(i, from.size()), from)) {
      text.replace(i, from.size(), to);
      return true;
    }
  }
  return false;
}

void to_syswow64(std::wstring& path, bool flag) {
  if (flag) replace_first_no_case(path, L"\\System32\\", L"\\SysWOW64\\");
}

reg_key_processor::reg_key_processor(area_scanner::options opts, item_callback on_item,
                                     void* context, continue_predicate keep_going)
    : options_(std::move(opts)),
      regex_(expressions()),
      on_item_(std::move(on_item)),
      context_(context),
      continue_(std::move(keep_going)) {
  if (options_.flags & area_scanner::options::search_path) {
    const std::wstring path = platform::ExpandEnvironmentStrings(L"%Path%");
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find(L';', start);
      if (end == std::wstring::npos) end = path.size();
      // An empty piece (";;", a leading or trailing ";") names no folder.
      if (end > start) {
        std::wstring folder = path.substr(start, end - start);
        if (!ends_with_separator(folder)) folder += L'\\';
        search_directories_.push_back(std::move(folder));
      }
      start = end + 1;
    }
  }
  if (options_.flags & area_scanner::options::expand_system_root) {
    system_root_ = platform::ExpandEnvironmentStrings(L"%SystemRoot%");
    if (!ends_with_separator(system_root_)) system_root_ += L'\\';
  }
  wow64_process_ = winapi::is_wow64_process();
  try {
    checks_redirected_ = winapi::is_wow64();
  } catch (const std::exception&) {
    checks_redirected_ = true;
  }
}

reg_key_processor::~reg_key_processor() = default;

const BoundedRegex* reg_key_processor::whole_text_pattern(const std::wstring& pattern) {
  std::lock_guard lock(patterns_lock_);
  auto found = patterns_.find(pattern);
  if (found == patterns_.end())
    found = patterns_.emplace(pattern, compile_whole_text_pattern(pattern)).first;
  return found->second.get();
}

void reg_key_processor::check_stop() const {
  if (continue_ && !continue_()) throw scan_stopped_exception{};
}

void reg_key_processor::report(const entry& record) const {
  if (!on_item_(context_, record)) throw scan_stopped_exception{};
}

void reg_key_processor::add_file(entry& record, const std::wstring& path,
                                 const std::wstring& note) {
  for (const file_reference& file : record.files)
    if (equal_no_case(file.path, path)) return;
  std::wstring folded = path;
  for (wchar_t& c : folded) c = fold(c);
  {
    std::lock_guard lock(files_lock_);
    if (!seen_files_.insert(std::move(folded)).second) return;
  }
  record.files.push_back({path, note});
}

}  // namespace system_audit::autoruns::detail
