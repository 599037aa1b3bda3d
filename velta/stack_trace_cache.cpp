#include "velta/stack_trace_cache.h"

#include <algorithm>

#include "velta/detail/settings_log.h"

namespace VELTA::BL {

std::uint32_t Fnv1a32(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 16777619u;
  }
  return hash;
}

std::size_t StackBackTraceCache::KeyHash::operator()(const Key& key) const noexcept {
  // Both fields hashed in their little-endian bytes, as the reports carry them.
  unsigned char time[8];
  for (int i = 0; i < 8; ++i) time[i] = static_cast<unsigned char>(key.creation_time >> (8 * i));
  unsigned char pid[4];
  for (int i = 0; i < 4; ++i) pid[i] = static_cast<unsigned char>(key.pid >> (8 * i));
  return Fnv1a32(time, sizeof time) ^ Fnv1a32(pid, sizeof pid);
}

void StackBackTraceCache::Add(StackBackTraceRecord record) {
  if (!enabled_) return;
  const Key key{record.caller_pid, record.caller_creation_time};
  std::lock_guard lock(mutex_);
  auto& list = map_[key];
  // The list is sorted already: the new record goes after every record not
  // later than it, which is what a stable sort after appending gives.
  auto at = std::upper_bound(list.begin(), list.end(), record.created_creation_time,
                             [](std::uint64_t time, const StackBackTraceRecord& r) {
                               return time < r.created_creation_time;
                             });
  list.insert(at, std::move(record));
}

bool StackBackTraceCache::Take(std::uint32_t caller_pid, std::uint64_t caller_creation_time,
                               std::uint64_t created_time, StackBackTraceRecord* out) {
  if (!enabled_) return false;
  std::lock_guard lock(mutex_);
  auto found = map_.find(Key{caller_pid, caller_creation_time});
  if (found == map_.end()) return false;
  auto& list = found->second;
  // The oldest report comes first; it is the one when it is not later than
  // the event, even when later reports would be too.
  if (list.empty() || list.front().created_creation_time > created_time) return false;
  *out = std::move(list.front());
  list.erase(list.begin());
  if (list.empty()) map_.erase(found);
  return true;
}

std::size_t StackBackTraceCache::CleanUp(std::uint64_t now) {
  std::lock_guard lock(mutex_);
  if (!enabled_) {
    VELTA_BL_LOG(500) << "CleanUp stack back trace cache: disabled size = " << map_.size();
    return map_.size();
  }
  VELTA_BL_LOG(500) << "CleanUp stack back trace cache: start size = " << map_.size();
  std::vector<Key> emptied;
  for (auto& [key, list] : map_) {
    const std::size_t before = list.size();
    std::erase_if(list, [now](const StackBackTraceRecord& r) {
      return now >= r.created_creation_time && now - r.created_creation_time >= kMaxAge;
    });
    VELTA_BL_LOG(500) << "CleanUp stack back trace cache: ppid = " << key.pid
                      << ", removed = " << before - list.size() << ", stacks = " << list.size();
    if (list.empty()) emptied.push_back(key);
  }
  for (const Key& key : emptied) map_.erase(key);
  VELTA_BL_LOG(500) << "CleanUp stack back trace cache: end size = " << map_.size();
  return map_.size();
}

std::size_t StackBackTraceCache::CallerCount() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

}  // namespace VELTA::BL
