/*
 * Holds the shared plumbing of the engine: error translation, prepared statement lifetimes, schema
 * look-ups and the process-wide table of cursor handles. A call's handle is resolved to a Cursor,
 * whose Session owns the SQLite connection and the cached statements, and SQLite or errno results
 * come back as JET codes. One mutex guards the handle table, and a version number bumped under it
 * invalidates the answer each thread remembers. Statements are guarded by a session epoch instead:
 * finalizing them bumps it, so cursors prepare theirs again at the next use.
 */
#include "platform/esent/engine.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include "platform/base/file_mode.h"
#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"

namespace platform::esent {

JET_ERR JetFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return JET_errInvalidPath;
    case EACCES:
    case EPERM:
    case EROFS:
    case EBUSY:
    case ETXTBSY:
      return JET_errFileAccessDenied;
    case ENOSPC:
    case EDQUOT:
      return JET_errDiskFull;
    case EMFILE:
    case ENFILE:
      return JET_errOutOfFileHandles;
    case ENOMEM:
      return JET_errOutOfMemory;
    default:
      return JET_errDiskIO;
  }
}

// Hashing gives a key of any length or content a file name of fixed length without separators:
// SHA-1's 20 bytes become 40 hex digits, then the suffix.
int OpenLockFile(const std::string& key, std::string_view suffix) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha1(), nullptr);
  std::filesystem::path folder = HostRunDir() / "esent";
  std::error_code ec;
  std::filesystem::create_directories(HostRunDir(), ec);
  if (!CreateDirectoryWithMode(folder, 0700)) return -1;
  std::string name = HexBytes(std::string_view(reinterpret_cast<const char*>(digest), size));
  name += suffix;
  // Without O_EXCL or O_TRUNC, an existing file is opened as it stands, so everyone naming the
  // same key and suffix reaches the same file.
  return OpenWithMode(folder / name, O_RDWR | O_CREAT, 0600);
}

JET_ERR JetFromSqlite(int rc) {
  // The low byte is the primary result code, so extended codes fall into the same cases:
  // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY.
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return JET_errSuccess;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return JET_errWriteConflict;
    case SQLITE_NOMEM:
      return JET_errOutOfMemory;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return JET_errDatabaseCorrupted;
    case SQLITE_FULL:
      return JET_errDiskFull;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return JET_errPermissionDenied;
    case SQLITE_CANTOPEN:
      return JET_errFileAccessDenied;
    case SQLITE_CONSTRAINT:
      return JET_errKeyDuplicate;
    default:
      return JET_errDiskIO;
  }
}

// Keeps SQL NULL (nullopt) apart from a zero-length value (an empty string). SQLite returns a null
// pointer for a zero-length blob, so the size is tested before the pointer is used.
std::optional<std::string> Statement::Blob(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (size <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string Statement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  // Asked after sqlite3_column_text, so it counts the bytes of the converted text; passing it on
  // keeps embedded NUL characters.
  int size = sqlite3_column_bytes(stmt_, column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
              : std::string();
}

// Cursors still in `cursors` are dereferenced here, so they must be alive or already removed from
// the set. Statements go first because sqlite3_close_v2 keeps a connection open while any remain.
Session::~Session() {
  FinalizeStatements();
  if (db) sqlite3_close_v2(db);
}

// Two live Statements with the same SQL share one sqlite3_stmt, and the first to leave scope
// resets it under the other. A failed prepare is not cached, so the next call tries again.
Statement Session::Prepare(const std::string& sql, int* rc) {
  auto it = statements.find(sql);
  if (it != statements.end()) {
    *rc = SQLITE_OK;
    return Statement(it->second);
  }
  sqlite3_stmt* stmt = nullptr;
  *rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt, nullptr);
  if (*rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Statement(nullptr);
  }
  statements.emplace(sql, stmt);
  return Statement(stmt);
}

sqlite3_stmt* Session::PrepareOwn(const std::string& sql, int* rc) {
  sqlite3_stmt* stmt = nullptr;
  *rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt, nullptr);
  if (*rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return stmt;
}

// Steps once, so a first row counts as success just as completion does. The result is mapped
// before `stmt` is reset on return.
JET_ERR Session::Run(const std::string& sql) {
  int rc = SQLITE_OK;
  Statement stmt = Prepare(sql, &rc);
  if (stmt.get()) rc = stmt.Step();
  return JetFromSqlite(rc);
}

JET_ERR Session::Exec(const std::string& sql) {
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  return JetFromSqlite(rc);
}

void Session::StopScans() {
  for (Cursor* cursor : cursors) cursor->StopScan();
}

void Session::FinalizeStatements() {
  // Must precede any finalizing: stopping a scan saves the current record's columns and key, which
  // may still exist only in the running statement's row.
  StopScans();
  for (Cursor* cursor : cursors) cursor->FinalizeSlots();
  for (auto& spare : spare_slots) {
    for (sqlite3_stmt* stmt : spare.slots) sqlite3_finalize(stmt);
  }
  spare_slots.clear();
  for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
  statements.clear();
  // CursorStatement compares this with the cursor's slots_epoch and so never reuses a slot from
  // before this point.
  ++statements_epoch;
}

namespace {
std::atomic<std::uint64_t>& SchemaChanges() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}
}  // namespace

std::uint64_t SchemaChangeCount() {
  return SchemaChanges().load(std::memory_order_acquire);
}

void CountSchemaChange() {
  SchemaChanges().fetch_add(1, std::memory_order_acq_rel);
}

// Only the cache's references go; a cursor holding a schema through its shared_ptr keeps it.
void Session::ForgetSchemas() {
  for (auto& [path, database] : attached) {
    database.schemas.Clear();
    database.schemas.version = -1;
  }
}

// One read-only level makes everything nested in it read-only: levels {false, true, false} give
// true.
bool Session::InReadOnlyTransaction() const {
  return std::find(read_only_levels.begin(), read_only_levels.end(), true) !=
         read_only_levels.end();
}

SessionDatabase* Session::DatabaseById(JET_DBID dbid) {
  // A table's open and the look-ups of its columns name one database many
  // times in a row.
  if (last_database && last_dbid == dbid) return last_database;
  auto it = open_databases.find(dbid);
  if (it == open_databases.end()) return nullptr;
  auto db_it = attached.find(it->second);
  if (db_it == attached.end()) return nullptr;
  // Only hits are remembered. The pointer survives other attachments coming and going because
  // std::map nodes do not move, but erasing this one requires ForgetDatabaseLookup.
  last_dbid = dbid;
  last_database = &db_it->second;
  return last_database;
}

// `position` is written only when the column is found. The returned pointer lives as long as the
// schema's vector stays unchanged.
const ColumnDef* TableSchema::FindColumn(JET_COLUMNID id, std::size_t* position) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].id == id) {
      if (position) *position = i;
      return &columns[i];
    }
  }
  return nullptr;
}

const IndexDef* TableSchema::Primary() const {
  for (const auto& index : indexes) {
    if (index.primary()) return &index;
  }
  return nullptr;
}

bool TableSchema::HasAutoincrement() const {
  return std::any_of(columns.begin(), columns.end(), [](const ColumnDef& c) {
    return (c.grbit & JET_bitColumnAutoincrement) != 0;
  });
}

// A negative index means clustered order, by rowid; an index with seq 3 gives "k3".
std::string KeyColumn(const TableSchema& schema, int index) {
  if (index < 0) return "_rowid";
  return "k" + std::to_string(schema.indexes[static_cast<std::size_t>(index)].seq);
}

std::string TieColumn(const TableSchema& schema, int index) {
  if (index < 0) return "_rowid";
  const IndexDef& def = schema.indexes[static_cast<std::size_t>(index)];
  const IndexDef* primary = schema.Primary();
  // Equal keys of a secondary index follow the primary index's order.
  if (!def.unique() && primary) return "k" + std::to_string(primary->seq);
  return "_rowid";
}

namespace {

struct Handles {
  std::mutex mutex;
  std::uintptr_t next = 0x1000;
  std::map<JET_TABLEID, std::unique_ptr<Cursor>> cursors;
};

Handles& GetHandles() {
  // Never deleted, so the mutex and the map stay usable while other static objects are destroyed
  // at exit.
  static Handles* handles = new Handles();
  return *handles;
}

}  // namespace

// Bumped under the handles' mutex.
std::atomic<std::uint64_t> g_cursor_handles_version{1};
constinit thread_local LastCursor t_last_cursor;

Cursor* FindCursorLocked(JET_SESID sesid, JET_TABLEID handle) {
  auto& handles = GetHandles();
  std::lock_guard lock(handles.mutex);
  auto it = handles.cursors.find(handle);
  if (it == handles.cursors.end() || it->second->session->handle != sesid) return nullptr;
  // A relaxed load is enough here, as the version changes only under the mutex held now. Misses
  // leave the previous answer in place.
  t_last_cursor = {g_cursor_handles_version.load(std::memory_order_relaxed), sesid, handle,
                   it->second.get()};
  return it->second.get();
}

JET_TABLEID AddCursor(std::unique_ptr<Cursor> cursor) {
  auto& handles = GetHandles();
  std::lock_guard lock(handles.mutex);
  g_cursor_handles_version.fetch_add(1, std::memory_order_release);
  // Handles only count up (0x1000, 0x1001, ...), so a closed cursor's handle does not come to name
  // a later one.
  JET_TABLEID id = handles.next++;
  // Registered before the move below, which leaves `cursor` empty.
  cursor->session->cursors.insert(cursor.get());
  handles.cursors.emplace(id, std::move(cursor));
  return id;
}

void RemoveCursor(JET_TABLEID handle) {
  auto& handles = GetHandles();
  std::lock_guard lock(handles.mutex);
  auto it = handles.cursors.find(handle);
  if (it == handles.cursors.end()) return;
  g_cursor_handles_version.fetch_add(1, std::memory_order_release);
  // The session's raw pointer goes first, since the next erase destroys the cursor. Its destructor
  // runs with the mutex held and must not take it again.
  it->second->session->cursors.erase(it->second.get());
  handles.cursors.erase(it);
}

void CloseSessionCursors(Session& session, const std::string* path) {
  auto& handles = GetHandles();
  std::lock_guard lock(handles.mutex);
  for (auto it = handles.cursors.begin(); it != handles.cursors.end();) {
    Cursor* cursor = it->second.get();
    if (cursor->session == &session && (!path || cursor->db_path == *path)) {
      g_cursor_handles_version.fetch_add(1, std::memory_order_release);
      session.cursors.erase(cursor);
      // erase returns the following entry, so only the other branch advances the iterator.
      it = handles.cursors.erase(it);
    } else {
      ++it;
    }
  }
}

JET_ERR CheckWritable(const Cursor& cursor) {
  // Tested first, so a read-only cursor inside a read-only transaction reports the transaction. A
  // database no longer attached counts as not writable.
  if (cursor.session->InReadOnlyTransaction()) return JET_errTransReadOnly;
  auto it = cursor.session->attached.find(cursor.db_path);
  if (cursor.read_only || it == cursor.session->attached.end() || it->second.read_only) {
    return JET_errPermissionDenied;
  }
  return JET_errSuccess;
}

std::string HexBytes(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned, so bytes from 0x80 up do not become negative indexes: 0xAF gives kHex[10] and
  // kHex[15], "af".
  for (unsigned char c : bytes) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  return hex;
}

bool IsValidName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == ' ') return false;
  // Every call names its table (or column) this way: one table look-up per
  // character.
  static constexpr auto kAllowed = [] {
    // Starts all false, which also rejects control characters, 0x7F and every non-ASCII byte.
    std::array<bool, 256> allowed{};
    for (int c = 0x20; c <= 0x7E; ++c) allowed[static_cast<std::size_t>(c)] = true;
    for (char c : {'.', '!', '[', ']', '"', '`'}) allowed[static_cast<unsigned char>(c)] = false;
    return allowed;
  }();
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return kAllowed[static_cast<unsigned char>(c)]; });
}

std::optional<std::filesystem::path> HostPathOf(const char* windows_path) {
  if (!windows_path || !*windows_path) return std::nullopt;
  try {
    return fs::TryToHostPath(AnsiToWide(windows_path));
  } catch (const std::exception&) {
    return std::nullopt;  // text the code page cannot convert is no valid path
  }
}

}  // namespace platform::esent
