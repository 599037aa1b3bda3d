// The installer's SQL, as packages and custom actions use it, compiled into a
// SQLite statement of the package database: one table, its own column names,
// every value a bound parameter.
//
//   SELECT [DISTINCT] * | column, ... FROM table [WHERE condition] [ORDER BY column, ...]
//   INSERT INTO table [(column, ...)] VALUES (value, ...) [TEMPORARY]
//   DELETE FROM table [WHERE condition]
//
// A condition combines comparisons (=, <>, <, >, <=, >=) of columns and
// values, `column IS [NOT] NULL`, AND, OR and parentheses (at most
// kMaxQueryNesting deep). Names are plain (letters, digits, '_') or in
// backquotes, a column may be qualified by its table; values are 'text'
// (no quote inside, as the installer's own grammar has none), integers and
// '?' markers filled at MsiViewExecute. Anything else, a table that does not
// exist (or the database's own), or a column the table lacks gives no query:
// the text never reaches SQLite.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::msi::detail {

inline constexpr int kMaxQueryNesting = 64;
inline constexpr std::size_t kMaxQueryLength = 64 * 1024;

// A value of a record field or a query literal: null, integer or text.
using Value = std::variant<std::monostate, int, std::wstring>;

struct CompiledQuery {
  enum class Kind { kSelect, kInsert, kDelete };
  // What one '?' of `sql` takes: a marker of the query text (1-based) or a literal.
  struct Slot {
    int marker = 0;
    Value literal;
  };
  Kind kind = Kind::kSelect;
  std::string table;
  std::string sql;
  std::vector<Slot> slots;
  int markers = 0;
  bool temporary = false;
};

// The table's columns in order, or nothing when the database has no such table.
using ColumnsOf = std::function<std::optional<std::vector<std::string>>(const std::string& table)>;

std::optional<CompiledQuery> CompileQuery(std::wstring_view query, const ColumnsOf& columns_of);

// A table or column name quoted for a SQLite statement.
std::string QuoteName(const std::string& name);

}  // namespace platform::msi::detail
