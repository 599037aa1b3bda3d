// A compiled regular expression over wide text whose matching is bounded: it
// never recurses on the machine stack, and a search that would take too many
// steps or too much memory stops with RegexLimitExceeded instead of running
// for minutes or crashing. Command-line arguments of up to 32,767 characters
// from any process reach these searches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace interpreter::services::recognition {

// A search hit a match or memory limit; what the caller does with the
// argument is its own decision.
class RegexLimitExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RegexLimits {
  // Backtracking steps of one search.
  std::uint32_t match_limit = 10'000'000;
  // Memory of one search's backtracking frames, in KiB.
  std::uint32_t heap_limit_kib = 64 * 1024;
};

// Marks, for a text, the positions where a match may begin (non-zero) and
// where it surely cannot (zero): a necessary condition from the caller who
// knows the pattern. The backtracking engine's limits apply to each start
// position on its own, so without it a text where every start fails late
// costs the square of its length.
using StartFilter = std::vector<char> (*)(std::wstring_view text);

// How the pattern is read. `perl` suits patterns whose ECMAScript and Perl
// readings agree; `ecmascript` reads outside patterns as ECMAScript does where
// the engines differ: "$" only at the end, \uhhhh escapes, a back reference to
// a group that did not take part matches empty, groups capture.
enum class RegexDialect { perl, ecmascript };

class BoundedRegex {
 public:
  // Compiles `pattern`, a pattern whose ECMAScript and Perl readings agree
  // (leftmost-first alternation, ASCII \w), case-insensitive when `icase`.
  // Throws std::invalid_argument when it does not compile.
  BoundedRegex(const std::wstring& pattern, bool icase, RegexLimits limits = {},
               StartFilter start_filter = nullptr, RegexDialect dialect = RegexDialect::perl);

  const std::wstring& pattern() const { return pattern_; }

  // Calls `on_match` with (position, length) for every match in `text`, left
  // to right and without overlap, as a regular-expression iterator over the
  // whole text visits them. Throws RegexLimitExceeded when a limit is hit.
  void ForEachMatch(std::wstring_view text,
                    const std::function<void(std::size_t, std::size_t)>& on_match) const;

  // True when the expression matches anywhere in `text` ("^" and "$" stand for
  // its ends). Throws RegexLimitExceeded when a limit is hit.
  bool Search(std::wstring_view text) const;

  // The leftmost match in `text` that begins at or after `start`, as
  // (position, length), or nullopt. The text before `start` is still seen by
  // the expression ("^" stays at the text's start). Throws RegexLimitExceeded
  // when a limit is hit.
  std::optional<std::pair<std::size_t, std::size_t>> Find(std::wstring_view text,
                                                          std::size_t start = 0) const;

 private:
  struct Compiled;
  std::wstring pattern_;
  std::shared_ptr<const Compiled> compiled_;
  StartFilter start_filter_ = nullptr;
};

}  // namespace interpreter::services::recognition
