#include "interpreter/bounded_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include <new>
#include <string>

namespace interpreter::services::recognition {

static_assert(sizeof(wchar_t) == sizeof(PCRE2_UCHAR32), "wide characters are 32-bit code units");

namespace {

std::string ErrorText(int code) {
  PCRE2_UCHAR32 buffer[256];
  const int n = pcre2_get_error_message(code, buffer, 256);
  std::string text;
  for (int i = 0; i < n; ++i) text += static_cast<char>(buffer[i] < 128 ? buffer[i] : '?');
  return text;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

}  // namespace

struct BoundedRegex::Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  // A code unit every match contains (none: -1): a text without it after the
  // search position holds no further match, whatever its length.
  long required = -1;

  ~Compiled() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

BoundedRegex::BoundedRegex(const std::wstring& pattern, bool icase, RegexLimits limits,
                           StartFilter start_filter, RegexDialect dialect)
    : pattern_(pattern), start_filter_(start_filter) {
  auto compiled = std::make_shared<Compiled>();
  int error = 0;
  PCRE2_SIZE offset = 0;
  // No UTF and no UCP: every 32-bit value is one character, \w is ASCII, and
  // case folding covers what the ECMAScript reading folds for these patterns.
  // Only the whole match is reported, so groups need not capture: a repeated
  // capturing group would copy its captures on every iteration.
  std::uint32_t options = icase ? PCRE2_CASELESS : 0u;
  pcre2_compile_context* compile_context = nullptr;
  if (dialect == RegexDialect::ecmascript) {
    // Back references need their groups; ECMAScript ends lines at CR and LF.
    options |= PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_UNSET_BACKREF;
    compile_context = pcre2_compile_context_create(nullptr);
    if (compile_context == nullptr) throw std::bad_alloc();
    pcre2_set_newline(compile_context, PCRE2_NEWLINE_ANYCRLF);
  } else {
    options |= PCRE2_NO_AUTO_CAPTURE;
  }
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR32>(pattern.data()), pattern.size(),
                                 options, &error, &offset, compile_context);
  pcre2_compile_context_free(compile_context);
  if (compiled->code == nullptr) {
    throw std::invalid_argument("invalid argument: regular expression at offset " +
                                std::to_string(offset) + ": " + ErrorText(error));
  }
  compiled->context = pcre2_match_context_create(nullptr);
  if (compiled->context == nullptr) throw std::bad_alloc();
  pcre2_set_match_limit(compiled->context, limits.match_limit);
  pcre2_set_heap_limit(compiled->context, limits.heap_limit_kib);

  std::uint32_t type = 0;
  std::uint32_t unit = 0;
  pcre2_pattern_info(compiled->code, PCRE2_INFO_LASTCODETYPE, &type);
  if (type == 1 && pcre2_pattern_info(compiled->code, PCRE2_INFO_LASTCODEUNIT, &unit) == 0) {
    // A letter under case folding could be met in either case: keep it simple
    // and use only code units without case.
    const bool cased = (unit >= 'A' && unit <= 'Z') || (unit >= 'a' && unit <= 'z') || unit > 127;
    if (!cased || !icase) compiled->required = static_cast<long>(unit);
  }
  compiled_ = std::move(compiled);
}

namespace {

// pcre2_match, with its failures as the named exceptions.
bool MatchAt(const pcre2_code* code, std::wstring_view text, std::size_t start,
             std::uint32_t options, pcre2_match_data* data, pcre2_match_context* context) {
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR32>(text.data()), text.size(), start,
                             options, data, context);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT) {
    throw RegexLimitExceeded("regular expression search stopped at a limit: " + ErrorText(rc));
  }
  if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
  if (rc < 0) throw std::runtime_error("error: regular expression search: " + ErrorText(rc));
  return true;
}

}  // namespace

bool BoundedRegex::Search(std::wstring_view text) const {
  if (compiled_->required >= 0 &&
      text.find(static_cast<wchar_t>(compiled_->required)) == std::wstring_view::npos) {
    return false;
  }
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(compiled_->code, nullptr));
  if (!data) throw std::bad_alloc();
  return MatchAt(compiled_->code, text, 0, 0, data.get(), compiled_->context);
}

std::optional<std::pair<std::size_t, std::size_t>> BoundedRegex::Find(std::wstring_view text,
                                                                      std::size_t start) const {
  std::optional<std::pair<std::size_t, std::size_t>> first;
  if (start > text.size()) return first;
  if (compiled_->required >= 0 &&
      text.find(static_cast<wchar_t>(compiled_->required), start) == std::wstring_view::npos) {
    return first;
  }
  if (start_filter_ != nullptr) {
    throw std::logic_error("BoundedRegex::Find does not take a start filter");
  }
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(compiled_->code, nullptr));
  if (!data) throw std::bad_alloc();
  if (!MatchAt(compiled_->code, text, start, 0, data.get(), compiled_->context)) return first;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  first.emplace(ovector[0], ovector[1] - ovector[0]);
  return first;
}

void BoundedRegex::ForEachMatch(
    std::wstring_view text, const std::function<void(std::size_t, std::size_t)>& on_match) const {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(compiled_->code, nullptr));
  if (!data) throw std::bad_alloc();
  auto search = [&](std::size_t start, std::uint32_t options) {
    return MatchAt(compiled_->code, text, start, options, data.get(), compiled_->context);
  };
  const std::vector<char> candidates =
      start_filter_ != nullptr ? start_filter_(text) : std::vector<char>();
  std::size_t start = 0;
  bool after_empty = false;
  while (start <= text.size()) {
    if (compiled_->required >= 0 &&
        text.find(static_cast<wchar_t>(compiled_->required), start) == std::wstring_view::npos) {
      return;
    }
    bool found = false;
    if (after_empty) {
      // After an empty match only a non-empty one may begin at the same place;
      // failing that the search goes on one character further, as a
      // regular-expression iterator does.
      found = search(start, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED);
      if (!found) {
        after_empty = false;
        ++start;
        continue;
      }
    } else if (start_filter_ == nullptr) {
      found = search(start, 0);
      if (!found) return;
    } else {
      // The leftmost match is the anchored match at the first start where one
      // exists; starts the filter rules out are never tried.
      for (; start <= text.size() && !found; ++start) {
        if (start < candidates.size() && candidates[start] == 0) continue;
        found = search(start, PCRE2_ANCHORED);
        if (found) break;
      }
      if (!found) return;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const std::size_t begin = ovector[0];
    const std::size_t end = ovector[1];
    on_match(begin, end - begin);
    start = end;
    after_empty = begin == end;
  }
}

}  // namespace interpreter::services::recognition
