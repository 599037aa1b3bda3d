// The WQL the product sends: SELECT * FROM <class> [WHERE <property> = '<value>'].
// Queries arrive as outside text, so anything beyond this form is refused as a
// whole (WBEM_E_INVALID_QUERY) instead of being read loosely.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::wmi {

// Longest query text accepted; the product's own queries are far shorter.
inline constexpr std::size_t kMaxQueryLength = 4096;
inline constexpr std::size_t kMaxNameLength = 256;

struct WqlQuery {
  std::wstring class_name;
  // The one condition, when the query has a WHERE clause.
  std::optional<std::wstring> where_property;
  std::wstring where_value;
};

// nullopt when the text is not of the supported form. Keywords compare without
// regard to case; names are [A-Za-z_][A-Za-z0-9_]*; the value is quoted with '
// or " and a backslash takes the next character as it is.
std::optional<WqlQuery> ParseWql(std::wstring_view text);

}  // namespace platform::wmi
