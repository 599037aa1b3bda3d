// The quarantine and backup store: a storage folder holding one SQLite
// database (an "objects" row and an "objattrs" row per stored file) and one
// object file per object, named by the object's uuid. Every operation opens
// its own connection; the only shared state is the three path strings.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qb/qb_records.h"

namespace VELTA::QB {

inline constexpr std::int32_t kQuarantine = 1;

// "quarantine.db" for the quarantine (kind 1), "backup.db" for any other kind.
const wchar_t* GetDatabaseFileName(std::int32_t kind);

// The size column holds 32 bits: a file of 4 GiB or more is recorded as
// 0xFFFFFFFF rather than as its low bits (which would show 4 GiB + 1 as 1).
std::uint32_t StoredFileSize(std::int64_t size);

// What AddWithInfo stores beside the file.
struct ObjectInfo {
  std::wstring path;  // full path of the file
  std::wstring virname;
  std::int32_t virtype = 0;
  std::int32_t level = 0;
  std::int32_t status = 0;
  std::wstring user;
};

struct Statistics {
  std::int32_t obj_total = 0;
  std::int32_t stg_space = 0;  // sum of the sizes, saturated at INT32_MAX
  std::int32_t obj_suspic = 0;
  std::uint64_t used_space = 0;  // the same sum in 64 bits, not saturated
};

// Restore parameters.
enum Action : std::int32_t { kKeep = 0, kReplace = 1, kRename = 2 };
enum RestoreLocation : std::int32_t {
  kOriginalFolder = 0,
  kOriginalOrRestoreFolder = 1,
  kCallerFolder = 2,
  kRestoreFolder = 3,
  kCallerPath = 4,
};

// A forward-only walk over a snapshot of a query's result.
template <class T>
class Enumerator {
 public:
  virtual bool IsEnd() const = 0;
  // At the end raises "eof cursor<R>".
  virtual void Current(T& value) const = 0;
  virtual bool Next() = 0;
  virtual std::int32_t Count() const = 0;
  virtual ~Enumerator() = default;
};

class StorageImpl {
 public:
  StorageImpl(std::int32_t kind, const std::wstring& storage_folder,
              const std::wstring& restore_folder);

  std::int32_t kind() const { return kind_; }
  // %VAR% expanded, a "\" appended unless it ends in "\" or "/", every missing
  // folder created (a failure raises the Win32 error).
  void SetStorageFolder(const std::wstring& folder);
  void SetRestoreFolder(const std::wstring& folder);
  std::wstring StorageFolder() const;
  std::wstring RestoreFolder() const;
  std::wstring DatabasePath() const;

 private:
  const std::int32_t kind_;
  mutable std::mutex mutex_;
  std::wstring storage_folder_;
  std::wstring restore_folder_;
  std::wstring database_path_;
};

// Database failures raise VELTA::QB::Error with the mapped code; Win32
// failures error::win32exception; other errors pass unchanged.
class Storage {
 public:
  Storage(std::int32_t kind, const std::wstring& storage_folder,
          const std::wstring& restore_folder);

  void SetStoragePath(const std::wstring& folder);
  void SetRestorePath(const std::wstring& folder);
  std::wstring GetStoragePath() const { return impl_->StorageFolder(); }
  std::wstring GetRestoreFolder() const { return impl_->RestoreFolder(); }
  std::wstring GetDatabasePath() const { return impl_->DatabasePath(); }

  qb::object Add(const std::wstring& path, const std::wstring& user);
  qb::object AddWithInfo(const ObjectInfo& info);
  // The name the quarantine storage adapter uses.
  qb::object AddWithObjectInfo(const ObjectInfo& info) { return AddWithInfo(info); }
  qb::object AddNetworkObject(const std::wstring& user, const std::wstring& original_path,
                              const std::wstring& local_copy, std::uint32_t attributes,
                              std::uint64_t creation_time, std::uint64_t access_time,
                              std::uint64_t write_time);
  qb::object AddEx(const std::wstring& user, const std::wstring& source,
                   const std::wstring& original_path, const std::vector<std::uint8_t>& security,
                   std::uint32_t attributes, std::uint64_t creation_time, std::uint64_t access_time,
                   std::uint64_t write_time);

  // Both rows in one transaction; sets their ids.
  void Insert(qb::object& object, qb::attributes& attributes);
  void Remove(std::int64_t id);
  // A filter that does not parse removes nothing ("invalid filter").
  void Clear(const std::wstring& filter);

  std::shared_ptr<Enumerator<std::int64_t>> GetIdsByFilter(const std::wstring& filter);
  std::shared_ptr<Enumerator<qb::object>> GetRows(std::int32_t position, std::int32_t limit,
                                                  const std::wstring& filter);
  qb::object GetRowById(std::int64_t id);
  qb::object GetRowByUuid(const std::wstring& uuid);
  qb::attributes GetAttributes(const std::wstring& uuid);
  std::int32_t GetCount(const std::wstring& filter);
  bool GetStatistics(Statistics& statistics);

  // The destination a restore would write, before its existence checks.
  // Raises 123 "cannot create file to restore: invalid destination" for one
  // that is not a plain absolute drive or UNC path.
  std::wstring GetRestorePath(const qb::object& row, const std::wstring& path, std::int32_t action,
                              std::int32_t location) const;
  std::wstring ResolveRestorePath(const qb::object& row, const std::wstring& path,
                                  std::int32_t action, std::int32_t location) const {
    return GetRestorePath(row, path, action, location);
  }
  std::wstring Restore(std::int64_t id, const std::wstring& path, std::int32_t action,
                       std::int32_t location, bool encrypted);

 private:
  // Opens the database and the schema; never raises, logs at 100.
  void CreateStorage();
  // Copies the source into a new object file; deletes it on failure.
  template <class Rollback>
  qb::object AddCopied(qb::object object, const std::wstring& source, bool use_given_attributes,
                       std::uint32_t given_attributes, const std::uint64_t* given_times,
                       bool unimpersonated_insert, Rollback&& rollback_log);
  void RemoveRow(const qb::object& row);

  std::shared_ptr<StorageImpl> impl_;
};

// While something exists at the path: "_restored" after the file-name stem.
// Stops after 1000 tries with ERROR_ALREADY_EXISTS.
std::wstring MakeRestoredName(const std::wstring& path);

// Normalises a restore destination ("/" as "\", repeated separators folded)
// and raises 123 "cannot create file to restore: invalid destination" for an
// empty one, one that is not an absolute drive or UNC path, one with "." or
// ".." components, a stream suffix or a device prefix.
std::wstring CheckRestoreDestination(const std::wstring& path);

}  // namespace VELTA::QB
