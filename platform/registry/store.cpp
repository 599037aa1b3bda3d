/*
 * Keeps registry keys, values, key descriptors and a change log as rows of one SQLite file, with
 * keys linked to their parents by id and looked up by folded name. A Store owns one connection,
 * and its row methods run their SQL through Statement, which borrows prepared statements from the
 * connection's cache. The methods that write rows open no transaction themselves, so a caller
 * brackets related calls with Begin and Commit, and calls Rollback when one fails. Values and
 * nearest descriptors are remembered with a commit mark and used again while that mark still
 * matches. If opening fails, db_ stays null.
 */
#include "platform/registry/store.h"

#include <atomic>
#include <system_error>

#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/base/time.h"

namespace platform::registry::detail {

namespace {

// A prepared statement of the connection's cache, reset when done with; a
// statement already in use is prepared afresh and finalised.
class Statement {
 public:
  // entry_ records which kind this is: set for a cached statement, null for a private one that the
  // destructor finalises. When preparing fails stmt_ stays null and Step reports SQLITE_ERROR, so
  // callers can test the result of Step alone.
  Statement(StatementCache& cache, const char* sql) {
    auto [it, added] = cache.entries.try_emplace(sql);
    if (added) {
      if (sqlite3_prepare_v3(cache.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &it->second.stmt,
                             nullptr) != SQLITE_OK) {
        sqlite3_finalize(it->second.stmt);
        cache.entries.erase(it);
        return;
      }
    }
    if (it->second.in_use) {
      sqlite3_prepare_v2(cache.db, sql, -1, &stmt_, nullptr);
      return;
    }
    entry_ = &it->second;
    entry_->in_use = true;
    stmt_ = entry_->stmt;
  }
  ~Statement() {
    if (entry_ == nullptr) {
      sqlite3_finalize(stmt_);
      return;
    }
    // The reset ends the statement's read, which would otherwise keep its snapshot open and hold
    // back WAL checkpoints. Clearing the bindings keeps the next user from inheriting old values.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    entry_->in_use = false;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& Bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Statement& Bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int i, const std::vector<std::uint8_t>& v) {
    // A zero-length blob, not NULL, for an empty value.
    sqlite3_bind_blob(stmt_, i, v.empty() ? "" : static_cast<const void*>(v.data()),
                      static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  std::int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) {
    const auto* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::vector<std::uint8_t> Blob(int col) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
  }

 private:
  StatementCache::Entry* entry_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// UNIQUE(parent, folded) keeps siblings from differing in case alone. AUTOINCREMENT does not hand
// out a deleted row's id again, so an id held for a deleted key cannot come to mean a new one. The
// two roots have fixed ids under parent 0, which has no row. The script runs whenever a store
// opens, so its statements must be harmless to repeat.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  last_write INTEGER NOT NULL DEFAULT 0,
  UNIQUE(parent, folded));
CREATE TABLE IF NOT EXISTS vals(
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  seq INTEGER NOT NULL,
  PRIMARY KEY(key, folded));
CREATE INDEX IF NOT EXISTS vals_order ON vals(key, seq);
CREATE TABLE IF NOT EXISTS key_security(
  key INTEGER PRIMARY KEY,
  descriptor BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS changes(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL,
  kind INTEGER NOT NULL);
INSERT OR IGNORE INTO keys(id, parent, name, folded) VALUES (1, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE');
INSERT OR IGNORE INTO keys(id, parent, name, folded) VALUES (2, 0, 'HKEY_USERS', 'HKEY_USERS');
)sql";

}  // namespace

std::string Fold(std::wstring_view name) {
  return WideToUtf8(ToUpper(name));
}

namespace {
std::atomic<std::uint64_t> g_store_serial{0};
}  // namespace

Store::Store(std::filesystem::path file) : file_(std::move(file)), serial_(++g_store_serial) {
  // Owner-only: other accounts reach keys through the calls, which check them.
  if (!CreateStateFolder(file_.parent_path(), kOwnerOnlyFolderMode) ||
      !EnsureDatabaseFileMode(file_, kOwnerOnlyFileMode)) {
    return;
  }
  // SQLITE_OPEN_NOMUTEX leaves the connection without a lock of its own, so two threads must not
  // use one store at the same time.
  if (sqlite3_open_v2(file_.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  statements_.db = db_;
  // Set before the first statement, so that the journal switch and the schema transaction already
  // wait up to 10 seconds for another process's lock.
  sqlite3_busy_timeout(db_, 10000);
  Exec("PRAGMA journal_mode=WAL");
  Exec("PRAGMA synchronous=NORMAL");
  if (!Begin() || !Exec(kSchema) || !Commit()) {
    Rollback();
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  // This connection has been through the log: its index can be watched.
  commits_.Map(db_);
}

Store::~Store() {
  // sqlite3_close refuses to close while prepared statements exist, so the cached ones go first.
  for (auto& [sql, entry] : statements_.entries) sqlite3_finalize(entry.stmt);
  sqlite3_close(db_);
}

// Does not compare marks: the caller must check the entry's mark against a current one before
// relying on it. The pointer dies when KeepResolved or ForgetResolved clears the map.
const Store::ResolvedKey* Store::FindResolved(const std::string& folded_path) const {
  const auto found = resolved_.find(folded_path);
  return found == resolved_.end() ? nullptr : &found->second;
}

void Store::KeepResolved(const std::string& folded_path, std::int64_t id, const std::wstring& path,
                         const WalCommitWatch::Mark& mark) {
  if (resolved_.size() >= kMaxResolvedKeys) resolved_.clear();
  resolved_.insert_or_assign(folded_path, ResolvedKey{id, path, mark});
}

// Inside a transaction the mark is empty: this connection then sees its own uncommitted rows, and
// an answer kept from them could outlive a rollback.
WalCommitWatch::Mark Store::CommitMark() const {
  if (db_ == nullptr || sqlite3_get_autocommit(db_) == 0) return {};
  return commits_.Take();
}

void Store::ForgetResolved() {
  resolved_.clear();
}

bool Store::Exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}
// IMMEDIATE takes the write lock at once, so what a caller reads after Begin cannot be changed by
// another process before it writes.
bool Store::Begin() {
  return Exec("BEGIN IMMEDIATE");
}
bool Store::Commit() {
  return Exec("COMMIT");
}
void Store::Rollback() {
  Exec("ROLLBACK");
}

bool Store::KeyExists(std::int64_t id) {
  Statement s(statements_, "SELECT 1 FROM keys WHERE id = ?");
  return s.Bind(1, id).Step() == SQLITE_ROW;
}

std::optional<KeyRow> Store::FindChild(std::int64_t parent, const std::string& folded) {
  Statement s(statements_, "SELECT id, name FROM keys WHERE parent = ? AND folded = ?");
  s.Bind(1, parent).Bind(2, folded);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return KeyRow{s.Int(0), s.Text(1)};
}

std::optional<std::int64_t> Store::CreateChild(std::int64_t parent, const std::string& name,
                                               const std::string& folded, bool* created) {
  if (auto row = FindChild(parent, folded)) {
    *created = false;
    return row->id;
  }
  Statement s(statements_,
              "INSERT INTO keys(parent, name, folded, last_write) VALUES (?, ?, ?, ?)");
  s.Bind(1, parent).Bind(2, name).Bind(3, folded).Bind(
      4, static_cast<std::int64_t>(GetSystemTimeAsFileTime()));
  if (s.Step() != SQLITE_DONE) return std::nullopt;
  *created = true;
  // Touch runs an UPDATE, which leaves sqlite3_last_insert_rowid alone; an INSERT put here would
  // change the id returned.
  Touch(parent);
  return sqlite3_last_insert_rowid(db_);
}

std::vector<KeyRow> Store::Children(std::int64_t parent) {
  Statement s(statements_, "SELECT id, name FROM keys WHERE parent = ? ORDER BY folded");
  s.Bind(1, parent);
  std::vector<KeyRow> out;
  while (s.Step() == SQLITE_ROW) out.push_back({s.Int(0), s.Text(1)});
  return out;
}

std::optional<KeyRow> Store::ChildAt(std::int64_t parent, std::int64_t index) {
  Statement s(statements_,
              "SELECT id, name FROM keys WHERE parent = ? ORDER BY folded LIMIT 1 OFFSET ?");
  s.Bind(1, parent).Bind(2, index);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return KeyRow{s.Int(0), s.Text(1)};
}

// The index counts rows, not seq numbers: with seq 1 and 4 left, index 1 gives seq 4. A delete
// during an enumeration moves the later values down by one.
std::optional<ValueRow> Store::ValueAt(std::int64_t key, std::int64_t index) {
  Statement s(statements_,
              "SELECT name, type, data FROM vals WHERE key = ? ORDER BY seq LIMIT 1 OFFSET ?");
  s.Bind(1, key).Bind(2, index);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return ValueRow{s.Text(0), static_cast<DWORD>(s.Int(1)), s.Blob(2)};
}

std::optional<ValueRow> Store::GetValue(std::int64_t key, const std::string& folded) {
  // Taken before the row is read. A commit that falls in between outdates the kept mark, so the
  // next call reads again; a mark taken afterwards could vouch for an old row.
  const WalCommitWatch::Mark mark = CommitMark();
  std::string cache_key;
  if (mark.taken) {
    cache_key = std::to_string(key) + '\\' + folded;
    const auto found = values_.find(cache_key);
    if (found != values_.end() && found->second.mark == mark) return found->second.row;
  }
  Statement s(statements_, "SELECT name, type, data FROM vals WHERE key = ? AND folded = ?");
  s.Bind(1, key).Bind(2, folded);
  // A missing value is kept too, as an empty optional, so repeated reads of an absent setting also
  // skip the query.
  std::optional<ValueRow> row;
  if (s.Step() == SQLITE_ROW) row = ValueRow{s.Text(0), static_cast<DWORD>(s.Int(1)), s.Blob(2)};
  // Small values only: the settings read again and again are.
  if (mark.taken && (!row || row->data.size() <= kMaxKeptValueBytes)) {
    if (values_.size() >= kMaxResolvedKeys) values_.clear();
    values_.insert_or_assign(std::move(cache_key), KeptValue{row, mark});
  }
  return row;
}

std::vector<ValueRow> Store::Values(std::int64_t key) {
  Statement s(statements_, "SELECT name, type, data FROM vals WHERE key = ? ORDER BY seq");
  s.Bind(1, key);
  std::vector<ValueRow> out;
  while (s.Step() == SQLITE_ROW)
    out.push_back({s.Text(0), static_cast<DWORD>(s.Int(1)), s.Blob(2)});
  return out;
}

bool Store::SetValue(std::int64_t key, const std::string& name, const std::string& folded,
                     DWORD type, const std::vector<std::uint8_t>& data) {
  // An existing value keeps its place in the enumeration order (and its name's case).
  Statement update(statements_, "UPDATE vals SET type = ?, data = ? WHERE key = ? AND folded = ?");
  update.Bind(1, static_cast<std::int64_t>(type)).Bind(2, data).Bind(3, key).Bind(4, folded);
  if (update.Step() != SQLITE_DONE) return false;
  // UPDATE counts matched rows even when the data is the same, so 0 means there is no such value
  // yet. The insert numbers it one past the key's highest seq: 1 for a first value, 4 when the
  // highest is 3.
  if (sqlite3_changes(db_) == 0) {
    Statement insert(
        statements_,
        "INSERT INTO vals(key, name, folded, type, data, seq) "
        "VALUES (?, ?, ?, ?, ?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM vals WHERE key = ?))");
    insert.Bind(1, key)
        .Bind(2, name)
        .Bind(3, folded)
        .Bind(4, static_cast<std::int64_t>(type))
        .Bind(5, data)
        .Bind(6, key);
    if (insert.Step() != SQLITE_DONE) return false;
  }
  Touch(key);
  return true;
}

bool Store::DeleteValue(std::int64_t key, const std::string& folded, bool* existed) {
  Statement s(statements_, "DELETE FROM vals WHERE key = ? AND folded = ?");
  s.Bind(1, key).Bind(2, folded);
  if (s.Step() != SQLITE_DONE) return false;
  *existed = sqlite3_changes(db_) > 0;
  if (*existed) Touch(key);
  return true;
}

// Leaves the key's own row and descriptor in place. Children returns a full copy, so the loop may
// delete the rows it was built from.
bool Store::ClearKey(std::int64_t key) {
  for (const auto& child : Children(key)) {
    if (!DeleteKeyTree(child.id)) return false;
  }
  Statement s(statements_, "DELETE FROM vals WHERE key = ?");
  s.Bind(1, key);
  return s.Step() == SQLITE_DONE;
}

// Works from the bottom up: ClearKey calls back here for each subkey. The tables declare no
// foreign keys, so a new table that refers to key ids needs its own DELETE here. On false part of
// the tree may be gone until the caller rolls back.
bool Store::DeleteKeyTree(std::int64_t key) {
  if (!ClearKey(key)) return false;
  Statement security(statements_, "DELETE FROM key_security WHERE key = ?");
  security.Bind(1, key);
  if (security.Step() != SQLITE_DONE) return false;
  Statement s(statements_, "DELETE FROM keys WHERE id = ?");
  s.Bind(1, key);
  return s.Step() == SQLITE_DONE;
}

// The number in the pair is the distance: 0 for a descriptor set on the key itself, 1 for its
// parent's. The mark covers commits to other keys too, so a descriptor changed higher up also
// outdates the entry.
std::optional<std::pair<std::vector<std::uint8_t>, int>> Store::NearestSecurity(std::int64_t key) {
  const WalCommitWatch::Mark mark = CommitMark();
  if (mark.taken) {
    const auto found = security_.find(key);
    if (found != security_.end() && found->second.mark == mark) return found->second.nearest;
  }
  auto nearest = ReadNearestSecurity(key);
  if (mark.taken) {
    if (security_.size() >= kMaxResolvedKeys) security_.clear();
    security_.insert_or_assign(key, KeptSecurity{nearest, mark});
  }
  return nearest;
}

std::optional<std::pair<std::vector<std::uint8_t>, int>> Store::ReadNearestSecurity(
    std::int64_t key) {
  // Walks towards the root, one parent per step. For key 7 under 5 under 1 the rows are (7,0),
  // (5,1), (1,2), (0,3); if 5 and 1 both have descriptors, the lowest depth wins and 5's comes
  // back with depth 1. Parent 0 has no row, which ends the walk, and the depth limit would stop a
  // ring of parents.
  Statement s(statements_,
              "WITH RECURSIVE up(id, depth) AS ("
              "  SELECT ?, 0"
              "  UNION ALL SELECT keys.parent, up.depth + 1 FROM keys JOIN up ON keys.id = up.id"
              "  WHERE up.depth < 512)"
              " SELECT key_security.descriptor, up.depth FROM up"
              " JOIN key_security ON key_security.key = up.id ORDER BY up.depth LIMIT 1");
  s.Bind(1, key);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return std::make_pair(s.Blob(0), static_cast<int>(s.Int(1)));
}

bool Store::SetSecurity(std::int64_t key, const std::vector<std::uint8_t>& descriptor) {
  Statement s(statements_,
              "INSERT INTO key_security(key, descriptor) VALUES (?, ?) "
              "ON CONFLICT(key) DO UPDATE SET descriptor = excluded.descriptor");
  s.Bind(1, key).Bind(2, descriptor);
  return s.Step() == SQLITE_DONE;
}

// 0 stands for a missing key as well as for a root not yet touched, since the column's default is
// 0.
std::uint64_t Store::LastWrite(std::int64_t key) {
  Statement s(statements_, "SELECT last_write FROM keys WHERE id = ?");
  s.Bind(1, key);
  return s.Step() == SQLITE_ROW ? static_cast<std::uint64_t>(s.Int(0)) : 0;
}

void Store::Touch(std::int64_t key) {
  Statement s(statements_, "UPDATE keys SET last_write = ? WHERE id = ?");
  s.Bind(1, static_cast<std::int64_t>(GetSystemTimeAsFileTime())).Bind(2, key);
  s.Step();
}

void Store::RecordChange(const std::string& folded_path, DWORD kind) {
  Statement s(statements_, "INSERT INTO changes(path, kind) VALUES (?, ?)");
  s.Bind(1, folded_path).Bind(2, static_cast<std::int64_t>(kind));
  s.Step();
  // Keep the change log short: watchers only look at recent entries.
  Statement prune(statements_,
                  "DELETE FROM changes WHERE seq < (SELECT MAX(seq) FROM changes) - 4096");
  // With a highest seq of 5000 the rows below 904 go. AUTOINCREMENT keeps counting upward after
  // the deletion, so a seq that a watcher remembers stays comparable.
  prune.Step();
}

std::vector<ChangeRow> Store::ChangesAfter(std::int64_t seq) {
  Statement s(statements_, "SELECT seq, path, kind FROM changes WHERE seq > ? ORDER BY seq");
  s.Bind(1, seq);
  std::vector<ChangeRow> out;
  while (s.Step() == SQLITE_ROW) out.push_back({s.Int(0), s.Text(1), static_cast<DWORD>(s.Int(2))});
  return out;
}

// An empty log gives 0, which is below the first seq of 1, so ChangesAfter(0) then starts with the
// first change recorded.
std::int64_t Store::LastChange() {
  Statement s(statements_, "SELECT COALESCE(MAX(seq), 0) FROM changes");
  return s.Step() == SQLITE_ROW ? s.Int(0) : 0;
}

}  // namespace platform::registry::detail
