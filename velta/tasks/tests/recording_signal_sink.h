// Test support: every signal a task raises, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "velta/tasks/task.h"

namespace VELTA::BL {

// Keeps every signal a task raises, in order.
class RecordingSink final : public TaskSignalSink {
 public:
  void Raise(const TaskStateChangedSignal& signal) override {
    std::lock_guard lock(mutex_);
    states_.push_back({signal.state, signal.reason});
    // Wakes WaitForState, which checks the list again under the same mutex.
    changed_.notify_all();
  }
  void Raise(const TaskCompletePercentSignal& signal) override {
    std::lock_guard lock(mutex_);
    percents_.push_back(signal.percent);
  }
  // Returns a copy made under the lock, so a test can read it while the task still raises signals.
  std::vector<std::pair<int, int>> States() {
    std::lock_guard lock(mutex_);
    return states_;
  }
  std::vector<int> Percents() {
    std::lock_guard lock(mutex_);
    return percents_;
  }
  bool WaitForState(int state) {
    std::unique_lock lock(mutex_);
    // The whole history is searched, so a state that has already come and gone counts at once.
    // After 20 seconds without it the result is false.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (auto& [s, r] : states_)
        if (s == state) return true;
      return false;
    });
  }

 private:
  // Guards both lists.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int, int>> states_;
  std::vector<int> percents_;
};

}  // namespace VELTA::BL
