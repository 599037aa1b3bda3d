// The record of one process the agent saw start: identity, image, token data,
// parents, event counters and its termination.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tool/system_audit/image_info.h"

namespace system_audit {

// Per-process event statistics: one counter object per event kind.
class process_stats {
 public:
  class event_stat {
   public:
    event_stat();
    // Counts one event: both counters move; the first event stamps the start time.
    void add();
    std::uint64_t count() const { return count_.load(); }
    std::uint64_t total() const { return total_.load(); }
    // 100-ns ticks since 1970 of the first event (of the object's creation before).
    std::uint64_t start_time() const { return start_time_.load(); }
    // Whole seconds since the first event, at least 1.
    std::uint64_t elapsed_seconds() const;
    // Events per second since the first one.
    double rate() const { return static_cast<double>(count()) / elapsed_seconds(); }

   private:
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> total_{0};
    std::atomic<std::uint64_t> start_time_{0};
  };

  process_stats();

  std::shared_ptr<event_stat> registry;
  std::shared_ptr<event_stat> file;
  std::shared_ptr<event_stat> network;
  std::shared_ptr<event_stat> image;
  std::shared_ptr<event_stat> console;
  std::shared_ptr<event_stat> process;
};

// Bits of the dynamic flags word.
inline constexpr std::uint32_t kDynamicTerminated = 0x1;
inline constexpr std::uint32_t kDynamicReadded = 0x10;

class runtime_process_info {
 public:
  // A placeholder record.
  runtime_process_info();
  // From the sensor's process-creation data.
  runtime_process_info(
      std::uint32_t pid, std::uint64_t unique_pid, const std::wstring& image_path,
      const std::wstring& user_sid, const std::vector<std::uint8_t>& image_md5,
      const std::vector<std::uint8_t>& image_sha256, const std::wstring& command_line,
      std::uint64_t start_time, std::int64_t image_usn,
      const std::vector<std::uint8_t>& token_privileges, std::int32_t integrity_level,
      std::int32_t session_id, std::int64_t logon_id, std::int32_t logon_type,
      std::uint64_t process_flags, std::uint32_t parent_pid, std::uint64_t parent_unique_pid,
      const std::wstring& parent_image_path, const std::wstring& parent_command_line,
      const std::vector<std::uint8_t>& parent_sha256, std::uint64_t grandparent_unique_pid,
      std::uint32_t grandparent_pid, const std::wstring& grandparent_image_path,
      const std::wstring& grandparent_command_line,
      const std::vector<std::uint8_t>& grandparent_sha256, const std::wstring& current_directory);
  runtime_process_info(const runtime_process_info&) = delete;
  runtime_process_info& operator=(const runtime_process_info&) = delete;

  std::uint32_t pid() const { return pid_; }
  std::uint64_t unique_pid() const { return unique_pid_; }
  std::uint64_t process_flags() const { return process_flags_; }
  std::uint32_t dynamic_flags() const { return dynamic_flags_.load(); }
  const std::wstring& image_path() const { return image_path_; }
  const std::wstring& user_sid() const { return user_sid_; }
  const std::wstring& command_line() const { return command_line_; }
  const std::wstring& current_directory() const { return current_directory_; }
  const std::wstring& call_trace() const { return call_trace_; }
  std::uint64_t start_time() const { return start_time_; }
  const std::uint8_t* token_privileges() const { return token_privileges_.data(); }
  std::size_t token_privileges_size() const { return token_privileges_.size(); }
  std::int64_t image_usn() const { return image_usn_; }
  std::int32_t integrity_level() const { return integrity_level_; }
  std::int32_t session_id() const { return session_id_; }
  std::int32_t logon_type() const { return logon_type_; }
  std::int64_t logon_id() const { return logon_id_; }
  std::uint64_t access_flags() const { return access_flags_; }
  std::uint32_t parent_pid() const { return parent_pid_; }
  std::uint64_t parent_unique_pid() const { return parent_unique_pid_; }
  const std::wstring& parent_image_path() const { return parent_image_path_; }
  const std::wstring& parent_command_line() const { return parent_command_line_; }
  const std::vector<std::uint8_t>& parent_sha256() const { return parent_sha256_; }
  std::uint64_t grandparent_unique_pid() const { return grandparent_unique_pid_; }
  const std::wstring& grandparent_image_path() const { return grandparent_image_path_; }
  const std::wstring& grandparent_command_line() const { return grandparent_command_line_; }
  const std::vector<std::uint8_t>& grandparent_sha256() const { return grandparent_sha256_; }
  std::uint32_t grandparent_pid() const { return grandparent_pid_; }
  bool is_terminated() const { return terminated_.load(); }
  bool is_interpreter() const { return is_interpreter_; }
  const std::vector<image_info>& interpreted_files() const { return interpreted_files_; }
  const image_info& image() const { return image_; }
  const process_stats& stats() const { return stats_; }
  bool is_critical() const { return is_critical_; }
  const std::vector<std::uint8_t>& image_hash() const { return image_.image_hash(); }
  const std::vector<std::uint8_t>& image_hash_md5() const { return image_.image_hash_md5(); }
  const std::vector<std::uint8_t>& image_hash_sha256() const { return image_.image_hash_sha256(); }

  void set_dynamic_flags(std::uint32_t flags) { dynamic_flags_.store(flags); }
  // Sets bits atomically (the process handler's marks, never cleared).
  void set_dynamic_flag_bits(std::uint32_t bits) { dynamic_flags_.fetch_or(bits); }
  // Clears bits atomically (the cache's re-add mark).
  void clear_dynamic_flags(std::uint32_t bits) { dynamic_flags_.fetch_and(~bits); }
  void set_call_trace(const std::wstring& trace) { call_trace_ = trace; }
  void set_access_flags(std::uint64_t flags) { access_flags_ = flags; }
  void set_is_interpreter(bool value) { is_interpreter_ = value; }
  void set_interpreted_files(std::vector<image_info> files) { interpreted_files_.swap(files); }
  void set_image(image_info image) { image_ = std::move(image); }
  void set_is_critical(bool value) { is_critical_ = value; }

  // Marks the process exited, once: the steady time is kept and the counters
  // are logged.
  void set_terminated();
  // Whether the process exited more than `limit_ms` before `now_ns` (steady
  // nanoseconds).
  bool terminate_timed_out(std::int64_t now_ns, std::int64_t limit_ms);

  // The steady clock of termination times, in nanoseconds (the platform's
  // injectable monotonic clock).
  static std::int64_t steady_now_ns();

 private:
  std::uint32_t pid_ = 0;
  std::uint64_t unique_pid_ = 0;
  std::uint64_t process_flags_ = 0;
  std::atomic<std::uint32_t> dynamic_flags_{0};
  std::wstring image_path_;
  std::wstring user_sid_;
  std::wstring command_line_;
  std::wstring current_directory_;
  std::wstring call_trace_;
  std::uint64_t start_time_ = 0;
  std::vector<std::uint8_t> token_privileges_ = std::vector<std::uint8_t>(16, 0);
  std::int64_t image_usn_ = 0;
  std::int32_t integrity_level_ = 0;
  std::int32_t session_id_ = -1;
  std::int32_t logon_type_ = 0;
  std::int64_t logon_id_ = 0;
  std::uint64_t access_flags_ = 0;
  std::uint32_t parent_pid_ = 0;
  std::uint64_t parent_unique_pid_ = 0;
  std::wstring parent_image_path_;
  std::wstring parent_command_line_;
  std::vector<std::uint8_t> parent_sha256_;
  std::uint64_t grandparent_unique_pid_ = 0;
  std::wstring grandparent_image_path_;
  std::wstring grandparent_command_line_;
  std::vector<std::uint8_t> grandparent_sha256_;
  std::uint32_t grandparent_pid_ = 0;
  std::atomic<bool> terminated_{false};
  std::mutex mutex_;  // termination data
  std::int64_t terminated_at_ = 0;
  bool is_interpreter_ = false;
  std::vector<image_info> interpreted_files_;
  image_info image_;
  process_stats stats_;
  bool is_critical_ = false;
};

}  // namespace system_audit
