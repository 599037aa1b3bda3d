#include "platform/fs/usn_journal.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwctype>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/base/wal_watch.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/path.h"
#include "platform/fs/usn_tracking.h"

namespace platform::fs {

namespace {

constexpr USN kMaxUsn = 0x7FFFFFFFFFFF0000ll;
constexpr std::uint64_t kMaximumSize = 32ull << 20;
constexpr std::uint64_t kAllocationDelta = 4ull << 20;

struct Record {
  USN usn = 0;
  std::uint64_t reference = 0;
  std::uint64_t parent = 0;
  std::uint64_t time = 0;
  DWORD reason = 0;
  DWORD source_info = 0;
  DWORD attributes = 0;
  std::u16string name;
};

std::size_t Align8(std::size_t n) {
  return (n + 7) & ~std::size_t{7};
}

std::size_t RecordSize(int version, std::size_t name_bytes) {
  switch (version) {
    case 2:
      return Align8(kUsnRecordV2HeaderSize + name_bytes);
    case 3:
      return Align8(kUsnRecordV3HeaderSize + name_bytes);
    default:
      return kUsnRecordV4HeaderSize;
  }
}

void Put(std::uint8_t* out, std::size_t offset, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Field offsets of the record layouts (USN_RECORD_V2, _V3 with 128-bit
// references whose low half carries ours, and the range-tracking _V4, which
// has no time, security id, attributes or name). 0: the layout lacks the field.
struct RecordLayout {
  std::size_t reference, parent, usn, time, reason, source_info, attributes, name_length,
      name_offset;
  std::size_t header;
};
constexpr RecordLayout kLayoutV2{8, 16, 24, 32, 40, 44, 52, 56, 58, kUsnRecordV2HeaderSize};
constexpr RecordLayout kLayoutV3{8, 24, 40, 48, 56, 60, 68, 72, 74, kUsnRecordV3HeaderSize};
constexpr RecordLayout kLayoutV4{8, 24, 40, 0, 48, 52, 0, 0, 0, kUsnRecordV4HeaderSize};

// Writes a record of the version at `out`, which has RecordSize bytes.
void WriteRecord(const Record& r, int version, std::uint8_t* out) {
  const RecordLayout& layout = version == 2 ? kLayoutV2 : version == 3 ? kLayoutV3 : kLayoutV4;
  const std::size_t name_bytes = r.name.size() * 2;
  const std::size_t size = RecordSize(version, name_bytes);
  std::memset(out, 0, size);
  Put(out, 0, size, 4);
  Put(out, 4, static_cast<std::uint64_t>(version), 2);
  Put(out, layout.reference, r.reference, 8);
  Put(out, layout.parent, r.parent, 8);
  Put(out, layout.usn, static_cast<std::uint64_t>(r.usn), 8);
  Put(out, layout.reason, r.reason, 4);
  Put(out, layout.source_info, r.source_info, 4);
  if (version == 4) {
    // Range-tracking record: no extents are tracked here, so it carries none
    // (NumberOfExtents 0, ExtentSize 16).
    Put(out, 62, 16, 2);
    return;
  }
  Put(out, layout.time, r.time, 8);
  Put(out, layout.attributes, r.attributes, 4);
  Put(out, layout.name_length, name_bytes, 2);
  Put(out, layout.name_offset, layout.header, 2);
  for (std::size_t i = 0; i < r.name.size(); ++i) Put(out, layout.header + i * 2, r.name[i], 2);
}

std::optional<FileSystemKind> KindOf(wchar_t drive) {
  return DriveFileSystem(drive);
}

class Store;

// A journal store held for one operation: the process's connections are
// shared, one operation at a time.
class StoreLease {
 public:
  StoreLease() = default;
  StoreLease(std::unique_lock<std::mutex> lock, Store* store)
      : lock_(std::move(lock)), store_(store) {}
  explicit operator bool() const { return store_ != nullptr; }
  Store* operator->() const { return store_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Store* store_ = nullptr;
};

// The journal store of one drive; empty when the volume cannot keep one.
class Store {
 public:
  // `read_meta` false: the caller begins a write at once, which reads the
  // meta row inside its transaction (Begin answers whether there is one).
  static StoreLease Open(wchar_t drive, DWORD* error, bool read_meta = true) {
    const auto kind = KindOf(drive);
    // FAT and RAW volumes have no journal at all: the request itself is unknown there.
    if (!kind || *kind == FileSystemKind::kRaw || *kind == FileSystemKind::kFat32) {
      *error = ERROR_INVALID_FUNCTION;
      return {};
    }
    const wchar_t letter = ToUpper(drive);
    const std::filesystem::path root = HostRoot();

    // Never destroyed: a file may close from an exit-time destructor (a log
    // sink's), after this function's statics would already be gone. The
    // connections stay open to the process's end; every write is committed.
    static auto* mutex = new std::mutex;
    static auto* cache_table = new std::map<std::string, std::unique_ptr<Store>>;
    // The store each drive letter found last, with the host root it was
    // found under: a check opens it without building its path again.
    struct Recent {
      std::string root;
      Store* store = nullptr;
    };
    static auto* recent_table = new std::map<wchar_t, Recent>;
    auto& cache = *cache_table;
    std::unique_lock lock(*mutex);
    if (TakeFork()) {
      // A forked child must not use its parent's connections; they are left unclosed.
      for (auto& entry : cache) entry.second.release();
      cache.clear();
      recent_table->clear();
    }
    // Closes a store whose file is gone, with what pointed at it.
    auto close = [&](std::unique_ptr<Store>& store) {
      for (auto& entry : *recent_table)
        if (entry.second.store == store.get()) entry.second.store = nullptr;
      store.reset();
    };
    Recent& recent = (*recent_table)[letter];
    Store* store = nullptr;
    if (recent.store && recent.root == root.native() && !recent.store->Gone()) store = recent.store;
    if (!store) {
      const auto folder = root / "fs" / "usn";
      const auto path = folder / (WideToUtf8(std::wstring(1, letter)) + ".db");
      auto& cached = cache[path.string()];
      if (cached && cached->Gone()) close(cached);  // the host root went away
      if (!cached) {
        // Journals of host roots that are gone (earlier tests) are closed.
        for (auto it = cache.begin(); it != cache.end();) {
          if (it->second && it->second->Gone()) {
            close(it->second);
            it = cache.erase(it);
          } else {
            ++it;
          }
        }
        // Owner-only: the journal names every file the machine changed.
        if (CreateStateFolder(folder.parent_path(), kOwnerOnlyFolderMode) &&
            CreateStateFolder(folder, kOwnerOnlyFolderMode) &&
            EnsureDatabaseFileMode(path, kOwnerOnlyFileMode)) {
          cached = Create(path);
        }
        if (!cached) {
          cache.erase(path.string());
          *error = ERROR_JOURNAL_NOT_ACTIVE;
          return {};
        }
      }
      store = cached.get();
      recent = {root.native(), store};
    }
    if (read_meta && !store->ReadMeta()) {
      *error = ERROR_JOURNAL_NOT_ACTIVE;
      return {};
    }
    return StoreLease(std::move(lock), store);
  }

  ~Store() {
    if (watch_ >= 0) ::close(watch_);
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  struct Meta {
    std::uint64_t journal_id = 0;
    USN first = 0;
    USN next = 0;
    bool active = false;
  };
  const Meta& meta() const { return meta_; }

  // Begins a write transaction; false when it could not begin or the volume
  // has no meta row (then nothing is begun).
  bool Begin() {
    // A write reads and writes under its own lock: what is kept of the last
    // read is not trusted there, nor after it.
    fresh_ = false;
    if (!Run(kBegin)) return false;
    if (ReadMeta()) return true;
    Run(kCommit);
    return false;
  }
  void Commit() {
    Run(kCommit);
    fresh_ = false;
  }

  static std::unique_ptr<Store> Create(const std::filesystem::path& path) {
    auto store = std::unique_ptr<Store>(new Store(path.string()));
    if (sqlite3_open_v2(path.c_str(), &store->db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      return nullptr;
    sqlite3_busy_timeout(store->db_, 2000);
    store->Exec("PRAGMA journal_mode=WAL");
    // A lost tail after a machine crash is acceptable for a change journal; a
    // sync per record is not.
    store->Exec("PRAGMA synchronous=NORMAL");
    if (!store->Exec(
            "CREATE TABLE IF NOT EXISTS meta(id INTEGER PRIMARY KEY CHECK(id = 1), journal_id "
            "INTEGER,"
            " first_usn INTEGER, next_usn INTEGER, active INTEGER);"
            "CREATE TABLE IF NOT EXISTS records(usn INTEGER PRIMARY KEY, reference INTEGER,"
            " parent INTEGER, time INTEGER, reason INTEGER, source_info INTEGER, attributes "
            "INTEGER,"
            " name BLOB);"
            "CREATE INDEX IF NOT EXISTS records_by_reference ON records(reference, usn);"))
      return nullptr;
    // A new store starts with an active journal, as NTFS volumes of Windows do.
    if (!store->Exec("BEGIN IMMEDIATE")) return nullptr;
    if (!store->ReadMeta()) {
      store->meta_ = {NewJournalId(), 0, 0, true};
      store->WriteMeta();
    }
    store->Exec("COMMIT");
    // The file the connection has open, watched for its removal.
    store->watch_ = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    return store;
  }

  USN Append(const Record& r) {
    const USN usn = meta_.next;
    sqlite3_stmt* s = Statement(kInsertRecord);
    if (s == nullptr) return 0;
    sqlite3_bind_int64(s, 1, usn);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(r.reference));
    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(r.parent));
    sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(r.time));
    sqlite3_bind_int64(s, 5, r.reason);
    sqlite3_bind_int64(s, 6, r.source_info);
    sqlite3_bind_int64(s, 7, r.attributes);
    sqlite3_bind_blob(s, 8, r.name.data(), static_cast<int>(r.name.size() * 2), SQLITE_STATIC);
    sqlite3_step(s);
    Release(s);
    // USNs are offsets into the journal stream: each record advances it by its size.
    meta_.next += static_cast<USN>(RecordSize(2, r.name.size() * 2));
    if (static_cast<std::uint64_t>(meta_.next - meta_.first) > kMaximumSize)
      DropBefore(meta_.next - static_cast<USN>(kMaximumSize));
    WriteMeta();
    return usn;
  }

  void DropBefore(USN usn) {
    sqlite3_stmt* s = Prepare("DELETE FROM records WHERE usn < ?");
    sqlite3_bind_int64(s, 1, usn);
    sqlite3_step(s);
    sqlite3_finalize(s);
    s = Prepare("SELECT MIN(usn) FROM records");
    USN first = meta_.next;
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL)
      first = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    meta_.first = std::max(meta_.first, first);
    WriteMeta();
  }

  void Reset(bool active) {
    Exec("DELETE FROM records");
    meta_.journal_id = NewJournalId();
    meta_.first = meta_.next;
    meta_.active = active;
    WriteMeta();
  }

  std::vector<Record> RecordsFrom(USN start, std::size_t limit) {
    std::vector<Record> out;
    sqlite3_stmt* s = Prepare(
        "SELECT usn, reference, parent, time, reason, source_info, attributes, name FROM records"
        " WHERE usn >= ? ORDER BY usn LIMIT ?");
    sqlite3_bind_int64(s, 1, start);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(limit));
    while (sqlite3_step(s) == SQLITE_ROW) out.push_back(RowOf(s));
    sqlite3_finalize(s);
    return out;
  }

  // The newest USN of one file, 0 when the journal has none of it.
  USN LatestUsnOf(std::uint64_t reference) {
    sqlite3_stmt* s = Statement(kLatestUsnOf);
    if (s == nullptr) return 0;
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(reference));
    USN usn = 0;
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL)
      usn = sqlite3_column_int64(s, 0);
    Release(s);
    return usn;
  }

  // The newest USN of every file the journal has seen.
  std::map<std::uint64_t, USN> LatestUsns() {
    std::map<std::uint64_t, USN> out;
    sqlite3_stmt* s = Prepare("SELECT reference, MAX(usn) FROM records GROUP BY reference");
    while (sqlite3_step(s) == SQLITE_ROW)
      out[static_cast<std::uint64_t>(sqlite3_column_int64(s, 0))] = sqlite3_column_int64(s, 1);
    sqlite3_finalize(s);
    return out;
  }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}

  static std::uint64_t NewJournalId() {
    // Journal ids only need to differ between journals of a volume.
    const auto bytes = GuidToBytes(NewGuid());
    std::uint64_t id = 0;
    std::memcpy(&id, bytes.data(), sizeof(id));
    return id;
  }

  static Record RowOf(sqlite3_stmt* s) {
    Record r;
    r.usn = sqlite3_column_int64(s, 0);
    r.reference = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
    r.parent = static_cast<std::uint64_t>(sqlite3_column_int64(s, 2));
    r.time = static_cast<std::uint64_t>(sqlite3_column_int64(s, 3));
    r.reason = static_cast<DWORD>(sqlite3_column_int64(s, 4));
    r.source_info = static_cast<DWORD>(sqlite3_column_int64(s, 5));
    r.attributes = static_cast<DWORD>(sqlite3_column_int64(s, 6));
    const auto* blob = static_cast<const char16_t*>(sqlite3_column_blob(s, 7));
    r.name.assign(blob ? blob : u"", static_cast<std::size_t>(sqlite3_column_bytes(s, 7)) / 2);
    return r;
  }

  bool Exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
    return s;
  }
  // Every open of a file on the drive reads the meta row: its statement is
  // prepared once per connection and reset after each use, which also ends
  // the read it started. When no connection of any process committed since
  // the last read, the row read then is still the row.
  bool ReadMeta() {
    const WalCommitWatch::Mark mark = commits_.Take();
    if (fresh_ && mark.taken && mark == seen_) return found_;
    sqlite3_stmt* s = Statement(kReadMeta);
    if (s == nullptr) return false;
    const bool found = sqlite3_step(s) == SQLITE_ROW;
    if (found) {
      meta_.journal_id = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
      meta_.first = sqlite3_column_int64(s, 1);
      meta_.next = sqlite3_column_int64(s, 2);
      meta_.active = sqlite3_column_int64(s, 3) != 0;
    }
    sqlite3_reset(s);
    // The mark taken before the read: a commit after it shows as a change.
    // The index is mapped once this connection has read through it.
    if (mark.taken) {
      seen_ = mark;
      found_ = found;
      fresh_ = true;
    } else {
      commits_.Map(db_);
    }
    return found;
  }
  // The store's file was removed (its host root went away).
  bool Gone() const {
    struct stat st {};
    if (watch_ < 0) return ::stat(path_.c_str(), &st) != 0;
    return ::fstat(watch_, &st) != 0 || st.st_nlink == 0;
  }
  // A forked child's first open since the fork.
  static bool TakeFork() {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { g_forked = true; }); });
    return g_forked.exchange(false);
  }
  static inline std::atomic<bool> g_forked{false};
  void WriteMeta() {
    sqlite3_stmt* s = Statement(kWriteMeta);
    if (s == nullptr) return;
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(meta_.journal_id));
    sqlite3_bind_int64(s, 2, meta_.first);
    sqlite3_bind_int64(s, 3, meta_.next);
    sqlite3_bind_int(s, 4, meta_.active ? 1 : 0);
    sqlite3_step(s);
    Release(s);
  }

  // The statements every open and every appended record run, prepared once
  // per connection: parsing them anew cost more than running them.
  enum StatementId {
    kReadMeta,
    kBegin,
    kCommit,
    kInsertRecord,
    kWriteMeta,
    kLatestUsnOf,
    kStatementCount
  };
  sqlite3_stmt* Statement(StatementId id) {
    static constexpr const char* kSql[kStatementCount] = {
        "SELECT journal_id, first_usn, next_usn, active FROM meta WHERE id = 1",
        "BEGIN IMMEDIATE",
        "COMMIT",
        ("INSERT INTO records(usn, reference, parent, time, reason, source_info, attributes, name)"
         " VALUES(?,?,?,?,?,?,?,?)"),
        "INSERT OR REPLACE INTO meta VALUES(1, ?, ?, ?, ?)",
        "SELECT MAX(usn) FROM records WHERE reference = ?",
    };
    if (statements_[id] == nullptr) statements_[id] = Prepare(kSql[id]);
    return statements_[id];
  }
  // Resets a kept statement, which ends what it started, and lets go of its values.
  static void Release(sqlite3_stmt* s) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  bool Run(StatementId id) {
    sqlite3_stmt* s = Statement(id);
    if (s == nullptr) return false;
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statements_[kStatementCount] = {};
  Meta meta_;
  int watch_ = -1;
  WalCommitWatch commits_;
  WalCommitWatch::Mark seen_;
  bool found_ = false;
  bool fresh_ = false;
};

// The active journal of a drive, or null with the code the caller answers.
StoreLease ActiveJournal(wchar_t drive, DWORD* error) {
  auto store = Store::Open(drive, error);
  if (store && !store->meta().active) {
    *error = ERROR_JOURNAL_NOT_ACTIVE;
    return {};
  }
  return store;
}

std::optional<wchar_t> DriveOf(std::wstring_view windows_path) {
  const auto normal = NormalizeWindowsPath(windows_path);
  if (!normal || normal->size() < 2 || (*normal)[1] != L':') return std::nullopt;
  return ToUpper((*normal)[0]);
}

std::uint64_t ReferenceFromStat(const std::filesystem::path& host_path, const struct stat& st) {
  // Only a folder can be a drive's root: a file's open looks at no volume.
  for (const auto& v : S_ISDIR(st.st_mode) ? ListVolumes() : std::vector<VolumeEntry>{}) {
    struct stat root {};
    if (::stat(HostDriveRoot(v.drive).c_str(), &root) == 0 && root.st_ino == st.st_ino &&
        root.st_dev == st.st_dev)
      return kRootFileReference;
  }
  std::uint64_t generation = 0;
  const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd >= 0) {
    int version = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &version) == 0)
      generation = static_cast<std::uint16_t>(version);
    ::close(fd);
  }
  return (static_cast<std::uint64_t>(st.st_ino) & 0xFFFFFFFFFFFFull) | generation << 48;
}

// `parent`: the folder's reference when the caller knows it, else 0.
Record RecordFor(const std::filesystem::path& host_path, std::uint64_t reference, DWORD reason,
                 std::uint64_t parent = 0) {
  Record r;
  r.reference = reference;
  r.parent = parent != 0 ? parent : FileReferenceOf(host_path.parent_path());
  r.time = GetSystemTimeAsFileTime();
  r.reason = reason;
  const DWORD attributes = GetHostFileAttributes(host_path);
  r.attributes = attributes == INVALID_FILE_ATTRIBUTES ? FILE_ATTRIBUTE_NORMAL : attributes;
  r.name = ToUtf16(Utf8ToWide(host_path.filename().string()));
  return r;
}

// Appends the records in their order in one transaction; the USN of the last.
USN AppendTo(wchar_t drive, std::initializer_list<Record> records) {
  DWORD error = ERROR_SUCCESS;
  auto store = Store::Open(drive, &error, /*read_meta=*/false);
  if (!store || !store->Begin()) return 0;
  if (!store->meta().active) {
    store->Commit();
    return 0;
  }
  USN usn = 0;
  for (const Record& record : records) usn = store->Append(record);
  store->Commit();
  return usn;
}

USN AppendTo(wchar_t drive, Record record) {
  return AppendTo(drive, {std::move(record)});
}

BOOL FailIo(DWORD code) {
  SetLastError(code);
  return 0;
}

BOOL DoneIo(DWORD* returned, std::size_t bytes) {
  if (returned) *returned = static_cast<DWORD>(bytes);
  SetLastError(ERROR_SUCCESS);
  return 1;
}

// FSCTL_READ_USN_JOURNAL: the request in its 40- or 48-byte form.
BOOL ReadJournal(wchar_t drive, const void* in, DWORD in_size, void* out, DWORD out_size,
                 DWORD* returned) {
  READ_USN_JOURNAL_DATA_V1 request{};
  if (in_size == sizeof(READ_USN_JOURNAL_DATA_V0)) {
    std::memcpy(&request, in, sizeof(READ_USN_JOURNAL_DATA_V0));
    request.MinMajorVersion = request.MaxMajorVersion = 2;
  } else if (in_size == sizeof(READ_USN_JOURNAL_DATA_V1)) {
    std::memcpy(&request, in, sizeof(request));
  } else {
    return FailIo(ERROR_INVALID_PARAMETER);
  }
  if (!in || request.MinMajorVersion < 2 || request.MinMajorVersion > 4 ||
      request.MaxMajorVersion < request.MinMajorVersion)
    return FailIo(ERROR_INVALID_PARAMETER);
  if (!out || out_size < sizeof(USN)) return FailIo(ERROR_INSUFFICIENT_BUFFER);
  DWORD error = ERROR_SUCCESS;
  auto store = ActiveJournal(drive, &error);
  if (!store) return FailIo(error);
  const auto& meta = store->meta();
  if (request.UsnJournalID != meta.journal_id) return FailIo(ERROR_INVALID_PARAMETER);
  USN start = request.StartUsn;
  if (start != 0 && start < meta.first) return FailIo(ERROR_JOURNAL_ENTRY_DELETED);
  if (start == 0) start = meta.first;
  // Plain records in the lowest version asked for; range records only when asked for alone.
  // ReFS file ids need 128 bits, so its volumes answer version 3 when the range allows it.
  int version = request.MinMajorVersion;
  if (version == 2 && request.MaxMajorVersion >= 3 && KindOf(drive) == FileSystemKind::kRefs)
    version = 3;
  auto* bytes = static_cast<std::uint8_t*>(out);
  std::size_t used = sizeof(USN);
  USN next = std::max(start, meta.next);
  bool any = false;
  bool full = false;
  while (!full) {
    const auto batch = store->RecordsFrom(start, 256);
    if (batch.empty()) break;
    for (const Record& r : batch) {
      start = r.usn + 1;
      if (!(r.reason & request.ReasonMask)) continue;
      if (request.ReturnOnlyOnClose && !(r.reason & USN_REASON_CLOSE)) continue;
      const std::size_t size = RecordSize(version, r.name.size() * 2);
      if (size > out_size - used) {
        if (!any) return FailIo(ERROR_INSUFFICIENT_BUFFER);
        next = r.usn;
        full = true;
        break;
      }
      WriteRecord(r, version, bytes + used);
      used += size;
      any = true;
    }
  }
  Put(bytes, 0, static_cast<std::uint64_t>(next), 8);
  return DoneIo(returned, used);
}

struct EnumEntry {
  std::uint64_t reference;
  std::filesystem::path host_path;
};

// FSCTL_ENUM_USN_DATA: every file and folder of the volume from the start
// reference on, in reference order, with its newest USN.
BOOL EnumData(wchar_t drive, const void* in, DWORD in_size, void* out, DWORD out_size,
              DWORD* returned) {
  MFT_ENUM_DATA_V1 request{};
  if (!in ||
      (in_size != sizeof(MFT_ENUM_DATA_V0) && in_size != 28 && in_size != sizeof(MFT_ENUM_DATA_V1)))
    return FailIo(ERROR_INVALID_PARAMETER);
  std::memcpy(&request, in, std::min<std::size_t>(in_size, 28));
  if (in_size == sizeof(MFT_ENUM_DATA_V0)) request.MinMajorVersion = request.MaxMajorVersion = 2;
  if (request.MinMajorVersion < 2 || request.MinMajorVersion > 3 ||
      request.MaxMajorVersion < request.MinMajorVersion)
    return FailIo(ERROR_INVALID_PARAMETER);
  if (!out || out_size < sizeof(std::uint64_t)) return FailIo(ERROR_INSUFFICIENT_BUFFER);
  DWORD error = ERROR_SUCCESS;
  auto store = ActiveJournal(drive, &error);
  if (!store) return FailIo(error);
  const auto latest = store->LatestUsns();

  std::vector<EnumEntry> entries;
  std::error_code ec;
  const auto root = HostDriveRoot(drive);
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    const std::uint64_t reference = FileReferenceOf(it->path());
    if (reference >= request.StartFileReferenceNumber) entries.push_back({reference, it->path()});
  }
  std::sort(entries.begin(), entries.end(),
            [](const EnumEntry& a, const EnumEntry& b) { return a.reference < b.reference; });

  const int version = request.MinMajorVersion;
  auto* bytes = static_cast<std::uint8_t*>(out);
  std::size_t used = sizeof(std::uint64_t);
  std::uint64_t next = 0;
  bool any = false;
  for (const auto& e : entries) {
    const auto found = latest.find(e.reference);
    const USN usn = found == latest.end() ? 0 : found->second;
    if (usn < request.LowUsn || usn > request.HighUsn) continue;
    Record r = RecordFor(e.host_path, e.reference, 0);
    r.usn = usn;
    r.time = 0;
    const std::size_t size = RecordSize(version, r.name.size() * 2);
    if (size > out_size - used) {
      if (!any) return FailIo(ERROR_INSUFFICIENT_BUFFER);
      break;
    }
    WriteRecord(r, version, bytes + used);
    used += size;
    any = true;
    next = e.reference + 1;
  }
  if (!any) return FailIo(ERROR_HANDLE_EOF);
  Put(bytes, 0, next, 8);
  return DoneIo(returned, used);
}

}  // namespace

namespace {
// The reference of an open file or folder, from its descriptor.
std::uint64_t ReferenceOfDescriptor(int descriptor, const std::filesystem::path& host_path) {
  struct stat st {};
  if (::fstat(descriptor, &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) return ReferenceFromStat(host_path, st);
  std::uint64_t generation = 0;
  int version = 0;
  if (::ioctl(descriptor, FS_IOC_GETVERSION, &version) == 0)
    generation = static_cast<std::uint16_t>(version);
  return (static_cast<std::uint64_t>(st.st_ino) & 0xFFFFFFFFFFFFull) | generation << 48;
}
}  // namespace

std::uint64_t FileReferenceOf(const std::filesystem::path& host_path) {
  struct stat st {};
  if (::lstat(host_path.c_str(), &st) != 0) return 0;
  return ReferenceFromStat(host_path, st);
}

DWORD QueryUsnJournal(wchar_t drive, USN_JOURNAL_DATA_V0* data) {
  DWORD error = ERROR_SUCCESS;
  auto store = ActiveJournal(drive, &error);
  if (!store) return error;
  const auto& meta = store->meta();
  *data = {meta.journal_id, meta.first, meta.next, 0, kMaxUsn, kMaximumSize, kAllocationDelta};
  return ERROR_SUCCESS;
}

DWORD ReadFileUsnData(File& file, const void* in, DWORD in_size, void* out, DWORD out_size,
                      DWORD* returned) {
  if (returned) *returned = 0;
  int version = 2;
  if (in && in_size >= 4) {
    WORD min_version, max_version;
    std::memcpy(&min_version, in, 2);
    std::memcpy(&max_version, static_cast<const std::uint8_t*>(in) + 2, 2);
    if (min_version < 2 || min_version > 3 || max_version < min_version)
      return ERROR_INVALID_PARAMETER;
    version = min_version;
  }
  auto tracker = file.usn_tracker();
  if (!tracker) return ERROR_JOURNAL_NOT_ACTIVE;
  DWORD error = ERROR_SUCCESS;
  auto store = ActiveJournal(tracker->drive(), &error);
  if (!store) return error;
  Record r = RecordFor(tracker->host_path(), tracker->reference(), 0);
  r.usn = store->LatestUsnOf(tracker->reference());
  FileBasicInfo info;
  r.time = GetHostFileInfo(tracker->host_path(), &info) == ERROR_SUCCESS ? info.last_write_time : 0;
  const std::size_t size = RecordSize(version, r.name.size() * 2);
  const std::size_t header = version == 2 ? kUsnRecordV2HeaderSize : kUsnRecordV3HeaderSize;
  // The record's name need not be padded to the 8-byte record length in the caller's buffer.
  if (!out || out_size < header + r.name.size() * 2) return ERROR_INSUFFICIENT_BUFFER;
  std::vector<std::uint8_t> record(size);
  WriteRecord(r, version, record.data());
  const std::size_t copied = std::min<std::size_t>(size, out_size);
  std::memcpy(out, record.data(), copied);
  if (returned) *returned = static_cast<DWORD>(copied);
  return ERROR_SUCCESS;
}

DWORD WriteUsnCloseRecord(File& file, USN* usn) {
  auto tracker = file.usn_tracker();
  if (!tracker) return ERROR_JOURNAL_NOT_ACTIVE;
  const USN written = tracker->Close(true);
  if (written == 0) return ERROR_JOURNAL_NOT_ACTIVE;
  if (usn) *usn = written;
  return ERROR_SUCCESS;
}

namespace detail {

UsnTracker::UsnTracker(wchar_t drive, std::filesystem::path host_path, std::uint64_t reference)
    : drive_(drive), host_path_(std::move(host_path)), reference_(reference) {}

void UsnTracker::Note(DWORD reason) {
  if ((reasons_ | reason) == reasons_) return;
  reasons_ |= reason;
  // The folder the file was in at the open's first record: the records of
  // one open name one parent, looked at once.
  Record record = RecordFor(host_path_, reference_, reasons_, parent_);
  parent_ = record.parent;
  AppendTo(drive_, std::move(record));
}

USN UsnTracker::Close(bool always) {
  if (reasons_ == 0 && !always) return 0;
  const USN usn =
      AppendTo(drive_, RecordFor(host_path_, reference_, reasons_ | USN_REASON_CLOSE, parent_));
  reasons_ = 0;
  return usn;
}

std::shared_ptr<UsnTracker> StartUsnTracking(std::wstring_view windows_path,
                                             const std::filesystem::path& host_path,
                                             int descriptor) {
  const auto drive = DriveOf(windows_path);
  if (!drive) return nullptr;
  DWORD error = ERROR_SUCCESS;
  if (!ActiveJournal(*drive, &error)) return nullptr;
  const std::uint64_t reference =
      descriptor >= 0 ? ReferenceOfDescriptor(descriptor, host_path) : FileReferenceOf(host_path);
  if (reference == 0) return nullptr;
  return std::make_shared<UsnTracker>(*drive, host_path, reference);
}

void JournalPathChange(std::wstring_view windows_path, const std::filesystem::path& host_path,
                       std::uint64_t reference, DWORD reason) {
  const auto drive = DriveOf(windows_path);
  if (!drive || reference == 0) return;
  AppendTo(*drive, RecordFor(host_path, reference, reason));
}

void JournalPathChange(std::wstring_view windows_path, const std::filesystem::path& host_path,
                       std::uint64_t reference, DWORD reason, DWORD then_reason) {
  const auto drive = DriveOf(windows_path);
  if (!drive || reference == 0) return;
  Record first = RecordFor(host_path, reference, reason);
  Record second = first;
  second.reason = then_reason;
  AppendTo(*drive, {std::move(first), std::move(second)});
}

}  // namespace detail

namespace detail {

std::optional<wchar_t> VolumeDriveOfPath(std::wstring_view path) {
  for (std::wstring_view prefix : {L"\\\\?\\", L"\\\\.\\"}) {
    if (path.substr(0, prefix.size()) != prefix) continue;
    const std::wstring_view rest = path.substr(prefix.size());
    if (rest.size() == 2 && rest[1] == L':' && std::iswalpha(rest[0])) {
      const wchar_t drive = ToUpper(rest[0]);
      if (KindOf(drive)) return drive;
    }
  }
  return std::nullopt;
}

HANDLE OpenVolumeHandle(wchar_t drive) {
  return InsertHandle(std::make_shared<VolumeObject>(drive, DeviceNameForDrive(drive)));
}

HANDLE OpenVolumeHandle(wchar_t drive, std::wstring device_name) {
  return InsertHandle(std::make_shared<VolumeObject>(drive, std::move(device_name)));
}

}  // namespace detail

BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD in_size, void* out,
                     DWORD out_size, DWORD* returned, OVERLAPPED*) {
  if (returned) *returned = 0;
  std::optional<wchar_t> drive;
  std::shared_ptr<File> file;
  if (auto volume = ReferenceHandleAs<detail::VolumeObject>(device)) {
    // A volume without a letter keeps no journal of ours.
    if (volume->drive == 0) return FailIo(ERROR_INVALID_FUNCTION);
    drive = volume->drive;
  } else {
    file = FileFromHandle(device);
    if (!file) return FailIo(ERROR_INVALID_HANDLE);
    auto tracker = file->usn_tracker();
    if (tracker) drive = tracker->drive();
  }
  switch (code) {
    case FSCTL_QUERY_USN_JOURNAL: {
      if (!drive) return FailIo(ERROR_JOURNAL_NOT_ACTIVE);
      if (!out || out_size < sizeof(USN_JOURNAL_DATA_V0)) return FailIo(ERROR_INSUFFICIENT_BUFFER);
      USN_JOURNAL_DATA_V0 data{};
      if (DWORD e = QueryUsnJournal(*drive, &data)) return FailIo(e);
      std::memcpy(out, &data, sizeof(data));
      return DoneIo(returned, sizeof(data));
    }
    case FSCTL_READ_USN_JOURNAL:
      if (!drive) return FailIo(ERROR_JOURNAL_NOT_ACTIVE);
      return ReadJournal(*drive, in, in_size, out, out_size, returned);
    case FSCTL_ENUM_USN_DATA:
      if (file) return FailIo(ERROR_INVALID_PARAMETER);
      return EnumData(*drive, in, in_size, out, out_size, returned);
    case FSCTL_SET_COMPRESSION: {
      if (!file) return FailIo(ERROR_INVALID_PARAMETER);
      USHORT format = 0;
      if (!in || in_size < sizeof format) return FailIo(ERROR_INVALID_PARAMETER);
      std::memcpy(&format, in, sizeof format);
      if (format > COMPRESSION_FORMAT_LZNT1) return FailIo(ERROR_INVALID_PARAMETER);
      if (DWORD e = SetFileSystemAttribute(file->descriptor(), FILE_ATTRIBUTE_COMPRESSED,
                                           format != COMPRESSION_FORMAT_NONE))
        return FailIo(e);
      return DoneIo(returned, 0);
    }
    case FSCTL_READ_FILE_USN_DATA: {
      if (!file) return FailIo(ERROR_INVALID_PARAMETER);
      DWORD done = 0;
      if (DWORD e = ReadFileUsnData(*file, in, in_size, out, out_size, &done)) return FailIo(e);
      return DoneIo(returned, done);
    }
    case FSCTL_WRITE_USN_CLOSE_RECORD: {
      if (!file) return FailIo(ERROR_INVALID_PARAMETER);
      if (!out || out_size < sizeof(USN)) return FailIo(ERROR_INSUFFICIENT_BUFFER);
      USN usn = 0;
      if (DWORD e = WriteUsnCloseRecord(*file, &usn)) return FailIo(e);
      std::memcpy(out, &usn, sizeof(usn));
      return DoneIo(returned, sizeof(usn));
    }
    default:
      return FailIo(ERROR_INVALID_FUNCTION);
  }
}

namespace usn_testing {

void DeleteJournal(wchar_t drive) {
  DWORD error = ERROR_SUCCESS;
  if (auto store = Store::Open(drive, &error); store && store->Begin()) {
    store->Reset(false);
    store->Commit();
  }
}

void CreateJournal(wchar_t drive) {
  DWORD error = ERROR_SUCCESS;
  if (auto store = Store::Open(drive, &error); store && store->Begin()) {
    store->Reset(true);
    store->Commit();
  }
}

USN AppendRecord(std::wstring_view windows_path, DWORD reason) {
  const auto drive = DriveOf(windows_path);
  const auto host = TryToHostPath(windows_path);
  if (!drive || !host) return 0;
  return AppendTo(*drive, RecordFor(*host, FileReferenceOf(*host), reason));
}

void DropRecordsBefore(wchar_t drive, USN usn) {
  DWORD error = ERROR_SUCCESS;
  if (auto store = ActiveJournal(drive, &error); store && store->Begin()) {
    store->DropBefore(usn);
    store->Commit();
  }
}

}  // namespace usn_testing

}  // namespace platform::fs
