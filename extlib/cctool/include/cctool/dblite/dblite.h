// A thin layer over SQLite: a connection owns the database, a command compiles
// one SQL text into one prepared statement per SQL statement, a recordset
// steps a command's statements and reads the columns of the current row.
// Outside values are always bound as parameters, never pasted into SQL.
// Handles are shared by plain reference counts: one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extlib/cctool/include/cctool/error.h"
#include "extlib/cctool/include/cctool/util/ref_counter.h"

struct sqlite3;
struct sqlite3_stmt;

namespace cctool::dblite {

class dblite_error : public Error {
 public:
  dblite_error(int code, const std::string& description, const char* file, int line);
  int code() const { return static_cast<int>(Error::code()); }
};

class dblite_cast_error : public Error {
 public:
  dblite_cast_error(int code, const std::string& description, const char* file, int line);
  int code() const { return static_cast<int>(Error::code()); }
};

// Open flags (SQLite's values).
inline constexpr int open_readonly = 0x1;
inline constexpr int open_readwrite = 0x2;
inline constexpr int open_create = 0x4;

// Synchronous mode index.
inline constexpr int sync_off = 0;
inline constexpr int sync_normal = 1;
inline constexpr int sync_full = 2;

// Type classes of a column value.
enum type_class {
  unknown_class = 0,
  integer_class = 1,
  float_class = 2,
  text_class = 3,
  blob_class = 4,
  null_class = 5
};

// The class a declared column type maps to ("VARCHAR(255)" text, "BIGINT" 0).
type_class declared_type_class(std::string_view declared_type);

namespace detail {
struct database_handle;
struct statement_list;
struct statement_record;
}  // namespace detail

class recordset;

// How long a busy database is waited for (1 ms between attempts) before the
// operation fails with SQLITE_BUSY.
inline constexpr std::chrono::milliseconds default_busy_limit{10000};

// What a database file made by someone else (a browser's history, say) may
// make SQLite do: no writes through the schema, no functions of its views or
// triggers, no extensions, checked cell sizes, and at most `progress_budget`
// progress calls (one per 1000 virtual-machine steps) per compiled text;
// beyond it the step fails with SQLITE_INTERRUPT.
struct untrusted_file {
  int progress_budget = 100000;
};

class connection {
 public:
  connection();
  // Windows path of the database file; ":memory:" opens an in-memory database.
  connection(const std::wstring& path, int flags, int sync_mode);
  // Path in the ANSI code page.
  connection(const std::string& path, int flags, int sync_mode);
  // Opens read-only with the restrictions of `limits`, which are in force
  // before the first statement (the synchronous pragma) runs.
  connection(const std::wstring& path, int sync_mode, const untrusted_file& limits);
  ~connection();
  connection(const connection&);
  connection& operator=(const connection&);

  // Does nothing when already open; raises dblite_error "unable to open database".
  void open(const std::wstring& path, int flags, int sync_mode);
  bool is_open() const;
  // Compiles the text and opens a recordset on it: positioned on the first
  // row of the first statement or at its end, every further statement run
  // once. "database is not open" (-1) on a closed connection.
  recordset create_command(const std::string& sql) const;
  recordset query(const std::string& sql) const;
  // Compiles and runs the text; the number of changed rows.
  int execute(const std::string& sql) const;

  // "begin transaction;", "commit transaction;", "rollback transaction;".
  void begin_transaction() const;
  void commit_transaction() const;
  void rollback_transaction() const;
  // The row id of the last successful insert on this connection.
  std::int64_t last_insert_rowid() const;
  // Rows changed by the last finished insert, update or delete.
  int changes() const;

  void set_busy_limit(std::chrono::milliseconds limit);
  std::chrono::milliseconds busy_limit() const;
  const std::wstring& path() const { return path_; }
  sqlite3* native_handle() const;

 private:
  template <class>
  friend class command;
  void open_handle(const std::wstring& path, int flags, int sync_mode,
                   const untrusted_file* limits);
  int sync_mode_ = sync_normal;
  std::wstring path_;
  util::ref_ptr<detail::database_handle> db_;
};

// The wrapper's name for a connection.
using database = connection;

template <class Char = char>
class command;

template <>
class command<char> {
 public:
  command(const connection& conn, std::string sql);
  ~command();
  command(const command&);
  command& operator=(const command&);

  // Steps every statement once, each having to finish, and sums SQLite's
  // changed-row counts. A row (100) or any other result stops the run with
  // "move_next failed." and the result as code; earlier statements keep
  // their effect.
  int execute();
  // The statement after `statement`; the first with none; none after the last.
  detail::statement_record* next_statement(const detail::statement_record* statement) const;

  // Parameters. By index (from 1) in the first statement, by name (":id",
  // "@id", "$id" as written in the SQL) in every statement that has it.
  command& bind(int index, std::int64_t value);
  command& bind(int index, std::int32_t value);
  command& bind(int index, double value);
  // UTF-16 text, handed to SQLite with its length in bytes.
  command& bind(int index, std::u16string_view text);
  command& bind(int index, std::string_view text);
  command& bind(int index, const std::vector<std::uint8_t>& blob);
  command& bind_null(int index);
  command& bind(const char* name, std::int64_t value);
  command& bind(const char* name, double value);
  command& bind(const char* name, std::string_view text);
  command& bind(const char* name, const std::vector<std::uint8_t>& blob);
  command& bind_null(const char* name);
  void clear_bindings();

  // The parameters of the first statement by index: element i names parameter
  // i + 1 as written in the SQL (":id"); anonymous ones ("?") are empty.
  std::vector<std::string> parameter_names() const;

  std::size_t statement_count() const;
  // The SQL text of statement i, as far as SQLite read it.
  const std::string& statement_text(std::size_t i) const;
  const std::string& text() const { return sql_; }

 private:
  friend class recordset;
  template <class Bind>
  command& bind_index(int index, Bind&& bind);
  template <class Bind>
  command& bind_name(const char* name, Bind&& bind);
  void compile();

  util::ref_ptr<detail::database_handle> db_;
  util::ref_ptr<detail::statement_list> statements_;
  std::string sql_;
};

// One column of the current row.
class field {
 public:
  std::string get_string() const;
  std::int64_t get_int64() const;
  double get_double() const;
  std::vector<std::uint8_t> get_blob() const;
  // Text as UTF-16 code units.
  std::u16string get_u16string() const;
  bool is_null() const;
  type_class get_type_class() const;

 private:
  friend class recordset;
  field(sqlite3_stmt* statement, int column) : statement_(statement), column_(column) {}
  sqlite3_stmt* statement_;
  int column_;
};

class recordset {
 public:
  // Opens on the command: the first statement's first row becomes current and
  // every further statement runs once.
  explicit recordset(const command<char>& cmd);
  // 0 for a row or the end; failures raise dblite_error.
  int move_next();
  // move_next on an opened recordset; "recordset should be opened" (-1) else.
  int next();
  bool eof() const { return eof_; }
  // Column by name, without regard to case; std::out_of_range for none.
  field get_field(const std::string& name) const;
  // The same lookup that answers an absent column with nullopt.
  std::optional<field> find_field(std::string_view name) const;
  field get_field(int column) const;
  int column_count() const;

 private:
  void open();
  command<char> command_;
  detail::statement_record* current_ = nullptr;
  bool eof_ = false;
};

}  // namespace cctool::dblite
