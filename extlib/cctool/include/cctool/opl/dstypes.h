// The object layer's shared vocabulary: its error family, the links through
// which values move between record members and SQL statements, and the
// condition expressions whose values travel only as bound parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "extlib/cctool/include/cctool/error.h"

namespace cctool::opl {

// ---- errors ----------------------------------------------------------------------------------

struct opl_invalid_argument_error_type {
  static constexpr const char* name = "opl_invalid_argument_error";
  static constexpr std::uint32_t code = 0xFFFFFFFFu;
};
struct opl_out_of_range_error_type {
  static constexpr const char* name = "opl_out_of_range_error";
  static constexpr std::uint32_t code = 0xFFFFFFFFu;
};
struct opl_runtime_error_type {
  static constexpr const char* name = "opl_runtime_error";
  static constexpr std::uint32_t code = 0xFFFFFFFFu;
};
struct opl_unexpected_filed_type {
  static constexpr const char* name = "opl_unexpected_filed_type";
  static constexpr std::uint32_t code = 0xFFFFFFu;
};

// `file` is the layer's source name ("opl/schema", "opl/query", ...).
template <class Tag>
class opl_error : public Error {
 public:
  opl_error(const std::string& description, const char* file, int line)
      : Error(ErrorContextPtr(new ErrorContext(Tag::name, 0, Tag::code, description, file, line))) {
  }
  const std::string& description() const { return context()->description(); }
};

extern template class opl_error<opl_invalid_argument_error_type>;
extern template class opl_error<opl_out_of_range_error_type>;
extern template class opl_error<opl_runtime_error_type>;
extern template class opl_error<opl_unexpected_filed_type>;

// ---- links -----------------------------------------------------------------------------------

// A link carries the values of one record (or one condition) to or from one
// statement. It answers for each value kind it handles through typed_value<T>
// (and typed_array for byte vectors); fields and conditions find those
// interfaces by run-time type, so a link that lacks a kind is reported, not
// miscompiled.
class link {
 public:
  virtual ~link();
};

template <class T>
class typed_value {
 public:
  // Binds `value` as parameter `name`, or reads column `name` into it.
  virtual void value(const std::string& name, T& value) = 0;

 protected:
  ~typed_value() = default;
};

class typed_array {
 public:
  virtual void value(const std::string& name, std::vector<char>& value) = 0;
  virtual void value(const std::string& name, std::vector<unsigned char>& value) = 0;

 protected:
  ~typed_array() = default;
};

// The record a link works on. Binding links only read it.
template <class R>
class typed_link : public virtual link {
 public:
  explicit typed_link(R& object) : object_(&object) {}
  R& object() const { return *object_; }

 private:
  R* object_;
};

// The value kinds every link of the layer answers for.
template <class T>
inline constexpr bool is_scalar_kind =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
    std::is_same_v<T, short> || std::is_same_v<T, unsigned short> || std::is_same_v<T, int> ||
    std::is_same_v<T, unsigned int> || std::is_same_v<T, long> ||
    std::is_same_v<T, unsigned long> || std::is_same_v<T, long long> ||
    std::is_same_v<T, unsigned long long> || std::is_same_v<T, bool> ||
    std::is_same_v<T, std::string> || std::is_same_v<T, std::wstring>;
template <class T>
inline constexpr bool is_array_kind =
    std::is_same_v<T, std::vector<char>> || std::is_same_v<T, std::vector<unsigned char>>;

// Hands `value` to the link's interface for its kind; false when the link has none.
template <class T>
bool transfer_value(link& l, const std::string& name, T& value) {
  if constexpr (is_array_kind<T>) {
    auto* target = dynamic_cast<typed_array*>(&l);
    if (!target) return false;
    target->value(name, value);
  } else {
    auto* target = dynamic_cast<typed_value<T>*>(&l);
    if (!target) return false;
    target->value(name, value);
  }
  return true;
}

[[noreturn]] void throw_unknown_field_type(const std::string& name, const char* file, int line);

// ---- expressions -----------------------------------------------------------------------------

class field_base;

class expr {
 public:
  virtual ~expr();
  // The SQL text of the condition; values appear only as ":name" parameters.
  virtual std::string render() const = 0;
  virtual std::shared_ptr<expr> clone() const = 0;
  // Binds every comparison's parameter, left before right.
  virtual void bind(link& l) const = 0;
};

using expr_ptr = std::shared_ptr<const expr>;

class binary_expr : public expr {
 public:
  // Keeps clones of both operands.
  binary_expr(std::string word, const expr& left, const expr& right);
  binary_expr(const binary_expr& other);
  binary_expr& operator=(const binary_expr&) = delete;
  ~binary_expr() override;

  std::string render() const override;
  std::shared_ptr<expr> clone() const override;
  void bind(link& l) const override;

 private:
  std::string word_;
  std::shared_ptr<expr> left_;
  std::shared_ptr<expr> right_;
};

class and_expr : public binary_expr {
 public:
  and_expr(const expr& left, const expr& right) : binary_expr("and", left, right) {}
};

class or_expr : public binary_expr {
 public:
  or_expr(const expr& left, const expr& right) : binary_expr("or", left, right) {}
};

// A fresh parameter name for a comparison on `column`: column, "_" and the
// lower-case hexadecimal of a process-wide counter, so no two comparisons ever
// share a name.
std::string make_parameter_name(const std::string& column);

// column + operator + ":" + parameter; the value is bound, never rendered.
template <class T>
class oper : public expr {
 public:
  oper(const field_base& field, T value, const char* sql_operator);

  std::string render() const override { return column_ + sql_operator_ + ":" + parameter_; }
  std::shared_ptr<expr> clone() const override { return std::make_shared<oper>(*this); }
  void bind(link& l) const override {
    T copy = value_;
    if (!transfer_value(l, parameter_, copy))
      throw_unknown_field_type(parameter_, "opl/dstypes", __LINE__);
  }

  const std::string& column() const { return column_; }
  const std::string& parameter() const { return parameter_; }
  const T& value() const { return value_; }
  const char* sql_operator() const { return sql_operator_; }

 private:
  std::string column_;
  T value_;
  const char* sql_operator_;
  std::string parameter_;
};

#define CCTOOL_OPL_COMPARISON(NAME, TEXT)                                                  \
  template <class T>                                                                       \
  class NAME : public oper<T> {                                                            \
   public:                                                                                 \
    NAME(const field_base& field, T value) : oper<T>(field, std::move(value), TEXT) {}     \
    std::shared_ptr<expr> clone() const override { return std::make_shared<NAME>(*this); } \
  };

CCTOOL_OPL_COMPARISON(equal, "=")
CCTOOL_OPL_COMPARISON(not_equal, "!=")
CCTOOL_OPL_COMPARISON(great, ">")
CCTOOL_OPL_COMPARISON(great_eq, ">=")
CCTOOL_OPL_COMPARISON(less, "<")
CCTOOL_OPL_COMPARISON(less_eq, "<=")
CCTOOL_OPL_COMPARISON(like, " like ")
#undef CCTOOL_OPL_COMPARISON

extern template class oper<std::wstring>;
extern template class oper<std::int64_t>;
extern template class oper<std::int32_t>;

}  // namespace cctool::opl
