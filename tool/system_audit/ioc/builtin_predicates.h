// The eleven comparison predicates of indicator conditions ("is", "contains",
// "matches", ...) as rule-engine predicates: text() is the document path the
// condition tests, flag() whether it is case-sensitive. `matches`,
// `greater_than_or_equal` and `less_than_or_equal` are shared with the rule
// filters and live with the shared predicates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "component/predicates/predicates.h"

namespace system_audit::ioc::builtin {

// Value and operand are identical (ignoring case: lstrcmpiW order equal).
class equal : public term_predicate {
 public:
  equal(std::wstring key, bool case_sensitive) : term_predicate(std::move(key), case_sensitive) {}
  bool match(std::wstring_view value, std::wstring_view operand) const override;
  using term_predicate::compare;
};

// The value orders after the operand as text (integers: as numbers).
class greater_than : public term_predicate {
 public:
  greater_than(std::wstring key, bool case_sensitive)
      : term_predicate(std::move(key), case_sensitive) {}
  bool match(std::wstring_view value, std::wstring_view operand) const override;
  bool compare(std::int64_t fact, std::int64_t condition) const override {
    return fact > condition;
  }
  using term_predicate::compare;
};

// The value orders before the operand as text (integers: as numbers).
class less_than : public term_predicate {
 public:
  less_than(std::wstring key, bool case_sensitive)
      : term_predicate(std::move(key), case_sensitive) {}
  bool match(std::wstring_view value, std::wstring_view operand) const override;
  bool compare(std::int64_t fact, std::int64_t condition) const override {
    return fact < condition;
  }
  using term_predicate::compare;
};

// Wildcard match of paths: "\" and "/" match each other.
class path_matches : public term_predicate {
 public:
  path_matches(std::wstring key, bool case_sensitive)
      : term_predicate(std::move(key), case_sensitive) {}
  bool match(std::wstring_view value, std::wstring_view pattern) const override;
  using term_predicate::compare;
};

// The text-only predicates: two integers raise error::win32exception 4317.
class contains : public term_predicate {
 public:
  contains(std::wstring key, bool case_sensitive)
      : term_predicate(std::move(key), case_sensitive) {}
  bool match(std::wstring_view value, std::wstring_view operand) const override;
  bool compare(std::int64_t fact, std::int64_t condition) const override;
  using term_predicate::compare;
};

class starts_with : public term_predicate {
 public:
  starts_with(std::wstring key, bool case_sensitive)
      : term_predicate(std::move(key), case_sensitive) {}
  bool match(std::wstring_view value, std::wstring_view operand) const override;
  bool compare(std::int64_t fact, std::int64_t condition) const override;
  using term_predicate::compare;
};

class ends_with : public term_predicate {
 public:
  ends_with(std::wstring key, bool case_sensitive)
      : term_predicate(std::move(key), case_sensitive) {}
  bool match(std::wstring_view value, std::wstring_view operand) const override;
  bool compare(std::int64_t fact, std::int64_t condition) const override;
  using term_predicate::compare;
};

// The operand, an ECMAScript expression from the indicator document, matches
// anywhere in the value. Matching is bounded: a search that would backtrack
// without end raises interpreter::services::recognition::RegexLimitExceeded; a
// malformed operand raises std::regex_error on every call. Compiled
// expressions are kept in a bounded process-wide cache.
class regexp : public term_predicate {
 public:
  regexp(std::wstring key, bool case_sensitive) : term_predicate(std::move(key), case_sensitive) {}
  bool match(std::wstring_view value, std::wstring_view pattern) const override;
  bool compare(std::int64_t fact, std::int64_t condition) const override;
  using term_predicate::compare;
};

}  // namespace system_audit::ioc::builtin
