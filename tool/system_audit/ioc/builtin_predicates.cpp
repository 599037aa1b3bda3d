/*
 * Decides the text and integer comparisons of indicator conditions. A match picks its comparison
 * by case_sensitive(): exact on the full views, or one that ignores case. Expression operands go
 * through one process-wide cache shared by the threads that evaluate conditions, which compiles an
 * operand on first use and hands out shared ownership. The text-only predicates throw when given
 * two integers.
 */
#include "tool/system_audit/ioc/builtin_predicates.h"

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <utility>

#include "interpreter/bounded_regex.h"
#include "platform/base/text.h"
#include "tool/bl_util/find_no_case.h"
#include "tool/system/error.h"

namespace system_audit::ioc::builtin {

namespace {

constexpr char kPredicateSource[] = "tool\\system_audit\\builtin_predicates";
constexpr DWORD kNotApplicable = 4317;

using interpreter::services::recognition::BoundedRegex;
using interpreter::services::recognition::RegexDialect;

bool SameNoCase(wchar_t a, wchar_t b) {
  return platform::ToLower(a) == platform::ToLower(b);
}

// An empty prefix matches any value, since the loop then runs zero times, just as
// std::wstring_view::starts_with does in the case-sensitive branch.
bool StartsNoCase(std::wstring_view value, std::wstring_view prefix) {
  if (prefix.size() > value.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (!SameNoCase(value[i], prefix[i])) return false;
  }
  return true;
}

bool EndsNoCase(std::wstring_view value, std::wstring_view suffix) {
  // The size test has to come first: with a longer suffix the unsigned subtraction would wrap and
  // substr would throw std::out_of_range.
  return suffix.size() <= value.size() &&
         StartsNoCase(value.substr(value.size() - suffix.size()), suffix);
}

// A malformed operand, as the standard library reports one, with the bounded
// engine's explanation.
class regexp_syntax_error : public std::regex_error {
 public:
  regexp_syntax_error(std::regex_constants::error_type code, std::string message)
      : std::regex_error(code), message_(std::move(message)) {}
  // Handlers that catch std::regex_error still get the engine's text here, because what() is
  // virtual; the base is given the code alone.
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Classifies by words found in the engine's message. The first matching row wins, so a text with
// both "parenthesis" and a backslash gives error_paren; one that fits no row gives
// error_complexity. Rewording the engine's messages changes the codes.
std::regex_constants::error_type SyntaxErrorCode(const std::string& message) {
  namespace rc = std::regex_constants;
  const struct {
    const char* words;
    rc::error_type code;
  } table[] = {{"parenthesis", rc::error_paren},
               {"]", rc::error_brack},
               {"quantifier", rc::error_badrepeat},
               {"{", rc::error_brace},
               {"range out of order", rc::error_range},
               {"reference", rc::error_backref},
               {"\\", rc::error_escape}};
  for (const auto& row : table) {
    if (message.find(row.words) != std::string::npos) return row.code;
  }
  return rc::error_complexity;
}

// Compiled operands by (operand, case-sensitive). Results equal those of a
// compile per call: an expression is immutable once compiled and a malformed
// one is not kept, so it raises again on the next call.
class regex_cache {
 public:
  static constexpr std::size_t kCapacity = 256;

  // Looks up under the lock, compiles without it so that a slow compile does not block other
  // threads, then locks again to store.
  std::shared_ptr<const BoundedRegex> get(std::wstring_view pattern, bool case_sensitive) {
    Key key{std::wstring(pattern), case_sensitive};
    {
      std::lock_guard lock(mutex_);
      if (const auto it = entries_.find(key); it != entries_.end()) {
        // splice relinks the node without copying it, so the iterator kept in the map entry stays
        // valid.
        order_.splice(order_.begin(), order_, it->second.second);
        return it->second.first;
      }
    }
    std::shared_ptr<const BoundedRegex> compiled;
    try {
      compiled = std::make_shared<const BoundedRegex>(
          key.first, !case_sensitive, interpreter::services::recognition::RegexLimits{}, nullptr,
          RegexDialect::ecmascript);
    } catch (const std::invalid_argument& e) {
      // Leaves before anything is stored, which is what keeps malformed operands out of the cache.
      throw regexp_syntax_error(SyntaxErrorCode(e.what()), e.what());
    }
    std::lock_guard lock(mutex_);
    // Another thread may have stored the same key during the compile. Its entry is used; a second
    // push_front would leave a list node that no map entry refers to.
    if (const auto it = entries_.find(key); it != entries_.end()) return it->second.first;
    order_.push_front(key);
    // The list took its copy of the key one line earlier, so the key can be moved now; begin() is
    // that new node.
    entries_.emplace(std::move(key), std::make_pair(compiled, order_.begin()));
    if (entries_.size() > kCapacity) {
      // The map entry goes first because its key is read from the list's last node. A thread still
      // searching with the evicted expression keeps it alive through its shared_ptr.
      entries_.erase(order_.back());
      order_.pop_back();
    }
    return compiled;
  }

 private:
  using Key = std::pair<std::wstring, bool>;
  std::mutex mutex_;
  std::list<Key> order_;  // most recently used first
  // Each entry holds the iterator of its own node in order_, so both containers must change
  // together under mutex_.
  std::map<Key, std::pair<std::shared_ptr<const BoundedRegex>, std::list<Key>::iterator>> entries_;
};

regex_cache& Cache() {
  static regex_cache cache;
  return cache;
}

}  // namespace

namespace {

// lstrcmpiW reads its arguments as C strings: a stored terminator (a REG_SZ
// value's text keeps its own) ends the text it compares.
std::wstring_view up_to_nul(std::wstring_view text) {
  return text.substr(0, text.find(L'\0'));
}

}  // namespace

bool equal::match(std::wstring_view value, std::wstring_view operand) const {
  // A value of "abc" plus a stored terminator equals the operand "abc" when case is ignored, but
  // not in the case-sensitive branch, which compares every character.
  return case_sensitive() ? value == operand
                          : platform::CompareNoCase(up_to_nul(value), up_to_nul(operand)) == 0;
}

bool greater_than::match(std::wstring_view value, std::wstring_view operand) const {
  return CompareTermTexts(value, operand, case_sensitive()) > 0;
}

bool less_than::match(std::wstring_view value, std::wstring_view operand) const {
  return CompareTermTexts(value, operand, case_sensitive()) < 0;
}

bool path_matches::match(std::wstring_view value, std::wstring_view pattern) const {
  return VELTA::BL::PathWildcardMatchText(value, pattern, case_sensitive());
}

bool contains::match(std::wstring_view value, std::wstring_view operand) const {
  return case_sensitive() ? value.find(operand) != std::wstring_view::npos
                          : VELTA::BL::FindNoCase(value, operand) != std::wstring_view::npos;
}

bool contains::compare(std::int64_t, std::int64_t) const {
  throw error::win32exception(kNotApplicable, kPredicateSource, 71,
                              "contains operation is not applicable to int64_t arguments");
}

bool starts_with::match(std::wstring_view value, std::wstring_view operand) const {
  return case_sensitive() ? value.starts_with(operand) : StartsNoCase(value, operand);
}

bool starts_with::compare(std::int64_t, std::int64_t) const {
  throw error::win32exception(kNotApplicable, kPredicateSource, 246,
                              "starts_with operation is not applicable to int64_t arguments");
}

bool ends_with::match(std::wstring_view value, std::wstring_view operand) const {
  return case_sensitive() ? value.ends_with(operand) : EndsNoCase(value, operand);
}

bool ends_with::compare(std::int64_t, std::int64_t) const {
  throw error::win32exception(kNotApplicable, kPredicateSource, 299,
                              "ends_with operation is not applicable to int64_t arguments");
}

bool regexp::match(std::wstring_view value, std::wstring_view pattern) const {
  // The temporary shared_ptr lives until Search returns, so an eviction by another thread cannot
  // free the expression in use.
  return Cache().get(pattern, case_sensitive())->Search(value);
}

bool regexp::compare(std::int64_t, std::int64_t) const {
  throw error::win32exception(kNotApplicable, kPredicateSource, 195,
                              "regexp operation is not applicable to int64_t arguments");
}

}  // namespace system_audit::ioc::builtin
