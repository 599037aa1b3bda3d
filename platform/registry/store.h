// The SQLite store behind the registry substitute (internal to platform/registry).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/wal_watch.h"
#include "platform/base/win_types.h"

namespace platform::registry::detail {

inline constexpr std::int64_t kMachineRootId = 1;
inline constexpr std::int64_t kUsersRootId = 2;

struct KeyRow {
  std::int64_t id = 0;
  std::string name;  // UTF-8, as created
};

struct ValueRow {
  std::string name;
  DWORD type = 0;
  std::vector<std::uint8_t> data;
};

struct ChangeRow {
  std::int64_t seq = 0;
  std::string path;  // folded full path of the key
  DWORD kind = 0;    // REG_NOTIFY_CHANGE_NAME or _LAST_SET
};

// The connection's prepared statements by their SQL text (the literals of the
// store's methods), kept while it is open; one in use is never handed out
// twice (a nested use prepares its own).
struct StatementCache {
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  sqlite3* db = nullptr;
  std::unordered_map<const char*, Entry> entries;
};

// One connection to the registry file of a host root. Every method runs under
// the store's mutex; writes run in IMMEDIATE transactions so that processes
// sharing the file serialise on SQLite's lock (with a busy time-out).
class Store {
 public:
  explicit Store(std::filesystem::path file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& file() const { return file_; }
  // Never the same for two stores of a process, never 0.
  std::uint64_t serial() const { return serial_; }
  bool ok() const { return db_ != nullptr; }
  std::mutex& mutex() { return mutex_; }

  // Under mutex().
  bool KeyExists(std::int64_t id);
  std::optional<KeyRow> FindChild(std::int64_t parent, const std::string& folded);
  // Creates the child (or finds it); created tells which.
  std::optional<std::int64_t> CreateChild(std::int64_t parent, const std::string& name,
                                          const std::string& folded, bool* created);
  std::vector<KeyRow> Children(std::int64_t parent);
  // The child or value at an enumeration index, read alone: enumerating a
  // key of n entries by index stays linear in the rows read per call
  // instead of copying the whole list (and every value's data) each time.
  std::optional<KeyRow> ChildAt(std::int64_t parent, std::int64_t index);
  std::optional<ValueRow> ValueAt(std::int64_t key, std::int64_t index);
  std::optional<ValueRow> GetValue(std::int64_t key, const std::string& folded);
  std::vector<ValueRow> Values(std::int64_t key);
  bool SetValue(std::int64_t key, const std::string& name, const std::string& folded, DWORD type,
                const std::vector<std::uint8_t>& data);
  bool DeleteValue(std::int64_t key, const std::string& folded, bool* existed);
  // Removes the key, its values and everything below it.
  bool DeleteKeyTree(std::int64_t key);
  bool ClearKey(std::int64_t key);  // values and subkeys, not the key
  // The self-relative descriptor kept for the key or, when it has none, for
  // its nearest ancestor that has one, and how many levels up that is (0:
  // the key's own, 1: its parent's).
  std::optional<std::pair<std::vector<std::uint8_t>, int>> NearestSecurity(std::int64_t key);
  bool SetSecurity(std::int64_t key, const std::vector<std::uint8_t>& descriptor);
  std::uint64_t LastWrite(std::int64_t key);
  void Touch(std::int64_t key);
  void RecordChange(const std::string& folded_path, DWORD kind);
  std::vector<ChangeRow> ChangesAfter(std::int64_t seq);
  std::int64_t LastChange();

  // Keys this connection has found by path: the folded full path of a key
  // ("HKEY_LOCAL_MACHINE\\SOFTWARE\\...") to its id and its path as stored.
  // Ids are never given again and keys never move, so an entry names its key
  // for as long as that id exists; a walk that starts from one learns that
  // from the first child it finds (a child row names an existing parent) and
  // asks for the id only when it finds none. Deleting keys forgets them all.
  // `mark`: the commits as they stood before the key was looked for; while
  // nothing is committed after it, the key is still there under that path.
  struct ResolvedKey {
    std::int64_t id = 0;
    std::wstring path;
    WalCommitWatch::Mark mark;
  };
  const ResolvedKey* FindResolved(const std::string& folded_path) const;
  void KeepResolved(const std::string& folded_path, std::int64_t id, const std::wstring& path,
                    const WalCommitWatch::Mark& mark);
  void ForgetResolved();
  // The commits of every connection as they stand now; an empty mark inside
  // a transaction of this connection (what it changed there may yet be
  // rolled back).
  WalCommitWatch::Mark CommitMark() const;

  bool Begin();
  bool Commit();
  void Rollback();

 private:
  bool Exec(const char* sql);

  std::filesystem::path file_;
  std::uint64_t serial_;
  sqlite3* db_ = nullptr;
  StatementCache statements_;
  WalCommitWatch commits_;
  static constexpr std::size_t kMaxResolvedKeys = 4096;
  std::unordered_map<std::string, ResolvedKey> resolved_;
  // What a read answered, kept with the commits as they stood before it:
  // while nothing is committed after, it is still the answer.
  std::optional<std::pair<std::vector<std::uint8_t>, int>> ReadNearestSecurity(std::int64_t key);
  struct KeptSecurity {
    std::optional<std::pair<std::vector<std::uint8_t>, int>> nearest;
    WalCommitWatch::Mark mark;
  };
  std::unordered_map<std::int64_t, KeptSecurity> security_;
  static constexpr std::size_t kMaxKeptValueBytes = 1024;
  struct KeptValue {
    std::optional<ValueRow> row;
    WalCommitWatch::Mark mark;
  };
  std::unordered_map<std::string, KeptValue> values_;  // "key id\\folded name"
  std::mutex mutex_;
};

// Folds a name for comparison (upper case, UTF-8).
std::string Fold(std::wstring_view name);

}  // namespace platform::registry::detail
