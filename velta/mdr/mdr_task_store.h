// The managed-detection task store: every task id the agent has seen, when it
// first saw it, its time to live and whether it reached its outcome, kept
// across restarts as one 20-byte file per task in the tasks folder. Used from
// the agent's synchronisation thread only; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace VELTA::BL {

struct MdrTaskRecord {
  static constexpr std::int32_t kAccepted = 0;
  static constexpr std::int32_t kProcessed = 1;
  static constexpr std::int32_t kRetrying = 2;

  std::int32_t state = kAccepted;
  std::int64_t accepted_at = 0;  // seconds since 1970-01-01 UTC
  std::int64_t ttl = 0;          // seconds
};

class MdrTaskStore {
 public:
  // `folder`: UTF-8, ending in a backslash. Loads the records on disk; a
  // file that cannot be read is passed over with a level-300 line and the
  // loading goes on. Subfolders and files of another size are not records
  // and are passed over.
  explicit MdrTaskStore(std::string folder);

  bool Contains(const std::string& id) const;
  bool IsProcessed(const std::string& id) const;
  bool IsRetrying(const std::string& id) const;
  // ttl < now - accepted_at.
  bool IsExpired(const std::string& id) const;
  // A new record {accepted, now, ttl} and its file. The file of an id the
  // store does not know (one the load could not read) is replaced; a known
  // id's file must not exist yet.
  void Accept(const std::string& id, std::int64_t ttl);
  // std::out_of_range for an id without a record.
  void MarkProcessed(const std::string& id);
  void MarkRetrying(const std::string& id);
  // Removes the records older than max(3 x ttl, one day); the count removed.
  std::size_t DiscardExpired();

  const MdrTaskRecord* Find(const std::string& id) const;
  const std::string& folder() const { return folder_; }

  static constexpr std::size_t kRecordSize = 20;
  static constexpr std::int64_t kMinimumKeep = 86400;

 private:
  void Load();
  enum WriteMode { kCreateNew, kReplace, kUpdate };
  void Write(const std::string& id, const MdrTaskRecord& record, WriteMode mode);
  std::wstring PathOf(const std::string& id) const;

  std::string folder_;
  std::unordered_map<std::string, MdrTaskRecord> records_;
};

// Seconds since 1970-01-01 UTC of the process clock.
std::int64_t MdrNowSeconds();

}  // namespace VELTA::BL
