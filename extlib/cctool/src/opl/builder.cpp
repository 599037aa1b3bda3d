#include "extlib/cctool/include/cctool/opl/builder.h"

#include <cwchar>
#include <cwctype>

namespace cctool::opl {

namespace {
const char* const kBuilderSource = "opl/builder";

// Nesting and length bounds: SQLite refuses expressions deeper than 1000, so
// no longer filter could run, and the bounds keep the recursion of parser,
// builder and rendering shallow whatever the text.
constexpr int kMaxNesting = 100;
constexpr std::size_t kMaxComparisons = 1000;

constexpr std::wstring_view kAnd = L"and";
constexpr std::wstring_view kOr = L"or";
constexpr std::wstring_view kOperators[] = {L">=", L"<=", L"!=", L"==", L"like", L">", L"<"};
constexpr std::wstring_view kInteger = L"i";
constexpr std::wstring_view kString = L"s";

wchar_t AsciiLower(wchar_t c) {
  return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
  return true;
}

bool IsNarrowSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

bool IsIdentifierChar(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
         c == L'_';
}

// Drops each backslash and keeps the character after it; an unescaped quote
// or a backslash at the very end ends the value.
std::wstring Unescape(token value) {
  std::wstring out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const wchar_t c = value[i];
    if (c == L'\'') break;
    if (c == L'\\') {
      if (++i == value.size()) break;
      out += value[i];
      continue;
    }
    out += c;
  }
  return out;
}

template <template <class> class Comparison>
std::shared_ptr<expr> Make(const field_base& field, bool integer, const std::wstring& value) {
  if (integer)
    return std::make_shared<Comparison<std::int64_t>>(field,
                                                      std::wcstoll(value.c_str(), nullptr, 10));
  return std::make_shared<Comparison<std::wstring>>(field, value);
}
}  // namespace

// ---- parser ----------------------------------------------------------------------------------

std::size_t filter_parser::skip_narrow_space(std::size_t position) const {
  while (position < text_.size() && IsNarrowSpace(text_[position])) ++position;
  return position;
}

std::size_t filter_parser::skip_wide_space(std::size_t position) const {
  while (position < text_.size() && std::iswspace(static_cast<wint_t>(text_[position]))) ++position;
  return position;
}

bool filter_parser::fail(std::size_t position) {
  if (position > furthest_) furthest_ = position;
  return false;
}

bool filter_parser::literal(std::size_t& position, std::wstring_view word) {
  const std::size_t start = skip_narrow_space(position);
  if (!StartsWithNoCase(text_.substr(start), word)) return fail(start);
  position = start + word.size();
  return true;
}

bool filter_parser::identifier(std::size_t& position, token& out) {
  const std::size_t start = skip_wide_space(position);
  std::size_t end = start;
  while (end < text_.size() && IsIdentifierChar(text_[end])) ++end;
  if (end == start) return fail(start);
  out = text_.substr(start, end - start);
  position = end;
  return true;
}

bool filter_parser::value(std::size_t& position, token& tag, token& content) {
  std::size_t p = position;
  if (literal(p, kInteger)) {
    tag = kInteger;
  } else if (literal(p, kString)) {
    tag = kString;
  } else {
    return false;
  }
  if (!literal(p, L"'")) return false;
  const std::size_t start = p;
  while (p < text_.size() && text_[p] != L'\'') p += text_[p] == L'\\' ? 2 : 1;
  if (p >= text_.size()) return fail(text_.size());
  content = text_.substr(start, p - start);
  if (tag == kInteger) {
    bool blank = true;
    for (wchar_t c : content) blank = blank && std::iswspace(static_cast<wint_t>(c));
    if (blank) return fail(start);
  }
  position = p + 1;
  return true;
}

bool filter_parser::comparison(std::size_t& position, token_stack& stack) {
  std::size_t p = position;
  token name, tag, content;
  if (!identifier(p, name)) return false;
  const token* op = nullptr;
  for (const auto& candidate : kOperators) {
    if (literal(p, candidate)) {
      op = &candidate;
      break;
    }
  }
  if (!op || !value(p, tag, content)) return false;
  if (++comparisons_ > kMaxComparisons) return fail(p);
  stack.insert(stack.end(), {name, content, tag, *op});
  position = p;
  return true;
}

bool filter_parser::term(std::size_t& position, token_stack& stack, int depth) {
  const std::size_t mark = stack.size();
  std::size_t p = position;
  if (literal(p, L"(")) {
    if (depth >= kMaxNesting) return fail(skip_narrow_space(position));
    if (!condition(p, stack, depth + 1) || !literal(p, L")")) {
      stack.resize(mark);
      return false;
    }
    position = p;
    return true;
  }
  p = position;
  if (!comparison(p, stack)) return false;
  position = p;
  return true;
}

// A keyword whose term does not follow still pushes its operator, as the
// stored filters expect: the builder then reports the incomplete term.
bool filter_parser::and_sequence(std::size_t& position, token_stack& stack, int depth) {
  if (!term(position, stack, depth)) return false;
  for (;;) {
    std::size_t p = position;
    if (!literal(p, kAnd)) return true;
    term(p, stack, depth);
    position = p;
    stack.push_back(kAnd);
  }
}

bool filter_parser::condition(std::size_t& position, token_stack& stack, int depth) {
  if (!and_sequence(position, stack, depth)) return false;
  for (;;) {
    std::size_t p = position;
    if (!literal(p, kOr)) return true;
    and_sequence(p, stack, depth);
    position = p;
    stack.push_back(kOr);
  }
}

parse_result filter_parser::condition_part(std::size_t position, token_stack& stack) {
  std::size_t p = position;
  const std::size_t mark = stack.size();
  if (literal(p, L"(") && condition(p, stack, 1) && literal(p, L")"))
    return {true, static_cast<std::ptrdiff_t>(p - position), p};
  stack.resize(mark);
  return {false, -1, p};
}

parse_result filter_parser::order_part(std::size_t position, token_stack& stack) {
  std::size_t p = position;
  token column, direction;
  if (literal(p, L"{") && identifier(p, column) && literal(p, L",") && identifier(p, direction) &&
      literal(p, L"}")) {
    stack.push_back(column);
    stack.push_back(direction);
    return {true, static_cast<std::ptrdiff_t>(p - position), p};
  }
  return {false, -1, p};
}

// ---- builder ---------------------------------------------------------------------------------

token builder::pop(const char* missing) {
  if (stack_.empty())
    throw opl_error<opl_runtime_error_type>(std::string("corrupt stack: could not read ") + missing,
                                            kBuilderSource, __LINE__);
  const token t = stack_.back();
  stack_.pop_back();
  return t;
}

expr_ptr builder::build_condition() {
  if (stack_.empty()) return nullptr;
  return build_term();
}

std::shared_ptr<expr> builder::build_term() {
  const token op = pop("a boolean function");
  if (StartsWithNoCase(op, kOr) || StartsWithNoCase(op, kAnd)) {
    const auto right = build_term();
    const auto left = build_term();
    if (StartsWithNoCase(op, kOr)) return std::make_shared<or_expr>(*left, *right);
    return std::make_shared<and_expr>(*left, *right);
  }
  const token tag = pop("a type of the right operand");
  const std::wstring value = Unescape(pop("a value of the right operand"));
  const token name = pop("a value of the left operand");
  // Identifiers are ASCII by the grammar.
  const std::string narrow(name.begin(), name.end());
  const field_base& field = mapping_.field_by_name(narrow.c_str());
  const bool integer = !tag.empty() && AsciiLower(tag[0]) == L'i';
  if (StartsWithNoCase(op, L">=")) return Make<great_eq>(field, integer, value);
  if (StartsWithNoCase(op, L"<=")) return Make<less_eq>(field, integer, value);
  if (StartsWithNoCase(op, L"==")) return Make<equal>(field, integer, value);
  if (StartsWithNoCase(op, L"!=")) return Make<not_equal>(field, integer, value);
  // Pattern matching is on text, whatever the type tag says.
  if (StartsWithNoCase(op, L"like")) return std::make_shared<like<std::wstring>>(field, value);
  if (StartsWithNoCase(op, L">")) return Make<great>(field, integer, value);
  if (StartsWithNoCase(op, L"<")) return Make<less>(field, integer, value);
  throw opl_error<opl_runtime_error_type>("corrupt stack: could not read a boolean function",
                                          kBuilderSource, __LINE__);
}

std::optional<builder::order> builder::build_order() {
  if (stack_.empty()) return std::nullopt;
  const token direction = pop("a field name");
  const token column = pop("a field name");
  const std::string narrow(column.begin(), column.end());
  order result;
  result.descending = !direction.empty() && AsciiLower(direction[0]) == L'd';
  result.field = &mapping_.field_by_name(narrow.c_str());
  return result;
}

// ---- apply -----------------------------------------------------------------------------------

invalid_filter_error::invalid_filter_error(std::size_t position, const char* file, int line)
    : opl_error("invalid filter at position " + std::to_string(position), file, line),
      position_(position) {}

filter_refinement parse_filter(const table_base& mapping, std::wstring_view text) {
  filter_refinement result;
  if (text.empty()) return result;
  filter_parser parser(text);
  token_stack condition_stack, order_stack;
  std::size_t position = 0;
  const std::size_t start = parser.skip_narrow_space(0);
  const bool has_condition = start < text.size() && text[start] == L'(';
  if (has_condition) {
    const parse_result part = parser.condition_part(0, condition_stack);
    if (!part.success) throw invalid_filter_error(parser.furthest(), kBuilderSource, __LINE__);
    position = part.position;
  }
  const bool has_order = parser.skip_wide_space(position) < text.size();
  // Blank text is not the empty filter: only "" selects every row.
  if (!has_condition && !has_order)
    throw invalid_filter_error(text.size(), kBuilderSource, __LINE__);
  if (has_order) {
    const parse_result part = parser.order_part(position, order_stack);
    if (!part.success) throw invalid_filter_error(parser.furthest(), kBuilderSource, __LINE__);
    position = parser.skip_wide_space(part.position);
    if (position < text.size()) throw invalid_filter_error(position, kBuilderSource, __LINE__);
  }
  result.condition = builder(condition_stack, mapping).build_condition();
  result.order = builder(order_stack, mapping).build_order();
  return result;
}

}  // namespace cctool::opl
