// One record per run of a task while the task manager keeps it, and the table
// of those records. Queries read the atomics without locks; state changes of
// one record are serialised by its info mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "velta/tasks/task.h"

namespace VELTA::Settings {
class TaskResultHolderBase;
struct TaskRuntimeInfo;
}  // namespace VELTA::Settings

namespace VELTA::BL {

struct TaskStateChangedRecord;
class TaskStore;
class TaskEventWriter;

namespace detail {

// What a record needs to keep the stored side of its run: the task store and
// the writer of product event 4 (none when the event notifier is absent).
class ActiveTaskRecorder {
 public:
  virtual ~ActiveTaskRecorder() = default;
  virtual TaskStore& GetTaskStore() = 0;
  virtual TaskEventWriter* GetTaskEventWriter() = 0;
};

class ActiveTaskInfo {
 public:
  ActiveTaskInfo(ActiveTaskRecorder& recorder, std::int32_t initiator, std::shared_ptr<Task> task,
                 std::int64_t creation_time, bool temporary);
  ~ActiveTaskInfo();
  ActiveTaskInfo(const ActiveTaskInfo&) = delete;
  ActiveTaskInfo& operator=(const ActiveTaskInfo&) = delete;

  // The run entered a state: start time at Started, history every time, the
  // result at a final state, current and previous state, then event 4.
  // Nothing here throws for a failed save or event.
  void OnStateChanged(std::int32_t state);

  Task& GetTask() const { return *task_; }
  const std::shared_ptr<Task>& GetTaskPtr() const { return task_; }
  std::int64_t GetCreationTime() const { return creation_time_; }
  bool IsTemporary() const { return temporary_; }
  std::int32_t GetInitiator() const { return initiator_; }
  std::int32_t GetCurrentState() const { return current_state_; }
  std::int32_t GetPreviousState() const { return previous_state_; }
  std::uint16_t GetCompletePercent() const { return complete_percent_; }
  void SetCompletePercent(std::uint16_t percent) { complete_percent_ = percent; }
  std::int64_t GetStartTime() const { return start_time_; }
  std::uint32_t GetReason() const { return reason_; }
  void SetReason(std::uint32_t reason) { reason_ = reason; }
  Settings::TaskRuntimeInfo GetRuntimeInfo() const;

 private:
  void UpdateStatistics(std::int64_t now, std::int32_t state);
  void UpdateResult(const Settings::TaskResultHolderBase& result);
  void PublishStateChangedEvent(std::int64_t now);

  ActiveTaskRecorder& recorder_;
  std::int64_t creation_time_;
  bool temporary_;
  std::shared_ptr<Task> task_;
  std::recursive_mutex info_mutex_;
  std::int32_t initiator_;
  std::atomic<std::int32_t> current_state_{1};
  std::atomic<std::int32_t> previous_state_{0};
  std::atomic<std::uint16_t> complete_percent_{0};
  std::atomic<std::int64_t> start_time_;
  std::atomic<std::int64_t> estimated_finish_time_{-1};
  std::atomic<std::uint32_t> reason_{0};
};

using ActiveTaskList = std::list<std::shared_ptr<ActiveTaskInfo>>;

class ActiveTaskTable {
 public:
  // VELTA::ProductError 109 "active task already exists" for a second record of a ptid.
  void Add(std::shared_ptr<ActiveTaskInfo> info);
  // VELTA::ProductError 102 "active task not found, ptid = ..." / "..., rtid = ...".
  std::shared_ptr<ActiveTaskInfo> FindByPersistentId(const std::wstring& ptid) const;
  std::shared_ptr<ActiveTaskInfo> FindByRuntimeId(const std::wstring& rtid) const;
  ActiveTaskList Snapshot() const;
  ActiveTaskList ListStarted() const;
  bool Contains(const std::wstring& ptid) const;
  // Moves out the records in a final state (5, 8, 9).
  ActiveTaskList ExtractFinished();
  ActiveTaskList ExtractAll();

 private:
  mutable std::recursive_mutex mutex_;
  ActiveTaskList list_;
};

// Seconds since 1970 (UTC) of the platform clock.
std::int64_t NowUnixSeconds();

}  // namespace detail
}  // namespace VELTA::BL
