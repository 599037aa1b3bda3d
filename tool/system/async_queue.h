// Shared items drained on a thread-pool wait, one drain at a time: a push
// signals the wait only when no drain is scheduled or running, a drain runs
// until the list is empty, and stop waits for a running drain.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tool/system/winapi_event.h"

namespace winapi {

// The event and the wait of every queue; the items are the template's.
class async_queue_base {
 public:
  async_queue_base();
  ~async_queue_base();
  async_queue_base(const async_queue_base&) = delete;
  async_queue_base& operator=(const async_queue_base&) = delete;

 protected:
  // Registers `drain` on the event with the caller's flags. A drain runs on
  // a pool thread, never on the wait thread: it works until its list is
  // empty, which under load takes seconds, and the process's one wait thread
  // would meanwhile dispatch no other wait (another queue's drain, a batch
  // period). Drains still never overlap: a push signals only when no drain
  // is scheduled or running.
  bool start_wait(std::function<void()> drain, ULONG flags);
  void signal();
  // Unregisters, returning once a running drain has finished.
  void stop_wait();

 private:
  event wake_;
  wait_registration wait_;
  std::function<void()> drain_;
};

template <class T>
class async_queue : public async_queue_base {
 public:
  using handler = std::function<void(const std::shared_ptr<T>&)>;

  async_queue() = default;
  ~async_queue() { stop(true); }

  // The handler runs for every item, in push order, one item at a time, on
  // the pool thread of the drain.
  bool start(handler on_item, ULONG flags = 0x10) {
    {
      std::lock_guard lock(lock_);
      on_item_ = std::move(on_item);
      stopped_ = false;
      dropping_ = false;
    }
    return start_wait([this] { drain(); }, flags);
  }
  // The length after the push; 0 when stopped (the item is dropped).
  std::size_t push(std::shared_ptr<T> item) {
    bool wake = false;
    std::size_t length = 0;
    {
      std::lock_guard lock(lock_);
      if (stopped_) return 0;
      items_.push_back(std::move(item));
      length = items_.size();
      wake = !scheduled_;
      scheduled_ = true;
    }
    if (wake) signal();
    return length;
  }
  // Offers the last waiting item, which no drain has taken yet, to `join`
  // under the queue's lock, so that a small item can go into it instead of
  // being queued on its own. False when nothing waits, when the queue is
  // stopped or when `join` (bool(T&)) refuses.
  template <class Join>
  bool join_last(Join&& join) {
    std::lock_guard lock(lock_);
    if (stopped_ || items_.empty()) return false;
    return join(*items_.back());
  }
  // True once a dropping stop has begun: a handler working through an item
  // that joined several may leave the rest.
  bool dropping() const { return dropping_.load(); }
  // Refuses further pushes and waits for a running drain; the items left are
  // dropped, or with drop false handled here first.
  void stop(bool drop) {
    {
      std::lock_guard lock(lock_);
      if (stopped_ && items_.empty()) return;
      stopped_ = true;
      // A running drain leaves what it took and has not handled yet.
      dropping_ = drop;
    }
    stop_wait();
    handler on_item;
    std::vector<std::shared_ptr<T>> rest = take(on_item);
    if (!drop && on_item)
      for (const auto& item : rest) on_item(item);
  }
  std::size_t size() const {
    std::lock_guard lock(lock_);
    return items_.size();
  }

 private:
  // Every waiting item and the handler, leaving the list empty.
  std::vector<std::shared_ptr<T>> take(handler& on_item) {
    std::lock_guard lock(lock_);
    std::vector<std::shared_ptr<T>> items;
    items.swap(items_);
    scheduled_ = false;
    on_item = on_item_;
    return items;
  }
  // Works until the list is empty, taking what waits in one go each time;
  // the drain stays scheduled meanwhile, so pushes during a drain add to
  // its work instead of signalling another one.
  void drain() {
    for (;;) {
      handler on_item;
      std::vector<std::shared_ptr<T>> batch;
      {
        std::lock_guard lock(lock_);
        // A stop in progress keeps what is left for itself.
        if (stopped_) return;
        if (items_.empty() || !on_item_) {
          items_.clear();
          scheduled_ = false;
          return;
        }
        batch.swap(items_);
        on_item = on_item_;
      }
      for (const auto& item : batch) {
        if (dropping_.load()) return;
        on_item(item);
      }
    }
  }

  mutable std::recursive_mutex lock_;
  std::vector<std::shared_ptr<T>> items_;
  handler on_item_;
  bool scheduled_ = false;
  bool stopped_ = true;
  // Read by the handler of every joined item: not beside what a push writes.
  alignas(64) std::atomic<bool> dropping_{false};
};

}  // namespace winapi
