#include "velta/ummon/ummon_context.h"

namespace VELTA::BL {

void CreationTraceStore::Add(CreationTrace trace) {
  std::lock_guard lock(mutex_);
  if (traces_.size() >= kLimit) traces_.pop_front();
  traces_.push_back(std::move(trace));
}

bool CreationTraceStore::Take(std::uint32_t creator_pid, std::uint64_t creator_start,
                              std::uint64_t child_start, CreationTrace* out) {
  std::lock_guard lock(mutex_);
  for (auto it = traces_.begin(); it != traces_.end(); ++it) {
    if (it->creator_pid == creator_pid && it->creator_start_time == creator_start &&
        it->child_start_time == child_start) {
      *out = std::move(*it);
      traces_.erase(it);
      return true;
    }
  }
  return false;
}

std::size_t CreationTraceStore::Size() const {
  std::lock_guard lock(mutex_);
  return traces_.size();
}

}  // namespace VELTA::BL
