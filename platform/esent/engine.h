// Inside of the JET substitute: instances, sessions, attached databases,
// table schemas and cursors, with the SQLite statements they run. Not for
// product code; jet.h is the interface.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/esent/jet.h"

namespace platform::esent {

inline constexpr int kPageSize = 8192;

// Maps a SQLite result code to the engine's code (busy and snapshot
// conflicts are write conflicts, a damaged file is a corrupted database).
JET_ERR JetFromSqlite(int rc);
// Maps a failed file call's errno to the engine's code: a path that does not
// lead anywhere, a file refused or in use, a full disk, too many open files,
// else a disk error.
JET_ERR JetFromErrno(int error);

// Opens (creating it owner-only) this host root's lock file for `key` under
// run/esent: "<sha1 of key><suffix>". -1 with errno on failure.
int OpenLockFile(const std::string& key, std::string_view suffix);

// A prepared statement owned by a session's cache; reset on scope exit.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  void Bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void BindBlob(int index, std::string_view bytes) {
    sqlite3_bind_blob(stmt_, index, bytes.empty() ? "" : bytes.data(),
                      static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
  // Binds bytes SQLite reads where they are: they must stay as they are
  // until the statement is reset and its bindings cleared.
  void BindBlobInPlace(int index, std::string_view bytes) {
    sqlite3_bind_blob(stmt_, index, bytes.empty() ? "" : bytes.data(),
                      static_cast<int>(bytes.size()), SQLITE_STATIC);
  }
  void BindText(int index, std::string_view text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void BindValue(int index, const std::optional<std::string>& bytes) {
    if (bytes) {
      BindBlob(index, *bytes);
    } else {
      sqlite3_bind_null(stmt_, index);
    }
  }
  int Step() { return sqlite3_step(stmt_); }
  // Keeps the statement running past this object (a cursor's open scan).
  sqlite3_stmt* Release() {
    sqlite3_stmt* stmt = stmt_;
    stmt_ = nullptr;
    return stmt;
  }
  std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::optional<std::string> Blob(int column) const;
  std::string Text(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

struct ColumnDef {
  std::string name;
  JET_COLUMNID id = 0;
  JET_COLTYP type = 0;
  JET_GRBIT grbit = 0;
  std::uint32_t cb_max = 0;
};

struct IndexSegment {
  std::size_t column = 0;  // position in TableSchema::columns
  bool descending = false;
};

struct IndexDef {
  std::string name;
  JET_GRBIT grbit = 0;
  std::string key_text;
  int seq = 0;  // the SQLite key column is "k<seq>"
  std::vector<IndexSegment> segments;
  bool primary() const { return (grbit & JET_bitIndexPrimary) != 0; }
  bool unique() const { return (grbit & (JET_bitIndexPrimary | JET_bitIndexUnique)) != 0; }
};

struct TableSchema {
  std::string name;     // as created
  std::string sql_ref;  // "<alias>"."t:<name>"
  std::vector<ColumnDef> columns;
  std::vector<IndexDef> indexes;
  const ColumnDef* FindColumn(JET_COLUMNID id, std::size_t* position = nullptr) const;
  const IndexDef* Primary() const;
  bool HasAutoincrement() const;
};

struct Instance;
struct Cursor;

// The table schemas a session read from one database's catalog. Each one is
// shared by the cursors opened on it and never changed: a schema change makes
// a new one. They hold while SQLite's schema version of the file stays the
// one they were read at; every change of the catalog changes SQLite's schema
// in the same transaction (a table, column or key column), so a change by
// this session or another one is seen by the next call that reads the
// version. Inside a transaction the snapshot holds still, so one read serves
// every call until the session's generation moves. Outside one, the version
// is read again only once a session of this process has committed a schema
// change since the last read: no other process can change the file while it
// is attached here (the attach lock), and the schemas go with the
// attachment. A rollback can bring an earlier version number back, so it
// drops them.
struct SchemaCache {
  std::int64_t version = -1;  // PRAGMA schema_version the tables were read at
  std::uint64_t checked_generation = 0;
  // SchemaChangeCount() before the last read of the version outside a
  // transaction; kUnknownChanges once a read inside one changed the tables.
  static constexpr std::uint64_t kUnknownChanges = ~std::uint64_t{0};
  std::uint64_t seen_changes = kUnknownChanges;
  std::string version_sql;
  // By upper-cased name.
  std::map<std::string, std::shared_ptr<const TableSchema>, std::less<>> tables;
  // The table found last, by the name as it was asked for: a table's open
  // and the look-ups of its columns ask for one table many times in a row.
  std::string last_name;
  std::shared_ptr<const TableSchema> last;
  void Clear() {
    tables.clear();
    last_name.clear();
    last.reset();
  }
};

// One attachment of a database file to a session's connection.
struct SessionDatabase {
  std::string alias;  // "d<n>"
  std::filesystem::path path;
  bool read_only = false;
  int open_count = 0;
  SchemaCache schemas;
};

// A key or tie-breaker value: a BLOB, or an integer for _rowid order.
struct SortValue {
  bool is_int = false;
  std::int64_t number = 0;
  std::string bytes;
};

// A record a walk read ahead of its position.
struct BufferedRecord {
  std::int64_t rowid = 0;
  SortValue key, tie;
  std::vector<std::optional<std::string>> columns;
};

// The statements of a closed cursor (or of an index a cursor left), kept for
// the next cursor on the same schema and index, with the storage its walks
// read records into (a look-up that opens the table per call allocates no
// record storage after the first).
struct SpareSlots {
  std::shared_ptr<const TableSchema> schema;
  int index = -1;
  std::vector<char> selected;  // the columns the statements read (Cursor::selected)
  std::vector<sqlite3_stmt*> slots;
  std::vector<BufferedRecord> ahead;
};

struct Session {
  JET_SESID handle = 0;
  Instance* instance = nullptr;
  sqlite3* db = nullptr;
  int depth = 0;
  std::vector<bool> read_only_levels;
  std::uint64_t generation = 1;  // bumped by every write, begin, commit and rollback
  int next_alias = 1;
  std::map<std::string, SessionDatabase> attached;  // by host path
  std::map<JET_DBID, std::string> open_databases;   // dbid -> host path
  std::set<JET_DBID> read_only_databases;           // opened with JET_bitDbReadOnly
  JET_DBID next_dbid = 1;
  std::set<Cursor*> cursors;
  std::unordered_map<std::string, sqlite3_stmt*> statements;
  std::uint64_t statements_epoch = 0;   // bumped whenever the statements are finalized
  std::vector<SpareSlots> spare_slots;  // of this epoch, newest last
  bool schema_changed = false;          // by the open transaction
  std::size_t column_info_hint = 0;     // position of the column JetGetColumnInfo found last

  ~Session();
  // A statement from the session's cache, shared by every user of the same SQL.
  Statement Prepare(const std::string& sql, int* rc);
  // A statement of the caller's own (a cursor's), finalized by the caller.
  sqlite3_stmt* PrepareOwn(const std::string& sql, int* rc);
  JET_ERR Exec(const std::string& sql);
  // Runs one statement from the cache (transaction control, run per call).
  JET_ERR Run(const std::string& sql);
  void FinalizeStatements();
  // Drops every table schema read from the catalogs (after a rollback).
  void ForgetSchemas();
  // Ends every cursor's open scan (before a commit, rollback or finalize).
  void StopScans();
  bool InReadOnlyTransaction() const;
  SessionDatabase* DatabaseById(JET_DBID dbid);
  // Drops DatabaseById's last answer; called wherever an open database id or
  // an attachment goes.
  void ForgetDatabaseLookup() { last_dbid = 0, last_database = nullptr; }
  JET_DBID last_dbid = 0;
  SessionDatabase* last_database = nullptr;
};

// Position of a cursor within its current index.
enum class PositionKind { kBeforeFirst, kAfterLast, kRecord, kDeleted, kGap };

struct Cursor {
  Session* session = nullptr;
  std::string db_path;
  std::string alias;
  std::shared_ptr<const TableSchema> schema;
  bool read_only = false;
  int index = -1;  // into schema->indexes, -1 = clustered order
  PositionKind position = PositionKind::kBeforeFirst;
  // The first record of the index, found when the cursor is next used (as
  // the engine does after an open or an index change): a caller that seeks
  // right away pays no read for it.
  bool first_pending = false;
  SortValue key, tie;  // of the current or deleted record
  std::string gap;     // the key a failed seek stopped at
  std::int64_t rowid = 0;
  std::vector<std::optional<std::string>> record;  // columns of the current record
  std::size_t retrieve_hint = 0;                   // position of the last column retrieved
  std::uint64_t record_generation = 0;
  unsigned record_data_version = 0;
  std::optional<std::string> range_lower;  // entries with key >= lower
  std::optional<std::string> range_upper;  // entries with key < upper
  std::string made_key;
  int made_segments = 0;
  bool key_made = false;
  // The record being prepared.
  bool prepared = false;
  bool prepared_insert = false;
  std::int64_t prepared_rowid = 0;
  std::string prepared_primary_key;  // of the record a replace started from
  std::vector<std::string> prepared_keys;  // every index key of that record
  std::uint64_t prepared_generation = 0;  // the session's generation at that prepare
  std::vector<std::optional<std::string>> copy;
  // Autoincrement columns by position: the value an insert took, or the value
  // the record a replace started from holds.
  std::vector<std::pair<std::size_t, std::int64_t>> autoincrements;
  // Statements of this cursor's common shapes, its own (a running scan must
  // never be stepped or reset through another cursor), valid while the
  // session's statements, the current index and the column count stay the same.
  std::uint64_t slots_epoch = ~std::uint64_t{0};
  int slots_index = -2;
  std::size_t slots_columns = 0;
  std::vector<sqlite3_stmt*> slots;
  std::uint64_t slots_selection = ~std::uint64_t{0};
  // Where a row of those statements holds the key and the tie-breaker (-1:
  // the rowid, which the statements do not read twice), the first column and
  // each column by position (-1: not read); set with the statements
  // (SetRowLayout). The statement that reads a record again by its rowid
  // reads every column, from `first_column` on.
  int key_column = -1;
  int tie_column = -1;
  int first_column = 1;
  std::vector<int> column_at;
  bool layout_partial = false;  // some column is not read
  // The columns the statements read besides the rowid, key and tie-breaker,
  // by position: every column while `selected` is empty. A cursor that has
  // landed on kLearnRecords records while its callers asked for only some of
  // the columns reads only those from then on (ESENT reads a column when it
  // is asked for); asking for another one reads the record again whole, and
  // every column from then on.
  std::vector<char> selected;
  std::vector<char> asked;  // columns retrieved while every column is read
  std::uint32_t landed = 0;  // records landed on while every column is read
  bool selection_settled = false;  // narrowed once (or found nothing to leave out)
  std::uint64_t selection_epoch = 0;  // bumped by every change of `selected`
  const TableSchema* selection_schema = nullptr;  // the schema `asked` counts columns of
  // `record` holds only the columns the statements read (nullopt for the
  // others), so a column they do not read needs the record read again whole.
  bool record_partial = false;
  // Inside a transaction the snapshot holds still, so the statement of the
  // last move keeps running and the next move in the same direction steps it.
  // While the cursor stays on the scan's row, `record` is not filled: its
  // columns are read from the statement when asked for.
  sqlite3_stmt* scan = nullptr;
  bool record_in_scan = false;
  // Likewise `key` and `tie`, read from the scan's row when first needed
  // (ReadSortFromScan) or before the scan moves on.
  bool sort_in_scan = false;
  std::size_t scan_slot = 0;
  std::uint64_t scan_generation = 0;
  std::int64_t scan_rowid = 0;
  // Outside a transaction a walk reads the records after its position in one
  // go (one snapshot). They serve the next moves in the same direction while
  // the session writes nothing, no transaction begins or ends and the index,
  // range and position stay as they were; anything else drops them.
  std::vector<BufferedRecord> ahead;  // storage kept for the next batch
  bool ahead_valid = false;
  bool ahead_in_transaction = false;  // read by a deleting walk inside a transaction
  bool ahead_partial = false;  // the records hold only the columns read
  std::size_t ahead_next = 0;   // the next record to land on
  std::size_t ahead_count = 0;  // records read
  bool ahead_complete = false;  // the read reached the end of the index or range
  std::size_t ahead_limit = 0;  // records the read asked for
  std::size_t ahead_slot = 0;
  std::uint64_t ahead_generation = 0;
  std::uint64_t ahead_epoch = 0;
  int ahead_index = -1;
  std::size_t ahead_columns = 0;
  std::int64_t ahead_rowid = 0;  // the record the next one follows

  ~Cursor();
  // Ends the running statement (keeping the current record's columns, key
  // and tie-breaker) and drops the records read ahead.
  void StopScan();
  // Fills `key` and `tie` from the running scan's row when they are still there.
  void ReadSortFromScan();
  // Finalizes the cursor's own statements.
  void FinalizeSlots();
  // Hands the cursor's statements to the session for the next cursor on the
  // same schema and index.
  void ReleaseSlots();
  // Takes the session's spare statements of this schema and index, if any.
  bool AdoptSlots();
};

// Sets the cursor's row layout for its current schema and index.
void SetRowLayout(Cursor& cursor);

// Starts the cursor's column selection over for its current schema: every
// column read, nothing learned.
void ResetSelection(Cursor& cursor);

// The statement of `slot` for this cursor, prepared from make_sql() once.
template <typename MakeSql>
Statement CursorStatement(Cursor& cursor, std::size_t slot, MakeSql make_sql, int* rc) {
  Session& session = *cursor.session;
  if (cursor.slots_epoch != session.statements_epoch || cursor.slots_index != cursor.index ||
      cursor.slots_columns != cursor.schema->columns.size() + 64 * cursor.schema->indexes.size() ||
      cursor.slots_selection != cursor.selection_epoch) {
    cursor.ReleaseSlots();
    if (cursor.selection_schema != cursor.schema.get()) ResetSelection(cursor);
    if (!cursor.AdoptSlots()) cursor.slots.assign(80, nullptr);
    cursor.slots_epoch = session.statements_epoch;
    cursor.slots_index = cursor.index;
    cursor.slots_columns = cursor.schema->columns.size() + 64 * cursor.schema->indexes.size();
    cursor.slots_selection = cursor.selection_epoch;
    SetRowLayout(cursor);
  }
  if (sqlite3_stmt* stmt = cursor.slots[slot]) {
    *rc = SQLITE_OK;
    return Statement(stmt);
  }
  sqlite3_stmt* prepared = session.PrepareOwn(make_sql(), rc);
  cursor.slots[slot] = prepared;
  return Statement(prepared);
}

struct Instance {
  std::string name;
  std::map<std::uint32_t, JET_API_PTR> numbers;
  std::map<std::uint32_t, std::string> texts;
  bool initialized = false;
  std::set<Session*> sessions;
  std::map<std::string, bool> attached;  // host path -> read-only
  // Open database ids per host path over every session, kept under the engine
  // mutex, so a detach can tell whether another session still uses the file.
  std::map<std::string, int> open_counts;
};

// Handle tables. Every call looks its objects up under one lock, so a stale
// or made-up handle gives an error instead of a crash.
std::mutex& EngineMutex();
Instance* FindInstance(JET_INSTANCE handle);

// The last session and the last cursor this thread looked up: a caller names
// the same ones at every call of a look-up or a walk, so those calls find
// them inline, without the lock. A thread's answer stays good while its
// version is the current one: bumped by every ended session (session
// handles are never handed out twice), and by every opened or closed cursor.
struct LastSession {
  std::uint64_t version = 0;
  JET_SESID handle = 0;
  Session* session = nullptr;
};
struct LastCursor {
  std::uint64_t version = 0;
  JET_SESID sesid = 0;
  JET_TABLEID handle = 0;
  Cursor* cursor = nullptr;
};
extern std::atomic<std::uint64_t> g_ended_sessions;
extern std::atomic<std::uint64_t> g_cursor_handles_version;
extern constinit thread_local LastSession t_last_session;
extern constinit thread_local LastCursor t_last_cursor;
// The look-ups under the lock, which remember their answer for the thread.
Session* FindSessionLocked(JET_SESID handle);
Cursor* FindCursorLocked(JET_SESID sesid, JET_TABLEID handle);

[[gnu::always_inline]] inline Session* FindSession(JET_SESID handle) {
  const LastSession& last = t_last_session;
  if (last.session && last.handle == handle &&
      last.version == g_ended_sessions.load(std::memory_order_acquire)) {
    return last.session;
  }
  return FindSessionLocked(handle);
}

[[gnu::always_inline]] inline Cursor* FindCursor(JET_SESID sesid, JET_TABLEID handle) {
  const LastCursor& last = t_last_cursor;
  if (last.cursor && last.handle == handle && last.sesid == sesid &&
      last.version == g_cursor_handles_version.load(std::memory_order_acquire)) {
    return last.cursor;
  }
  return FindCursorLocked(sesid, handle);
}

JET_TABLEID AddCursor(std::unique_ptr<Cursor> cursor);
void RemoveCursor(JET_TABLEID handle);
// Closes the session's cursors (on one database file when `path` is given).
void CloseSessionCursors(Session& session, const std::string* path = nullptr);
void ForgetAutoincrementCounters(const std::string& db_path);
std::filesystem::path ChkFileOf(JET_INSTANCE instance);

// Lower-case hexadecimal digits of the bytes.
std::string HexBytes(std::string_view bytes);

// Names of tables, columns and indexes: 1 to 64 printable ASCII characters,
// no leading space, none of . ! [ ] " `.
bool IsValidName(std::string_view name);

// The Windows path of a database or folder on the host; nullopt when invalid.
std::optional<std::filesystem::path> HostPathOf(const char* windows_path);

// Loads a table's schema from the database's catalog; nullptr when missing.
JET_ERR LoadSchema(Session& session, const std::string& alias, std::string_view table,
                   std::shared_ptr<TableSchema>* schema);
// Schema changes committed by the sessions of this process so far.
std::uint64_t SchemaChangeCount();
// Counts a schema change committed (after its commit).
void CountSchemaChange();
// A table's schema as the session sees it now: the one read before while the
// database's schema version stays the same, else read again.
JET_ERR FindSchema(Session& session, SessionDatabase& database, std::string_view table,
                   std::shared_ptr<const TableSchema>* schema);

// The SQL names used for a table's order: key expression and tie-breaker.
std::string KeyColumn(const TableSchema& schema, int index);
std::string TieColumn(const TableSchema& schema, int index);

// Cursor helpers shared by the schema and row code.
// JET_errTransReadOnly in a read-only transaction, JET_errPermissionDenied
// through a read-only table or database.
JET_ERR CheckWritable(const Cursor& cursor);
// Places the cursor on the first record of its index, found at its next use.
void ResetCursorToFirst(Cursor& cursor);
// Drops the prepared update, if any (every seek and move asks).
void DropUpdate(Cursor& cursor);
inline void CancelUpdate(Cursor& cursor) {
  if (cursor.prepared || !cursor.copy.empty() || !cursor.autoincrements.empty()) {
    DropUpdate(cursor);
  }
}
// After a seek or index range that succeeded: the next one needs JetMakeKey.
void ForgetSearchKey(Cursor& cursor);

// Autoincrement counters, shared by every session of the process. A counter
// is kept in the file's catalogue, and past every value the column holds: a
// counter whose column leads an index is stored only when the column's
// highest value leaves the table (the index finds it again), any other with
// each insert, so a value is never handed out twice, across a crash too.
std::int64_t NextAutoincrement(Session& session, const std::string& alias,
                               const std::string& db_path, const TableSchema& schema,
                               std::size_t position);

// Test control hooks. Every call asks for its injected failure first: the
// question costs one relaxed load while nothing is pending.
extern std::atomic<bool> g_injections_pending;
JET_ERR TakePendingInjection(std::string_view call);
inline JET_ERR TakeInjectedFailure(std::string_view call) {
  if (!g_injections_pending.load(std::memory_order_relaxed)) return JET_errSuccess;
  return TakePendingInjection(call);
}
int WriteLockTimeoutMs();
void SetWriteLockTimeoutMs(int milliseconds);
// The `nth` call of `call` from now on (1: the next) fails with the code; an
// empty name clears every injected failure and hook.
void InjectFailure(std::string_view call, JET_ERR code, int nth = 1);
// Runs `hook` at the start of the `nth` call of `call` from now on.
void InjectHook(std::string_view call, int nth, std::function<void()> hook);

}  // namespace platform::esent
