// The object layer's shared vocabulary: its error family, the links through
// which values move between record members and SQL statements, and the
// condition expressions whose values travel only as bound parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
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

// The value kinds a link can answer for, each with its index. Both byte-vector
// kinds are answered by one typed_array.
template <class T>
struct kind_of {
  static constexpr int index = -1;
};
#define CCTOOL_OPL_KIND(TYPE, INDEX)    \
  template <>                           \
  struct kind_of<TYPE> {                \
    static constexpr int index = INDEX; \
  };
CCTOOL_OPL_KIND(char, 0)
CCTOOL_OPL_KIND(signed char, 1)
CCTOOL_OPL_KIND(unsigned char, 2)
CCTOOL_OPL_KIND(short, 3)
CCTOOL_OPL_KIND(unsigned short, 4)
CCTOOL_OPL_KIND(int, 5)
CCTOOL_OPL_KIND(unsigned int, 6)
CCTOOL_OPL_KIND(long, 7)
CCTOOL_OPL_KIND(unsigned long, 8)
CCTOOL_OPL_KIND(long long, 9)
CCTOOL_OPL_KIND(unsigned long long, 10)
CCTOOL_OPL_KIND(bool, 11)
CCTOOL_OPL_KIND(std::string, 12)
CCTOOL_OPL_KIND(std::wstring, 13)
CCTOOL_OPL_KIND(std::vector<char>, 14)
CCTOOL_OPL_KIND(std::vector<unsigned char>, 14)
#undef CCTOOL_OPL_KIND
inline constexpr int array_kind = 14;

template <class T>
inline constexpr bool is_array_kind = kind_of<T>::index == array_kind;
template <class T>
inline constexpr bool is_scalar_kind = kind_of<T>::index >= 0 && !is_array_kind<T>;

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

// A link carries the values of one record (or one condition) to or from one
// statement. It answers for each value kind it handles through typed_value<T>
// (typed_array for byte vectors), looked up by kind at run time: a link that
// lacks a kind is reported, not miscompiled. The lookup is a virtual call, not
// a cross cast, since it runs for every value of every row.
class link {
 public:
  virtual ~link();

  template <class T>
  typed_value<T>* value_interface() {
    return static_cast<typed_value<T>*>(answer(kind_of<T>::index));
  }
  typed_array* array_interface() { return static_cast<typed_array*>(answer(array_kind)); }
  // The record of the given type the link works on; null for none.
  virtual void* record(const std::type_info& type);

 protected:
  // The interface for kind `kind`; null when the link does not answer for it.
  virtual void* answer(int kind);
};

// A link answering for the kinds Ts.
template <class... Ts>
class value_link : public virtual link, public typed_value<Ts>... {
 protected:
  void* answer(int kind) override {
    void* found = nullptr;
    ((kind == kind_of<Ts>::index ? void(found = static_cast<typed_value<Ts>*>(this)) : void()),
     ...);
    return found;
  }
};

// The record a link works on. Binding links only read it.
template <class R>
class typed_link : public virtual link {
 public:
  explicit typed_link(R& object) : object_(&object) {}
  R& object() const { return *object_; }
  void* record(const std::type_info& type) override {
    return type == typeid(R) ? object_ : nullptr;
  }

 private:
  R* object_;
};

// Hands `value` to the link's interface for its kind; false when the link has none.
template <class T>
bool transfer_value(link& l, const std::string& name, T& value) {
  if constexpr (is_array_kind<T>) {
    typed_array* target = l.array_interface();
    if (!target) return false;
    target->value(name, value);
  } else {
    typed_value<T>* target = l.value_interface<T>();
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
