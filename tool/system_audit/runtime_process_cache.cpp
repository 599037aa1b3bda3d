#include "tool/system_audit/runtime_process_cache.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <tuple>

#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "tool/system/file_io.h"
#include "tool/system/wow64.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/logger.h"

namespace system_audit {

namespace {

constexpr const wchar_t* kEnvironmentKey = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment";

// The ServerProfile value switches the grace period off; its data is not read.
bool server_profile_present() {
  HKEY key = nullptr;
  if (platform::registry::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kEnvironmentKey, 0,
                                       platform::registry::KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  DWORD size = 0;
  const LONG status =
      platform::registry::RegQueryValueEx(key, L"ServerProfile", nullptr, nullptr, &size);
  platform::registry::RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

// YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ for every time asked about: a FILETIME
// without a calendar date (2^63 and above) has its fields zeroed.
std::string utc_text(std::uint64_t file_time) {
  return convertor::filetime_to_precise_string(file_time);
}

// Orders a pid's records by start time, for the searches of either bound.
struct by_start_time {
  template <class Start>
  bool operator()(std::uint64_t time, const Start& start) const {
    return time < start.time;
  }
  template <class Start>
  bool operator()(const Start& start, std::uint64_t time) const {
    return start.time < time;
  }
};

}  // namespace

runtime_process_cache& runtime_process_cache::instance() {
  static runtime_process_cache cache;
  return cache;
}

runtime_process_cache::runtime_process_cache(std::unique_ptr<periodic_timer> timer) {
  if (winapi::is_wow64_process())
    excluded_images_.push_back(
        winapi::expand_environment_text(L"%SystemRoot%\\SysWOW64\\conhost.exe"));
  excluded_images_.push_back(
      winapi::expand_environment_text(L"%SystemRoot%\\System32\\conhost.exe"));
  try {
    remove_without_timeout_ = server_profile_present();
  } catch (...) {
    remove_without_timeout_ = false;
  }
  timer_ = timer ? std::move(timer) : make_queue_timer();
  timer_->start([this] { cleanup(); }, DUE_TIME, CLEANUP_PERIOD);
  if (log_enabled(500)) {
    logger().stream(500) << "runtime cache instantiated: DUE_TIME = " << DUE_TIME
                         << " ms, CLEANUP_PERIOD = " << CLEANUP_PERIOD
                         << " ms, removeWithoutTineout = " << std::boolalpha
                         << remove_without_timeout_;
  }
}

runtime_process_cache::~runtime_process_cache() {
  timer_.reset();  // waits for a running cleanup
  std::unique_lock lock(mutex_);
  if (log_enabled(500)) {
    for (const auto& [time, process] : processes_) {
      logger().stream(500) << "process in cache: pid=" << process->pid()
                           << ", upid=" << process->unique_pid()
                           << "; active = " << processes_.size()
                           << ", path = " << process->image_path();
    }
    logger().stream(500) << "runtime cache destroyed size = " << processes_.size();
  }
}

void runtime_process_cache::add(const process_ptr& process) {
  for (const auto& excluded : excluded_images_) {
    if (platform::EqualsNoCase(process->image_path(), excluded)) {
      if (log_enabled(500)) {
        logger().stream(500) << "skip process to add to runtime cache: pid=" << process->pid()
                             << ", upid=" << process->unique_pid()
                             << ", path = " << process->image_path();
      }
      return;
    }
  }
  const std::uint64_t start = process->start_time();
  // The list's and the unique pid's nodes are made before the lock is taken
  // (and, for a unique pid already cached, freed after it is released), so
  // that look-ups wait only for them to be linked in.
  list_type staged_list;
  staged_list.emplace(start, process);
  auto list_node = staged_list.extract(staged_list.begin());
  std::unordered_map<std::uint64_t, indexed> staged_index;
  staged_index.emplace(std::piecewise_construct, std::forward_as_tuple(process->unique_pid()),
                       std::forward_as_tuple(process));
  auto index_node = staged_index.extract(staged_index.begin());

  std::unique_lock lock(mutex_);
  if (auto it = by_unique_pid_.find(process->unique_pid()); it != by_unique_pid_.end()) {
    it->second.record.process()->clear_dynamic_flags(kDynamicReadded);
    return;
  }
  if (log_enabled(500)) {
    logger().stream(500) << "add process to runtime cache: pid=" << process->pid()
                         << ", upid=" << process->unique_pid() << "; active = " << processes_.size()
                         << ", path = " << process->image_path();
  }
  index_node.mapped().entry =
      processes_.insert(processes_.lower_bound(start), std::move(list_node));
  const auto indexed = by_unique_pid_.insert(std::move(index_node)).position;
  auto& starts = by_pid_[process->pid()];
  starts.insert(std::upper_bound(starts.begin(), starts.end(), start, by_start_time{}),
                pid_start{start, &indexed->second.record});
}

runtime_process_cache::process_ptr runtime_process_cache::shared_record::reader_copy() const {
  enum : int { kEmpty, kMaking, kMade };
  reader& mine = readers_[platform::ShardedSharedMutex::ThreadShard()];
  int state = mine.state.load(std::memory_order_acquire);
  if (state == kMade) return mine.pointer;
  if (state == kEmpty &&
      mine.state.compare_exchange_strong(state, kMaking, std::memory_order_acquire)) {
    // The count of the shard's pointer alone on its cache line: the block
    // is aligned to a line and the record's pointer it holds on the next.
    struct alignas(64) owner {
      process_ptr process;
    };
    mine.pointer = process_ptr(std::make_shared<owner>(owner{process_}), process_.get());
    mine.state.store(kMade, std::memory_order_release);
    return mine.pointer;
  }
  return process_;  // another thread of the shard is making it
}

void runtime_process_cache::erase_locked(list_type::iterator it) {
  const runtime_process_info* process = it->second.get();
  const auto indexed = by_unique_pid_.find(process->unique_pid());
  if (indexed != by_unique_pid_.end()) {
    if (const auto times = by_pid_.find(process->pid()); times != by_pid_.end()) {
      auto& starts = times->second;
      auto start =
          std::lower_bound(starts.begin(), starts.end(), process->start_time(), by_start_time{});
      const shared_record* record = &indexed->second.record;
      while (start != starts.end() && start->record != record) ++start;
      if (start != starts.end()) starts.erase(start);
      if (starts.empty()) by_pid_.erase(times);
    }
    by_unique_pid_.erase(indexed);
  }
  processes_.erase(it);
}

// The newest start no later than `time`, and among its equal times the first
// added, as a walk of the list from the newest start backwards finds it.
runtime_process_cache::process_ptr runtime_process_cache::find_locked(std::uint32_t pid,
                                                                      std::uint64_t time) const {
  const auto times = by_pid_.find(pid);
  if (times == by_pid_.end()) return nullptr;
  const auto& starts = times->second;
  const auto after = std::upper_bound(starts.begin(), starts.end(), time, by_start_time{});
  if (after == starts.begin()) return nullptr;
  const auto newest = std::prev(after);
  if (newest == starts.begin() || std::prev(newest)->time != newest->time)
    return newest->record->reader_copy();
  return std::lower_bound(starts.begin(), newest, newest->time, by_start_time{})
      ->record->reader_copy();
}

std::unordered_map<std::uint64_t, runtime_process_cache::indexed>::iterator
runtime_process_cache::mark_terminated_locked(std::uint64_t unique_pid) {
  if (log_enabled(500)) {
    logger().stream(500) << "remove process from runtime cache: upid=" << unique_pid
                         << "; active = " << processes_.size();
  }
  const auto it = by_unique_pid_.find(unique_pid);
  if (it != by_unique_pid_.end()) it->second.record.process()->set_terminated();
  return it;
}

// Marking an exit changes no index, so look-ups go on beside it; only an
// erase at once takes the lock's exclusive side.
void runtime_process_cache::remove(std::uint64_t unique_pid) {
  if (remove_without_timeout_) {
    std::unique_lock lock(mutex_);
    if (const auto it = mark_terminated_locked(unique_pid); it != by_unique_pid_.end())
      erase_locked(it->second.entry);
    return;
  }
  std::shared_lock lock(mutex_);
  mark_terminated_locked(unique_pid);
}

runtime_process_cache::process_ptr runtime_process_cache::get_by_unique_pid(
    std::uint64_t unique_pid) {
  std::shared_lock lock(mutex_);
  const auto it = by_unique_pid_.find(unique_pid);
  if (it == by_unique_pid_.end())
    throw not_found_error("process not found in runtime cache: unique_pid=" +
                          std::to_string(unique_pid));
  return it->second.record.reader_copy();
}

runtime_process_cache::process_ptr runtime_process_cache::get_by_pid(std::uint32_t pid,
                                                                     std::uint64_t time) {
  {
    std::shared_lock lock(mutex_);
    if (auto process = find_locked(pid, time)) return process;
  }
  throw not_found_error("process not found in runtime cache: pid=" + std::to_string(pid) +
                        ", time=" + utc_text(time));
}

runtime_process_cache::process_ptr runtime_process_cache::get_by_pid(std::uint32_t pid) {
  {
    std::shared_lock lock(mutex_);
    if (auto process = find_locked(pid, UINT64_MAX)) return process;
  }
  throw not_found_error("process not found in runtime cache: pid=" + std::to_string(pid));
}

namespace {

// A miss of the find forms: the get forms' error text, logged at level 200
// (a new process misses its own look-up, so no exception is made for it).
template <class Text>
runtime_process_cache::process_ptr logged_miss(Text text) {
  if (log_enabled(200)) logger().stream(200) << text();
  return nullptr;
}

}  // namespace

runtime_process_cache::process_ptr runtime_process_cache::find_by_pid(std::uint32_t pid,
                                                                      std::uint64_t time) {
  {
    std::shared_lock lock(mutex_);
    if (auto process = find_locked(pid, time)) return process;
  }
  return logged_miss([&] {
    return "process not found in runtime cache: pid=" + std::to_string(pid) +
           ", time=" + utc_text(time);
  });
}

runtime_process_cache::process_ptr runtime_process_cache::find_by_pid(std::uint32_t pid) {
  {
    std::shared_lock lock(mutex_);
    if (auto process = find_locked(pid, UINT64_MAX)) return process;
  }
  return logged_miss(
      [&] { return "process not found in runtime cache: pid=" + std::to_string(pid); });
}

runtime_process_cache::process_ptr runtime_process_cache::find_by_unique_pid(
    std::uint64_t unique_pid) {
  {
    std::shared_lock lock(mutex_);
    const auto it = by_unique_pid_.find(unique_pid);
    if (it != by_unique_pid_.end()) return it->second.record.reader_copy();
  }
  return logged_miss([&] {
    return "process not found in runtime cache: unique_pid=" + std::to_string(unique_pid);
  });
}

std::vector<runtime_process_cache::process_ptr> runtime_process_cache::snapshot() {
  std::shared_lock lock(mutex_);
  std::vector<process_ptr> out;
  out.reserve(processes_.size());
  for (const auto& [time, process] : processes_) out.push_back(process);
  return out;
}

std::size_t runtime_process_cache::size() {
  std::shared_lock lock(mutex_);
  return processes_.size();
}

void runtime_process_cache::cleanup() {
  const std::int64_t now = runtime_process_info::steady_now_ns();
  std::unique_lock lock(mutex_);
  if (log_enabled(500))
    logger().stream(500) << "begin cleanup processes cache; active=" << processes_.size();
  for (auto it = processes_.begin(); it != processes_.end();) {
    auto next = std::next(it);
    if (it->second->terminate_timed_out(now, TERMINATE_TIMEOUT)) erase_locked(it);
    it = next;
  }
  if (log_enabled(500))
    logger().stream(500) << "end cleanup processes cache; active=" << processes_.size();
}

}  // namespace system_audit
