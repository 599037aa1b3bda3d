// An event processor that keeps what it is given, in order, for tests and
// benchmarks of the event producers. Its active flag and consumer list are
// set by the test; Process keeps every event whatever the flag says, so a test
// sees what a producer sent even when it should have held back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "velta/event_processor.h"
#include "velta/messages/event.h"

namespace telemetry::broker {

class RecordingEventProcessor : public EventProcessor {
 public:
  explicit RecordingEventProcessor(bool active = true) : active_(active) {}

  bool Process(const std::shared_ptr<Event>& event) override {
    {
      std::lock_guard lock(mutex_);
      if (keep_) events_.push_back(event);
      ++count_;
    }
    changed_.notify_all();
    return IsActive();
  }
  bool IsActive() const override {
    std::lock_guard lock(mutex_);
    return active_;
  }
  bool IsSubscribed(std::uint32_t consumer) const override {
    std::lock_guard lock(mutex_);
    for (auto c : consumers_)
      if (c == consumer) return true;
    return false;
  }
  std::vector<std::uint32_t> GetConsumers() const override {
    std::lock_guard lock(mutex_);
    return consumers_;
  }

  void SetActive(bool active) {
    std::lock_guard lock(mutex_);
    active_ = active;
  }
  void SetConsumers(std::vector<std::uint32_t> consumers) {
    std::lock_guard lock(mutex_);
    consumers_ = std::move(consumers);
  }
  // Counts only (benchmarks): nothing is kept.
  void SetKeep(bool keep) {
    std::lock_guard lock(mutex_);
    keep_ = keep;
  }

  std::vector<std::shared_ptr<Event>> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    count_ = 0;
  }
  // The kept events of one message class, in order.
  template <class T>
  std::vector<std::shared_ptr<const T>> Of() const {
    std::vector<std::shared_ptr<const T>> out;
    std::lock_guard lock(mutex_);
    for (const auto& e : events_)
      if (auto typed = std::dynamic_pointer_cast<const T>(e)) out.push_back(typed);
    return out;
  }
  // Waits until `count` events arrived in all; false after the time-out.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool active_;
  bool keep_ = true;
  std::vector<std::uint32_t> consumers_;
  std::vector<std::shared_ptr<Event>> events_;
  std::size_t count_ = 0;
};

}  // namespace telemetry::broker
