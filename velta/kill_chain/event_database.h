// The state of events.db: its ESENT instance, session and open database, the
// mutex that serialises every use of that one session, the expiry timer, the
// shutdown flag and the inserted-records counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tool/esent/session.h"
#include "tool/esent/transaction.h"
#include "tool/esent/types.h"
#include "tool/system/timer.h"

namespace VELTA::kill_chain {

struct process_start_table;
class EventSnapshot;

// One hour in the 100-nanosecond units of the timestamp column.
inline constexpr std::uint64_t kHourIn100ns = 36000000000ull;
// The first expiry run comes ten minutes after the start.
inline constexpr std::uint32_t kFirstCleanupMs = 600000;
// Rows deleted per transaction by the expiry run, and its pause after a full batch.
inline constexpr std::uint32_t kCleanupBatch = 256;
inline constexpr std::uint32_t kCleanupPauseMs = 50;
// Inserts between two "Database info:" records.
inline constexpr std::uint64_t kInfoEveryInserts = 1000;

// The stored timeout in hours for a number of days: computed in 64 bits
// (days have no upper limit) and clamped to what the 32-bit field holds.
std::uint32_t HoursOfDays(std::uint32_t days);
// The timer's repeat interval for a timeout: hours in milliseconds, capped
// at the longest period a 32-bit timer takes; the deletion keeps the full
// timeout.
std::uint32_t CleanupPeriodMs(std::uint32_t hours);

class EventDatabase {
 public:
  // folder: the storage folder, narrow, ending in a backslash. Starts the
  // instance (recovering from a mismatch of the logs at most kRecoveryRounds
  // times), creates or opens events.db and arms the expiry timer. Throws when
  // the database cannot be made ready.
  EventDatabase(std::string folder, std::uint32_t timeout_hours);
  // The shutdown: record counts, information, release in order; never throws.
  ~EventDatabase();
  EventDatabase(const EventDatabase&) = delete;
  EventDatabase& operator=(const EventDatabase&) = delete;

  static constexpr int kRecoveryRounds = 3;

  // One row in its own durable transaction; every failure is logged and the
  // row dropped.
  template <class T>
  void Insert(const T& row);
  // Deletes at most `maximum` rows older than now minus the timeout, newest
  // first, in one transaction; wrapper exceptions propagate.
  template <class T>
  std::uint32_t Cleanup(std::uint32_t maximum);
  // The expiry run's batches over one table: the rows removed.
  template <class T>
  std::uint32_t CleanupTable();
  // Logs the table's estimated record count.
  template <class T>
  void LogRecordCounts();

  // The rows whose key on `index` equals the key, in index order. Never
  // throws: a failure is logged ("ESE: failed to fetch data: " with the
  // key's context) and the rows read before it are returned. Keys: an upid
  // (the upid, parent upid and subject upid indexes), a text (names, threat
  // ids) or bytes (content MD5).
  template <class T>
  std::vector<T> Fetch(const char* index, std::uint64_t key);
  template <class T>
  std::vector<T> Fetch(const char* index, const std::string& key);
  template <class T>
  std::vector<T> Fetch(const char* index, const std::vector<std::uint8_t>& key);
  // The rows whose timestamp lies in [from, to], in "timestamp_idx" order,
  // read through a private read-only session without the mutex, so a long
  // read never holds up the inserts. Never throws: a failure is logged and
  // the rows read before it are returned. Every handle and the session are
  // released on every path.
  template <class T>
  std::vector<T> FetchRange(std::uint64_t from, std::uint64_t to);
  // The process_start_table row of the upid; event_not_found ("process not
  // found") when there is none. Every failure is logged and rethrown.
  process_start_table FetchProcess(std::uint64_t upid);

  // Closes, compacts and reopens events.db under the mutex. A failure once
  // the database was released reopens it before rethrowing.
  void Compact();
  // Sets the shutdown flag and stops the expiry timer, waiting for a run.
  void Stop() noexcept;
  // Whether the next expiry run is scheduled: false while a run is under way
  // (the next one is armed once it has returned) and after `Stop`.
  bool CleanupScheduled() { return cleanup_timer_.armed(); }
  // The expiry run (timer callback); lets no exception out.
  void OnCleanupTimer() noexcept;
  static void OnCleanupTimer(void* context) noexcept;

  const std::string& folder() const { return folder_; }
  const std::string& path() const { return path_; }
  std::uint32_t expiration_timeout() const { return expiration_timeout_; }
  std::uint64_t inserted() const { return inserted_; }
  bool shutting_down() const { return shutdown_.load(); }

 private:
  void Init();
  JetBlue::InstancePtr StartInstance();
  void Shutdown() noexcept;
  // The open database; "ESE: database is not open" when a failed compaction
  // could not reopen it. Called under the mutex.
  JetBlue::JetDatabase& Database();
  void OpenDatabase();
  // `context` gives the failure line's key context; it runs only on a failure.
  template <class T>
  std::vector<T> FetchKey(const char* index, const void* key, std::uint32_t size,
                          const std::function<std::string()>& context);

  friend class EventSnapshot;
  // Whether this thread holds an EventSnapshot: its look-ups then read in it.
  bool InSnapshot() const { return snapshot_thread_.load() == std::this_thread::get_id(); }

  std::mutex mutex_;
  std::atomic<std::thread::id> snapshot_thread_{};
  std::uint32_t expiration_timeout_;
  tool::system::timer_queue timer_queue_;
  tool::system::timer cleanup_timer_;
  std::string folder_;
  std::string path_;
  JetBlue::InstancePtr instance_;
  std::optional<JetBlue::Session> session_;
  std::shared_ptr<JetBlue::JetDatabase> database_;
  std::atomic<bool> shutdown_{false};
  std::uint64_t inserted_ = 0;
};

// One read snapshot of events.db for a series of look-ups on one thread (a
// kill-chain walk): while it lives, that thread's Fetch and FetchProcess
// calls read in its one read-only transaction under the mutex it holds,
// instead of taking the mutex and a transaction each. Inserts, expiry runs
// and compaction on other threads wait for its end, so it is held for a
// bounded series of look-ups only; an insert by the holding thread meanwhile
// is refused (logged and dropped) instead of waiting on itself. A snapshot
// that cannot begin leaves the look-ups to their own transactions.
class EventSnapshot {
 public:
  explicit EventSnapshot(EventDatabase& database);
  ~EventSnapshot();
  EventSnapshot(const EventSnapshot&) = delete;
  EventSnapshot& operator=(const EventSnapshot&) = delete;

 private:
  EventDatabase& database_;
  std::unique_lock<std::mutex> lock_;
  std::optional<JetBlue::Transaction> transaction_;
};

}  // namespace VELTA::kill_chain
