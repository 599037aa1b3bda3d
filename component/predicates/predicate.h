// Named comparison predicates shared by the rule filters and the indicator terms.
// A predicate reports the name the rule texts use for it and compares a value
// against an operand (a pattern or a bound).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "component/predicates/equality.h"

namespace VELTA::BL {

// Every shared predicate is a rule-engine predicate: text() is its name, flag()
// its case rule, and texts compare through match().
class ComparePredicate : public rete::equality {
 public:
  ComparePredicate(std::wstring name, bool case_sensitive)
      : name_(std::move(name)), case_sensitive_(case_sensitive) {}
  ~ComparePredicate() override = default;
  ComparePredicate(const ComparePredicate&) = delete;
  ComparePredicate& operator=(const ComparePredicate&) = delete;

  const std::wstring& name() const { return name_; }
  bool case_sensitive() const { return case_sensitive_; }

  // True when `value` satisfies the predicate for `operand`.
  virtual bool match(std::wstring_view value, std::wstring_view operand) const = 0;

  const std::wstring& text() const override { return name_; }
  bool flag() const override { return case_sensitive_; }
  bool compare(const std::wstring& fact, const std::wstring& condition) const override {
    return match(fact, condition);
  }
  // An item is compared by its display name.
  bool compare(const rete::item& fact, const std::wstring& condition) const override {
    return match(fact.name(), condition);
  }
  using rete::equality::compare;

 private:
  std::wstring name_;
  bool case_sensitive_;
};

using ComparePredicatePtr = std::shared_ptr<const ComparePredicate>;

// Wildcard match of a whole text: "*" matches any run of characters (also
// empty), "?" exactly one. Without `case_sensitive` both sides are compared in
// upper case. Runs in O(text * pattern) at worst, whatever the pattern.
bool WildcardMatchText(std::wstring_view text, std::wstring_view pattern, bool case_sensitive);
// The same for paths: "\\" and "/" match each other wherever they stand, also
// after a "*".
bool PathWildcardMatchText(std::wstring_view text, std::wstring_view pattern, bool case_sensitive);

}  // namespace VELTA::BL
