/*
 * Keeps event-log channels and their records in one SQLite file. Calls reach the shared Store
 * through Current(), take its mutex and run prepared statements keyed by the folded channel name,
 * which links the two tables and the in-memory busy counts. Append is the central path: inside one
 * write transaction it reads each channel's next id, inserts the records, trims old ones and
 * writes the counters back. Read turns rows back into records through ReadRecord, whose column
 * numbers follow kRecordColumns. A Store whose file could not be opened keeps a null db_ and
 * reports it through ok().
 */
#include "platform/eventlog/store.h"

#include <sqlite3.h>

#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/etw/sqlite_statement.h"

namespace platform::eventlog {

namespace {

// Limits how long SQLite retries on a lock held by another connection before it gives SQLITE_BUSY,
// which Append turns into a counted drop.
constexpr int kBusyTimeoutMs = 2000;

using etw::Stmt;

// Runs on every open, so each statement must be harmless when the table already exists. The
// channel column of records holds the folded name, not the display name, and the primary key
// (channel, id) serves both the ordered reads and the range delete in Append.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS channels(
  folded TEXT PRIMARY KEY, name TEXT NOT NULL, type INTEGER NOT NULL, enabled INTEGER NOT NULL,
  classic INTEGER NOT NULL, max_records INTEGER NOT NULL, next_id INTEGER NOT NULL,
  dropped_oldest INTEGER NOT NULL DEFAULT 0, dropped_busy INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS records(
  channel TEXT NOT NULL, id INTEGER NOT NULL, provider TEXT, provider_guid BLOB,
  event_id INTEGER, qualifiers INTEGER, version INTEGER, level INTEGER, task INTEGER,
  opcode INTEGER, keywords INTEGER, time_created INTEGER, time_written INTEGER, pid INTEGER,
  tid INTEGER, user_sid BLOB, activity BLOB, related_activity BLOB, computer TEXT,
  classic INTEGER, event_type INTEGER, vals BLOB, data BLOB, PRIMARY KEY(channel, id));
CREATE INDEX IF NOT EXISTS records_time ON records(channel, time_created);
)sql";

std::string U8(std::u16string_view text) {
  return WideToUtf8(FromUtf16(text));
}
std::u16string U16(const std::string& text) {
  return ToUtf16(Utf8ToWide(text));
}

// The order here is a contract with ReadRecord, which reads by position: a column added in the
// middle shifts every later index there. Column 0, the folded channel, is selected but not read.
constexpr const char* kRecordColumns =
    "SELECT channel,id,provider,provider_guid,event_id,qualifiers,version,level,task,opcode,"
    "keywords,time_created,time_written,pid,tid,user_sid,activity,related_activity,computer,"
    "classic,event_type,vals,data FROM records ";

// A blob that is not exactly 16 bytes counts as no GUID, so GuidFromBytes never reads past a short
// one.
std::optional<GUID> GuidColumn(Stmt& s, int i) {
  auto blob = s.ColBlob(i);
  if (blob.size() != 16) return std::nullopt;
  return GuidFromBytes(blob.data());
}

// The display name comes from the caller because the row itself holds only the folded key.
EventRecord ReadRecord(Stmt& s, std::u16string channel_name) {
  EventRecord r;
  r.channel = std::move(channel_name);
  r.record_id = s.ColU64(1);
  r.provider = U16(s.ColText(2));
  r.provider_guid = GuidColumn(s, 3).value_or(GUID{});
  r.event_id = static_cast<std::uint16_t>(s.ColInt(4));
  r.qualifiers = static_cast<std::uint16_t>(s.ColInt(5));
  r.version = static_cast<std::uint8_t>(s.ColInt(6));
  r.level = static_cast<std::uint8_t>(s.ColInt(7));
  r.task = static_cast<std::uint16_t>(s.ColInt(8));
  r.opcode = static_cast<std::uint8_t>(s.ColInt(9));
  r.keywords = s.ColU64(10);
  r.time_created = s.ColU64(11);
  r.time_written = s.ColU64(12);
  r.pid = static_cast<std::uint32_t>(s.ColInt(13));
  r.tid = static_cast<std::uint32_t>(s.ColInt(14));
  r.user_sid = s.ColBlob(15);
  r.activity = GuidColumn(s, 16);
  r.related_activity = GuidColumn(s, 17);
  r.computer = U16(s.ColText(18));
  r.classic = s.ColInt(19) != 0;
  r.event_type = static_cast<WORD>(s.ColInt(20));
  auto vals = s.ColBlob(21);
  // A row this store wrote always decodes; a damaged one shows without values.
  r.values = DecodeValues(vals).value_or(std::vector<EventValue>{});
  r.data = s.ColBlob(22);
  return r;
}

// Guards the slot in Current(), not the stores themselves; each Store has its own mutex_.
std::mutex g_current_mutex;

}  // namespace

std::filesystem::path EventLogDbPath() {
  return HostRoot() / "eventlog" / "eventlog.db";
}

std::shared_ptr<Store> Store::Current() {
  // Never destroyed: the event-log sink, which is never destroyed either,
  // may still write a record from an exit-time destructor.
  static auto* slot = new std::shared_ptr<Store>;
  auto& current = *slot;
  std::lock_guard lock(g_current_mutex);
  const auto path = EventLogDbPath();
  // A store is replaced when the host root has moved or its open failed, so a failed open is tried
  // again on the next call. Callers still holding the former shared_ptr keep that store open until
  // they let go of it.
  if (!current || current->file_ != path || !current->ok()) {
    current = std::make_shared<Store>(path);
  }
  return current;
}

Store::Store(const std::filesystem::path& file) : file_(file) {
  // Owner-only: other accounts read and write events through the calls, which
  // check them, never through the file.
  if (!CreateStateFolder(file.parent_path(), kOwnerOnlyFolderMode) ||
      !EnsureDatabaseFileMode(file, kOwnerOnlyFileMode)) {
    return;
  }
  if (sqlite3_open_v2(file.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails, so it must be closed here. The
    // null db_ then makes ok() false.
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // With WAL, readers go on while a writer commits. With synchronous NORMAL, a power loss may undo
  // the latest commits but does not corrupt the database.
  sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
               nullptr);
  if (sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

Store::~Store() {
  sqlite3_close(db_);
}

// Gives the key for both tables and for unsaved_busy_. Every lookup must go through it, or
// "Security" and "SECURITY" would become two channels.
std::string Store::Folded(std::u16string_view name) {
  return WideToUtf8(ToLower(FromUtf16(name)));
}

DWORD Store::EnsureChannel(const ChannelInfo& c) {
  std::lock_guard lock(mutex_);
  // OR IGNORE leaves an existing row untouched and still succeeds. Record ids start at 1, which
  // leaves 0 free to mean "no cursor" in Read and "none" in Oldest and NextId.
  Stmt s(db_,
         "INSERT OR IGNORE INTO channels(folded,name,type,enabled,classic,max_records,next_id) "
         "VALUES(?,?,?,?,?,?,1)");
  s.Text(1, Folded(c.name))
      .Text(2, U8(c.name))
      .Int(3, c.type)
      .Int(4, c.enabled)
      .Int(5, c.classic)
      .U64(6, c.max_records ? c.max_records : kDefaultMaxRecords);
  return s.Run() ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

DWORD Store::SetEnabled(std::u16string_view channel, bool enabled) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "UPDATE channels SET enabled=? WHERE folded=?");
  s.Int(1, enabled).Text(2, Folded(channel));
  if (!s.Run()) return ERROR_CANTWRITE;
  // SQLite counts matched rows even when the value stays the same, so zero changes means the
  // channel does not exist.
  return sqlite3_changes(db_) ? ERROR_SUCCESS : ERROR_EVT_CHANNEL_NOT_FOUND;
}

DWORD Store::SetMaxRecords(std::u16string_view channel, std::uint64_t max_records) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "UPDATE channels SET max_records=? WHERE folded=?");
  // Zero becomes 1 here, while EnsureChannel turns zero into the default. Records above a lowered
  // maximum stay until the next Append to the channel trims them.
  s.U64(1, max_records ? max_records : 1).Text(2, Folded(channel));
  if (!s.Run()) return ERROR_CANTWRITE;
  return sqlite3_changes(db_) ? ERROR_SUCCESS : ERROR_EVT_CHANNEL_NOT_FOUND;
}

std::optional<ChannelInfo> Store::FindChannel(std::u16string_view name) {
  // Takes no lock of its own: Channels() locks mutex_, which is not recursive. Going through it
  // also gives a dropped_busy that includes the unsaved counts.
  for (auto& c : Channels()) {
    if (Folded(c.name) == Folded(name)) return c;
  }
  return std::nullopt;
}

std::vector<ChannelInfo> Store::Channels() {
  std::lock_guard lock(mutex_);
  std::vector<ChannelInfo> out;
  Stmt s(db_,
         "SELECT name,type,enabled,classic,max_records,dropped_oldest,dropped_busy,folded "
         "FROM channels ORDER BY folded");
  while (s.Row()) {
    ChannelInfo c;
    c.name = U16(s.ColText(0));
    c.type = static_cast<DWORD>(s.ColInt(1));
    c.enabled = s.ColInt(2) != 0;
    c.classic = s.ColInt(3) != 0;
    c.max_records = s.ColU64(4);
    c.dropped_oldest = s.ColU64(5);
    c.dropped_busy = s.ColU64(6);
    // Adds the drops not yet in the row, so the caller sees the full count before the next
    // successful Append saves it.
    auto it = unsaved_busy_.find(s.ColText(7));
    if (it != unsaved_busy_.end()) c.dropped_busy += it->second;
    out.push_back(std::move(c));
  }
  return out;
}

DWORD Store::Append(std::vector<EventRecord>* records) {
  if (records->empty()) return ERROR_SUCCESS;
  std::lock_guard lock(mutex_);
  // Every record names its channel; a batch may span channels.
  std::map<std::string, std::uint64_t> per_channel;
  // Counts records per folded name, so spellings that differ only in case share one entry and one
  // run of ids.
  for (const auto& r : *records) ++per_channel[Folded(r.channel)];
  // The drops are kept in memory because the database cannot be written at this point. A batch of
  // two records for one channel and one for another adds 2 and 1.
  auto drop_busy = [&] {
    for (const auto& [folded, n] : per_channel) unsaved_busy_[folded] += n;
    return ERROR_BUSY;
  };
  // The exchange uses up the request, so just one batch fails. An empty batch has returned earlier
  // and leaves the request standing.
  if (fail_busy_.exchange(false)) return drop_busy();
  // IMMEDIATE takes the write lock before next_id is read. With a plain BEGIN two processes could
  // read the same next_id and collide on the primary key.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return drop_busy();
  }
  // Every failure after BEGIN must leave through here, or the connection would stay inside the
  // open transaction. Only a busy failure counts the batch as dropped.
  auto rollback = [&](DWORD code) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return code == ERROR_BUSY ? drop_busy() : code;
  };
  struct Channel {
    std::uint64_t next_id = 0;
    std::uint64_t max_records = 0;
  };
  std::map<std::string, Channel> channels;
  for (const auto& [folded, n] : per_channel) {
    Stmt s(db_, "SELECT next_id,max_records FROM channels WHERE folded=?");
    s.Text(1, folded);
    if (!s.Row()) {
      // No row means either an unknown channel or a locked database, and the statement's last
      // result tells them apart. One unknown channel fails the whole batch.
      return rollback(s.last() == SQLITE_BUSY ? ERROR_BUSY : ERROR_EVT_CHANNEL_NOT_FOUND);
    }
    channels[folded] = {s.ColU64(0), s.ColU64(1)};
  }
  // One statement for the whole batch: preparing it costs more than storing a record.
  Stmt s(db_,
         "INSERT INTO records(channel,id,provider,provider_guid,event_id,qualifiers,version,"
         "level,task,opcode,keywords,time_created,time_written,pid,tid,user_sid,activity,"
         "related_activity,computer,classic,event_type,vals,data) "
         "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  for (auto& r : *records) {
    const std::string folded = Folded(r.channel);
    Channel& ch = channels[folded];
    // Ids are written into the caller's records before the commit, so they are valid only when
    // Append returns ERROR_SUCCESS.
    r.record_id = ch.next_id++;
    if (r.time_written == 0) r.time_written = r.time_created;
    const auto guid = GuidToBytes(r.provider_guid);
    const auto vals = EncodeValues(r.values);
    // The statement is reused, so every parameter is bound again for each record, with an explicit
    // null for a missing activity; otherwise a value of the record before could carry over.
    s.Reset()
        .Text(1, folded)
        .U64(2, r.record_id)
        .Text(3, U8(r.provider))
        .Blob(4, guid.data(), guid.size())
        .Int(5, r.event_id)
        .Int(6, r.qualifiers)
        .Int(7, r.version)
        .Int(8, r.level)
        .Int(9, r.task)
        .Int(10, r.opcode)
        .U64(11, r.keywords)
        .U64(12, r.time_created)
        .U64(13, r.time_written)
        .Int(14, r.pid)
        .Int(15, r.tid)
        .Blob(16, r.user_sid.data(), r.user_sid.size());
    if (r.activity) {
      auto a = GuidToBytes(*r.activity);
      s.Blob(17, a.data(), a.size());
    } else {
      s.Null(17);
    }
    if (r.related_activity) {
      auto a = GuidToBytes(*r.related_activity);
      s.Blob(18, a.data(), a.size());
    } else {
      s.Null(18);
    }
    s.Text(19, U8(r.computer))
        .Int(20, r.classic)
        .Int(21, r.event_type)
        .Blob(22, vals.data(), vals.size())
        .Blob(23, r.data.data(), r.data.size());
    if (!s.Run()) return rollback(s.last() == SQLITE_BUSY ? ERROR_BUSY : ERROR_CANTWRITE);
  }
  for (const auto& [folded, ch] : channels) {
    // The oldest go, never the newest: ids below next_id - max.
    std::uint64_t dropped = 0;
    // With a maximum of 100 and next_id 102, ids 1 to 101 may be present; deleting ids below 2
    // leaves 2 to 101, which is 100 records. At next_id 101 nothing is over the limit and the
    // delete is skipped.
    if (ch.next_id > ch.max_records + 1) {
      Stmt del(db_, "DELETE FROM records WHERE channel=? AND id<?");
      del.Text(1, folded).U64(2, ch.next_id - ch.max_records);
      if (!del.Run()) return rollback(del.last() == SQLITE_BUSY ? ERROR_BUSY : ERROR_CANTWRITE);
      dropped = static_cast<std::uint64_t>(sqlite3_changes(db_));
    }
    auto busy = unsaved_busy_.find(folded);
    const std::uint64_t busy_n = busy == unsaved_busy_.end() ? 0 : busy->second;
    // The counters change in the same transaction as the inserts, so a rollback undoes ids,
    // trimming and counts together.
    Stmt up(db_,
            "UPDATE channels SET next_id=?, dropped_oldest=dropped_oldest+?, "
            "dropped_busy=dropped_busy+? WHERE folded=?");
    up.U64(1, ch.next_id).U64(2, dropped).U64(3, busy_n).Text(4, folded);
    if (!up.Run()) return rollback(up.last() == SQLITE_BUSY ? ERROR_BUSY : ERROR_CANTWRITE);
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return rollback(ERROR_BUSY);
  }
  // Cleared only after the commit. After a rollback the counts must stay, to be added by a later
  // batch.
  for (const auto& [folded, ch] : channels) unsaved_busy_.erase(folded);
  return ERROR_SUCCESS;
}

std::vector<EventRecord> Store::Read(std::u16string_view channel, std::uint64_t cursor,
                                     bool reverse, std::size_t limit, std::uint64_t min_time) {
  std::lock_guard lock(mutex_);
  std::vector<EventRecord> out;
  const std::string folded = Folded(channel);
  // An unknown channel keeps the caller's spelling; no error is given, and the result is simply
  // empty if no rows match.
  std::u16string name = std::u16string(channel);
  {
    Stmt n(db_, "SELECT name FROM channels WHERE folded=?");
    n.Text(1, folded);
    if (n.Row()) name = U16(n.ColText(0));
  }
  std::string sql = kRecordColumns;
  if (reverse) {
    sql += "WHERE channel=? AND id<? AND time_created>=? ORDER BY id DESC LIMIT ?";
  } else {
    sql += "WHERE channel=? AND id>? AND time_created>=? ORDER BY id ASC LIMIT ?";
  }
  Stmt s(db_, sql.c_str());
  // The cursor itself is excluded: reverse from 5 starts at id 4, forward from 5 at id 6. For a
  // reverse read from the end the bound is INT64_MAX, SQLite's largest integer; a forward read
  // from 0 needs no special case because ids start at 1.
  const std::uint64_t bound =
      reverse && cursor == 0 ? static_cast<std::uint64_t>(INT64_MAX) : cursor;
  s.Text(1, folded).U64(2, bound).U64(3, min_time).Int(4, static_cast<std::int64_t>(limit));
  while (s.Row()) out.push_back(ReadRecord(s, name));
  return out;
}

std::uint64_t Store::Count(std::u16string_view channel) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "SELECT COUNT(*) FROM records WHERE channel=?");
  s.Text(1, Folded(channel));
  return s.Row() ? s.ColU64(0) : 0;
}

std::uint64_t Store::Oldest(std::u16string_view channel) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "SELECT MIN(id) FROM records WHERE channel=?");
  s.Text(1, Folded(channel));
  // MIN over no rows still gives one row, holding NULL, so the null check is what detects an empty
  // channel.
  return s.Row() && !s.IsNull(0) ? s.ColU64(0) : 0;
}

std::uint64_t Store::NextId(std::u16string_view channel) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "SELECT next_id FROM channels WHERE folded=?");
  s.Text(1, Folded(channel));
  // 0 means an unknown channel, since a real next id is at least 1.
  return s.Row() ? s.ColU64(0) : 0;
}

DWORD Store::Clear(std::u16string_view channel) {
  std::lock_guard lock(mutex_);
  const std::string folded = Folded(channel);
  // The channel is looked up first because a delete that removes nothing is a success for an empty
  // channel and cannot show that the channel is missing.
  Stmt find(db_, "SELECT 1 FROM channels WHERE folded=?");
  find.Text(1, folded);
  if (!find.Row()) return ERROR_EVT_CHANNEL_NOT_FOUND;
  // Record ids go on increasing after a clear, as readers holding an old id expect.
  Stmt s(db_, "DELETE FROM records WHERE channel=?");
  s.Text(1, folded);
  return s.Run() ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

}  // namespace platform::eventlog
