// The filter language of store queries. A filter text is a parenthesised
// condition of comparisons joined by "and" and "or", optionally followed by an
// order part "{column, direction}":
//   (status == i'105' or name like s'%a%' and level >= i'2') {time, desc}
// A recursive-descent parser pushes the tokens of each part onto a stack in
// postfix order; the builder pops a stack into an expression of the object
// layer or an order. Values reach SQL only as bound parameters and column
// names only as the mapping spells them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extlib/cctool/include/cctool/opl/dstypes.h"
#include "extlib/cctool/include/cctool/opl/query.h"
#include "extlib/cctool/include/cctool/opl/schema.h"

namespace cctool::opl {

// A token views the filter text (names, values) or the parser's constants
// (type tags, operators); the text outlives the stack.
using token = std::wstring_view;
using token_stack = std::vector<token>;

struct parse_result {
  bool success = false;
  // Characters matched, -1 on failure.
  std::ptrdiff_t matched = -1;
  // Where the rule stopped.
  std::size_t position = 0;
};

class filter_parser {
 public:
  explicit filter_parser(std::wstring_view text) : text_(text) {}

  // "(" condition ")" from `position`; tokens go onto `stack`.
  parse_result condition_part(std::size_t position, token_stack& stack);
  // "{" identifier "," identifier "}" from `position`.
  parse_result order_part(std::size_t position, token_stack& stack);
  // The furthest position a rule looked at, for error reports.
  std::size_t furthest() const { return furthest_; }

  std::size_t skip_narrow_space(std::size_t position) const;
  std::size_t skip_wide_space(std::size_t position) const;

 private:
  bool condition(std::size_t& position, token_stack& stack, int depth);
  bool and_sequence(std::size_t& position, token_stack& stack, int depth);
  bool term(std::size_t& position, token_stack& stack, int depth);
  bool comparison(std::size_t& position, token_stack& stack);
  bool literal(std::size_t& position, std::wstring_view word);
  bool identifier(std::size_t& position, token& out);
  bool value(std::size_t& position, token& tag, token& content);
  bool fail(std::size_t position);

  std::wstring_view text_;
  std::size_t furthest_ = 0;
  std::size_t comparisons_ = 0;
};

class builder {
 public:
  builder(token_stack& stack, const table_base& mapping) : stack_(stack), mapping_(mapping) {}

  // The complete term on top of the stack; null for an empty stack.
  expr_ptr build_condition();

  struct order {
    bool descending = false;
    const field_base* field = nullptr;
  };
  // The order of an order part's stack; nullopt for an empty stack.
  std::optional<order> build_order();

 private:
  std::shared_ptr<expr> build_term();
  token pop(const char* missing);

  token_stack& stack_;
  const table_base& mapping_;
};

// A filter text that does not follow the grammar, has text after its order
// part, or is blank. It is never taken for the empty filter, which selects
// every row (and so, for the store's clear, removes every object).
class invalid_filter_error : public opl_error<opl_invalid_argument_error_type> {
 public:
  invalid_filter_error(std::size_t position, const char* file, int line);
  std::size_t position() const { return position_; }

 private:
  std::size_t position_;
};

// What a filter text asks of a query.
struct filter_refinement {
  expr_ptr condition;
  std::optional<builder::order> order;
};

// Parses and builds both parts; raises invalid_filter_error, the builder's
// errors and field_by_name's "not found".
filter_refinement parse_filter(const table_base& mapping, std::wstring_view text);

// Refines `q` by the filter: its condition joined with "and", its order
// replacing the query's. An empty text leaves the query alone; on any error
// the query is unchanged.
template <class R, class DBTypes>
void apply_filter(query<R, DBTypes>& q, const std::wstring& text) {
  const filter_refinement f = parse_filter(q.mapping(), text);
  if (!f.condition && !f.order) return;
  query<R, DBTypes> refined = f.condition ? q.where(*f.condition) : q;
  if (f.order) refined = refined.order_by(*f.order->field, f.order->descending);
  q = std::move(refined);
}

}  // namespace cctool::opl
