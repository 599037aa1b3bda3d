#include "tool/system_audit/runtime_process_info.h"

#include "platform/base/time.h"
#include "tool/system_audit/logger.h"
#include "tool/trustee_provider/hash_provider.h"

namespace system_audit {

namespace {

// 100-ns ticks since 1970.
std::uint64_t unix_ticks_now() {
  const std::uint64_t now = platform::CurrentClock()->NowFileTime();
  return now > platform::kFileTimeUnixEpoch ? now - platform::kFileTimeUnixEpoch : 0;
}

}  // namespace

process_stats::event_stat::event_stat() : start_time_(unix_ticks_now()) {}

void process_stats::event_stat::add() {
  ++total_;
  if (count_.fetch_add(1) == 0) start_time_.store(unix_ticks_now());
}

std::uint64_t process_stats::event_stat::elapsed_seconds() const {
  const std::uint64_t now = unix_ticks_now();
  const std::uint64_t start = start_time_.load();
  const std::uint64_t seconds = now > start ? (now - start) / 10'000'000 : 0;
  return seconds == 0 ? 1 : seconds;
}

process_stats::process_stats()
    : registry(std::make_shared<event_stat>()),
      file(std::make_shared<event_stat>()),
      network(std::make_shared<event_stat>()),
      image(std::make_shared<event_stat>()),
      console(std::make_shared<event_stat>()),
      process(std::make_shared<event_stat>()) {}

runtime_process_info::runtime_process_info() = default;

runtime_process_info::runtime_process_info(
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
    const std::vector<std::uint8_t>& grandparent_sha256, const std::wstring& current_directory)
    : pid_(pid),
      unique_pid_(unique_pid),
      process_flags_(process_flags),
      image_path_(image_path),
      user_sid_(user_sid),
      command_line_(command_line),
      current_directory_(current_directory),
      start_time_(start_time),
      token_privileges_(token_privileges),
      image_usn_(image_usn),
      integrity_level_(integrity_level),
      session_id_(session_id),
      logon_type_(logon_type),
      logon_id_(logon_id),
      parent_pid_(parent_pid),
      parent_unique_pid_(parent_unique_pid),
      parent_image_path_(parent_image_path),
      parent_command_line_(parent_command_line),
      parent_sha256_(parent_sha256),
      grandparent_unique_pid_(grandparent_unique_pid),
      grandparent_image_path_(grandparent_image_path),
      grandparent_command_line_(grandparent_command_line),
      grandparent_sha256_(grandparent_sha256),
      grandparent_pid_(grandparent_pid),
      image_(image_path, tool::crypt::get_hash_provider()->salted_sha256(image_path, image_sha256),
             0) {
  image_.set_image_hash_md5(image_md5);
  image_.set_image_hash_sha256(image_sha256);
  // Readers take the privileges as a TOKEN_PRIVILEGES layout of at least its header.
  if (token_privileges_.size() < 16) token_privileges_.assign(16, 0);
}

std::int64_t runtime_process_info::steady_now_ns() {
  return static_cast<std::int64_t>(platform::CurrentClock()->TickCountMs()) * 1'000'000;
}

void runtime_process_info::set_terminated() {
  if (terminated_.load()) return;
  std::lock_guard lock(mutex_);
  if (terminated_.exchange(true)) return;
  terminated_at_ = steady_now_ns();
  dynamic_flags_.fetch_or(kDynamicTerminated);
  if (!log_enabled(400)) return;
  logger().stream(400) << "process was terminated: pid=" << pid_ << ", uniqueid=" << unique_pid_
                       << ", path=" << image_path_
                       << "\r\nregistry events: " << stats_.registry->count()
                       << "\r\nfile events    : " << stats_.file->count()
                       << "\r\nnetwork events : " << stats_.network->count()
                       << "\r\nconsole events : " << stats_.console->count()
                       << "\r\nimage events   : " << stats_.image->count()
                       << "\r\nprocess events : " << stats_.process->total();
}

bool runtime_process_info::terminate_timed_out(std::int64_t now_ns, std::int64_t limit_ms) {
  if (!terminated_.load()) return false;
  std::lock_guard lock(mutex_);
  const std::int64_t elapsed_ms = (now_ns - terminated_at_) / 1'000'000;
  if (elapsed_ms <= limit_ms) return false;
  if (log_enabled(400)) {
    logger().stream(400) << "terminate timeout occured: process pid=" << pid_
                         << ", uniqueid=" << unique_pid_ << ", path=" << image_path_;
  }
  return true;
}

}  // namespace system_audit
