// The comparison predicates of the rule filters, the rule engine and the
// indicator terms, and the process-wide shared instances of each.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "component/predicates/predicate.h"

namespace VELTA::BL::Filter {

// "wcm": wildcard match of the whole value against the pattern operand.
class WildcardMatch : public ComparePredicate {
 public:
  explicit WildcardMatch(bool case_sensitive) : ComparePredicate(L"wcm", case_sensitive) {}
  bool match(std::wstring_view value, std::wstring_view pattern) const override;
};

// "pwcm": wildcard match of paths; "\" and "/" count as the same separator.
class PathWildcardMatch : public ComparePredicate {
 public:
  explicit PathWildcardMatch(bool case_sensitive) : ComparePredicate(L"pwcm", case_sensitive) {}
  bool match(std::wstring_view value, std::wstring_view pattern) const override;
};

// Shared instances, created before the entry point.
const std::shared_ptr<const WildcardMatch>& SharedWildcardMatch(bool case_sensitive);
const std::shared_ptr<const PathWildcardMatch>& SharedPathWildcardMatch(bool case_sensitive);

}  // namespace VELTA::BL::Filter

namespace VELTA::BL {

// A wildcard pattern prepared once for the many texts a rule tests against
// it: folded ahead, its literal runs before the first and after the last "*"
// checked first (with a single "*" they decide the match). Matches exactly as
// WildcardMatchText or PathWildcardMatchText does for the same pattern.
class CompiledWildcard {
 public:
  // How characters compare: as they are or in upper case, and whether "\"
  // and "/" count as one separator.
  enum class Rule : std::uint8_t { same, upper, path_same, path_upper };
  CompiledWildcard(std::wstring pattern, Rule rule);
  bool Match(std::wstring_view text) const;
  // True when `text` cannot match, by its length and up to two characters;
  // in line, so that most texts are ruled out without a call. False tells
  // nothing.
  bool Excludes(std::wstring_view text) const {
    if (text.size() < min_length_) return true;
    if (anchors_[0].character == 0) return false;
    if (Differs(text, anchors_[0])) return true;
    return anchors_[1].character != 0 && Differs(text, anchors_[1]);
  }

  // The compiled form of `predicate` over `pattern` when the predicate is one
  // of the shared wildcard predicates (its class exactly, as a subclass may
  // compare otherwise); else null.
  static std::unique_ptr<const CompiledWildcard> For(const rete::equality& predicate,
                                                     std::wstring pattern);

 private:
  template <class Fold>
  bool MatchWith(std::wstring_view text, Fold fold) const;

  // What Excludes reads comes first, together.
  std::size_t min_length_ = 0;  // characters other than stars
  // Literal characters every match has at fixed places, folded and ASCII
  // (a character of 0 ends the list): the last two such of the trailing run
  // (counted from the text's end), else of the leading run. An ASCII text
  // character agrees with one when it is the character or the other one
  // that folds onto it (its lower case, or "/" for "\\" in paths).
  struct Anchor {
    wchar_t character = 0;
    wchar_t other = 0;
    std::uint32_t offset = 0;
  };
  std::array<Anchor, 2> anchors_{};
  bool anchor_from_end_ = false;
  std::wstring pattern_;  // as written: the wildcards
  std::wstring folded_;   // as compared
  Rule rule_;
  std::size_t head_ = 0;  // characters before the first star (all without one)
  std::size_t tail_ = 0;  // characters after the last star
  std::size_t stars_ = 0;

  bool Differs(std::wstring_view text, const Anchor& anchor) const {
    const wchar_t c =
        anchor_from_end_ ? text[text.size() - 1 - anchor.offset] : text[anchor.offset];
    // A character beyond ASCII may fold onto an ASCII one: left to Match.
    return static_cast<std::uint32_t>(c) < 0x80 && c != anchor.character && c != anchor.other;
  }
};

}  // namespace VELTA::BL

namespace rete {

// Equality ignoring case, under its own text ("icase" for the shared instance,
// "iequal" for the interpreter categorizer). Two instances with different texts
// are different predicates. An item is compared through its attribute named by
// the text; an item without that attribute never matches.
class iequal : public VELTA::BL::ComparePredicate {
 public:
  explicit iequal(std::wstring text = L"icase") : ComparePredicate(std::move(text), false) {}
  bool match(std::wstring_view value, std::wstring_view operand) const override;
  bool compare(const item& fact, const std::wstring& condition) const override;
  using ComparePredicate::compare;
};

// "icase".
const std::shared_ptr<const iequal>& SharedIequal();

}  // namespace rete

namespace system_audit::ioc::builtin {

// Ordering of indicator texts: ignoring case, the platform's lstrcmpiW order;
// case-sensitive, UTF-16 code-unit order (the shorter of two equal runs is the
// smaller). Decimal texts order as texts ('10' before '9'): numbers compare
// through the integer slot, which the filters' port and size bounds use.
int CompareTermTexts(std::wstring_view a, std::wstring_view b, bool case_sensitive);

// The indicator predicates read an item through its attribute named by the
// predicate's text (the document path the condition tests); an item without it
// never matches. Their integer verdicts depend only on how the two numbers
// order, so an unsigned value above the signed range gets the verdict of a
// value greater than the operand (a text-only predicate still raises).
class term_predicate : public VELTA::BL::ComparePredicate {
 public:
  using ComparePredicate::ComparePredicate;
  bool compare(const rete::item& fact, const std::wstring& condition) const override;
  bool compare_unsigned(std::uint64_t fact, std::int64_t condition) const override;
  using ComparePredicate::compare;
};

// value >= operand.
class greater_than_or_equal : public term_predicate {
 public:
  greater_than_or_equal(std::wstring name, bool case_sensitive)
      : term_predicate(std::move(name), case_sensitive) {}
  bool match(std::wstring_view value, std::wstring_view operand) const override;
  bool compare(std::int64_t fact, std::int64_t condition) const override {
    return fact >= condition;
  }
  using term_predicate::compare;
};

// value <= operand.
class less_than_or_equal : public term_predicate {
 public:
  less_than_or_equal(std::wstring name, bool case_sensitive)
      : term_predicate(std::move(name), case_sensitive) {}
  bool match(std::wstring_view value, std::wstring_view operand) const override;
  bool compare(std::int64_t fact, std::int64_t condition) const override {
    return fact <= condition;
  }
  using term_predicate::compare;
};

// Wildcard match of an indicator value against the term's pattern. An item is
// read through its attribute named by the key, as the rule engine's pattern
// index reads it when it picks the tests an item fact may pass.
class matches : public term_predicate {
 public:
  matches(std::wstring name, bool case_sensitive)
      : term_predicate(std::move(name), case_sensitive) {}
  bool match(std::wstring_view value, std::wstring_view pattern) const override;
  using term_predicate::compare;
};

// Shared instances: "grtoreq", "lstoreq", "LessThanMatch" (not case-sensitive)
// and "wmc" (case-sensitive).
const std::shared_ptr<const greater_than_or_equal>& SharedGreaterThanOrEqual();
const std::shared_ptr<const less_than_or_equal>& SharedLessThanOrEqual();
const std::shared_ptr<const less_than_or_equal>& SharedLessThanMatch();
const std::shared_ptr<const matches>& SharedMatches();

}  // namespace system_audit::ioc::builtin
