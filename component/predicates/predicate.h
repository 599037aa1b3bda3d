// Named comparison predicates shared by the rule filters and the indicator terms.
// A predicate reports the name the rule texts use for it and compares a value
// against an operand (a pattern or a bound).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace VELTA::BL {

class ComparePredicate {
 public:
  ComparePredicate(std::wstring name, bool case_sensitive)
      : name_(std::move(name)), case_sensitive_(case_sensitive) {}
  virtual ~ComparePredicate() = default;
  ComparePredicate(const ComparePredicate&) = delete;
  ComparePredicate& operator=(const ComparePredicate&) = delete;

  const std::wstring& name() const { return name_; }
  bool case_sensitive() const { return case_sensitive_; }

  // True when `value` satisfies the predicate for `operand`.
  virtual bool compare(std::wstring_view value, std::wstring_view operand) const = 0;

 private:
  std::wstring name_;
  bool case_sensitive_;
};

using ComparePredicatePtr = std::shared_ptr<const ComparePredicate>;

// Wildcard match of a whole text: "*" matches any run of characters (also
// empty), "?" exactly one. Without `case_sensitive` both sides are compared in
// upper case. Runs in O(text * pattern) at worst, whatever the pattern.
bool WildcardMatchText(std::wstring_view text, std::wstring_view pattern, bool case_sensitive);

}  // namespace VELTA::BL
