// The process-wide cache of running-process records, ordered by start time:
// added at the sensor's process creation, marked at exit and erased by a
// periodic cleanup once the exit is older than the grace period, so that late
// events still find their process.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/sharded_shared_mutex.h"
#include "tool/system_audit/cleanup_timer.h"
#include "tool/system_audit/not_found_error.h"
#include "tool/system_audit/runtime_process_info.h"

namespace system_audit {

class runtime_process_cache {
 public:
  static constexpr std::uint32_t DUE_TIME = 10000;
  static constexpr std::uint32_t CLEANUP_PERIOD = 1500;
  static constexpr std::int64_t TERMINATE_TIMEOUT = 1500;

  using process_ptr = std::shared_ptr<runtime_process_info>;

  // The process-wide cache, made on first use.
  static runtime_process_cache& instance();

  // A cache of its own (tests); `timer` null means the platform's timer queue.
  explicit runtime_process_cache(std::unique_ptr<periodic_timer> timer = nullptr);
  ~runtime_process_cache();
  runtime_process_cache(const runtime_process_cache&) = delete;
  runtime_process_cache& operator=(const runtime_process_cache&) = delete;

  void add(const process_ptr& process);
  void remove(std::uint64_t unique_pid);
  // The process that had `pid` at `time` (FILETIME): the newest one started
  // no later than that.
  process_ptr get_by_pid(std::uint32_t pid, std::uint64_t time);
  process_ptr get_by_unique_pid(std::uint64_t unique_pid);
  // The newest process with this id, whatever its start time.
  process_ptr get_by_pid(std::uint32_t pid);
  // Empty instead of not_found_error (logged at level 200).
  process_ptr find_by_pid(std::uint32_t pid, std::uint64_t time);
  process_ptr find_by_pid(std::uint32_t pid);
  process_ptr find_by_unique_pid(std::uint64_t unique_pid);

  // The list as it is now, oldest first, copied under the lock.
  std::vector<process_ptr> snapshot();

  // The timer callback: erases processes that exited more than the grace
  // period ago.
  void cleanup();

  bool remove_without_timeout() const { return remove_without_timeout_; }
  std::size_t size();

 private:
  // Ordered by start time; among equal times the most recently added first.
  using list_type = std::multimap<std::uint64_t, process_ptr>;
  // A cached record and, for each reader shard of the lock, a pointer of
  // its own to it, made at that shard's first look-up. A look-up hands out a
  // copy of its shard's pointer, whose count sits on a cache line of that
  // shard alone: copies of the record's own pointer would have every reader
  // write its count's line in turn. The copies point at the record itself
  // and keep it alive as long as any is held.
  class shared_record {
   public:
    explicit shared_record(process_ptr process) : process_(std::move(process)) {}
    shared_record(const shared_record&) = delete;
    shared_record& operator=(const shared_record&) = delete;

    const process_ptr& process() const { return process_; }
    // A pointer to the record for the calling thread's shard.
    process_ptr reader_copy() const;

   private:
    struct reader {
      // kEmpty, then kMaking for the one thread that makes `pointer`, then
      // kMade: from then on `pointer` is only read.
      std::atomic<int> state{0};
      process_ptr pointer;
    };
    process_ptr process_;
    mutable std::array<reader, platform::ShardedSharedMutex::kShards> readers_;
  };
  struct indexed {
    explicit indexed(const process_ptr& process) : record(process) {}
    list_type::iterator entry;
    shared_record record;
  };
  // One record of a pid by its start time; the record lives in its unique
  // pid's index node, which never moves while it is cached.
  struct pid_start {
    std::uint64_t time;
    const shared_record* record;
  };
  // The records of one pid by start time; among equal times in the order
  // added (the reverse of the list's order among equals).
  using pid_times = std::vector<pid_start>;

  // Look-ups take the shared side, from any number of threads at once.
  platform::ShardedSharedMutex mutex_;
  list_type processes_;
  // Beside the ordered list: the first cached record of each unique pid.
  std::unordered_map<std::uint64_t, indexed> by_unique_pid_;
  std::unordered_map<std::uint32_t, pid_times> by_pid_;
  std::vector<std::wstring> excluded_images_;
  bool remove_without_timeout_ = false;
  std::unique_ptr<periodic_timer> timer_;

  void erase_locked(list_type::iterator it);
  // Marks the exit of the record of `unique_pid`, under either side of the
  // lock (the record guards its own exit data); the end when it is not cached.
  std::unordered_map<std::uint64_t, indexed>::iterator mark_terminated_locked(
      std::uint64_t unique_pid);
  // The newest record of `pid` started no later than `time`, or null.
  process_ptr find_locked(std::uint32_t pid, std::uint64_t time) const;
};

}  // namespace system_audit
