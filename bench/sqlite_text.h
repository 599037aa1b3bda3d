// Wide text into and out of raw SQLite statements as UTF-16, the way the
// benchmarks' raw peers bind and read the store's text columns.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "platform/base/text.h"

namespace velta_bench {

inline void BindText(sqlite3_stmt* s, int index, const std::wstring& text) {
  const std::u16string utf16 = platform::ToUtf16(text);
  sqlite3_bind_text16(s, index, utf16.data(), static_cast<int>(utf16.size() * 2), SQLITE_TRANSIENT);
}

inline std::wstring ColumnText(sqlite3_stmt* s, int column) {
  const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(s, column));
  const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes16(s, column));
  return platform::FromUtf16(std::u16string_view(text ? text : u"", bytes / 2));
}

}  // namespace velta_bench
