// The comparison interface of the rule engine's fields and the caller-supplied
// objects that facts can carry. It lives with the shared predicates so that the
// predicates of every layer (filters, indicator terms, rule engine) implement
// one interface and the rule engine can compare through any of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace rete {

// The object behind an item: the indicator engine puts these into facts.
struct item_object {
  virtual bool attribute(const std::wstring& name, std::wstring& value) const = 0;
  virtual std::int64_t identity() const = 0;
  virtual std::wstring name() const = 0;
  virtual ~item_object() = default;
};

// A value handle: copies share the object.
class item {
 public:
  explicit item(std::shared_ptr<const item_object> object) : object_(std::move(object)) {}

  bool attribute(const std::wstring& name, std::wstring& value) const {
    return object_->attribute(name, value);
  }
  std::int64_t identity() const { return object_->identity(); }
  std::wstring name() const { return object_->name(); }
  const std::shared_ptr<const item_object>& object() const { return object_; }

  // Two items are the same item when their identities are equal.
  friend bool operator==(const item& a, const item& b) { return a.identity() == b.identity(); }

 private:
  std::shared_ptr<const item_object> object_;
};

// A named comparison predicate. In every compare the first argument is the
// fact's value and the second the condition's value.
struct equality {
  virtual const std::wstring& text() const = 0;
  virtual bool compare(const item& fact, const std::wstring& condition) const = 0;
  virtual bool compare(const std::wstring& fact, const std::wstring& condition) const = 0;
  virtual bool compare(std::int64_t fact, std::int64_t condition) const {
    return fact == condition;
  }
  // An unsigned fact against a signed condition, both as the numbers they
  // are: 2^63 and above order after every signed value, never as negatives.
  virtual bool compare_unsigned(std::uint64_t fact, std::int64_t condition) const {
    return std::cmp_equal(fact, condition);
  }
  virtual bool flag() const = 0;
  virtual ~equality() = default;
};

}  // namespace rete
