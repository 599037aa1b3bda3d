#include "extlib/cctool/include/cctool/opl/dstypes.h"

#include <atomic>

#include "extlib/cctool/include/cctool/opl/dsfields.h"
#include "extlib/cctool/include/cctool/text/strconv.h"

namespace cctool::opl {

template class opl_error<opl_invalid_argument_error_type>;
template class opl_error<opl_out_of_range_error_type>;
template class opl_error<opl_runtime_error_type>;
template class opl_error<opl_unexpected_filed_type>;

link::~link() = default;

void* link::record(const std::type_info&) {
  return nullptr;
}

void* link::answer(int) {
  return nullptr;
}
expr::~expr() = default;

void throw_unknown_field_type(const std::string& name, const char* file, int line) {
  throw opl_error<opl_unexpected_filed_type>("unknown type for field '" + name + "'", file, line);
}

binary_expr::binary_expr(std::string word, const expr& left, const expr& right)
    : word_(std::move(word)), left_(left.clone()), right_(right.clone()) {}

binary_expr::binary_expr(const binary_expr& other)
    : expr(other), word_(other.word_), left_(other.left_->clone()), right_(other.right_->clone()) {}

binary_expr::~binary_expr() = default;

std::string binary_expr::render() const {
  return "(" + left_->render() + ") " + word_ + " (" + right_->render() + ")";
}

std::shared_ptr<expr> binary_expr::clone() const {
  return std::make_shared<binary_expr>(*this);
}

void binary_expr::bind(link& l) const {
  left_->bind(l);
  right_->bind(l);
}

std::string make_parameter_name(const std::string& column) {
  // A counter rather than a clock: two comparisons made within one tick must
  // still get different names, or both would bind the same value.
  static std::atomic<std::uint64_t> next{1};
  return column + "_" + strconv::ntos_h(next.fetch_add(1, std::memory_order_relaxed));
}

template <class T>
oper<T>::oper(const field_base& field, T value, const char* sql_operator)
    : column_(field.name()),
      value_(std::move(value)),
      sql_operator_(sql_operator),
      parameter_(make_parameter_name(column_)) {}

template class oper<std::wstring>;
template class oper<std::int64_t>;
template class oper<std::int32_t>;

}  // namespace cctool::opl
