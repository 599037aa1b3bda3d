// Create-run-record cycles of the task manager per second, at 1 and 8 callers:
// a temporary no-op task prepared and started, its Starting, Started and
// Completed signals handled on the hub's thread (history saved three times,
// the result once, event 4 written to a recorder). Beside it, a peer that does
// the same settings-store writes directly on a plain thread per run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "bench/peer_ratio.h"
#include "platform/base/guid.h"
#include "platform/base/testing/host_root_test.h"
#include "settings/tasks/task_info.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/velta_error.h"
#include "tool/system/work_queue.h"
#include "velta/detail/TaskManager/task_manager.h"
#include "velta/detail/settings_manager_agent.h"
#include "velta/detail/settings_signals.h"
#include "velta/detail/task_store.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/feature_views.h"

namespace {

using namespace VELTA::BL;

class NoopTask final : public TaskImpl<0x1001, NormalPriorityTaskTrait> {
 public:
  using TaskImpl::TaskImpl;
  void Run() override {
    RunFrame([] {}, {L"done", L"failed"});
  }
};

class NoEvents final : public SettingsEventNotifier {
 public:
  void WriteSettingsChangedEvent(const SettingsChangeRecord&) override {}
  void WritePolicyActivatedEvent(const SettingsChangeRecord&) override {}
  void WritePolicyActivationFailedEvent(const SettingsChangeRecord&) override {}
  void WritePolicyDeactivatedEvent(const SettingsChangeRecord&) override {}
  void WritePolicyDeactivationFailedEvent(const SettingsChangeRecord&) override {}
};

class StoreAgent final : public SettingsManagerAgent {
 public:
  StoreAgent() { queue_.start(); }
  ~StoreAgent() override { queue_.stop(WorkQueue::StopMode::kDiscard); }
  std::unique_ptr<ImpersonationScope> ImpersonateServiceToken() override {
    return std::make_unique<ImpersonationScope>();
  }
  SettingsSignalCommutator& GetSignalCommutator() override { return commutator_; }
  WorkQueue& GetWorkQueue() override { return queue_; }
  SettingsEventNotifier& GetEventNotifier() override { return events_; }

 private:
  SettingsSignalCommutator commutator_;
  WorkQueue queue_;
  NoEvents events_;
};

// Event 4 recorder: a caller waits for the Completed event of its run.
class Recorder final : public TaskManagerAgent, public TaskEventWriter {
 public:
  explicit Recorder(TaskStore& store) : store_(store) { queue_.start(); }
  ~Recorder() override { queue_.stop(WorkQueue::StopMode::kDiscard); }
  TaskStore& GetTaskStore() override { return store_; }
  SettingsSignalCommutator& GetTaskSignalCommutator() override { return hub_; }
  WorkQueue& GetTaskWorkQueue() override { return queue_; }
  TaskEventWriter* GetTaskEventWriter() override { return this; }
  tool::secure_buffer Decrypt(const std::vector<std::uint8_t>& sealed) override {
    return tool::secure_buffer(std::vector<std::uint8_t>(sealed));
  }
  void WriteTaskStateChanged(const TaskStateChangedRecord& record) override {
    std::lock_guard lock(mutex_);
    ++events_;
    if (record.task_state == 9) {
      completed_[record.rtid] = true;
      done_.notify_all();
    }
  }
  void WaitCompleted(const std::wstring& rtid) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return completed_.count(rtid) != 0; });
    completed_.erase(rtid);
  }

 private:
  TaskStore& store_;
  SettingsSignalCommutator hub_;
  WorkQueue queue_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::map<std::wstring, bool> completed_;
  std::size_t events_ = 0;
};

struct World {
  platform::testing::ScopedHostRoot root;
  StoreAgent settings_agent;
  TaskStore store{settings_agent, false};
  Recorder recorder{store};
  TaskManagerImpl manager{recorder, [] {
                            TaskClassTable table;
                            AddTaskClass<NoopTask>(table);
                            return table;
                          }()};
  World() {
    manager.Initialize();
    manager.CompleteInitialization();
  }
};

World& Shared() {
  static World world;
  return world;
}

void BM_TaskManagerCycle(benchmark::State& state) {
  World& world = Shared();
  for (auto _ : state) {
    const std::wstring id = world.manager.PrepareTemporaryTaskStart(
        0x1001, 2, L"bench", detail::CreateDefaultTaskSettingsHolder(0x1001), 2);
    world.manager.StartTask(id);
    world.recorder.WaitCompleted(id);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PeerStoreWrites(benchmark::State& state) {
  World& world = Shared();
  auto result = detail::CreateDefaultTaskResultHolder(0x1001);
  for (auto _ : state) {
    const std::wstring id =
        platform::FormatGuid(platform::NewGuid(), platform::GuidFormat::kPlainLower);
    std::thread run([&] {
      world.store.CreateTemporaryTask(id, 0x1001, 2, L"bench");
      for (std::int32_t s : {2, 3, 9})
        world.store.SaveTemporaryTaskHistoricalInfo(
            id, VELTA::Settings::TaskHistoricalInfo(id, id, s, 1, 2, s == 9 ? 2 : -1, 100));
      world.store.SaveTemporaryTaskResult(id, *result);
    });
    run.join();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  velta_bench::PeerRatioReporter reporter(false, "the store writes on a plain thread");
  for (int threads : {1, 8}) {
    benchmark::RegisterBenchmark("TaskManagerCycle", BM_TaskManagerCycle)
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark("PeerStoreWrites", BM_PeerStoreWrites)
        ->Threads(threads)
        ->UseRealTime();
    const std::string suffix = "/real_time/threads:" + std::to_string(threads);
    reporter.Compare("TaskManagerCycle" + suffix, "PeerStoreWrites" + suffix);
  }
  benchmark::Initialize(&argc, argv);
  Shared();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
