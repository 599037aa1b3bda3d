#include "component/predicates/predicates.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <typeinfo>

#include "platform/base/text.h"

namespace VELTA::BL {
namespace {

// Iterative matcher with a single backtrack point: on a mismatch after a "*",
// the star absorbs one more character and matching resumes after it. Earlier
// stars never need revisiting, so the work is bounded by text * pattern.
// `at(p)` gives pattern position p as compared (folded); the wildcards are
// read from the pattern as written. Starts at text position `t` and pattern
// position `p`, before any star.
template <class At, class Fold>
bool MatchFrom(std::wstring_view text, std::wstring_view pattern, At at, Fold fold, size_t t = 0,
               size_t p = 0) {
  size_t star = std::wstring_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == L'?' || at(p) == fold(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::wstring_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

template <class Fold>
bool MatchFolded(std::wstring_view text, std::wstring_view pattern, Fold fold) {
  return MatchFrom(text, pattern, [&](size_t p) { return fold(pattern[p]); }, fold);
}

// The folds are types, so that the matcher inlines them: a match folds each
// character of the text once per pattern position it is tried at. ASCII
// folds here as platform::ToUpper folds it; the rest goes to it.
inline wchar_t UpperOf(wchar_t c) {
  if (const auto u = static_cast<std::uint32_t>(c); u < 0x80) return u - L'a' < 26 ? c - 32 : c;
  return platform::ToUpper(c);
}
struct Same {
  wchar_t operator()(wchar_t c) const { return c; }
};
struct Upper {
  wchar_t operator()(wchar_t c) const { return UpperOf(c); }
};
struct PathSame {
  wchar_t operator()(wchar_t c) const { return c == L'/' ? L'\\' : c; }
};
struct PathUpper {
  wchar_t operator()(wchar_t c) const { return c == L'/' ? L'\\' : UpperOf(c); }
};

// The literal run of `pattern` from `first` (folded) against `text` from `at`,
// from its end: texts tested against one pattern mostly differ last (numbers,
// file names).
template <class Fold>
[[gnu::always_inline]] inline bool RunMatches(std::wstring_view text, size_t at,
                                              std::wstring_view pattern, std::wstring_view folded,
                                              size_t first, size_t length, Fold fold) {
  for (size_t i = length; i > 0; --i) {
    if (pattern[first + i - 1] != L'?' && folded[first + i - 1] != fold(text[at + i - 1])) {
      return false;
    }
  }
  return true;
}

// The runs between the first star and the last, once the leading run (`head`
// characters) and the trailing one (`tail`) are known to match: each run is
// taken at its leftmost place after the one before, since a later place only
// leaves the runs after it less room. Out of line, so that the checks before
// it stay small.
template <class Fold>
[[gnu::noinline]] bool MatchBetween(std::wstring_view text, std::wstring_view pattern,
                                    std::wstring_view folded, size_t head, size_t tail, Fold fold) {
  const size_t end = text.size() - tail;      // where the trailing run starts in the text
  const size_t last = pattern.size() - tail;  // just after the last star
  size_t t = head;
  for (size_t p = head; p < last;) {
    if (pattern[p] == L'*') {
      ++p;
      continue;
    }
    size_t q = p;
    while (pattern[q] != L'*') ++q;
    const size_t length = q - p;
    const bool anchored = pattern[p] != L'?';
    size_t at = t;
    for (;; ++at) {
      if (end - at < length) return false;
      if (anchored && folded[p] != fold(text[at])) continue;
      if (RunMatches(text, at, pattern, folded, p, length, fold)) break;
    }
    t = at + length;
    p = q;
  }
  return true;
}

}  // namespace

CompiledWildcard::CompiledWildcard(std::wstring pattern, Rule rule)
    : pattern_(std::move(pattern)), rule_(rule) {
  folded_.reserve(pattern_.size());
  for (const wchar_t c : pattern_) {
    switch (rule_) {
      case Rule::same: folded_.push_back(Same{}(c)); break;
      case Rule::upper: folded_.push_back(Upper{}(c)); break;
      case Rule::path_same: folded_.push_back(PathSame{}(c)); break;
      case Rule::path_upper: folded_.push_back(PathUpper{}(c)); break;
    }
  }
  for (const wchar_t c : pattern_) {
    if (c == L'*') {
      ++stars_;
    } else {
      ++min_length_;
    }
  }
  const size_t first_star = pattern_.find(L'*');
  head_ = first_star == std::wstring::npos ? pattern_.size() : first_star;
  tail_ = first_star == std::wstring::npos ? 0 : pattern_.size() - 1 - pattern_.rfind(L'*');
  anchor_from_end_ = tail_ > 0;
  const size_t run = anchor_from_end_ ? tail_ : head_;
  size_t found = 0;
  for (size_t k = 0; k < run && found < anchors_.size(); ++k) {
    // The k-th character from the run's far end: from the text's end for the
    // trailing run, before the first star for the leading one.
    const size_t at = anchor_from_end_ ? pattern_.size() - 1 - k : head_ - 1 - k;
    // An anchor must be a literal whose fold is ASCII: the inline fold then
    // agrees with the matcher's for every ASCII character of a text.
    if (pattern_[at] == L'?' || static_cast<std::uint32_t>(folded_[at]) >= 0x80 ||
        static_cast<std::uint32_t>(pattern_[at]) >= 0x80) {
      continue;
    }
    const wchar_t c = folded_[at];
    wchar_t other = c;
    if ((rule_ == Rule::upper || rule_ == Rule::path_upper) && c >= L'A' && c <= L'Z') {
      other = static_cast<wchar_t>(c + 32);
    } else if ((rule_ == Rule::path_same || rule_ == Rule::path_upper) && c == L'\\') {
      other = L'/';
    }
    anchors_[found++] =
        Anchor{c, other, static_cast<std::uint32_t>(anchor_from_end_ ? k : at)};
  }
}

template <class Fold>
bool CompiledWildcard::MatchWith(std::wstring_view text, Fold fold) const {
  if (Excludes(text)) return false;
  const std::wstring_view pattern(pattern_);
  const std::wstring_view folded(folded_);
  if (stars_ == 0) {
    return text.size() == pattern.size() &&
           RunMatches(text, 0, pattern, folded, 0, pattern.size(), fold);
  }
  // Every match starts with the run before the first star and ends with the
  // one after the last; with one star that is all a match needs.
  if (text.size() < min_length_ || !RunMatches(text, 0, pattern, folded, 0, head_, fold) ||
      !RunMatches(text, text.size() - tail_, pattern, folded, pattern.size() - tail_, tail_,
                  fold)) {
    return false;
  }
  if (stars_ == 1) return true;
  return MatchBetween(text, pattern, folded, head_, tail_, fold);
}

std::unique_ptr<const CompiledWildcard> CompiledWildcard::For(const rete::equality& predicate,
                                                              std::wstring pattern) {
  const std::type_info& type = typeid(predicate);
  const bool case_sensitive = predicate.flag();
  if (type == typeid(Filter::WildcardMatch) || type == typeid(system_audit::ioc::builtin::matches)) {
    return std::make_unique<const CompiledWildcard>(std::move(pattern),
                                                    case_sensitive ? Rule::same : Rule::upper);
  }
  if (type == typeid(Filter::PathWildcardMatch)) {
    return std::make_unique<const CompiledWildcard>(
        std::move(pattern), case_sensitive ? Rule::path_same : Rule::path_upper);
  }
  return nullptr;
}

bool CompiledWildcard::Match(std::wstring_view text) const {
  switch (rule_) {
    case Rule::same: return MatchWith(text, Same{});
    case Rule::upper: return MatchWith(text, Upper{});
    case Rule::path_same: return MatchWith(text, PathSame{});
    case Rule::path_upper: return MatchWith(text, PathUpper{});
  }
  return false;
}

bool WildcardMatchText(std::wstring_view text, std::wstring_view pattern, bool case_sensitive) {
  return case_sensitive ? MatchFolded(text, pattern, Same{}) : MatchFolded(text, pattern, Upper{});
}

bool PathWildcardMatchText(std::wstring_view text, std::wstring_view pattern, bool case_sensitive) {
  return case_sensitive ? MatchFolded(text, pattern, PathSame{})
                        : MatchFolded(text, pattern, PathUpper{});
}

}  // namespace VELTA::BL

namespace VELTA::BL::Filter {

bool WildcardMatch::match(std::wstring_view value, std::wstring_view pattern) const {
  return WildcardMatchText(value, pattern, case_sensitive());
}

bool PathWildcardMatch::match(std::wstring_view value, std::wstring_view pattern) const {
  return PathWildcardMatchText(value, pattern, case_sensitive());
}

const std::shared_ptr<const WildcardMatch>& SharedWildcardMatch(bool case_sensitive) {
  static const auto no_case = std::make_shared<const WildcardMatch>(false);
  static const auto with_case = std::make_shared<const WildcardMatch>(true);
  return case_sensitive ? with_case : no_case;
}

const std::shared_ptr<const PathWildcardMatch>& SharedPathWildcardMatch(bool case_sensitive) {
  static const auto no_case = std::make_shared<const PathWildcardMatch>(false);
  static const auto with_case = std::make_shared<const PathWildcardMatch>(true);
  return case_sensitive ? with_case : no_case;
}

}  // namespace VELTA::BL::Filter

namespace rete {

bool iequal::match(std::wstring_view value, std::wstring_view operand) const {
  return platform::EqualsNoCase(value, operand);
}

bool iequal::compare(const item& fact, const std::wstring& condition) const {
  std::wstring value;
  return fact.attribute(text(), value) && match(value, condition);
}

const std::shared_ptr<const iequal>& SharedIequal() {
  static const auto instance = std::make_shared<const iequal>(L"icase");
  return instance;
}

}  // namespace rete

namespace system_audit::ioc::builtin {
namespace {

int Sign(int c) {
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool AllInBmp(std::wstring_view text) {
  for (const wchar_t c : text) {
    if (static_cast<std::uint32_t>(c) > 0xFFFF) return false;
  }
  return true;
}

}  // namespace

int CompareTermTexts(std::wstring_view a, std::wstring_view b, bool case_sensitive) {
  if (!case_sensitive) return Sign(platform::CompareNoCase(a, b));
  // Characters beyond the BMP order as their surrogate pairs, as Windows'
  // UTF-16 strings do.
  if (AllInBmp(a) && AllInBmp(b)) return Sign(a.compare(b));
  return Sign(platform::ToUtf16(a).compare(platform::ToUtf16(b)));
}

bool term_predicate::compare(const rete::item& fact, const std::wstring& condition) const {
  std::wstring value;
  return fact.attribute(text(), value) && match(value, condition);
}

bool term_predicate::compare_unsigned(std::uint64_t fact, std::int64_t condition) const {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (fact <= static_cast<std::uint64_t>(kMax)) {
    return compare(static_cast<std::int64_t>(fact), condition);
  }
  // Above every operand: any greater pair gives the verdict.
  return compare(kMax, kMax - 1);
}

bool greater_than_or_equal::match(std::wstring_view value, std::wstring_view operand) const {
  return CompareTermTexts(value, operand, case_sensitive()) >= 0;
}

bool less_than_or_equal::match(std::wstring_view value, std::wstring_view operand) const {
  return CompareTermTexts(value, operand, case_sensitive()) <= 0;
}

bool matches::match(std::wstring_view value, std::wstring_view pattern) const {
  return VELTA::BL::WildcardMatchText(value, pattern, case_sensitive());
}

const std::shared_ptr<const greater_than_or_equal>& SharedGreaterThanOrEqual() {
  static const auto instance = std::make_shared<const greater_than_or_equal>(L"grtoreq", false);
  return instance;
}

const std::shared_ptr<const less_than_or_equal>& SharedLessThanOrEqual() {
  static const auto instance = std::make_shared<const less_than_or_equal>(L"lstoreq", false);
  return instance;
}

const std::shared_ptr<const less_than_or_equal>& SharedLessThanMatch() {
  static const auto instance = std::make_shared<const less_than_or_equal>(L"LessThanMatch", false);
  return instance;
}

const std::shared_ptr<const matches>& SharedMatches() {
  static const auto instance = std::make_shared<const matches>(L"wmc", true);
  return instance;
}

}  // namespace system_audit::ioc::builtin

namespace {

// Creates every shared predicate before the entry point runs, so none is first
// built on a worker thread in the middle of a scan.
[[maybe_unused]] const bool kPredicatesCreated = [] {
  using namespace VELTA::BL::Filter;
  SharedWildcardMatch(false);
  SharedWildcardMatch(true);
  SharedPathWildcardMatch(false);
  SharedPathWildcardMatch(true);
  rete::SharedIequal();
  using namespace system_audit::ioc::builtin;
  SharedGreaterThanOrEqual();
  SharedLessThanOrEqual();
  SharedLessThanMatch();
  SharedMatches();
  return true;
}();

}  // namespace
