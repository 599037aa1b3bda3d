// Small formatters for log lines.
#pragma once

#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/text.h"

namespace VELTA::BL {

namespace detail {

template <class T>
std::string ValueText(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::wstring_view>) {
    return platform::WideToUtf8(std::wstring_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else {
    std::ostringstream out;
    out << value;
    return out.str();
  }
}

}  // namespace detail

// The text of the value an optional holds, or "<none>". Takes std::optional
// and every optional type with the same test and access (boost::optional).
// Wide text is given as UTF-8.
template <class Optional>
requires requires(const Optional& o) {
  static_cast<bool>(o);
  *o;
}
std::string OptionalToText(const Optional& value) {
  if (!value) return "<none>";
  return detail::ValueText(*value);
}

// Writes "[" then the elements separated by ", " then "]".
template <class Range>
void WriteListText(std::ostream& out, const Range& items) {
  out << '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out << ", ";
    out << item;
    first = false;
  }
  out << ']';
}

}  // namespace VELTA::BL
