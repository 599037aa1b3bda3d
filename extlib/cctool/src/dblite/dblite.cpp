/*
 * Wraps SQLite connections, compiled SQL and row reading in objects that share ownership. A
 * connection holds a counted database_handle, and commands built from it hold the same handle, so
 * the database closes when the last of them goes. A command compiles its whole SQL text into a
 * list of statements; execute runs them in order and refuses rows, while a recordset steps the
 * first as a cursor and runs the rest once. Fields read straight from the cursor's current row, so
 * they must be read before the next step. Busy answers are retried up to the handle's limit;
 * failures raise exceptions.
 */
#include "extlib/cctool/include/cctool/dblite/dblite.h"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "extlib/cctool/include/cctool/text/strconv.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"

namespace cctool::dblite {

namespace {
// The source names the wrapper's errors carry.
constexpr const char* kConnectionSource = "extlib\\cctool\\include\\cctool/dblite/connection";
constexpr const char* kCommandSource = "extlib\\cctool\\include\\cctool\\dblite\\command";
constexpr const char* kRecordsetSource = "extlib\\cctool\\include\\cctool/dblite/recordset";
}  // namespace

// The code is kept as an unsigned 32-bit number. The wrapper's own errors use -1, which therefore
// arrives as 4294967295, while SQLite's result codes arrive unchanged.
dblite_error::dblite_error(int code, const std::string& description, const char* file, int line)
    : Error(ErrorContextPtr(new ErrorContext("dblite_error", 0, static_cast<std::uint32_t>(code),
                                             description, file, line))) {}

// Builds on Error directly, not on dblite_error, so a handler for dblite_error does not catch a
// field read as the wrong type.
dblite_cast_error::dblite_cast_error(int code, const std::string& description, const char* file,
                                     int line)
    : Error(ErrorContextPtr(new ErrorContext(
          "dblite_cast_error", 0, static_cast<std::uint32_t>(code), description, file, line))) {}

namespace detail {

// One open SQLite database, shared by counted pointers. The busy limit and the progress budget
// live here, so they apply to every connection copy and command on the handle. The count is a
// plain integer, so the holders must stay on one thread at a time.
struct database_handle : util::ref_counter_impl<util::ref_counter_basic_strategy> {
  explicit database_handle(sqlite3* db) : db(db) {}
  ~database_handle() override {
    // Statements are finalized before their database handle is released;
    // close_v2 still lets a forgotten one finish before the file is closed.
    sqlite3_close_v2(db);
  }
  sqlite3* db;
  // Longest time RetryWhileBusy goes on repeating an operation; read once at the start of each
  // operation.
  std::chrono::milliseconds busy_limit = default_busy_limit;
  // Progress calls left to the compiled text under way; negative: no budget.
  int progress_budget = -1;
  // Counted down by SpendProgress and refilled from progress_budget by restart_budget when a
  // command or recordset starts its run.
  int progress_left = 0;
  void restart_budget() { progress_left = progress_budget; }
};

// Owns one compiled statement. Records are held by unique_ptr, so their addresses stay fixed while
// the list grows, and a recordset can keep a plain pointer to its current one.
struct statement_record {
  sqlite3_stmt* statement = nullptr;
  std::string text;
  // Column names, taken on the first lookup by name: a reader looks up every
  // column of every row by name.
  std::vector<std::string> columns;
  bool columns_known = false;
  // Finalizing a null statement does nothing, so a record without one may be destroyed as well.
  ~statement_record() { sqlite3_finalize(statement); }
};

// Shared by copies of a command and by the recordsets made from it. They therefore also share
// bindings and cursor positions: running one copy resets the statements the others are reading.
struct statement_list : util::ref_counter_impl<util::ref_counter_basic_strategy> {
  std::vector<std::unique_ptr<statement_record>> records;
};

}  // namespace detail

namespace {

using detail::database_handle;
using detail::statement_record;

// Runs op while the database answers busy, until the handle's limit is spent.
template <class Op>
int RetryWhileBusy(const database_handle& db, Op&& op) {
  // A steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + db.busy_limit;
  for (;;) {
    const int rc = op();
    // The low byte is the primary code, so extended busy codes count too: SQLITE_BUSY_SNAPSHOT is
    // 517, and 517 & 0xFF is 5, SQLITE_BUSY. The deadline is tested after the attempt, so the
    // operation runs at least once even with a limit of zero.
    if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string ErrorMessage(sqlite3* db) {
  return db ? sqlite3_errmsg(db) : "out of memory";
}

// SQLITE_ROW or SQLITE_DONE; anything else (busy beyond the limit included)
// raises dblite_error with the code and SQLite's message.
int Step(const database_handle& db, statement_record& record) {
  const int rc = RetryWhileBusy(db, [&] { return sqlite3_step(record.statement); });
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
  // The message is copied before the reset, since a later call on the same database may replace
  // it. The reset leaves the statement ready for another run.
  const std::string message = ErrorMessage(db.db);
  sqlite3_reset(record.statement);
  throw dblite_error(rc, message, kCommandSource, __LINE__);
}

}  // namespace

// Classifies a declared column type by its opening word, without regard to case. "VARCHAR(20)"
// gives text_class and "Integer" gives integer_class, but "unsigned int" gives unknown_class
// because the word must come first.
type_class declared_type_class(std::string_view declared_type) {
  std::string lower(declared_type);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto begins = [&](const char* word) { return lower.rfind(word, 0) == 0; };
  for (const char* word :
       {"char", "character", "varchar", "varying character", "varyingcharacter", "nvarchar",
        "national varying character", "nationalvaryingcharacter", "text", "clob"})
    if (begins(word)) return text_class;
  for (const char* word : {"integer", "int", "timestamp", "boolean"})
    if (begins(word)) return integer_class;
  for (const char* word : {"float", "numeric"})
    if (begins(word)) return float_class;
  if (begins("blob")) return blob_class;
  return unknown_class;
}

// ---- connection ------------------------------------------------------------------------------

connection::connection() = default;
connection::~connection() = default;
// Copies share the database handle instead of opening the file again, so a transaction or busy
// limit set through one is in force for all.
connection::connection(const connection&) = default;
connection& connection::operator=(const connection&) = default;

connection::connection(const std::wstring& path, int flags, int sync_mode) {
  sync_mode_ = sync_mode;
  open(path, flags, sync_mode);
}

connection::connection(const std::string& path, int flags, int sync_mode)
    : connection(conv_to_wchar(path), flags, sync_mode) {}

// Opens read-only whatever the caller wants, and puts the limits in place before any command can
// use the handle.
connection::connection(const std::wstring& path, int sync_mode, const untrusted_file& limits) {
  sync_mode_ = sync_mode;
  open_handle(path, open_readonly, sync_mode, &limits);
}

void connection::open(const std::wstring& path, int flags, int sync_mode) {
  open_handle(path, flags, sync_mode, nullptr);
}

namespace {

// Called by SQLite during a run; a nonzero result interrupts the statement. With a budget of 5 the
// first five calls return 0 and the sixth returns 1, and later calls go on returning 1 until
// restart_budget.
int SpendProgress(void* context) {
  auto* db = static_cast<database_handle*>(context);
  if (db->progress_budget < 0) return 0;
  return db->progress_left-- > 0 ? 0 : 1;
}

// Restrictions for a file someone else made; each must hold, or the file is
// not opened.
bool Restrict(database_handle& db, const untrusted_file& limits) {
  // Receives the setting in force after each call. Both the result code and this value are
  // checked, so an option that SQLite does not support or did not change also refuses the file.
  int set = 0;
  if (sqlite3_db_config(db.db, SQLITE_DBCONFIG_DEFENSIVE, 1, &set) != SQLITE_OK || set != 1)
    return false;
  // With this off, views, triggers and other schema parts of the file may not call SQL functions
  // unless these are marked harmless.
  if (sqlite3_db_config(db.db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &set) != SQLITE_OK || set != 0)
    return false;
  if (sqlite3_db_config(db.db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &set) != SQLITE_OK ||
      set != 0)
    return false;
  // Makes SQLite check cell sizes as pages are read in, so a damaged page is reported earlier. It
  // runs before the progress handler is installed and so costs nothing from the budget.
  if (sqlite3_exec(db.db, "pragma cell_size_check = on;", nullptr, nullptr, nullptr) != SQLITE_OK)
    return false;
  // A negative budget means no limit to SpendProgress, so a negative value from the caller becomes
  // 0, the tightest budget, and does not switch the limit off.
  db.progress_budget = limits.progress_budget < 0 ? 0 : limits.progress_budget;
  db.restart_budget();
  // Called about every 1000 virtual machine instructions, so a budget of 5 allows roughly 6000 per
  // run. SQLite keeps the pointer to the handle object, which must therefore stay at one address
  // while the database is open.
  sqlite3_progress_handler(db.db, 1000, &SpendProgress, &db);
  return true;
}

}  // namespace

void connection::open_handle(const std::wstring& path, int flags, int sync_mode,
                             const untrusted_file* limits) {
  // An open connection is left as it is: the new path, flags and mode are ignored without an
  // error.
  if (db_) return;
  std::string host = ":memory:";
  // The in-memory name is not a file path and goes to SQLite without translation.
  if (path != L":memory:") {
    auto host_path = platform::fs::TryToHostPath(path);
    if (!host_path)
      throw dblite_error(SQLITE_CANTOPEN, "unable to open database", kConnectionSource, __LINE__);
    host = host_path->string();
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(host.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must be closed; closing
    // null does nothing.
    sqlite3_close_v2(db);
    throw dblite_error(rc, "unable to open database", kConnectionSource, __LINE__);
  }
  // Unbounded growth of a single value or statement is refused up front.
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 256 * 1024 * 1024);
  // From here the counted handle owns the database, so an exception closes it.
  util::ref_ptr<database_handle> handle(new database_handle(db));
  if (limits && !Restrict(*handle, *limits))
    throw dblite_error(SQLITE_MISUSE, "unable to open database", kConnectionSource, __LINE__);
  db_ = handle;
  path_ = path;
  sync_mode_ = sync_mode;
  static const char* const kPragmas[] = {
      "pragma synchronous = off;", "pragma synchronous = normal;", "pragma synchronous = full;"};
  // Modes 0, 1 and 2 pick off, normal and full; any other value leaves SQLite's own default in
  // force.
  if (sync_mode >= 0 && sync_mode <= 2) command<char>(*this, kPragmas[sync_mode]).execute();
}

bool connection::is_open() const {
  return static_cast<bool>(db_);
}

// Runs the text at once: the recordset built here is already on its first row or at the end. It
// shares the temporary command's statements, which keeps them alive. Parameters must be bound on a
// command before a recordset is made from it.
recordset connection::create_command(const std::string& sql) const {
  if (!db_) throw dblite_error(-1, "database is not open", kConnectionSource, __LINE__);
  return recordset(command<char>(*this, sql));
}

recordset connection::query(const std::string& sql) const {
  return create_command(sql);
}

int connection::execute(const std::string& sql) const {
  if (!db_) throw dblite_error(-1, "database is not open", kConnectionSource, __LINE__);
  return command<char>(*this, sql).execute();
}

// Uses SQLite's default deferred mode, so locks are taken by the first statement that reads or
// writes. The transaction belongs to the handle, and a second begin inside it raises dblite_error.
void connection::begin_transaction() const {
  execute("begin transaction;");
}

void connection::commit_transaction() const {
  execute("commit transaction;");
}

void connection::rollback_transaction() const {
  execute("rollback transaction;");
}

// The value belongs to the handle, so an insert made through any copy or command on it changes the
// result; it is 0 before the first insert.
std::int64_t connection::last_insert_rowid() const {
  if (!db_) throw dblite_error(-1, "database is not open", kConnectionSource, __LINE__);
  return sqlite3_last_insert_rowid(db_->db);
}

int connection::changes() const {
  if (!db_) throw dblite_error(-1, "database is not open", kConnectionSource, __LINE__);
  return sqlite3_changes(db_->db);
}

// Has no effect on a closed connection, since the limit is stored in the handle; call it after
// opening.
void connection::set_busy_limit(std::chrono::milliseconds limit) {
  if (db_) db_->busy_limit = limit;
}

std::chrono::milliseconds connection::busy_limit() const {
  return db_ ? db_->busy_limit : default_busy_limit;
}

// Borrowed: the handle stays owned by the connection and must not be closed by the caller. Null
// when not open.
sqlite3* connection::native_handle() const {
  return db_ ? db_->db : nullptr;
}

// ---- command ---------------------------------------------------------------------------------

command<char>::command(const connection& conn, std::string sql)
    : db_(conn.db_), statements_(new detail::statement_list()), sql_(std::move(sql)) {
  if (!db_) throw dblite_error(-1, "database is not open", kConnectionSource, __LINE__);
  compile();
}

// Drops this object's shares in a fixed order. The statements are finalized only if no copy or
// recordset still holds the list.
command<char>::~command() {
  // Statements go before the database handle may close.
  statements_ = util::ref_ptr<detail::statement_list>();
  db_ = util::ref_ptr<database_handle>();
}

// A copy compiles nothing; it shares the statement list and the database handle.
command<char>::command(const command&) = default;
command<char>& command<char>::operator=(const command&) = default;

// Splits the text by letting SQLite compile one statement at a time and report where it stopped.
// "begin; delete from t;" gives two records, with the texts "begin;" and " delete from t;". All
// are compiled before any runs, so each must be valid against the schema as it stands at that
// moment.
void command<char>::compile() {
  const char* position = sql_.c_str();
  const char* const end = sql_.c_str() + sql_.size();
  while (position < end) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int rc = RetryWhileBusy(*db_, [&] {
      return sqlite3_prepare_v2(db_->db, position, static_cast<int>(end - position), &statement,
                                &tail);
    });
    if (rc != SQLITE_OK) {
      sqlite3_finalize(statement);
      throw dblite_error(rc, ErrorMessage(db_->db), kCommandSource, __LINE__);
    }
    // Text after the last statement that is only blanks or a comment gives no
    // statement; it is not kept.
    if (statement) {
      auto record = std::make_unique<statement_record>();
      record->statement = statement;
      record->text.assign(position, tail);
      statements_->records.push_back(std::move(record));
    }
    // Stops when SQLite made no headway, as at a NUL character inside the text; otherwise the loop
    // would never end.
    if (!tail || tail <= position) break;
    position = tail;
  }
}

// Runs every statement once, in order, with the current bindings. A failure stops the batch, and
// what earlier statements did stays unless the caller has a transaction to roll back. Text with no
// statements, such as a lone comment, raises an error.
int command<char>::execute() {
  if (!db_ || statements_->records.empty())
    throw dblite_error(-1, "command should be compiled", kCommandSource, __LINE__);
  db_->restart_budget();
  int changes = 0;
  for (auto* record = next_statement(nullptr); record; record = next_statement(record)) {
    // Returns a statement left midway by a recordset or an earlier run to its start; bindings
    // survive a reset.
    sqlite3_reset(record->statement);
    const int rc = Step(*db_, *record);
    // Step also accepts a row, which is an error here: a select that finds a row raises, while one
    // that finds none passes.
    if (rc != SQLITE_DONE) {
      sqlite3_reset(record->statement);
      throw dblite_error(rc, "move_next failed.", kCommandSource, __LINE__);
    }
    changes += sqlite3_changes(db_->db);
    sqlite3_reset(record->statement);
  }
  return changes;
}

// Null asks for the first statement. The result is null after the last one, and also for a record
// that is not in this list.
detail::statement_record* command<char>::next_statement(
    const detail::statement_record* statement) const {
  auto& records = statements_->records;
  if (!statement) return records.empty() ? nullptr : records.front().get();
  for (std::size_t i = 0; i + 1 < records.size(); ++i)
    if (records[i].get() == statement) return records[i + 1].get();
  return nullptr;
}

template <class Bind>
command<char>& command<char>::bind_index(int index, Bind&& bind) {
  // Binding by position reaches the first statement only; indexes start at 1, as in SQLite.
  if (statements_->records.empty())
    throw dblite_error(-1, "command should be compiled", kCommandSource, __LINE__);
  sqlite3_stmt* statement = statements_->records.front()->statement;
  // SQLite refuses to bind to a statement that is in the middle of a run, so it is reset first.
  // This ends the current row of any recordset sharing it.
  sqlite3_reset(statement);
  const int rc = bind(statement, index);
  if (rc != SQLITE_OK) throw dblite_error(rc, ErrorMessage(db_->db), kCommandSource, __LINE__);
  return *this;
}

// Sets the value in every statement that uses the name, so one call serves a whole batch. The name
// includes its prefix character, as in ":id". A name found in no statement raises SQLITE_RANGE.
template <class Bind>
command<char>& command<char>::bind_name(const char* name, Bind&& bind) {
  bool found = false;
  for (auto& record : statements_->records) {
    const int index = sqlite3_bind_parameter_index(record->statement, name);
    if (index == 0) continue;
    found = true;
    sqlite3_reset(record->statement);
    const int rc = bind(record->statement, index);
    if (rc != SQLITE_OK) throw dblite_error(rc, ErrorMessage(db_->db), kCommandSource, __LINE__);
  }
  if (!found)
    throw dblite_error(SQLITE_RANGE, std::string("no parameter ") + name, kCommandSource, __LINE__);
  return *this;
}

namespace {
auto BindInt(std::int64_t v) {
  return [v](sqlite3_stmt* s, int i) { return sqlite3_bind_int64(s, i, v); };
}
auto BindInt32(std::int32_t v) {
  return [v](sqlite3_stmt* s, int i) { return sqlite3_bind_int(s, i, v); };
}
auto BindText16(std::u16string_view v) {
  return [v](sqlite3_stmt* s, int i) {
    // The length is in bytes, so five UTF-16 units are passed as 10. SQLITE_TRANSIENT makes SQLite
    // copy the text during the call, so the caller's buffer need not outlive it.
    return sqlite3_bind_text64(s, i, reinterpret_cast<const char*>(v.data()),
                               v.size() * sizeof(char16_t), SQLITE_TRANSIENT, SQLITE_UTF16);
  };
}
auto BindDouble(double v) {
  return [v](sqlite3_stmt* s, int i) { return sqlite3_bind_double(s, i, v); };
}
auto BindText(std::string_view v) {
  return [v](sqlite3_stmt* s, int i) {
    return sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  };
}
auto BindBlob(const std::vector<std::uint8_t>& v) {
  // Holds a reference to the vector, so the binder must be used before the caller's vector goes;
  // the bind methods call it at once.
  return [&v](sqlite3_stmt* s, int i) {
    return sqlite3_bind_blob64(s, i, v.data(), v.size(), SQLITE_TRANSIENT);
  };
}
auto BindNull() {
  return [](sqlite3_stmt* s, int i) { return sqlite3_bind_null(s, i); };
}
}  // namespace

command<char>& command<char>::bind(int i, std::int64_t v) {
  return bind_index(i, BindInt(v));
}
command<char>& command<char>::bind(int i, std::int32_t v) {
  return bind_index(i, BindInt32(v));
}
command<char>& command<char>::bind(int i, double v) {
  return bind_index(i, BindDouble(v));
}
command<char>& command<char>::bind(int i, std::u16string_view v) {
  return bind_index(i, BindText16(v));
}
command<char>& command<char>::bind(int i, std::string_view v) {
  return bind_index(i, BindText(v));
}
command<char>& command<char>::bind(int i, const std::vector<std::uint8_t>& v) {
  return bind_index(i, BindBlob(v));
}
command<char>& command<char>::bind_null(int i) {
  return bind_index(i, BindNull());
}
command<char>& command<char>::bind(const char* n, std::int64_t v) {
  return bind_name(n, BindInt(v));
}
command<char>& command<char>::bind(const char* n, double v) {
  return bind_name(n, BindDouble(v));
}
command<char>& command<char>::bind(const char* n, std::string_view v) {
  return bind_name(n, BindText(v));
}
command<char>& command<char>::bind(const char* n, const std::vector<std::uint8_t>& v) {
  return bind_name(n, BindBlob(v));
}
command<char>& command<char>::bind_null(const char* n) {
  return bind_name(n, BindNull());
}

// A reset alone keeps bound values, so they are cleared separately; afterwards every parameter
// reads as NULL.
void command<char>::clear_bindings() {
  for (auto& record : statements_->records) {
    sqlite3_reset(record->statement);
    sqlite3_clear_bindings(record->statement);
  }
}

// Covers the first statement only. Entry i names parameter i + 1, and a parameter without a name
// gives an empty string. SQLite's count is the largest index, so a statement using only "?3" gives
// three entries, the first two empty.
std::vector<std::string> command<char>::parameter_names() const {
  std::vector<std::string> names;
  if (statements_->records.empty()) return names;
  sqlite3_stmt* statement = statements_->records.front()->statement;
  const int count = sqlite3_bind_parameter_count(statement);
  names.reserve(static_cast<std::size_t>(count));
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(statement, i);
    names.emplace_back(name ? name : "");
  }
  return names;
}

std::size_t command<char>::statement_count() const {
  return statements_->records.size();
}

// An index past the last statement raises std::out_of_range.
const std::string& command<char>::statement_text(std::size_t i) const {
  return statements_->records.at(i)->text;
}

// ---- recordset -------------------------------------------------------------------------------

recordset::recordset(const command<char>& cmd) : command_(cmd) {
  if (!command_.db_ || command_.statements_->records.empty())
    throw dblite_error(-1, "command should be opened", kRecordsetSource, __LINE__);
  open();
}

// Steps the first statement to its first row before the rest of the batch runs, so the later
// statements run while the cursor is still open.
void recordset::open() {
  auto& records = command_.statements_->records;
  for (auto& record : records) {
    sqlite3_reset(record->statement);
    // SQLite may recompile a statement after a schema change, and the columns of a "select *" can
    // then differ, so the names are read again after reopening.
    record->columns_known = false;
  }
  // One budget covers the first row, the following statements and all later steps of this
  // recordset, because next does not refill it.
  command_.db_->restart_budget();
  current_ = command_.next_statement(nullptr);
  eof_ = false;
  move_next();
  // The following statements run once each, as a batch after the query.
  for (auto* record = command_.next_statement(current_); record;
       record = command_.next_statement(record))
    Step(*command_.db_, *record);
}

int recordset::next() {
  if (!current_) throw dblite_error(-1, "recordset should be opened", kRecordsetSource, __LINE__);
  return move_next();
}

// Returns 0 whenever it does not throw; the end of the rows shows only in eof_. Stepping again
// after the end makes SQLite start the statement over, so a caller has to stop once eof_ is set.
int recordset::move_next() {
  if (!current_) throw dblite_error(-1, "recordset should be opened", kRecordsetSource, __LINE__);
  const int rc = Step(*command_.db_, *current_);
  eof_ = rc == SQLITE_DONE;
  return 0;
}

field recordset::get_field(const std::string& name) const {
  if (auto found = find_field(name)) return *found;
  throw std::out_of_range("no column " + name);
}

// Compares names without regard to ASCII case, and the first match wins when two columns share a
// name. The field refers to the live statement and copies no value, so it shows whatever row the
// cursor is on.
std::optional<field> recordset::find_field(std::string_view name) const {
  if (!current_) throw dblite_error(-1, "recordset should be opened", kRecordsetSource, __LINE__);
  if (!current_->columns_known) {
    const int count = sqlite3_column_count(current_->statement);
    current_->columns.clear();
    for (int i = 0; i < count; ++i) {
      const char* column = sqlite3_column_name(current_->statement, i);
      current_->columns.emplace_back(column ? column : "");
    }
    current_->columns_known = true;
  }
  const auto& columns = current_->columns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].size() == name.size() &&
        sqlite3_strnicmp(columns[i].data(), name.data(), static_cast<int>(name.size())) == 0)
      return field(current_->statement, static_cast<int>(i));
  }
  return std::nullopt;
}

// Column numbers start at 0, unlike parameter indexes.
field recordset::get_field(int column) const {
  if (!current_) throw dblite_error(-1, "recordset should be opened", kRecordsetSource, __LINE__);
  if (column < 0 || column >= sqlite3_column_count(current_->statement))
    throw std::out_of_range("column index out of range");
  return field(current_->statement, column);
}

int recordset::column_count() const {
  return current_ ? sqlite3_column_count(current_->statement) : 0;
}

// ---- field -----------------------------------------------------------------------------------

type_class field::get_type_class() const {
  const int type = sqlite3_column_type(statement_, column_);
  if (type >= SQLITE_INTEGER && type <= SQLITE_BLOB) return static_cast<type_class>(type);
  const char* declared = sqlite3_column_decltype(statement_, column_);
  const type_class mapped = declared ? declared_type_class(declared) : unknown_class;
  return mapped == unknown_class ? null_class : mapped;
}

bool field::is_null() const {
  return sqlite3_column_type(statement_, column_) == SQLITE_NULL;
}

// A null reads as an empty string, so use is_null to tell the two apart. The type is checked first
// because SQLite would otherwise convert a number to text without complaint.
std::string field::get_string() const {
  if (is_null()) return {};
  if (sqlite3_column_type(statement_, column_) != SQLITE_TEXT)
    throw dblite_cast_error(-1, "wrong internal type", kRecordsetSource, __LINE__);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column_));
  // The size is asked for after the text, since fetching the text may convert it to UTF-8 and
  // change its length. Passing the size keeps NUL characters inside the value.
  return std::string(text ? text : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(statement_, column_)));
}

// Null reads as 0. A floating-point value raises dblite_cast_error and is not truncated.
std::int64_t field::get_int64() const {
  if (is_null()) return 0;
  if (sqlite3_column_type(statement_, column_) != SQLITE_INTEGER)
    throw dblite_cast_error(-1, "wrong internal type", kRecordsetSource, __LINE__);
  return sqlite3_column_int64(statement_, column_);
}

double field::get_double() const {
  if (is_null()) return 0;
  const int type = sqlite3_column_type(statement_, column_);
  // Integers are accepted as well, so a stored 3 reads as 3.0.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
    throw dblite_cast_error(-1, "wrong internal type", kRecordsetSource, __LINE__);
  return sqlite3_column_double(statement_, column_);
}

std::u16string field::get_u16string() const {
  if (is_null()) return {};
  if (sqlite3_column_type(statement_, column_) != SQLITE_TEXT)
    throw dblite_cast_error(-1, "wrong internal type", kRecordsetSource, __LINE__);
  const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(statement_, column_));
  // Counted after the text has been converted to UTF-16, and in bytes: 10 bytes make a string of
  // five units.
  const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes16(statement_, column_));
  return std::u16string(text ? text : u"", text ? bytes / sizeof(char16_t) : 0);
}

std::vector<std::uint8_t> field::get_blob() const {
  if (is_null()) return {};
  if (sqlite3_column_type(statement_, column_) != SQLITE_BLOB)
    throw dblite_cast_error(-1, "wrong internal type", kRecordsetSource, __LINE__);
  // SQLite gives a null pointer for a blob of no bytes; with size 0 the range is empty and so is
  // the result.
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column_));
  const int size = sqlite3_column_bytes(statement_, column_);
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

}  // namespace cctool::dblite
