// The agent side of a task manager under test: a hub and queue of its own,
// a recorder of every event 4, and two test tasks (one that completes at
// once, one that runs until stopped).
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tool/system/impersonation.h"
#include "tool/system/work_queue.h"
#include "velta/detail/TaskManager/task_manager.h"
#include "velta/detail/settings_signals.h"
#include "velta/detail/task_store.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/feature_views.h"

namespace VELTA::BL::testing {

// The tests' stand-in for the crypto provider: every byte inverted.
inline tool::secure_buffer InvertedBytes(const std::vector<std::uint8_t>& sealed) {
  tool::secure_buffer clear(sealed.size());
  for (std::size_t i = 0; i < sealed.size(); ++i) clear[i] = static_cast<std::uint8_t>(~sealed[i]);
  return clear;
}

// Keeps every event 4 it is given.
class RecordingTaskEvents final : public TaskEventWriter {
 public:
  void WriteTaskStateChanged(const TaskStateChangedRecord& record) override {
    std::lock_guard lock(mutex_);
    if (fail) throw std::runtime_error("event log full");
    records_.push_back(record);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> States(const std::wstring& rtid) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& r : records_)
      if (r.rtid == rtid) out.push_back({r.task_state, r.prev_task_state});
    return out;
  }
  std::vector<TaskStateChangedRecord> All() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::atomic<bool> fail = false;

 private:
  std::mutex mutex_;
  std::vector<TaskStateChangedRecord> records_;
};

class TestTaskAgent final : public TaskManagerAgent {
 public:
  explicit TestTaskAgent(TaskStore& store) : store_(store) { queue_.start(); }
  ~TestTaskAgent() override { queue_.stop(WorkQueue::StopMode::kDiscard); }
  TaskStore& GetTaskStore() override { return store_; }
  SettingsSignalCommutator& GetTaskSignalCommutator() override { return hub_; }
  WorkQueue& GetTaskWorkQueue() override { return queue_; }
  TaskEventWriter* GetTaskEventWriter() override { return has_events ? &events : nullptr; }
  tool::secure_buffer Decrypt(const std::vector<std::uint8_t>& sealed) override {
    return InvertedBytes(sealed);
  }
  // The agent closes its hub before it stops its features.
  void CloseHub() { queue_.stop(WorkQueue::StopMode::kDiscard); }

  RecordingTaskEvents events;
  std::atomic<bool> has_events = true;

 private:
  TaskStore& store_;
  SettingsSignalCommutator hub_;
  WorkQueue queue_;
};

// Completes at once.
class NoopTask final : public TaskImpl<0x1001, NormalPriorityTaskTrait> {
 public:
  using TaskImpl::TaskImpl;
  void Run() override {
    RunFrame([this] { SetCompletePercent(40); }, {L"done", L"failed"});
  }
};

// Runs until stopped.
class WaitingTask final : public TaskImpl<0x1004, NormalPriorityTaskTrait> {
 public:
  using TaskImpl::TaskImpl;
  void Run() override {
    RunFrame(
        [this] {
          user = winapi::get_user_name();
          while (!IsCancellationRequested()) std::this_thread::yield();
          ThrowIfCanceled();
        },
        {L"done", L"failed"});
  }
  std::wstring user;
};

}  // namespace VELTA::BL::testing
