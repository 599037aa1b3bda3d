// The indicator expression of one document and its compilation into a rule
// network: the expression tree, the two rewriting passes that bring it into a
// disjunction of conjunctions, its printed form, and the network builder that
// makes one production per disjunct and one condition per indicator item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace rete {
struct equality;
class network;
}  // namespace rete

namespace system_audit::ioc {
namespace ast {

struct _and_ {};
struct _or_ {};
struct _not_ {};

// One IndicatorItem.
struct term {
  std::wstring id;
  std::wstring document;
  std::wstring search;
  std::wstring condition;
  std::wstring content_type;
  std::wstring content;
  bool preserve_case = false;
  bool negate = false;
};

template <class T>
class holder;
template <class Tag>
struct binop;
template <class Tag>
struct uniop;

// The alternatives in this order: constant, term, AND, OR, NOT.
using expression = std::variant<bool, term, binop<_and_>, binop<_or_>, uniop<_not_>>;

// An expression on the heap with value semantics: copies copy the tree.
template <class T>
class holder {
 public:
  holder(T value) : value_(std::make_unique<T>(std::move(value))) {}
  holder(const holder& other) : value_(std::make_unique<T>(*other.value_)) {}
  holder(holder&&) noexcept = default;
  holder& operator=(const holder& other) {
    value_ = std::make_unique<T>(*other.value_);
    return *this;
  }
  holder& operator=(holder&&) noexcept = default;
  ~holder();
  const T& get() const { return *value_; }
  T& get() { return *value_; }

 private:
  std::unique_ptr<T> value_;
};

template <class Tag>
struct binop {
  binop(expression l, expression r);
  holder<expression> left;
  holder<expression> right;
};

template <class Tag>
struct uniop {
  explicit uniop(expression e);
  holder<expression> operand;
};

template <class T>
holder<T>::~holder() = default;
template <class Tag>
binop<Tag>::binop(expression l, expression r) : left(std::move(l)), right(std::move(r)) {}
template <class Tag>
uniop<Tag>::uniop(expression e) : operand(std::move(e)) {}

expression make_and(expression l, expression r);
expression make_or(expression l, expression r);
expression make_not(expression e);

// One pass each; `changed` tells whether the pass rewrote something.
// Distribution: AND over OR, NOT over OR and AND (De Morgan) where the AND
// holds more than plain items, NOT(NOT(e)) to e.
expression distribute(const expression& e, bool& changed);
// Constants: AND(x, true) to x, AND(x, false) to false, OR(x, false) to x,
// OR(x, true) to true (on either side), NOT of a constant.
expression fold_constants(const expression& e, bool& changed);
// Both passes until nothing changes, as the loader runs them. Refuses with
// std::runtime_error "too many productions: " and the count an expression
// in which one conjunction would distribute into more than `limit`
// disjuncts (alternatives side by side are not limited: they are as many as
// the document has items).
expression rewrite(expression e, std::size_t limit = 4096);
// The number of disjuncts the distribution makes of `e` (saturating).
std::uint64_t count_disjuncts(const expression& e);

// "(a OR b)", "(a AND b)", "NOT (a)", "true", items as path, condition, content.
std::wstring to_string(const expression& e);

// A balanced tree of `op` over the operands, in order (empty: nothing).
expression make_chain(std::vector<expression> operands, bool is_and);

}  // namespace ast

// Item kind to the document paths its conditions test, in order of first use,
// without two paths equal ignoring case.
using document_paths = std::unordered_map<std::wstring, std::vector<std::wstring>>;

// The paths map, the join map and a third map that the hunt keeps.
struct document_paths_group {
  document_paths paths;
  document_paths joins;
  document_paths extra;
};

using predicate_store = std::vector<std::shared_ptr<rete::equality>>;

namespace detail {
struct duration_t {
  std::uint32_t years = 0;
  std::uint32_t months = 0;
  std::uint32_t days = 0;
  std::uint32_t hours = 0;
  std::uint32_t minutes = 0;
  std::uint32_t seconds = 0;
};
// ISO 8601 "P1Y2M3DT4H5M6S"; std::runtime_error "unable to parse duration
// data type: " for a text that does not start with "P".
duration_t parse_duration(const std::wstring& text);
std::int64_t duration_seconds(const duration_t& d);
// The "int" content: a signed decimal with optional sign and the locale's
// grouping; boost::bad_lexical_cast otherwise.
std::int64_t parse_int_content(const std::wstring& text);
// The "date" content in seconds since 1970.
std::int64_t parse_date_content(const std::wstring& text);
}  // namespace detail

// Builds the rule network of one document's rewritten expression: one
// production per disjunct, named by a new GUID text.
class network_builder {
 public:
  network_builder(predicate_store& store, document_paths_group& maps);
  std::unique_ptr<rete::network> build(const ast::expression& e);

 private:
  predicate_store& store_;
  document_paths_group& maps_;
};

// The identifier of a condition that only anchors a document's presence in a
// production made of negations alone; it names no indicator item.
inline constexpr wchar_t kAnchorIdentifier[] = L"#";

}  // namespace system_audit::ioc
