// The settings manager's cache of holders by section id, with eviction of the
// oldest insertions beyond a capacity. Every operation holds the cache's own
// lock for its duration only; nothing is loaded or copied under it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace VELTA::BL::detail {

template <class Holder>
class HolderCache {
 public:
  using HolderPtr = std::shared_ptr<Holder>;

  // 0, or more than the map can hold, means no bound.
  explicit HolderCache(std::size_t capacity = 0) {
    const std::size_t largest = entries_.max_size();
    capacity_ = capacity == 0 || capacity > largest ? largest : capacity;
  }
  ~HolderCache() {
    std::lock_guard lock(mutex_);
    recency_.clear();
    entries_.clear();
  }
  HolderCache(const HolderCache&) = delete;
  HolderCache& operator=(const HolderCache&) = delete;

  std::size_t capacity() const { return capacity_; }

  // The holder cached under id; the recency order is not changed.
  bool Find(std::uint32_t id, HolderPtr& out) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    out = it->second;
    return true;
  }

  // Stores the holder under id, replacing an older one; id becomes the newest.
  bool Insert(std::uint32_t id, HolderPtr holder) {
    std::lock_guard lock(mutex_);
    // A replaced id leaves first, so that replacing never evicts another id.
    RemoveFromRecency(id);
    entries_.erase(id);
    if (!MakeRoom(1)) return false;
    recency_.push_front(id);
    entries_[id] = std::move(holder);
    return true;
  }

  bool Erase(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    RemoveFromRecency(id);
    return entries_.erase(id) != 0;
  }

  // Evicts the oldest entries until count more fit; false when they never can.
  bool MakeRoom(std::size_t count) {
    std::lock_guard lock(mutex_);
    if (capacity_ >= count && capacity_ - count >= entries_.size()) return true;
    if (capacity_ < count) return false;
    const std::size_t keep = capacity_ - count;
    for (std::size_t i = keep; i < recency_.size(); ++i) entries_.erase(recency_[i]);
    recency_.erase(recency_.begin() + static_cast<std::ptrdiff_t>(keep), recency_.end());
    return true;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  // Ids newest first.
  std::deque<std::uint32_t> recency() const {
    std::lock_guard lock(mutex_);
    return recency_;
  }

 private:
  void RemoveFromRecency(std::uint32_t id) {
    recency_.erase(std::remove(recency_.begin(), recency_.end(), id), recency_.end());
  }

  mutable std::recursive_mutex mutex_;
  std::size_t capacity_ = 0;
  std::map<std::uint32_t, HolderPtr> entries_;
  std::deque<std::uint32_t> recency_;
};

}  // namespace VELTA::BL::detail
