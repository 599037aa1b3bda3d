// Instances, system parameters, sessions, databases and transactions.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/base/file_mode.h"
#include "platform/esent/chk_file.h"
#include "platform/esent/engine.h"

namespace platform::esent {

namespace {

// Process-wide state, read and changed under EngineMutex(). Instances and sessions take their
// handles from the one counter `next`, so a handle value never names both an instance and a
// session. `sessions` owns the Session objects; an Instance holds only raw pointers to its own.
struct Registry {
  std::uintptr_t next = 0x100;
  std::map<JET_INSTANCE, std::unique_ptr<Instance>> instances;
  std::map<JET_SESID, std::unique_ptr<Session>> sessions;
  Instance globals;  // parameters set before any instance exists
  // One lock file per database, held while any session of this process uses it.
  struct FileLock {
    int fd = -1;
    int refs = 0;
  };
  // Keyed by host path. `refs` counts the sessions of this process that have the file attached,
  // not their open database ids, because AttachToSession takes one reference for each session and
  // file.
  std::map<std::string, FileLock> locks;
  pid_t locks_pid = 0;  // a forked child does not inherit its parent's use of a file
};

// The registry is allocated once and never deleted, so threads still running while static objects
// are destroyed at exit keep a valid table.
Registry& GetRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

// The parameters that can be stored. JetGetSystemParameterA answers JET_paramErrorToString and
// JET_paramCacheSize before it asks here, so those two can be read but an attempt to set them
// gives JET_errInvalidParameter.
bool IsKnownParameter(std::uint32_t id) {
  switch (id) {
    case JET_paramSystemPath:
    case JET_paramTempPath:
    case JET_paramLogFilePath:
    case JET_paramMaxSessions:
    case JET_paramCircularLog:
    case JET_paramCacheSizeMax:
    case JET_paramCheckpointDepthMax:
    case JET_paramRecovery:
    case JET_paramEventLoggingLevel:
    case JET_paramCreatePathIfNotExist:
    case JET_paramMaxInstances:
    case JET_paramDisablePerfmon:
    case JET_paramEnableFileCache:
    case JET_paramEnableViewCache:
      return true;
    default:
      return false;
  }
}

// Decides whether a parameter lives in `texts` or in `numbers`. The setter and the getter both ask
// here, so a new text parameter must be added to this list as well as to IsKnownParameter, or its
// string would be ignored and its number stored.
bool IsTextParameter(std::uint32_t id) {
  return id == JET_paramSystemPath || id == JET_paramTempPath || id == JET_paramLogFilePath ||
         id == JET_paramRecovery;
}

// Takes (or shares) this process's lock on a database file. Another process
// holding it gives JET_errFileAccessDenied.
JET_ERR AcquireFileLock(const std::string& host_path) {
  auto& registry = GetRegistry();
  std::lock_guard lock(EngineMutex());
  // After a fork the child holds copies of the parent's descriptors. An open file description lock
  // belongs to the description both share, so closing the copies leaves the parent's lock in
  // place, and the child must then compete for the file with a descriptor of its own. The first
  // call in a process also comes through here, with an empty map.
  if (registry.locks_pid != ::getpid()) {
    for (auto& [path, held] : registry.locks) ::close(held.fd);
    registry.locks.clear();
    registry.locks_pid = ::getpid();
  }
  auto it = registry.locks.find(host_path);
  // Later sessions of the process share the lock. With two sessions on one file `refs` is 2: the
  // first release lowers it to 1 and returns false, the second closes the descriptor and returns
  // true.
  if (it != registry.locks.end()) {
    ++it->second.refs;
    return JET_errSuccess;
  }
  int fd = OpenLockFile(host_path, ".lck");
  if (fd < 0) return JET_errFileAccessDenied;
  // Zeroing the structure matters: a length of 0 from offset 0 covers the whole file, and open
  // file description locks require l_pid to be 0. F_OFD_SETLK does not wait, so a lock held
  // elsewhere fails at once.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    ::close(fd);
    return JET_errFileAccessDenied;
  }
  registry.locks[host_path] = {fd, 1};
  return JET_errSuccess;
}

// Returns true when this was the process's last use of the file.
bool ReleaseFileLock(const std::string& host_path) {
  auto& registry = GetRegistry();
  std::lock_guard lock(EngineMutex());
  auto it = registry.locks.find(host_path);
  if (it == registry.locks.end()) return false;
  if (--it->second.refs > 0) return false;
  ::close(it->second.fd);
  // The close above dropped the lock, since this map held its only descriptor here. The entry must
  // go too, or the next acquire would share a lock that no longer exists.
  registry.locks.erase(it);
  return true;
}

// Meant to be asked before the caller gives up its own reference, so a count of 1 means that the
// caller is the only user left. A path with no entry also counts as last use.
bool IsLastFileUse(const std::string& host_path) {
  auto& registry = GetRegistry();
  std::lock_guard lock(EngineMutex());
  auto it = registry.locks.find(host_path);
  return it == registry.locks.end() || it->second.refs <= 1;
}

// An unset folder falls back to the current directory, written in the Windows form that HostPathOf
// translates. The result is empty when HostPathOf cannot convert the value.
std::optional<std::filesystem::path> FolderParameter(const Instance& instance, std::uint32_t id) {
  auto it = instance.texts.find(id);
  std::string value = it == instance.texts.end() ? std::string(".\\") : it->second;
  return HostPathOf(value.c_str());
}

JET_API_PTR NumberParameter(const Instance& instance, std::uint32_t id, JET_API_PTR fallback) {
  auto it = instance.numbers.find(id);
  return it == instance.numbers.end() ? fallback : it->second;
}

// Dereferences the optional, so the system path must be one HostPathOf can convert. JetInit tests
// all three folders before it builds this path.
std::filesystem::path ChkPath(const Instance& instance) {
  return *FolderParameter(instance, JET_paramSystemPath) / "edb.chk";
}

// WAL mode is stored in the database file, but the synchronous level belongs to the connection, so
// both are issued again at every writable attach. Commits rely on FULL for their durability.
void ApplyPragmas(Session& session, const std::string& alias) {
  session.Exec("PRAGMA \"" + alias + "\".journal_mode=WAL");
  session.Exec("PRAGMA \"" + alias + "\".synchronous=FULL");
}

// ATTACHes a database file to the session's connection and checks that it is
// one of ours.
JET_ERR AttachToSession(Session& session, const std::string& host_path, bool read_only,
                        bool create) {
  // A session attaches a file once. A repeated request keeps the alias and the mode of the first
  // attach and takes no further lock reference, so one detach balances any number of calls.
  if (session.attached.count(host_path)) return JET_errSuccess;
  if (!create) {
    // Database files are owner-only; SQLite gives its -wal and -shm files the
    // database's mode. A file another account owns is refused.
    int fd = OpenWithMode(host_path, O_RDONLY, 0600);
    if (fd < 0) return errno == ENOENT ? JET_errFileAccessDenied : JetFromErrno(errno);
    ::close(fd);
  }
  // From here on, each path that refuses the file must call ReleaseFileLock, or the process would
  // keep the file locked with no attachment to show for it.
  if (JET_ERR err = AcquireFileLock(host_path); err != JET_errSuccess) return err;
  std::string alias = "d" + std::to_string(session.next_alias++);
  std::string uri = "file:" + host_path;
  // Characters with a meaning in URIs are escaped so the path stays a path.
  std::string escaped;
  // For example, "/data/a#1.edb" becomes "file:/data/a%231.edb"; left alone, "#1.edb" would be cut
  // off as a fragment. The percent sign itself is escaped because "%41" in a name would otherwise
  // be read as "A". Four bytes hold the sign, two hex digits and the terminator.
  for (char c : uri) {
    if (c == '%' || c == '?' || c == '#') {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", static_cast<unsigned char>(c));
      escaped += buffer;
    } else {
      escaped.push_back(c);
    }
  }
  // The query part is added after the escaping, so its question mark keeps its meaning. Read-only
  // wins over create, and "rw" makes SQLite fail on a missing file instead of creating it.
  escaped += read_only ? "?mode=ro" : (create ? "?mode=rwc" : "?mode=rw");
  int rc = SQLITE_OK;
  {
    // The URI is bound as a value and only the generated alias is pasted into the SQL, so quotes
    // in a path cannot end the statement early. The inner block ends the statement's use before
    // FinalizeStatements runs.
    Statement attach = session.Prepare("ATTACH DATABASE ?1 AS \"" + alias + "\"", &rc);
    if (attach.get()) {
      attach.BindText(1, escaped);
      rc = attach.Step();
    }
  }
  // The statement names the alias, so it cannot be kept.
  session.FinalizeStatements();
  if (rc != SQLITE_DONE) {
    ReleaseFileLock(host_path);
    return rc == SQLITE_CANTOPEN ? JET_errFileAccessDenied : JetFromSqlite(rc);
  }
  SessionDatabase database{alias, host_path, read_only, 0, {}};
  session.attached.emplace(host_path, database);
  // The page size has to be set while the file is still empty and before ApplyPragmas switches it
  // to WAL, because SQLite no longer changes the page size of a database in WAL mode.
  if (create) {
    session.Exec("PRAGMA \"" + alias + "\".page_size=" + std::to_string(kPageSize));
  }
  // Skipped for read-only attachments, since changing the journal mode has to write to the file.
  if (!read_only) ApplyPragmas(session, alias);
  // A file that is not one of our databases (or is damaged) is refused here.
  // The check ends before a refusal finalizes the session's statements.
  bool ours = false;
  {
    Statement check = session.Prepare(
        "SELECT count(*) FROM \"" + alias + "\".sqlite_schema WHERE name='_jet_meta'", &rc);
    if (check.get()) rc = check.Step();
    ours = check.get() && rc == SQLITE_ROW && check.Int(0) == 1;
  }
  if (!create && !ours) {
    // SQLITE_ROW means that the query ran but found no _jet_meta table, so the file is a valid
    // SQLite database of some other kind. Any other code means that the catalog could not be read.
    JET_ERR err = rc == SQLITE_ROW ? JET_errDatabaseCorrupted : JetFromSqlite(rc);
    // A refused file must not come back as success, whatever the code maps to, and a write
    // conflict would tell the caller to retry; both are reported as corruption.
    if (err == JET_errSuccess || err == JET_errWriteConflict) err = JET_errDatabaseCorrupted;
    // Undoes the attach in reverse. Statements go first because SQLite will not detach a database
    // that a statement is still reading, and the lock goes last, once the connection no longer has
    // the file open.
    session.FinalizeStatements();
    session.Exec("DETACH DATABASE \"" + alias + "\"");
    session.ForgetDatabaseLookup();
    session.attached.erase(host_path);
    ReleaseFileLock(host_path);
    return err;
  }
  return JET_errSuccess;
}

// Keeps the instance-wide number of opens of a file, which JetDetachDatabaseA compares with the
// session's own. A count of 3 with a delta of -2 leaves 1; at zero the entry is erased, so a
// missing entry means no opens. Takes the engine mutex, so the caller must not hold it.
void CountOpens(Session& session, const std::string& host_path, int delta) {
  if (delta == 0) return;
  std::lock_guard lock(EngineMutex());
  auto& counts = session.instance->open_counts;
  if ((counts[host_path] += delta) <= 0) counts.erase(host_path);
}

// Ends every use this session makes of the file; an unattached path is ignored. `host_path` must
// be a string of the caller's own, not the key inside `session.attached`, because it is still read
// after that entry has been erased.
void DetachFromSession(Session& session, const std::string& host_path) {
  auto it = session.attached.find(host_path);
  if (it == session.attached.end()) return;
  // Takes back all opens of this session in one step, for a session that ends without closing its
  // database ids. It has to run while the entry still holds the count.
  CountOpens(session, host_path, -it->second.open_count);
  CloseSessionCursors(session, &host_path);
  session.ForgetDatabaseLookup();
  for (auto dbid = session.open_databases.begin(); dbid != session.open_databases.end();) {
    dbid = dbid->second == host_path ? session.open_databases.erase(dbid) : std::next(dbid);
  }
  session.FinalizeStatements();
  // The last user checkpoints and empties the WAL, so no -wal or -shm file
  // stays beside a database that is about to be renamed or copied.
  if (IsLastFileUse(host_path) && !it->second.read_only) {
    session.Exec("PRAGMA \"" + it->second.alias + "\".wal_checkpoint(TRUNCATE)");
  }
  session.Exec("DETACH DATABASE \"" + it->second.alias + "\"");
  session.attached.erase(it);
  // Only the process's last user of the file drops the autoincrement counters; while another
  // session has the file attached they stay.
  if (ReleaseFileLock(host_path)) ForgetAutoincrementCounters(host_path);
}

// Returns nothing both when the catalog cannot be queried and when it has no signature row;
// callers that need the difference must look elsewhere.
std::optional<std::string> ReadSignature(Session& session, const std::string& alias) {
  int rc = SQLITE_OK;
  Statement stmt =
      session.Prepare("SELECT value FROM \"" + alias + "\"._jet_meta WHERE name='signature'", &rc);
  if (!stmt.get() || stmt.Step() != SQLITE_ROW) return std::nullopt;
  return stmt.Blob(0);
}

// Checks that a database file recorded in edb.chk is still the one recorded,
// without attaching it for use. Only a file that is gone, or that is readable
// and is another database (or none of ours), needs recovery
// (JET_errAttachedDatabaseMismatch): the recovery deletes the database. A file
// that is busy, cannot be opened or fails to read keeps its own error, so a
// passing fault never costs the data.
JET_ERR CheckRecordedDatabase(const ChkEntry& entry) {
  struct stat st {};
  if (::stat(entry.path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? JET_errAttachedDatabaseMismatch
                                               : JetFromErrno(errno);
  }
  auto fault = [](int rc) {
    // The low byte of a SQLite result is its primary code. The extended code SQLITE_BUSY_SNAPSHOT,
    // 517, is 2 * 256 + 5, and the mask brings it back to 5, SQLITE_BUSY, so extended codes land
    // in the right case.
    switch (rc & 0xFF) {
      case SQLITE_NOTADB:  // not a SQLite file at all
      case SQLITE_ERROR:   // a SQLite file without our catalog
        return JET_errAttachedDatabaseMismatch;
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return JET_errFileAccessDenied;  // in use by another process
      default:
        return JetFromSqlite(rc);
    }
  };
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  JET_ERR err = JET_errSuccess;
  int rc = sqlite3_open_v2(entry.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    err = rc == SQLITE_CANTOPEN ? JET_errFileAccessDenied : JetFromSqlite(rc);
  } else {
    sqlite3_busy_timeout(db, WriteLockTimeoutMs());
    rc = sqlite3_prepare_v2(db, "SELECT value FROM _jet_meta WHERE name='signature'", -1, &stmt,
                            nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      // The blob pointer lasts only until the statement is stepped again or finalized, so the
      // comparison is finished here. A NULL or empty value never matches, even if the recorded
      // signature were empty.
      const void* data = sqlite3_column_blob(stmt, 0);
      int size = sqlite3_column_bytes(stmt, 0);
      bool same = data && size > 0 &&
                  std::string_view(static_cast<const char*>(data),
                                   static_cast<std::size_t>(size)) == entry.signature;
      err = same ? JET_errSuccess : JET_errAttachedDatabaseMismatch;
    } else {
      // SQLITE_DONE means that the table exists but has no signature row: a readable file that is
      // not the recorded database.
      err = rc == SQLITE_DONE ? JET_errAttachedDatabaseMismatch : fault(rc);
    }
  }
  // Runs on every path. SQLite usually hands out a connection even when opening fails, and that
  // one must be closed too; both calls accept a null pointer.
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return err;
}

// Writes the file's signature to the instance's edb.chk, where the next JetInit looks for it. The
// signature is read first, without the mutex; the mutex then covers both the system path lookup
// and the file update. Callers must not hold it already.
JET_ERR RecordAttachment(Session& session, const std::string& host_path, const std::string& alias) {
  auto signature = ReadSignature(session, alias);
  if (!signature) return JET_errDatabaseCorrupted;
  std::lock_guard lock(EngineMutex());
  return UpdateChkFile(ChkPath(*session.instance), host_path, *signature);
}

// An existing folder succeeds whatever `create` says. A missing one gives JET_errInvalidPath
// unless creation is allowed, and then its missing parents are created as well.
JET_ERR EnsureFolder(const std::filesystem::path& folder, bool create) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return JET_errSuccess;
  if (!create) return JET_errInvalidPath;
  std::filesystem::create_directories(folder, ec);
  return ec ? JetFromErrno(ec.value()) : JET_errSuccess;
}

}  // namespace

// Guards the registry and the instance fields that sessions share. It is not recursive, so
// functions that lock it, such as AcquireFileLock, CountOpens and DetachFromSession, must be
// called without it. That is why many API functions lock it only in short inner blocks.
std::mutex& EngineMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// Takes no lock itself: the caller must hold EngineMutex() for the lookup and for as long as
// JetTerm could erase the instance.
Instance* FindInstance(JET_INSTANCE handle) {
  auto& registry = GetRegistry();
  auto it = registry.instances.find(handle);
  return it == registry.instances.end() ? nullptr : it->second.get();
}

// Bumped under the engine mutex.
std::atomic<std::uint64_t> g_ended_sessions{1};
// Each thread remembers the session it looked up last, together with the count of ended sessions
// at that moment. Once any session ends, the count differs and the remembered pointer can no
// longer be relied on.
constinit thread_local LastSession t_last_session;

Session* FindSessionLocked(JET_SESID handle) {
  LastSession& last = t_last_session;
  auto& registry = GetRegistry();
  std::lock_guard lock(EngineMutex());
  auto it = registry.sessions.find(handle);
  if (it == registry.sessions.end()) return nullptr;
  // Relaxed order is enough because JetEndSession raises the count under the mutex held here. An
  // unknown handle returns earlier and leaves the remembered session as it was.
  last = {g_ended_sessions.load(std::memory_order_relaxed), handle, it->second.get()};
  return it->second.get();
}

std::filesystem::path ChkFileOf(JET_INSTANCE instance) {
  std::lock_guard lock(EngineMutex());
  Instance* found = FindInstance(instance);
  return found ? ChkPath(*found) : std::filesystem::path();
}

}  // namespace platform::esent

using namespace platform::esent;

JET_ERR JetSetSystemParameterA(JET_INSTANCE* instance, JET_SESID, std::uint32_t paramid,
                               JET_API_PTR value, const char* text) {
  if (JET_ERR err = TakeInjectedFailure("JetSetSystemParameterA")) return err;
  if (!IsKnownParameter(paramid)) return JET_errInvalidParameter;
  auto& registry = GetRegistry();
  std::lock_guard lock(EngineMutex());
  // A null pointer, a zero handle or JET_instanceNil selects the global set. JetCreateInstanceA
  // copies that set, so a change made here reaches instances created later, not existing ones.
  Instance* target = &registry.globals;
  if (instance && *instance != 0 && *instance != JET_instanceNil) {
    target = FindInstance(*instance);
    if (!target) return JET_errInvalidParameter;
  }
  if (IsTextParameter(paramid)) {
    if (!text) return JET_errInvalidParameter;
    target->texts[paramid] = text;
  } else {
    target->numbers[paramid] = value;
  }
  return JET_errSuccess;
}

JET_ERR JetGetSystemParameterA(JET_INSTANCE instance, JET_SESID, std::uint32_t paramid,
                               JET_API_PTR* value, char* text, std::uint32_t text_size) {
  if (JET_ERR err = TakeInjectedFailure("JetGetSystemParameterA")) return err;
  if (paramid == JET_paramErrorToString) {
    if (!value || !text || text_size == 0) return JET_errInvalidParameter;
    // Here `value` is an input, the error code. Narrowing to 32 signed bits restores a negative
    // code however it was widened: 0xFFFFFBF8 and 0xFFFFFFFFFFFFFBF8 both give -1032.
    auto description = ErrorText(static_cast<JET_ERR>(static_cast<std::int32_t>(*value)));
    if (!description) return JET_errInvalidParameter;
    // A long description is cut to fit: with a text_size of 8, at most 7 characters and the
    // terminator are written. The check for zero above keeps the subtraction from wrapping.
    std::size_t n = std::min<std::size_t>(description->size(), text_size - 1);
    std::memcpy(text, description->data(), n);
    text[n] = '\0';
    return JET_errSuccess;
  }
  auto& registry = GetRegistry();
  std::lock_guard lock(EngineMutex());
  Instance* source = &registry.globals;
  if (instance != 0 && instance != JET_instanceNil) {
    source = FindInstance(instance);
    if (!source) return JET_errInvalidParameter;
  }
  if (paramid == JET_paramCacheSize) {
    if (!value) return JET_errInvalidParameter;
    // The reported cache size is the sum of the pages the instance's sessions had to read from
    // disk, capped at JET_paramCacheSizeMax if that is set. Misses of 300 and 500 with a maximum
    // of 512 give 512. The final 0 leaves SQLite's counters unreset.
    JET_API_PTR pages_read = 0;
    for (Session* session : source->sessions) {
      int current = 0, high = 0;
      sqlite3_db_status(session->db, SQLITE_DBSTATUS_CACHE_MISS, &current, &high, 0);
      pages_read += static_cast<JET_API_PTR>(current);
    }
    auto max = source->numbers.find(JET_paramCacheSizeMax);
    *value = max == source->numbers.end() ? pages_read : std::min(pages_read, max->second);
    return JET_errSuccess;
  }
  if (!IsKnownParameter(paramid)) return JET_errInvalidParameter;
  if (IsTextParameter(paramid)) {
    if (!text || text_size == 0) return JET_errInvalidParameter;
    auto it = source->texts.find(paramid);
    std::string stored = it == source->texts.end() ? std::string() : it->second;
    // Stored text is never cut, unlike error text: a 5-character value needs a buffer of 6. An
    // unset parameter reads as an empty string, not as the fallback folder JetInit would use.
    if (stored.size() + 1 > text_size) return JET_errInvalidBufferSize;
    std::memcpy(text, stored.c_str(), stored.size() + 1);
    return JET_errSuccess;
  }
  if (!value) return JET_errInvalidParameter;
  auto it = source->numbers.find(paramid);
  *value = it == source->numbers.end() ? 0 : it->second;
  return JET_errSuccess;
}

JET_ERR JetCreateInstanceA(JET_INSTANCE* instance, const char* name) {
  if (JET_ERR err = TakeInjectedFailure("JetCreateInstanceA")) return err;
  if (!instance) return JET_errInvalidParameter;
  auto& registry = GetRegistry();
  std::lock_guard lock(EngineMutex());
  std::string instance_name = name ? name : "";
  for (auto& [handle, existing] : registry.instances) {
    // Only non-empty names must be unique; any number of instances may be unnamed.
    if (!instance_name.empty() && existing->name == instance_name) return JET_errInstanceNameInUse;
  }
  auto created = std::make_unique<Instance>();
  created->name = instance_name;
  created->numbers = registry.globals.numbers;
  created->texts = registry.globals.texts;
  JET_INSTANCE handle = registry.next++;
  registry.instances.emplace(handle, std::move(created));
  *instance = handle;
  return JET_errSuccess;
}

JET_ERR JetInit(JET_INSTANCE* instance) {
  if (JET_ERR err = TakeInjectedFailure("JetInit")) return err;
  if (!instance) return JET_errInvalidParameter;
  // Held to the end, file checks included, so two callers cannot both find the instance
  // uninitialized. Any failure below leaves `initialized` false, and JetInit can be called again
  // once the cause is gone.
  std::lock_guard lock(EngineMutex());
  Instance* target = FindInstance(*instance);
  if (!target) return JET_errInvalidParameter;
  if (target->initialized) return JET_errAlreadyInitialized;
  bool create = NumberParameter(*target, JET_paramCreatePathIfNotExist, 0) != 0;
  for (std::uint32_t id : {JET_paramSystemPath, JET_paramLogFilePath, JET_paramTempPath}) {
    auto folder = FolderParameter(*target, id);
    if (!folder) return JET_errInvalidPath;
    if (JET_ERR err = EnsureFolder(*folder, create); err != JET_errSuccess) return err;
  }
  // Every database this instance's files name must still be the one they
  // recorded; a missing, replaced or foreign file needs recovery.
  std::vector<ChkEntry> entries;
  if (JET_ERR err = ReadChkFile(ChkPath(*target), &entries); err != JET_errSuccess) return err;
  for (const auto& entry : entries) {
    if (JET_ERR err = CheckRecordedDatabase(entry); err != JET_errSuccess) return err;
  }
  int marker = platform::OpenWithMode(*FolderParameter(*target, JET_paramLogFilePath) / "edb.log",
                                      O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (marker < 0) return JetFromErrno(errno);
  std::string text = target->name + '\n';
  bool written = ::write(marker, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(marker);
  if (!written) return JET_errDiskIO;
  target->initialized = true;
  return JET_errSuccess;
}

JET_ERR JetTerm(JET_INSTANCE instance) {
  if (JET_ERR err = TakeInjectedFailure("JetTerm")) return err;
  std::vector<JET_SESID> sessions;
  {
    std::lock_guard lock(EngineMutex());
    Instance* target = FindInstance(instance);
    if (!target) return JET_errInvalidParameter;
    // Handles are only collected here. JetEndSession takes the same mutex and erases from this
    // map, so calling it inside the loop would deadlock and break the iteration.
    for (auto& [handle, session] : GetRegistry().sessions) {
      if (session->instance == target) sessions.push_back(handle);
    }
  }
  for (JET_SESID sesid : sessions) JetEndSession(sesid, 0);
  std::lock_guard lock(EngineMutex());
  // Comes after the sessions have ended, because each Session points to its Instance and uses it
  // while detaching.
  GetRegistry().instances.erase(instance);
  return JET_errSuccess;
}

JET_ERR JetBeginSessionA(JET_INSTANCE instance, JET_SESID* sesid, const char*, const char*) {
  if (JET_ERR err = TakeInjectedFailure("JetBeginSessionA")) return err;
  if (!sesid) return JET_errInvalidParameter;
  auto& registry = GetRegistry();
  std::lock_guard lock(EngineMutex());
  Instance* target = FindInstance(instance);
  if (!target) return JET_errInvalidParameter;
  if (!target->initialized) return JET_errNotInitialized;
  // With the default of 128, the session that would be number 129 is refused.
  if (target->sessions.size() >= NumberParameter(*target, JET_paramMaxSessions, 128)) {
    return JET_errOutOfSessions;
  }
  auto session = std::make_unique<Session>();
  session->instance = target;
  // The connection starts on an empty in-memory database, and real files are attached to it later.
  // SQLITE_OPEN_URI is needed for the "file:" names AttachToSession builds. SQLITE_OPEN_NOMUTEX
  // drops SQLite's own locking, so a session must not be used by two threads at once.
  if (sqlite3_open_v2(
          ":memory:", &session->db,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
          nullptr) != SQLITE_OK) {
    return JET_errOutOfMemory;
  }
  sqlite3_busy_timeout(session->db, WriteLockTimeoutMs());
  sqlite3_db_config(session->db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  JET_SESID handle = registry.next++;
  session->handle = handle;
  target->sessions.insert(session.get());
  registry.sessions.emplace(handle, std::move(session));
  *sesid = handle;
  return JET_errSuccess;
}

JET_ERR JetEndSession(JET_SESID sesid, JET_GRBIT) {
  if (JET_ERR err = TakeInjectedFailure("JetEndSession")) return err;
  Session* session = FindSession(sesid);
  if (!session) return JET_errInvalidSesid;
  CloseSessionCursors(*session);
  // The transaction must end before the files are detached, since SQLite refuses to detach a
  // database the transaction is using. Rolling back drops all nested levels together.
  if (session->depth > 0) {
    session->Exec("ROLLBACK");
    session->depth = 0;
    session->read_only_levels.clear();
  }
  std::vector<std::string> paths;
  // The paths are copied because DetachFromSession erases entries from the map being walked and
  // still needs the path afterwards.
  for (auto& [path, database] : session->attached) paths.push_back(path);
  for (const auto& path : paths) DetachFromSession(*session, path);
  std::lock_guard lock(EngineMutex());
  auto& registry = GetRegistry();
  session->instance->sessions.erase(session);
  // Raised before the erase destroys the Session, so a thread that compares its remembered count
  // stops using the old pointer.
  g_ended_sessions.fetch_add(1, std::memory_order_release);
  registry.sessions.erase(sesid);
  return JET_errSuccess;
}

namespace {

JET_ERR OpenInSession(Session& session, const std::string& host_path, bool read_only,
                      JET_DBID* dbid) {
  if (JET_ERR err = AttachToSession(session, host_path, read_only, false); err != JET_errSuccess) {
    return err;
  }
  auto& database = session.attached.at(host_path);
  // An open is counted twice: per session, to know when this connection may let go of the file,
  // and per instance, to know whether other sessions use it.
  ++database.open_count;
  CountOpens(session, host_path, 1);
  JET_DBID id = session.next_dbid++;
  session.open_databases.emplace(id, host_path);
  // Read-only is recorded per database id, not per file, so one session can hold a writable and a
  // read-only id for the same database.
  if (read_only) session.read_only_databases.insert(id);
  if (dbid) *dbid = id;
  return JET_errSuccess;
}

std::string RandomSignature() {
  std::string signature(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(signature.data()), 16);
  return signature;
}

// Builds the tables that mark a file as one of ours: AttachToSession looks for _jet_meta and
// JetInit compares its signature. NOCASE keys make "Users" and "USERS" the same table name. It
// stops at the first failure and leaves the cleanup to the caller.
JET_ERR CreateCatalog(Session& session, const std::string& alias) {
  const std::string a = "\"" + alias + "\".";
  for (const std::string& sql : {
           "CREATE TABLE " + a + "_jet_meta(name TEXT PRIMARY KEY, value)",
           "CREATE TABLE " + a +
               "_jet_tables(name TEXT PRIMARY KEY COLLATE NOCASE, pages INTEGER,"
               " density INTEGER)",
           "CREATE TABLE " + a +
               "_jet_columns(table_name TEXT COLLATE NOCASE, name TEXT COLLATE"
               " NOCASE, columnid INTEGER, coltyp INTEGER, cbmax INTEGER, grbit INTEGER,"
               " PRIMARY KEY(table_name, name))",
           "CREATE TABLE " + a +
               "_jet_indexes(table_name TEXT COLLATE NOCASE, name TEXT COLLATE"
               " NOCASE, grbit INTEGER, key TEXT, seq INTEGER, PRIMARY KEY(table_name, name))",
       }) {
    if (JET_ERR err = session.Exec(sql); err != JET_errSuccess) return err;
  }
  int rc = SQLITE_OK;
  Statement insert =
      session.Prepare("INSERT INTO " + a + "_jet_meta(name, value) VALUES('signature', ?1)", &rc);
  if (!insert.get()) return JetFromSqlite(rc);
  insert.BindBlob(1, RandomSignature());
  return JetFromSqlite(insert.Step());
}

}  // namespace

JET_ERR JetCreateDatabaseA(JET_SESID sesid, const char* path, const char*, JET_DBID* dbid,
                           JET_GRBIT grbit) {
  if (JET_ERR err = TakeInjectedFailure("JetCreateDatabaseA")) return err;
  Session* session = FindSession(sesid);
  if (!session) return JET_errInvalidSesid;
  if (grbit & ~JET_GRBIT{0x3}) return JET_errInvalidGrbit;
  auto host = HostPathOf(path);
  if (!host) return JET_errInvalidPath;
  bool create_folders = false;
  {
    std::lock_guard lock(EngineMutex());
    create_folders = NumberParameter(*session->instance, JET_paramCreatePathIfNotExist, 0) != 0;
  }
  if (JET_ERR err = EnsureFolder(host->parent_path(), create_folders); err != JET_errSuccess) {
    return err;
  }
  // O_EXCL decides between two creators racing for the same file; a failure
  // other than an existing file keeps its cause.
  int fd = platform::OpenWithMode(*host, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return errno == EEXIST ? JET_errDatabaseDuplicate : JetFromErrno(errno);
  ::close(fd);
  const std::string host_path = host->string();
  // SQLite takes the empty file just made for a new database. The create flag skips the catalog
  // check, which could not succeed yet.
  JET_ERR err = AttachToSession(*session, host_path, false, true);
  if (err == JET_errSuccess) {
    err = CreateCatalog(*session, session->attached.at(host_path).alias);
    // A catalog made inside a transaction goes with its rollback.
    if (session->depth > 0) session->schema_changed = true;
    if (err == JET_errSuccess)
      err = RecordAttachment(*session, host_path, session->attached.at(host_path).alias);
    // Detaching comes before the file is removed below, so the connection and the lock are gone by
    // then. A failed AttachToSession has already cleaned up after itself.
    if (err != JET_errSuccess) DetachFromSession(*session, host_path);
  }
  if (err != JET_errSuccess) {
    std::error_code ec;
    // Deletes only a file this call made: O_EXCL would have failed above had it existed before.
    std::filesystem::remove(*host, ec);
    return err;
  }
  {
    std::lock_guard lock(EngineMutex());
    session->instance->attached[host_path] = false;
  }
  auto& database = session->attached.at(host_path);
  ++database.open_count;
  CountOpens(*session, host_path, 1);
  JET_DBID id = session->next_dbid++;
  session->open_databases.emplace(id, host_path);
  if (dbid) *dbid = id;
  return JET_errSuccess;
}

JET_ERR JetAttachDatabaseA(JET_SESID sesid, const char* path, JET_GRBIT grbit) {
  if (JET_ERR err = TakeInjectedFailure("JetAttachDatabaseA")) return err;
  Session* session = FindSession(sesid);
  if (!session) return JET_errInvalidSesid;
  if (grbit & ~JET_bitDbReadOnly) return JET_errInvalidGrbit;
  auto host = HostPathOf(path);
  if (!host) return JET_errInvalidPath;
  std::error_code ec;
  if (!std::filesystem::exists(*host, ec)) return JET_errDatabaseNotFound;
  const std::string host_path = host->string();
  bool read_only = (grbit & JET_bitDbReadOnly) != 0;
  // The instance holds one attachment per file, as the engine does: a second
  // attach keeps the first one's mode (a private read-only reader must not
  // turn a writer's attachment read-only) and only says so.
  std::optional<bool> attached_read_only;
  {
    std::lock_guard lock(EngineMutex());
    auto it = session->instance->attached.find(host_path);
    if (it != session->instance->attached.end()) attached_read_only = it->second;
  }
  // Read-only if either the caller or the instance's existing attachment says so.
  if (attached_read_only) read_only = read_only || *attached_read_only;
  if (JET_ERR err = AttachToSession(*session, host_path, read_only, false); err != JET_errSuccess) {
    return err;
  }
  // This session now has the file on its own connection, but the instance entry and edb.chk stay
  // as the first attach left them.
  if (attached_read_only) return JET_wrnDatabaseAttached;
  // Read-only attachments are not written to edb.chk, so the next JetInit does not check them.
  if (!read_only) {
    if (JET_ERR err = RecordAttachment(*session, host_path, session->attached.at(host_path).alias);
        err != JET_errSuccess) {
      DetachFromSession(*session, host_path);
      return err;
    }
  }
  std::lock_guard lock(EngineMutex());
  session->instance->attached[host_path] = read_only;
  return JET_errSuccess;
}

JET_ERR JetOpenDatabaseA(JET_SESID sesid, const char* path, const char*, JET_DBID* dbid,
                         JET_GRBIT grbit) {
  if (JET_ERR err = TakeInjectedFailure("JetOpenDatabaseA")) return err;
  Session* session = FindSession(sesid);
  if (!session) return JET_errInvalidSesid;
  if (grbit & ~JET_GRBIT{0x3}) return JET_errInvalidGrbit;
  auto host = HostPathOf(path);
  if (!host) return JET_errInvalidPath;
  const std::string host_path = host->string();
  bool read_only = (grbit & JET_bitDbReadOnly) != 0;
  {
    std::lock_guard lock(EngineMutex());
    auto it = session->instance->attached.find(host_path);
    // Some session must have attached the file to the instance first. It need not be this one:
    // OpenInSession attaches it to this session's connection when necessary.
    if (it == session->instance->attached.end()) return JET_errDatabaseNotFound;
    read_only = read_only || it->second;
  }
  return OpenInSession(*session, host_path, read_only, dbid);
}

JET_ERR JetCloseDatabase(JET_SESID sesid, JET_DBID dbid, JET_GRBIT) {
  if (JET_ERR err = TakeInjectedFailure("JetCloseDatabase")) return err;
  Session* session = FindSession(sesid);
  if (!session) return JET_errInvalidSesid;
  auto it = session->open_databases.find(dbid);
  if (it == session->open_databases.end()) return JET_errInvalidDatabaseId;
  std::string host_path = it->second;
  session->ForgetDatabaseLookup();
  session->open_databases.erase(it);
  session->read_only_databases.erase(dbid);
  auto& database = session->attached.at(host_path);
  --database.open_count;
  CountOpens(*session, host_path, -1);
  bool still_attached = false;
  {
    std::lock_guard lock(EngineMutex());
    still_attached = session->instance->attached.count(host_path) != 0;
  }
  // The connection lets go of the file only when the session's last id is closed, the instance has
  // dropped the attachment and no transaction is open. Otherwise it stays attached, ready for the
  // next open.
  if (database.open_count <= 0 && !still_attached && session->depth == 0) {
    DetachFromSession(*session, host_path);
  }
  return JET_errSuccess;
}

JET_ERR JetDetachDatabaseA(JET_SESID sesid, const char* path) {
  if (JET_ERR err = TakeInjectedFailure("JetDetachDatabaseA")) return err;
  Session* session = FindSession(sesid);
  if (!session) return JET_errInvalidSesid;
  std::vector<std::string> paths;
  // A null or empty path means every file this session has attached, not every file of the
  // instance.
  if (!path || !*path) {
    for (auto& [attached, database] : session->attached) paths.push_back(attached);
  } else {
    auto host = HostPathOf(path);
    if (!host) return JET_errInvalidPath;
    paths.push_back(host->string());
  }
  bool found = false;
  bool in_use = false;
  for (const auto& host_path : paths) {
    auto it = session->attached.find(host_path);
    const int own_opens = it != session->attached.end() ? it->second.open_count : 0;
    {
      std::lock_guard lock(EngineMutex());
      // Another session still has the file open: the attachment stays.
      auto count = session->instance->open_counts.find(host_path);
      // The session's own opens do not block a detach. An instance count of 3 with 1 of them here
      // means others are using the file; a count of 1 with 1 here lets the detach go on.
      if (count != session->instance->open_counts.end() && count->second > own_opens) {
        in_use = true;
        continue;
      }
      // The erase stands first so that it always runs; with `found` first, the short circuit would
      // skip it for every file after the first success.
      found = session->instance->attached.erase(host_path) != 0 || found;
    }
    // If this session still has the file open, only the instance entry goes now, and the last
    // JetCloseDatabase detaches the connection.
    if (it != session->attached.end() && it->second.open_count <= 0 && session->depth == 0) {
      DetachFromSession(*session, host_path);
    }
  }
  if (in_use) return JET_errDatabaseInUse;
  return found || !path ? JET_errSuccess : JET_errDatabaseNotFound;
}

JET_ERR JetCompactA(JET_SESID sesid, const char* source, const char* destination, JET_PFNSTATUS,
                    JET_CONVERT_A*, JET_GRBIT grbit) {
  if (JET_ERR err = TakeInjectedFailure("JetCompactA")) return err;
  Session* session = FindSession(sesid);
  if (!session) return JET_errInvalidSesid;
  if (grbit & ~(JET_bitCompactStats | JET_bitCompactRepair)) return JET_errInvalidGrbit;
  auto from = HostPathOf(source);
  auto to = HostPathOf(destination);
  if (!from || !to) return JET_errInvalidPath;
  std::error_code ec;
  if (std::filesystem::exists(*to, ec)) return JET_errDatabaseDuplicate;
  // The copy is owner-only from the start (VACUUM INTO fills an empty file).
  if (!platform::EnsureFileMode(*to, 0600)) return JetFromErrno(errno);
  // Remembered so that the session is left as it was: a source attached only for the copy is
  // detached again afterwards.
  bool attached_here = session->attached.count(from->string()) != 0;
  if (!attached_here) {
    if (JET_ERR err = AttachToSession(*session, from->string(), false, false);
        err != JET_errSuccess) {
      std::filesystem::remove(*to, ec);
      return err;
    }
  }
  int rc = SQLITE_OK;
  JET_ERR err = JET_errSuccess;
  {
    Statement vacuum = session->Prepare(
        "VACUUM \"" + session->attached.at(from->string()).alias + "\" INTO ?1", &rc);
    if (vacuum.get()) {
      vacuum.BindText(1, to->string());
      rc = vacuum.Step();
    }
    err = JetFromSqlite(rc);
  }
  session->FinalizeStatements();
  if (!attached_here) DetachFromSession(*session, from->string());
  // A failed copy is removed, or the next attempt would stop at JET_errDatabaseDuplicate.
  if (err != JET_errSuccess) std::filesystem::remove(*to, ec);
  return err;
}

JET_ERR JetGetDatabaseInfoA(JET_SESID sesid, JET_DBID dbid, void* result, std::uint32_t size,
                            std::uint32_t info_level) {
  if (JET_ERR err = TakeInjectedFailure("JetGetDatabaseInfoA")) return err;
  Session* session = FindSession(sesid);
  if (!session) return JET_errInvalidSesid;
  SessionDatabase* database = session->DatabaseById(dbid);
  if (!database) return JET_errInvalidDatabaseId;
  if (!result || size < 4) return JET_errInvalidBufferSize;
  auto pragma = [&](const char* name, std::uint64_t* value) {
    int rc = SQLITE_OK;
    Statement stmt =
        session->Prepare("PRAGMA \"" + database->alias + "\"." + std::string(name), &rc);
    if (!stmt.get()) return JetFromSqlite(rc);
    rc = stmt.Step();
    if (rc != SQLITE_ROW) return JetFromSqlite(rc);
    *value = static_cast<std::uint64_t>(stmt.Int(0));
    return JET_errSuccess;
  };
  std::uint64_t value = 0;
  JET_ERR err = JET_errSuccess;
  switch (info_level) {
    case JET_DbInfoPageSize:
      err = pragma("page_size", &value);
      break;
    // Both levels give the same number, in pages; the caller multiplies by the page size to get
    // bytes.
    case JET_DbInfoFilesize:
    case JET_DbInfoSpaceOwned:
      err = pragma("page_count", &value);
      break;
    case JET_DbInfoSpaceAvailable:
      err = pragma("freelist_count", &value);
      break;
    default:
      return JET_errInvalidParameter;
  }
  if (err != JET_errSuccess) return err;
  // The buffer size picks the width: 8 bytes or more receive a 64-bit value, and 4 to 7 bytes
  // receive the low 32 bits, with any further bytes untouched.
  if (size >= 8) {
    std::memcpy(result, &value, 8);
  } else {
    auto narrow = static_cast<std::uint32_t>(value);
    std::memcpy(result, &narrow, 4);
  }
  return JET_errSuccess;
}

namespace {

// Ends the transaction state of the session's cursors: prepared updates are
// dropped and cached records re-read.
void ForgetCursorState(Session& session) {
  ++session.generation;
  for (Cursor* cursor : session.cursors) CancelUpdate(*cursor);
}

}  // namespace

JET_ERR JetBeginTransaction2(JET_SESID sesid, JET_GRBIT grbit) {
  // Both entry points share the name "JetBeginTransaction" for injected failures.
  // JetBeginTransaction only forwards to this function, so each call is counted once.
  if (JET_ERR err = TakeInjectedFailure("JetBeginTransaction")) return err;
  Session* session = FindSession(sesid);
  if (!session) return JET_errInvalidSesid;
  if (grbit & ~JET_bitTransactionReadOnly) return JET_errInvalidGrbit;
  // Depth 0 issues BEGIN, depth 1 SAVEPOINT s1, depth 2 SAVEPOINT s2. Commit and rollback rebuild
  // these names from depth - 1, so the depth must change only after the SQL has succeeded.
  std::string sql =
      session->depth == 0 ? std::string("BEGIN") : "SAVEPOINT s" + std::to_string(session->depth);
  if (JET_ERR err = session->Run(sql); err != JET_errSuccess) return err;
  ++session->depth;
  session->read_only_levels.push_back((grbit & JET_bitTransactionReadOnly) != 0);
  ++session->generation;
  return JET_errSuccess;
}

JET_ERR JetBeginTransaction(JET_SESID sesid) {
  return JetBeginTransaction2(sesid, 0);
}

JET_ERR JetCommitTransaction(JET_SESID sesid, JET_GRBIT grbit) {
  if (JET_ERR err = TakeInjectedFailure("JetCommitTransaction")) return err;
  Session* session = FindSession(sesid);
  if (!session) return JET_errInvalidSesid;
  if (grbit & ~JET_GRBIT{0x7}) return JET_errInvalidGrbit;
  if (session->depth == 0) return JET_errNotInTransaction;
  // A statement still reading would hold its old snapshot open past the COMMIT.
  session->StopScans();
  // Both commit kinds are durable: synchronous=FULL flushes the WAL.
  std::string sql = session->depth == 1 ? std::string("COMMIT")
                                        : "RELEASE s" + std::to_string(session->depth - 1);
  // At depth 3 this releases s2, the savepoint opened last. On failure the depth and the levels
  // stay unchanged, so the caller can still commit again or roll back.
  if (JET_ERR err = session->Run(sql); err != JET_errSuccess) return err;
  --session->depth;
  session->read_only_levels.pop_back();
  // Announced only by the outermost commit: until then other sessions cannot see the change, and a
  // rollback could still undo it.
  if (session->depth == 0 && session->schema_changed) {
    session->schema_changed = false;
    CountSchemaChange();
  }
  ForgetCursorState(*session);
  return JET_errSuccess;
}

JET_ERR JetRollback(JET_SESID sesid, JET_GRBIT grbit) {
  if (JET_ERR err = TakeInjectedFailure("JetRollback")) return err;
  Session* session = FindSession(sesid);
  if (!session) return JET_errInvalidSesid;
  if (grbit & ~JET_bitRollbackAll) return JET_errInvalidGrbit;
  if (session->depth == 0) return JET_errNotInTransaction;
  int levels = (grbit & JET_bitRollbackAll) ? session->depth : 1;
  session->StopScans();
  for (int i = 0; i < levels; ++i) {
    // Rolling back all from depth 3 undoes and releases s2, then s1, then issues ROLLBACK.
    // ROLLBACK TO undoes the work but keeps the savepoint itself, so the RELEASE is needed to
    // bring SQLite's nesting down in step with `depth`.
    if (session->depth == 1) {
      session->Exec("ROLLBACK");
    } else {
      std::string name = "s" + std::to_string(session->depth - 1);
      session->Exec("ROLLBACK TO " + name);
      session->Exec("RELEASE " + name);
    }
    --session->depth;
    session->read_only_levels.pop_back();
  }
  // A schema change undone here may have its version number used again, so
  // the schemas go when the transaction changed any (an insert that failed on
  // a duplicate key keeps them: the next open reads no catalog). A schema
  // change that failed on its own has dropped them already.
  if (session->schema_changed) session->ForgetSchemas();
  // After a partial rollback the flag stays set, because an outer level may hold a schema change
  // of its own.
  if (session->depth == 0) session->schema_changed = false;
  ForgetCursorState(*session);
  return JET_errSuccess;
}
