// sandbox.db: the requests waiting to be submitted to the central server's
// sandbox, the multitasks submitted and waiting for their results, and the
// local cache of verdicts by package hash. One writer session holds the
// database open for the object's life; every write runs in a transaction of
// it under the database lock. Readers that must not wait for writers open a
// session of their own on the database read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tool/esent/session.h"
#include "tool/esent/table.h"

namespace VELTA::BL::Sandbox::Db {

// The local verdict cache, one record per package hash.
struct CachedVerdict {
  std::vector<std::uint8_t> hash;
  std::uint64_t time = 0;   // FILETIME count of the write
  std::uint32_t state = 0;  // 1 clean, 2 malicious (0 read as clean)
  std::string taskId;       // the multitask, or the hexadecimal hash for server-cache answers
  std::vector<std::uint8_t> verdict;  // the stored form of the detects

  static constexpr JetBlue::ColumnDef kColumns[] = {
      {"hash", JET_coltypLongBinary, JET_bitColumnTagged},
      {"time", JET_coltypCurrency, 0},
      {"state", JET_coltypLong, 0},
      {"taskId", JET_coltypLongText, JET_bitColumnTagged},
      {"verdict", JET_coltypLongBinary, JET_bitColumnTagged},
  };
  static constexpr JetBlue::IndexDef kIndexes[] = {
      {"hash_idx", JET_bitIndexPrimary, JetBlue::Key("+hash")},
      {"taskId_idx", JET_bitIndexUnique, JetBlue::Key("+taskId")},
  };
  auto Fields() { return std::tie(hash, time, state, taskId, verdict); }
};

// A request accepted and not yet submitted.
struct QueuedRequest {
  std::int64_t id = 0;  // assigned by the engine
  std::uint64_t time = 0;
  std::uint32_t state = 0;  // 1 queued, 2 being submitted
  std::uint32_t sessionId = 0;
  std::string userId;
  std::vector<std::uint8_t> hash;

  static constexpr JetBlue::ColumnDef kColumns[] = {
      {"id", JET_coltypCurrency, JET_bitColumnAutoincrement},
      {"time", JET_coltypCurrency, 0},
      {"state", JET_coltypLong, 0},
      {"sessionId", JET_coltypLong, 0},
      {"userId", JET_coltypLongText, JET_bitColumnTagged},
      {"hash", JET_coltypLongBinary, JET_bitColumnTagged},
  };
  static constexpr JetBlue::IndexDef kIndexes[] = {
      {"id_idx", JET_bitIndexPrimary, JetBlue::Key("+id")},
      {"hash_idx", 0, JetBlue::Key("+hash")},
      {"state_idx", 0, JetBlue::Key("+state")},
  };
  auto Fields() { return std::tie(id, time, state, sessionId, userId, hash); }
};

// A multitask submitted to the server.
struct SubmittedTask {
  std::string taskId;
  std::uint64_t time = 0;
  std::uint32_t state = 0;  // 1 submitted, 2 completed
  std::vector<std::uint8_t> hash;
  std::uint32_t sessionId = 0;
  std::string userId;
  std::string openioc;
  std::string error;       // the result's errors joined with ";"
  std::string objectName;  // the submitted objects joined with ";"
  std::vector<std::uint8_t> md5;
  std::vector<std::uint8_t> sha256;
  std::vector<std::uint8_t> result;  // the stored form of the detects

  static constexpr JetBlue::ColumnDef kColumns[] = {
      {"taskId", JET_coltypLongText, JET_bitColumnTagged},
      {"time", JET_coltypCurrency, 0},
      {"state", JET_coltypLong, 0},
      {"hash", JET_coltypLongBinary, JET_bitColumnTagged},
      {"sessionId", JET_coltypLong, 0},
      {"userId", JET_coltypLongText, JET_bitColumnTagged},
      {"openioc", JET_coltypLongText, JET_bitColumnTagged},
      {"error", JET_coltypLongText, JET_bitColumnTagged},
      {"objectName", JET_coltypLongText, JET_bitColumnTagged},
      {"md5", JET_coltypLongBinary, JET_bitColumnTagged},
      {"sha256", JET_coltypLongBinary, JET_bitColumnTagged},
      {"result", JET_coltypLongBinary, JET_bitColumnTagged},
  };
  static constexpr JetBlue::IndexDef kIndexes[] = {
      {"taskId_idx", JET_bitIndexPrimary, JetBlue::Key("+taskId")},
      {"state_idx", 0, JetBlue::Key("+state")},
  };
  auto Fields() {
    return std::tie(taskId, time, state, hash, sessionId, userId, openioc, error, objectName, md5,
                    sha256, result);
  }
};

using Schema = JetBlue::Tables<SubmittedTask, CachedVerdict, QueuedRequest>;

}  // namespace VELTA::BL::Sandbox::Db

namespace VELTA::BL {

namespace sandbox_db {

// Seek equal on the index by the key: the first match read into `row`;
// false (row unchanged) when there is none.
template <class T, class Key>
bool Find(JetBlue::Table<T>& table, const char* index, const Key& key, T& row) {
  auto recordset = table.Select(index, JetBlue::Equal, key);
  if (recordset.status() != 0) return false;
  typename JetBlue::Recordset<T>::Cursor(recordset).Fetch(row);
  return true;
}

// Every record whose key equals the value rewritten from `row`; the count.
template <class T, class Key>
std::size_t ReplaceAll(JetBlue::Table<T>& table, const char* index, const Key& key, const T& row) {
  std::size_t count = 0;
  for (auto recordset = table.Select(index, JetBlue::Equal, key); recordset.status() == 0;
       recordset.Move(JET_MoveNext)) {
    table.Replace(row);
    ++count;
  }
  return count;
}

// Every record whose key equals the value deleted; the count.
template <class T, class Key>
std::size_t DeleteAll(JetBlue::Table<T>& table, const char* index, const Key& key) {
  std::size_t count = 0;
  for (auto recordset = table.Select(index, JetBlue::Equal, key); recordset.status() == 0;
       recordset.Move(JET_MoveNext)) {
    table.table()->Delete();
    ++count;
  }
  return count;
}

// The 4 key bytes of a state.
inline std::vector<std::uint8_t> StateKey(std::uint32_t state) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&state);
  return {bytes, bytes + sizeof state};
}

// The submitted task still in flight (state 1) of a package: the server's
// multitask ids carry nothing of the package hash, so the tasks in flight
// are compared by it.
inline bool FindInFlightByHash(JetBlue::Table<Sandbox::Db::SubmittedTask>& table,
                               const std::vector<std::uint8_t>& hash,
                               Sandbox::Db::SubmittedTask& row) {
  for (auto r = table.Select("state_idx", JetBlue::Equal, StateKey(1)); r.status() == 0;
       r.Move(JET_MoveNext)) {
    Sandbox::Db::SubmittedTask task = r.Get();
    if (task.hash == hash) {
      row = std::move(task);
      return true;
    }
  }
  return false;
}

}  // namespace sandbox_db

class SandboxDatabase {
 public:
  // Opens (creating when missing) `folder` + "sandbox.db"; the engine's files
  // go to `folder` + "logs\". `folder` ends in a backslash.
  explicit SandboxDatabase(const std::wstring& folder);
  ~SandboxDatabase();
  SandboxDatabase(const SandboxDatabase&) = delete;
  SandboxDatabase& operator=(const SandboxDatabase&) = delete;

  std::recursive_mutex& lock() { return lock_; }
  const std::string& path() const { return path_; }

  // Runs `work` on the table in a transaction of the writer session that is
  // committed after it; an exception rolls it back and propagates. Callers
  // hold lock().
  template <class T>
  void WithTable(const std::function<void(JetBlue::Table<T>&)>& work) {
    JetBlue::Transaction transaction(session_->handle());
    auto table = database_->OpenTable<T>(0);
    work(table);
    transaction.Commit(false);
  }

  // A caller's own transaction over several tables: begin it with Begin()
  // (under lock()), open the tables with Open<T>() and commit it.
  JetBlue::Transaction Begin() { return JetBlue::Transaction(session_->handle()); }
  template <class T>
  JetBlue::Table<T> Open() {
    return database_->OpenTable<T>(0);
  }

  // Runs `work` on the table opened read-only in a session of its own; no lock.
  template <class T>
  void ReadOnly(const std::function<void(JetBlue::Table<T>&)>& work) {
    JetBlue::Session session(instance_);
    auto database = session.OpenDatabase(path_, JET_bitDbReadOnly);
    auto table = database->OpenTable<T>(JET_bitTableReadOnly);
    work(table);
  }

 private:
  std::recursive_mutex lock_;
  std::string path_;
  JetBlue::InstancePtr instance_;
  std::optional<JetBlue::Session> session_;
  std::shared_ptr<JetBlue::JetDatabase> database_;
};

}  // namespace VELTA::BL
