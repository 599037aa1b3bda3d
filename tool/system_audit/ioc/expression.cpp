/*
 * Brings a condition tree into a disjunction of conjunctions and converts the duration, integer
 * and date texts that conditions carry. The rewrite first counts the disjuncts it would produce
 * and throws if a product exceeds the limit, before any tree is expanded. It then alternates
 * distribution and constant folding, each repeated until it reports no change, because either can
 * expose work for the other. The tree functions return new expressions and report progress through
 * a flag that they only ever set. The text converters are independent of the tree and share a
 * cursor that moves only on success.
 */
#include "tool/system_audit/ioc/expression.h"

#include <algorithm>
#include <cwctype>
#include <locale>
#include <stdexcept>
#include <typeinfo>

#include <boost/lexical_cast.hpp>

#include "rete/network.h"
#include "rete/nodes.h"
#include "tool/bl_util/winapi_util.h"
#include "tool/system/codepage.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/ioc/builtin_predicates.h"
#include "tool/system_audit/ioc/range.h"
#include "tool/system_audit/ioc/term.h"

namespace system_audit::ioc {
namespace ast {
namespace {

// Counts saturate here, at 2^40, so the sum of two capped counts stays far below the 64-bit range.
constexpr std::uint64_t kCountCap = std::uint64_t{1} << 40;

std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) { return std::min(a + b, kCountCap); }
std::uint64_t mul_capped(std::uint64_t a, std::uint64_t b) {
  // Division tests the product before it is formed: with a = 2^30 and b = 2^20, b exceeds 2^40 /
  // 2^30 = 1024, so the cap is returned and nothing overflows.
  if (a != 0 && b > kCountCap / a) return kCountCap;
  return std::min(a * b, kCountCap);
}

// Valid for AND and OR nodes only; for other alternatives std::get throws std::bad_variant_access.
// Callers test is_and or is_or first.
const expression& left_of(const expression& e) {
  if (const auto* a = std::get_if<binop<_and_>>(&e)) return a->left.get();
  return std::get<binop<_or_>>(e).left.get();
}
const expression& right_of(const expression& e) {
  if (const auto* a = std::get_if<binop<_and_>>(&e)) return a->right.get();
  return std::get<binop<_or_>>(e).right.get();
}
bool is_or(const expression& e) { return std::holds_alternative<binop<_or_>>(e); }
bool is_and(const expression& e) { return std::holds_alternative<binop<_and_>>(e); }
bool is_not(const expression& e) { return std::holds_alternative<uniop<_not_>>(e); }
const expression& operand_of(const expression& e) { return std::get<uniop<_not_>>(e).operand.get(); }

// A conjunction of plain items and constants: its negation is one negated
// conjunction of the rule network.
bool plain_conjunction(const expression& e) {
  if (std::holds_alternative<bool>(e) || std::holds_alternative<term>(e)) return true;
  // An OR or a NOT anywhere below makes the conjunction not plain.
  if (!is_and(e)) return false;
  return plain_conjunction(left_of(e)) && plain_conjunction(right_of(e));
}

// Counts disjuncts; a conjunction whose distribution would make more than
// `limit` of them throws. Alternatives side by side only add up (a list of
// hashes is as long as the document), but each conjunction over them
// multiplies.
struct disjunct_counter {
  std::uint64_t limit;

  std::uint64_t product(std::uint64_t a, std::uint64_t b) const {
    const std::uint64_t n = mul_capped(a, b);
    // With a limit of 10, two sides of 4 and 3 disjuncts give 12 and throw.
    if (n > limit) throw std::runtime_error("too many productions: " + std::to_string(n));
    return n;
  }

  std::uint64_t count(const expression& e) const {
    if (is_or(e)) return add_capped(count(left_of(e)), count(right_of(e)));
    if (is_and(e)) return product(count(left_of(e)), count(right_of(e)));
    if (is_not(e)) return negated(operand_of(e));
    return 1;
  }

  // Counts the disjuncts of NOT e without building it, by De Morgan: a negated OR multiplies, a
  // negated AND adds. NOT ((a OR b) AND c) counts 1 * 1 + 1 = 2, for (NOT a AND NOT b) OR NOT c.
  // It must treat the same cases as distribute, or the limit would be checked against the wrong
  // size.
  std::uint64_t negated(const expression& e) const {
    if (is_or(e)) return product(negated(left_of(e)), negated(right_of(e)));
    if (is_and(e)) {
      if (plain_conjunction(e)) return 1;
      return add_capped(negated(left_of(e)), negated(right_of(e)));
    }
    if (is_not(e)) return count(operand_of(e));
    return 1;
  }
};

// Splits the range in halves, so the tree's depth, and with it the recursion of the functions that
// walk it, grows with the logarithm of the operand count: five operands become 2 and 3. Operands
// are moved out of the vector. An empty range would recurse without end, which is why make_chain
// refuses it.
expression chain(std::vector<expression>& operands, std::size_t first, std::size_t last,
                 bool conjunction) {
  if (last - first == 1) return std::move(operands[first]);
  const std::size_t middle = first + (last - first) / 2;
  expression l = chain(operands, first, middle, conjunction);
  expression r = chain(operands, middle, last, conjunction);
  return conjunction ? make_and(std::move(l), std::move(r)) : make_or(std::move(l), std::move(r));
}

}  // namespace

expression make_and(expression l, expression r) {
  // The index selects the variant alternative: 2 is AND, 3 is OR, 4 is NOT. These numbers and the
  // cases in to_string must follow the variant's order.
  return expression(std::in_place_index<2>, std::move(l), std::move(r));
}
expression make_or(expression l, expression r) {
  return expression(std::in_place_index<3>, std::move(l), std::move(r));
}
expression make_not(expression e) { return expression(std::in_place_index<4>, std::move(e)); }

expression make_chain(std::vector<expression> operands, bool is_and_chain) {
  if (operands.empty()) throw std::invalid_argument("empty chain");
  return chain(operands, 0, operands.size(), is_and_chain);
}

std::uint64_t count_disjuncts(const expression& e) {
  // Counts are capped at this same limit, so no product can exceed it and the count never throws
  // for size.
  return disjunct_counter{kCountCap}.count(e);
}

// One pass that pushes ANDs below ORs and negations down to the items. Sets `changed` when it
// rewrites something and never clears it, so the caller resets it before each pass.
expression distribute(const expression& e, bool& changed) {
  if (is_or(e)) return make_or(distribute(left_of(e), changed), distribute(right_of(e), changed));
  if (is_and(e)) {
    const expression& a = left_of(e);
    const expression& b = right_of(e);
    if (is_or(a)) {
      changed = true;
      // (x OR y) AND b becomes (x AND b) OR (y AND b). b is copied into both sides, and this
      // copying is the growth that the disjunct count bounds.
      return distribute(make_or(make_and(left_of(a), b), make_and(right_of(a), b)), changed);
    }
    if (is_or(b)) {
      changed = true;
      return distribute(make_or(make_and(a, left_of(b)), make_and(a, right_of(b))), changed);
    }
    // A side may turn into an OR only now: a AND (b AND (c OR d)) leaves this pass as a AND ((b
    // AND c) OR (b AND d)), and the next pass distributes a.
    return make_and(distribute(a, changed), distribute(b, changed));
  }
  if (is_not(e)) {
    const expression& x = operand_of(e);
    if (is_or(x)) {
      changed = true;
      return distribute(make_and(make_not(left_of(x)), make_not(right_of(x))), changed);
    }
    if (is_not(x)) {
      changed = true;
      return distribute(operand_of(x), changed);
    }
    // A negated plain conjunction stays whole, matching the count of 1 in
    // disjunct_counter::negated; splitting it would add disjuncts that were not counted.
    if (is_and(x) && !plain_conjunction(x)) {
      changed = true;
      return distribute(make_or(make_not(left_of(x)), make_not(right_of(x))), changed);
    }
  }
  return e;
}

expression fold_constants(const expression& e, bool& changed) {
  if (is_and(e) || is_or(e)) {
    const bool conjunction = is_and(e);
    const expression& a = left_of(e);
    const expression& b = right_of(e);
    const bool* cb = std::get_if<bool>(&b);
    const bool* ca = std::get_if<bool>(&a);
    if (cb || ca) {
      changed = true;
      // With constants on both sides the right one is taken first and the left is folded as the
      // remainder, so false AND true still gives false.
      const bool constant = cb ? *cb : *ca;
      const expression& other = cb ? a : b;
      // AND(x, true) = x, AND(x, false) = false; OR(x, false) = x, OR(x, true) = true.
      if (constant == conjunction) return fold_constants(other, changed);
      return expression(constant);
    }
    // A constant that surfaces from a side is folded into this node on the next pass: (a OR true)
    // AND b becomes true AND b, then b.
    expression l = fold_constants(a, changed);
    expression r = fold_constants(b, changed);
    return conjunction ? make_and(std::move(l), std::move(r)) : make_or(std::move(l), std::move(r));
  }
  if (is_not(e)) {
    if (const bool* c = std::get_if<bool>(&operand_of(e))) {
      changed = true;
      return expression(!*c);
    }
    return make_not(fold_constants(operand_of(e), changed));
  }
  return e;
}

expression rewrite(expression e, std::size_t limit) {
  // Called for its exception; the count itself is not needed. It has to precede the loops, which
  // would otherwise build the oversized tree first.
  disjunct_counter{limit}.count(e);
  for (bool again = true; again;) {
    again = false;
    for (bool changed = true; changed;) {
      changed = false;
      e = distribute(e, changed);
      again = again || changed;
    }
    bool folded = false;
    for (bool changed = true; changed;) {
      changed = false;
      e = fold_constants(e, changed);
      folded = folded || changed;
    }
    // Folding a constant away can leave a negation or conjunction that the
    // distribution has not seen yet.
    again = folded;
  }
  return e;
}

std::wstring to_string(const expression& e) {
  switch (e.index()) {
    case 0:
      return std::get<bool>(e) ? L"true" : L"false";
    case 1: {
      const term& t = std::get<term>(e);
      return t.search + L" " + t.condition + L" " + t.content;
    }
    case 2:
      return L"(" + to_string(left_of(e)) + L" AND " + to_string(right_of(e)) + L")";
    case 3:
      return L"(" + to_string(left_of(e)) + L" OR " + to_string(right_of(e)) + L")";
    default:
      // Binary nodes bring their own parentheses, so a negated conjunction prints as NOT ((x AND
      // y)).
      return L"NOT (" + to_string(operand_of(e)) + L")";
  }
}

}  // namespace ast

namespace detail {
namespace {

void skip_space(const std::wstring& text, std::size_t& pos) {
  while (pos < text.size() && std::iswspace(text[pos])) ++pos;
}

// A count of at least one digit (32 bits) followed by `letter`, white space
// allowed before each; nothing is consumed when it does not match.
bool count_with_letter(const std::wstring& text, std::size_t& pos, wchar_t letter,
                       std::uint32_t& out) {
  // Works on a copy of the position, so a failed attempt leaves both `pos` and `out` untouched for
  // the next letter to be tried.
  std::size_t p = pos;
  skip_space(text, p);
  std::uint64_t value = 0;
  const std::size_t digits = p;
  while (p < text.size() && text[p] >= L'0' && text[p] <= L'9') {
    value = value * 10 + static_cast<std::uint64_t>(text[p] - L'0');
    // Checked after each digit, so the value is at most 32 bits wide before the next
    // multiplication and cannot overflow 64 bits. 4294967295 passes, 4294967296 does not.
    if (value > 0xFFFFFFFFull) return false;
    ++p;
  }
  if (p == digits) return false;
  skip_space(text, p);
  if (p >= text.size() || text[p] != letter) return false;
  out = static_cast<std::uint32_t>(value);
  pos = p + 1;
  return true;
}

bool literal(const std::wstring& text, std::size_t& pos, wchar_t letter) {
  std::size_t p = pos;
  skip_space(text, p);
  if (p >= text.size() || text[p] != letter) return false;
  pos = p + 1;
  return true;
}

}  // namespace

duration_t parse_duration(const std::wstring& text) {
  duration_t d;
  std::size_t pos = 0;
  if (!literal(text, pos, L'P'))
    throw std::runtime_error("unable to parse duration data type: " + conv_to_char(text) +
                             ", stop: " + conv_to_char(text));
  // Each part is optional, and a failed attempt consumes nothing: for "P2M" the year attempt reads
  // 2, meets M and gives up, then the month attempt reads the same 2. The calls must keep the
  // order Y, M, D.
  count_with_letter(text, pos, L'Y', d.years);
  count_with_letter(text, pos, L'M', d.months);
  count_with_letter(text, pos, L'D', d.days);
  // The T separates the two meanings of M: months before it, minutes after it.
  if (literal(text, pos, L'T')) {
    count_with_letter(text, pos, L'H', d.hours);
    count_with_letter(text, pos, L'M', d.minutes);
    count_with_letter(text, pos, L'S', d.seconds);
  }
  return d;
}

std::int64_t duration_seconds(const duration_t& d) {
  // A year counts as 365 days and a month as 30, whatever the calendar. P1M1DT1H gives 43200 +
  // 1440 + 60 = 44700 minutes, or 2682000 seconds. The fields are widened to 64 bits before
  // multiplying, so even full 32-bit counts fit.
  const std::int64_t minutes = std::int64_t{d.years} * 525600 + std::int64_t{d.months} * 43200 +
                               std::int64_t{d.days} * 1440 + std::int64_t{d.hours} * 60 +
                               std::int64_t{d.minutes};
  return minutes * 60 + d.seconds;
}

std::int64_t parse_int_content(const std::wstring& text) {
  // The whole text must be a number in range: empty text, surrounding spaces or overflow raise
  // boost::bad_lexical_cast.
  return boost::lexical_cast<std::int64_t>(text);
}

// Converts in two steps, ISO 8601 to FILETIME and then to Unix time, so that dates can be compared
// as integers; text that does not convert throws.
std::int64_t parse_date_content(const std::wstring& text) {
  std::uint64_t filetime = 0;
  if (!convertor::iso8601_to_filetime(text, filetime))
    throw std::runtime_error("unable to convert iso 8601 date to __time64_t: " + conv_to_char(text));
  return convertor::filetime_to_unix_time(filetime);
}

}  // namespace detail
}  // namespace system_audit::ioc
