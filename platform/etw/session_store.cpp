/*
 * Keeps the ETW state that several processes share in one SQLite database, and reports changes to
 * access lists through a small mapped page. Current hands out one store per database file, and its
 * methods run short statements on that single connection under a recursive mutex, so they can call
 * each other and can run inside Transaction. Rows that belong to a process carry its pid and start
 * time, and listing them drops those whose process is gone. An access-list write moves a version
 * in the database first and the word in the mapped page after the commit, so a reader polls the
 * word and queries only when it moved.
 */
#include "platform/etw/session_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/base/file_mode.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/etw/sqlite_statement.h"

namespace platform::etw {

namespace {

// The acl.changes page: one u64 at its start, the rest left zero.
constexpr std::size_t kAclChangesPage = 4096;
// The word is shared between processes through a mapping. An atomic that needed a lock would keep
// that lock outside the page, where other processes could not see it.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Run at every open, so each statement must tolerate a database that already has the tables. IF
// NOT EXISTS leaves an existing table as it is: a column added here does not reach databases
// created earlier.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions(
  logger_id INTEGER PRIMARY KEY, name TEXT NOT NULL, folded TEXT NOT NULL UNIQUE,
  guid BLOB NOT NULL, mode INTEGER, buffer_kb INTEGER, min_buffers INTEGER,
  max_buffers INTEGER, flush_timer INTEGER, incarnation INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS enables(
  logger_id INTEGER NOT NULL, provider BLOB NOT NULL, level INTEGER, any_kw INTEGER,
  all_kw INTEGER, properties INTEGER, PRIMARY KEY(logger_id, provider));
CREATE TABLE IF NOT EXISTS consumers(
  socket TEXT PRIMARY KEY, incarnation INTEGER NOT NULL, pid INTEGER, start_time INTEGER);
CREATE TABLE IF NOT EXISTS registrations(
  id INTEGER PRIMARY KEY AUTOINCREMENT, provider BLOB NOT NULL, pid INTEGER,
  start_time INTEGER, socket TEXT, classic INTEGER);
CREATE TABLE IF NOT EXISTS acls(guid BLOB PRIMARY KEY, descriptor BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER);
)sql";

// The key for case-insensitive lookup. InsertSession stores it beside the name as given, and
// FindSession folds its argument the same way; both must use this function or names stop matching.
std::string FoldName(std::wstring_view name) {
  return WideToUtf8(ToUpper(name));
}

// Reads by position: the indexes 0 to 8 follow the column order of kSessionColumns, so the two
// change together. The folded name is not selected, as it can be derived from the name.
SessionRow ReadSession(Stmt& s) {
  SessionRow row;
  row.logger_id = static_cast<std::uint16_t>(s.ColInt(0));
  row.name = Utf8ToWide(s.ColText(1));
  row.guid = s.ColGuid(2);
  row.mode = static_cast<std::uint32_t>(s.ColInt(3));
  row.buffer_kb = static_cast<std::uint32_t>(s.ColInt(4));
  row.min_buffers = static_cast<std::uint32_t>(s.ColInt(5));
  row.max_buffers = static_cast<std::uint32_t>(s.ColInt(6));
  row.flush_timer = static_cast<std::uint32_t>(s.ColInt(7));
  row.incarnation = s.ColU64(8);
  return row;
}
constexpr const char* kSessionColumns =
    "SELECT logger_id,name,guid,mode,buffer_kb,min_buffers,max_buffers,flush_timer,incarnation "
    "FROM sessions ";

// Positions follow kEnableColumns. The keyword masks pass through SQLite's signed 64-bit integers
// bit for bit: a mask of all ones is stored as -1 and comes back as all ones.
EnableRow ReadEnable(Stmt& s) {
  EnableRow row;
  row.logger_id = static_cast<std::uint16_t>(s.ColInt(0));
  row.provider = s.ColGuid(1);
  row.level = static_cast<std::uint8_t>(s.ColInt(2));
  row.any = s.ColU64(3);
  row.all = s.ColU64(4);
  row.properties = static_cast<std::uint32_t>(s.ColInt(5));
  return row;
}
constexpr const char* kEnableColumns =
    "SELECT logger_id,provider,level,any_kw,all_kw,properties FROM enables ";

}  // namespace

std::filesystem::path EtwRunPath() {
  return HostRunDir() / "etw";
}

// Errors are not reported here: the path is returned even if the directory could not be made, and
// the caller notices when it opens something below it.
std::filesystem::path EtwRunDir() {
  std::filesystem::path dir = EtwRunPath();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    // Every account of the host reaches the sockets by name; each socket's
    // own mode decides. None may list them (every session's pids and
    // incarnations).
    CreateDirectoryWithMode(dir, kPassThroughFolderMode);
  }
  return dir;
}

std::uint64_t ProcessStartTime(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  auto close = line.rfind(')');
  // Returning 0 covers a missing process and an unreadable or malformed line alike.
  if (close == std::string::npos) return 0;
  // Skips the parenthesis and the space after it. For "42 (a) b) S 1 ..." the rest begins at "S",
  // which is field 3; the loop then reads 20 fields and leaves field 22 in the variable.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return 0;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

// The start time tells a process from a later one that got the same pid: a row with pid 500 and
// start 1000 is dead once pid 500 reports start 9000. Pid 0 never counts as alive.
bool ProcessAlive(std::uint32_t pid, std::uint64_t start_time) {
  return pid != 0 && ProcessStartTime(pid) == start_time;
}

std::shared_ptr<SessionStore> SessionStore::Current() {
  // Never destroyed: the writer's thread still flushes through here while the
  // exit handlers run (the writer itself is a static destroyed after this).
  static auto* mutex = new std::mutex;
  static auto* table = new std::map<std::filesystem::path, std::shared_ptr<SessionStore>>;
  auto& stores = *table;
  std::lock_guard lock(*mutex);
  const std::filesystem::path file = EtwRunDir() / "etw.db";
  // Keyed by path, so a process that switches host roots gets a separate store for each. The lock
  // is held through construction, so two threads cannot open the same file twice.
  auto& slot = stores[file];
  std::error_code ec;
  // A removed root (a finished test) leaves a stale connection: open again.
  if (!slot || !std::filesystem::exists(file, ec)) slot = std::make_shared<SessionStore>(file);
  // Callers share ownership: a store replaced in the table lives on until its last holder lets go.
  return slot;
}

// On failure db_ stays null and ok() is false. Statements are then never prepared, so lookups come
// back empty and writes return false.
SessionStore::SessionStore(std::filesystem::path file) : file_(std::move(file)) {
  // The shared state and the access lists in effect: owner-only (SQLite
  // gives its WAL and shared-memory files the same mode). A database another
  // account put in its place is not used.
  if (!EnsureFileMode(file_, 0600)) return;
  if (sqlite3_open_v2(file_.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails, and it must be closed all the
    // same.
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  sqlite3_busy_timeout(db_, 2000);
  Exec("PRAGMA journal_mode=WAL");
  // With WAL, a commit survives a crash of the process; a power failure may lose the latest
  // commits but does not corrupt the database.
  Exec("PRAGMA synchronous=NORMAL");
  Exec(kSchema);
}

SessionStore::~SessionStore() {
  // Pointers handed out by AclChanges end here, so a reader must hold the store for as long as it
  // uses the word.
  if (acl_changes_) ::munmap(acl_changes_, kAclChangesPage);
  acl_version_.reset();  // finalized before its connection closes
  if (db_) sqlite3_close(db_);
}

// Runs the statements in the string in order and stops at the first that fails.
bool SessionStore::Exec(const char* sql) {
  return db_ && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// IMMEDIATE takes the write lock at the start, so what fn reads cannot be changed by another
// process before fn writes. The recursive mutex lets fn call the store's methods on the same
// thread. SQLite does not nest BEGIN: an inner call returns false without running its fn and
// leaves the outer transaction open.
bool SessionStore::Transaction(const std::function<bool()>& fn) {
  std::lock_guard lock(mutex_);
  if (!Exec("BEGIN IMMEDIATE")) return false;
  ++transactions_;
  bool done = false;
  try {
    done = fn();
  } catch (...) {
    --transactions_;
    Exec("ROLLBACK");
    throw;
  }
  --transactions_;
  if (done && !Exec("COMMIT")) done = false;
  // Also reached when COMMIT itself failed; without it the connection would stay inside the
  // transaction and the next BEGIN would fail.
  if (!done) Exec("ROLLBACK");
  // An access-list change inside counts once it is committed (or, rolled
  // back, costs the readers one needless look).
  if (transactions_ == 0 && acl_change_pending_) {
    // The depth is back to 0 here, so CountAclChange moves the word instead of marking it pending
    // again.
    acl_change_pending_ = false;
    CountAclChange();
  }
  return done;
}

std::optional<SessionRow> SessionStore::FindSession(std::wstring_view name) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, (std::string(kSessionColumns) + "WHERE folded=?").c_str());
  s.Text(1, FoldName(name));
  // No such row and a failed statement look the same to the caller.
  if (!s.Row()) return std::nullopt;
  return ReadSession(s);
}

std::optional<SessionRow> SessionStore::FindSession(std::uint16_t logger_id) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, (std::string(kSessionColumns) + "WHERE logger_id=?").c_str());
  s.Int(1, logger_id);
  if (!s.Row()) return std::nullopt;
  return ReadSession(s);
}

std::optional<SessionRow> SessionStore::FindIncarnation(std::uint64_t incarnation) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, (std::string(kSessionColumns) + "WHERE incarnation=?").c_str());
  s.U64(1, incarnation);
  if (!s.Row()) return std::nullopt;
  return ReadSession(s);
}

// A step that fails ends the loop just as the last row does, so an error shows as a shorter or
// empty list.
std::vector<SessionRow> SessionStore::Sessions() {
  std::lock_guard lock(mutex_);
  Stmt s(db_, (std::string(kSessionColumns) + "ORDER BY logger_id").c_str());
  std::vector<SessionRow> rows;
  while (s.Row()) rows.push_back(ReadSession(s));
  return rows;
}

// A plain INSERT: a logger id already in use, or a name that differs from an existing one only in
// case, breaks a key and returns false.
bool SessionStore::InsertSession(const SessionRow& r) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "INSERT INTO sessions(logger_id,name,folded,guid,mode,buffer_kb,min_buffers,max_buffers,"
         "flush_timer,incarnation) VALUES(?,?,?,?,?,?,?,?,?,?)");
  s.Int(1, r.logger_id).Text(2, WideToUtf8(r.name)).Text(3, FoldName(r.name)).Guid(4, r.guid);
  s.Int(5, r.mode).Int(6, r.buffer_kb).Int(7, r.min_buffers).Int(8, r.max_buffers);
  s.Int(9, r.flush_timer).U64(10, r.incarnation);
  return s.Run();
}

// Changes only the buffer settings, flush timer and mode; name, GUID and incarnation stay as
// inserted. True means the statement ran, even if no row had this id.
bool SessionStore::UpdateSession(const SessionRow& r) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "UPDATE sessions SET buffer_kb=?,min_buffers=?,max_buffers=?,flush_timer=?,mode=? "
         "WHERE logger_id=?");
  s.Int(1, r.buffer_kb).Int(2, r.min_buffers).Int(3, r.max_buffers).Int(4, r.flush_timer);
  s.Int(5, r.mode).Int(6, r.logger_id);
  return s.Run();
}

bool SessionStore::DeleteSession(std::uint16_t logger_id) {
  std::lock_guard lock(mutex_);
  // Read before anything is deleted, because consumers are tied to the incarnation and not to the
  // logger id.
  auto session = FindSession(logger_id);
  if (!session) return false;
  Stmt a(db_, "DELETE FROM enables WHERE logger_id=?");
  a.Int(1, logger_id);
  Stmt b(db_, "DELETE FROM consumers WHERE incarnation=?");
  b.U64(1, session->incarnation);
  Stmt c(db_, "DELETE FROM sessions WHERE logger_id=?");
  c.Int(1, logger_id);
  // The session row goes last: if an earlier delete fails, the session can still be found and the
  // call repeated. Enables left behind would apply to the next session given the same logger id.
  return a.Run() && b.Run() && c.Run();
}

std::vector<EnableRow> SessionStore::EnablesOfProvider(const GUID& provider) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, (std::string(kEnableColumns) + "WHERE provider=? ORDER BY logger_id").c_str());
  s.Guid(1, provider);
  std::vector<EnableRow> rows;
  while (s.Row()) rows.push_back(ReadEnable(s));
  return rows;
}

std::vector<EnableRow> SessionStore::EnablesOfSession(std::uint16_t logger_id) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, (std::string(kEnableColumns) + "WHERE logger_id=?").c_str());
  s.Int(1, logger_id);
  std::vector<EnableRow> rows;
  while (s.Row()) rows.push_back(ReadEnable(s));
  return rows;
}

std::vector<EnableRow> SessionStore::Enables() {
  std::lock_guard lock(mutex_);
  Stmt s(db_, (std::string(kEnableColumns) + "ORDER BY logger_id").c_str());
  std::vector<EnableRow> rows;
  while (s.Row()) rows.push_back(ReadEnable(s));
  return rows;
}

// Replaces the whole row, so every field must be filled in: putting level 4 and then level 2 for
// the same pair leaves one row with level 2 and the second call's keywords.
bool SessionStore::PutEnable(const EnableRow& r) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "INSERT OR REPLACE INTO enables(logger_id,provider,level,any_kw,all_kw,properties) "
         "VALUES(?,?,?,?,?,?)");
  s.Int(1, r.logger_id).Guid(2, r.provider).Int(3, r.level).U64(4, r.any).U64(5, r.all);
  s.Int(6, r.properties);
  return s.Run();
}

bool SessionStore::DeleteEnable(std::uint16_t logger_id, const GUID& provider) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "DELETE FROM enables WHERE logger_id=? AND provider=?");
  s.Int(1, logger_id).Guid(2, provider);
  return s.Run();
}

// Splits the rows into live and dead first and deletes afterwards. The inner block ends the SELECT
// before the deletes begin, so the table is not changed under a running query.
std::vector<ConsumerRow> SessionStore::AllConsumers() {
  std::lock_guard lock(mutex_);
  std::vector<ConsumerRow> rows, dead;
  {
    Stmt s(db_, "SELECT incarnation,socket,pid,start_time FROM consumers ORDER BY socket");
    while (s.Row()) {
      ConsumerRow row{s.ColU64(0), s.ColText(1), static_cast<std::uint32_t>(s.ColInt(2)),
                      s.ColU64(3)};
      (ProcessAlive(row.pid, row.start_time) ? rows : dead).push_back(row);
    }
  }
  for (const auto& row : dead) {
    DeleteConsumer(row.socket);
    std::error_code ec;
    // Uses the path that is never created, so purging after the host root was removed does not
    // bring it back. A socket file already gone is no error.
    std::filesystem::remove(EtwRunPath() / row.socket, ec);
  }
  return rows;
}

// Goes through the full list, so asking for one session also purges dead consumers of the others.
// The filter works on its own copy and needs no lock.
std::vector<ConsumerRow> SessionStore::Consumers(std::uint64_t incarnation) {
  std::vector<ConsumerRow> rows;
  for (auto& row : AllConsumers()) {
    if (row.incarnation == incarnation) rows.push_back(std::move(row));
  }
  return rows;
}

bool SessionStore::InsertConsumer(const ConsumerRow& r) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "INSERT OR REPLACE INTO consumers(socket,incarnation,pid,start_time) VALUES(?,?,?,?)");
  s.Text(1, r.socket).U64(2, r.incarnation).Int(3, r.pid).U64(4, r.start_time);
  return s.Run();
}

bool SessionStore::DeleteConsumer(const std::string& socket) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "DELETE FROM consumers WHERE socket=?");
  s.Text(1, socket);
  return s.Run();
}

std::vector<RegistrationRow> SessionStore::AllRegistrations() {
  std::lock_guard lock(mutex_);
  std::vector<RegistrationRow> rows;
  std::vector<std::int64_t> dead;
  {
    Stmt s(db_, "SELECT id,provider,pid,start_time,socket,classic FROM registrations ORDER BY id");
    while (s.Row()) {
      RegistrationRow row{s.ColInt(0), s.ColGuid(1), static_cast<std::uint32_t>(s.ColInt(2)),
                          s.ColU64(3), s.ColText(4), s.ColInt(5) != 0};
      if (ProcessAlive(row.pid, row.start_time)) {
        rows.push_back(row);
      } else {
        dead.push_back(row.id);
      }
    }
  }
  // Ids are AUTOINCREMENT and not reused, so deleting by a collected id cannot hit a newer
  // registration.
  for (auto id : dead) DeleteRegistration(id);
  return rows;
}

std::vector<RegistrationRow> SessionStore::Registrations(const GUID& provider) {
  std::vector<RegistrationRow> rows;
  for (auto& row : AllRegistrations()) {
    if (row.provider == provider) rows.push_back(std::move(row));
  }
  return rows;
}

// The id in the row passed in is ignored; the database assigns one and it is returned.
std::optional<std::int64_t> SessionStore::InsertRegistration(const RegistrationRow& r) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "INSERT INTO registrations(provider,pid,start_time,socket,classic) VALUES(?,?,?,?,?)");
  s.Guid(1, r.provider).Int(2, r.pid).U64(3, r.start_time).Text(4, r.socket).Int(5, r.classic);
  if (!s.Run()) return std::nullopt;
  // This value belongs to the connection, so the lock must still be held: another thread's insert
  // in between would change it.
  return sqlite3_last_insert_rowid(db_);
}

bool SessionStore::DeleteRegistration(std::int64_t id) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "DELETE FROM registrations WHERE id=?");
  s.Int(1, id);
  return s.Run();
}

// Matches the pid alone, so rows left by an earlier process with the same pid go too.
bool SessionStore::DeleteRegistrationsOf(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "DELETE FROM registrations WHERE pid=?");
  s.Int(1, pid);
  return s.Run();
}

// An empty vector means an empty descriptor is stored; nullopt means there is no row to read.
std::optional<std::vector<std::uint8_t>> SessionStore::Acl(const GUID& guid) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "SELECT descriptor FROM acls WHERE guid=?");
  s.Guid(1, guid);
  if (!s.Row()) return std::nullopt;
  return s.ColBlob(0);
}

// The list is written before the version moves, so a reader that sees the new version also finds
// the new list.
bool SessionStore::PutAcl(const GUID& guid, const std::vector<std::uint8_t>& descriptor) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "INSERT OR REPLACE INTO acls(guid,descriptor) VALUES(?,?)");
  s.Guid(1, guid).Blob(2, descriptor);
  return s.Run() && BumpAclVersion();
}

bool SessionStore::DeleteAcl(const GUID& guid) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "DELETE FROM acls WHERE guid=?");
  s.Guid(1, guid);
  return s.Run() && BumpAclVersion();
}

std::vector<GUID> SessionStore::AclGuids() {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "SELECT guid FROM acls");
  std::vector<GUID> guids;
  while (s.Row()) guids.push_back(s.ColGuid(0));
  return guids;
}

std::uint64_t SessionStore::AclVersion() {
  std::lock_guard lock(mutex_);
  if (!acl_version_) {
    acl_version_ = std::make_unique<Stmt>(db_, "SELECT value FROM meta WHERE key='acl_version'");
  }
  Stmt& s = *acl_version_;
  // Without a row yet the version is 0; the first change makes it 1.
  const std::uint64_t version = s.Row() ? s.ColU64(0) : 0;
  // Reset at once: a statement left stepping would hold its read snapshot.
  if (s.ok()) s.Reset();
  return version;
}

const std::atomic<std::uint64_t>* SessionStore::AclChanges() {
  std::lock_guard lock(mutex_);
  return MapAclChanges();
}

std::atomic<std::uint64_t>* SessionStore::MapAclChanges() {
  // Not mapped yet or not to be had before: tried again (changes are rare,
  // and a change not counted would go unseen by the consumers for a while).
  if (acl_changes_) return acl_changes_;
  // Beside the database and with its mode: only the processes that may use
  // the store move it. A page another account put there is refused.
  const int fd = OpenWithMode(file_.parent_path() / "acl.changes", O_RDWR | O_CREAT, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Two processes may create it at once: growing it to one page is the same
  // for both, and a file of another size is not used (a short one would end
  // the process with SIGBUS).
  if (::fstat(fd, &st) == 0 && st.st_size == 0 && ::ftruncate(fd, kAclChangesPage) != 0) {
    ::close(fd);
    return nullptr;
  }
  // Stays at this value if the size check or the mapping fails, so one test below covers both. A
  // new file goes from 0 to 4096 bytes and is mapped; one of 100 bytes is left alone and gives
  // null.
  void* page = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) == kAclChangesPage) {
    page = ::mmap(nullptr, kAclChangesPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  if (page == MAP_FAILED) return nullptr;
  // The mapping outlives the closed descriptor. A new page is all zero, so the count starts at 0.
  acl_changes_ = static_cast<std::atomic<std::uint64_t>*>(page);
  return acl_changes_;
}

// Inserts 1 the first time and adds 1 after that. Inside a Transaction the new version is
// committed or rolled back together with the access list.
bool SessionStore::BumpAclVersion() {
  if (!Exec("INSERT INTO meta(key,value) VALUES('acl_version',1) ON CONFLICT(key) DO "
            "UPDATE SET value=value+1")) {
    return false;
  }
  CountAclChange();
  return true;
}

// Several changes in one transaction move the word once: two PutAcl calls raise the version by 2
// and the word by 1. The two numbers therefore differ, and each is to be compared only with its
// own earlier value.
void SessionStore::CountAclChange() {
  // After the commit: a reader that sees the word move finds the change in
  // the database.
  if (transactions_ > 0) {
    acl_change_pending_ = true;
    return;
  }
  // Release order pairs with an acquire load in the reader. Without a page nothing is counted, but
  // the version in the database has moved all the same.
  if (auto* changes = MapAclChanges()) changes->fetch_add(1, std::memory_order_release);
}

// Access lists and the version in meta are kept, so versions that readers remember stay
// comparable. If one delete fails, the transaction undoes those before it.
bool SessionStore::Reset() {
  return Transaction([&] {
    return Exec(
        "DELETE FROM sessions; DELETE FROM enables; DELETE FROM consumers; "
        "DELETE FROM registrations;");
  });
}

}  // namespace platform::etw
