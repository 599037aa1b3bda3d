// The message broker beside plain peers in the same binary.
// (1) Events per second from four source threads through the broker's
// Process (HX filter), its batch queue (threshold 1024) and delivery to a
// null producer (pass-through filter, one wire string per batch, SendAll
// true); once more with a producer that refuses every other delivery round,
// so batches go through the persistent queue and are resent. The peer hands
// the same events through a mutex and a deque to the same null producer.
// (2) A durable Push of a 4 KiB wire message against one WAL insert of the
// same bytes with synchronous FULL, one transaction each; and Front + Remove
// pairs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "bench/peer_ratio.h"
#include "platform/base/testing/host_root_test.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/agent.h"
#include "velta/broker/message_broker.h"
#include "velta/detail/settings_manager.h"
#include "velta/messages/process_messages.h"
#include "velta/telemetry/queues/persistent_queue.h"

namespace {

using VELTA::EventList;
using VELTA::WireMessages;

// (1) ------------------------------------------------------------------------

constexpr int kSources = 4;
constexpr std::size_t kThreshold = 1024;
// Events per source and round: 64 batches of the threshold in all, which the
// batch list holds whole, so no event is dropped.
constexpr std::size_t kPerSource = 16 * kThreshold;
constexpr std::size_t kPerRound = kSources * kPerSource;

// The events every source hands in, made once and handed in every round.
const std::vector<std::vector<std::shared_ptr<telemetry::events::BaseEvent>>>& SourceEvents() {
  static const auto events = [] {
    std::vector<std::vector<std::shared_ptr<telemetry::events::BaseEvent>>> all(kSources);
    for (auto& source : all) {
      source.reserve(kPerSource);
      for (std::size_t i = 0; i < kPerSource; ++i) {
        auto process = std::make_shared<system_audit::runtime_process_info>();
        source.push_back(std::make_shared<VELTA::Messages::ProcessCreation>(process));
      }
    }
    return all;
  }();
  return events;
}

// Takes what it is given: one wire string per batch, as long as the batch
// has events, and counts the events of every message that goes out. With
// `refuse_every_other`, every other delivery round refuses its sends.
class NullProducer : public VELTA::IMessageProducer {
 public:
  explicit NullProducer(bool refuse_every_other) : refuse_every_other_(refuse_every_other) {}

  EventList FilterMessages(const EventList& events) override {
    if (refuse_every_other_) refusing_.store(!refusing_.load());
    return events;
  }
  WireMessages Serialize(const EventList& events) override {
    return WireMessages{std::string(events.size(), 'e')};
  }
  bool SendAll(const WireMessages& messages) override {
    if (refusing_.load()) return false;
    std::size_t events = 0;
    for (const auto& m : messages) events += m.size();
    Delivered(events);
    return true;
  }
  bool Send(const std::string& message) override {
    if (refusing_.load()) return false;
    Delivered(message.size());
    return true;
  }
  std::wstring ServerUuid() override { return L"{00000000-0000-0000-0000-000000000001}"; }
  std::wstring ServerVersion() override { return L"1.0"; }

  // Waits until `count` events went out since the start.
  void WaitFor(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    delivered_cv_.wait(lock, [&] { return delivered_ >= count; });
  }
  std::uint64_t delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

 private:
  void Delivered(std::size_t events) {
    {
      std::lock_guard lock(mutex_);
      delivered_ += events;
    }
    delivered_cv_.notify_all();
  }

  const bool refuse_every_other_;
  std::atomic<bool> refusing_{false};
  std::mutex mutex_;
  std::condition_variable delivered_cv_;
  std::uint64_t delivered_ = 0;
};

std::int64_t CpuNanoseconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Processor time of the source threads and of the whole process, summed over
// the rounds: per event they show where a round's time goes (the process's
// less the sources' is the consumer's and the waiting main thread's).
struct CpuTimes {
  std::atomic<std::int64_t> sources{0};
  std::int64_t process = 0;

  void Report(benchmark::State& state) const {
    const double events = static_cast<double>(state.iterations() * kPerRound);
    if (events == 0) return;
    state.counters["src_ns/ev"] = static_cast<double>(sources.load()) / events;
    state.counters["cpu_ns/ev"] = static_cast<double>(process) / events;
  }
};

// Four sources handing in their events at once through `hand_in`.
template <class HandIn>
void RunSources(HandIn hand_in, CpuTimes& cpu) {
  std::vector<std::thread> sources;
  sources.reserve(kSources);
  for (int s = 0; s < kSources; ++s) {
    sources.emplace_back([s, &hand_in, &cpu] {
      for (const auto& event : SourceEvents()[s]) hand_in(event);
      cpu.sources.fetch_add(CpuNanoseconds(CLOCK_THREAD_CPUTIME_ID));
    });
  }
  for (auto& source : sources) source.join();
}

// The agent with its settings store on a fresh host root, and a broker whose
// only enabled topic is "Orsa", made by the null producer.
class BrokerUnderLoad {
 public:
  explicit BrokerUnderLoad(bool refuse_every_other)
      : producer_(std::make_shared<NullProducer>(refuse_every_other)) {
    agent_ = std::make_unique<VELTA::BL::SystemMonitorAgent>();
    agent_->StartCriticalPart();
    VELTA::Settings::MessageBrokerSettings settings;
    if (!agent_->GetSettingsManager().GetSettings(settings)) throw std::runtime_error("settings");
    settings.EnableOrsa.Local = true;
    settings.MaxEventsPacket.Local = static_cast<std::uint32_t>(kThreshold);
    settings.SendPacketPeriod.Local = 1;
    if (!agent_->GetSettingsManager().SetSettings(settings)) throw std::runtime_error("settings");
    VELTA::BL::ProducerFactoryTable factories = VELTA::BL::DefaultProducerFactories();
    factories["Orsa"] = [producer = producer_](const VELTA::BL::ProducerContext&) {
      return producer;
    };
    broker_ = std::make_shared<VELTA::BL::MessageBroker>(
        *agent_,
        std::make_unique<telemetry::queue::PersistentQueueImpl>(L"C:\\Data\\Cache\\Queue\\"),
        std::move(factories));
    broker_->UpdateProducers(0);
    if (!broker_->IsActive()) throw std::runtime_error("the broker is not active");
  }
  ~BrokerUnderLoad() {
    broker_->Shutdown();
    broker_.reset();
    agent_->Shutdown();
  }

  // One round: every source's events in, all of them out.
  void Round(CpuTimes& cpu) {
    std::atomic<std::uint64_t> refused{0};
    RunSources(
        [&](const std::shared_ptr<telemetry::events::BaseEvent>& event) {
          if (!broker_->Process(event)) refused.fetch_add(1);
        },
        cpu);
    if (refused.load() != 0) throw std::runtime_error("the broker refused events");
    handed_in_ += kPerRound;
    producer_->WaitFor(handed_in_);
  }

 private:
  platform::testing::ScopedHostRoot root_;
  std::shared_ptr<NullProducer> producer_;
  std::unique_ptr<VELTA::BL::SystemMonitorAgent> agent_;
  std::shared_ptr<VELTA::BL::MessageBroker> broker_;
  std::uint64_t handed_in_ = 0;
};

void BM_BrokerDelivery(benchmark::State& state) {
  SourceEvents();
  BrokerUnderLoad broker(state.range(0) != 0);
  CpuTimes cpu;
  const std::int64_t start = CpuNanoseconds(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) broker.Round(cpu);
  cpu.process = CpuNanoseconds(CLOCK_PROCESS_CPUTIME_ID) - start;
  cpu.Report(state);
  state.SetItemsProcessed(state.iterations() * kPerRound);
}

// The peer: a mutex and a deque between the sources and one consumer thread
// that takes a threshold at a time to the same null producer.
class DequeHandOff {
 public:
  DequeHandOff() : consumer_([this] { Consume(); }) {}
  ~DequeHandOff() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    ready_.notify_one();
    consumer_.join();
  }

  void Round(CpuTimes& cpu) {
    RunSources(
        [&](const std::shared_ptr<telemetry::events::BaseEvent>& event) {
          bool full = false;
          {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            full = events_.size() >= kThreshold;
          }
          if (full) ready_.notify_one();
        },
        cpu);
    handed_in_ += kPerRound;
    producer_.WaitFor(handed_in_);
  }

 private:
  void Consume() {
    for (;;) {
      EventList batch;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stop_ || events_.size() >= kThreshold; });
        if (stop_) return;
        batch.reserve(kThreshold);
        for (std::size_t i = 0; i < kThreshold; ++i) {
          batch.push_back(std::move(events_.front()));
          events_.pop_front();
        }
      }
      producer_.SendAll(producer_.Serialize(producer_.FilterMessages(batch)));
    }
  }

  NullProducer producer_{false};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<telemetry::events::BaseEvent>> events_;
  bool stop_ = false;
  std::uint64_t handed_in_ = 0;
  std::thread consumer_;
};

void BM_DequeHandOff(benchmark::State& state) {
  SourceEvents();
  DequeHandOff hand_off;
  CpuTimes cpu;
  const std::int64_t start = CpuNanoseconds(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) hand_off.Round(cpu);
  cpu.process = CpuNanoseconds(CLOCK_PROCESS_CPUTIME_ID) - start;
  cpu.Report(state);
  state.SetItemsProcessed(state.iterations() * kPerRound);
}

// (2) ------------------------------------------------------------------------

const std::string kBody(4096, 'x');

telemetry::queue::QueueMessage Message() {
  telemetry::queue::QueueMessage m;
  m.time = 17820576000000000;
  m.body = kBody;
  m.server_uuid = L"{00000000-0000-0000-0000-000000000001}";
  return m;
}

void BM_QueuePush(benchmark::State& state) {
  platform::testing::ScopedHostRoot root;
  telemetry::queue::PersistentQueueImpl queue(L"C:\\Queue\\");
  queue.AddTopic("Orsa");
  const auto m = Message();
  for (auto _ : state) queue.Push("Orsa", m);
  state.SetItemsProcessed(state.iterations());
}

void BM_RawInsert(benchmark::State& state) {
  platform::testing::ScopedHostRoot root;
  sqlite3* db = nullptr;
  const auto file = root.path() / "raw.db";
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE m(id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER, state INTEGER, "
               "data BLOB, serverUuid BLOB)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO m(time, state, data, serverUuid) VALUES(?, 1, ?, ?)", -1,
                     &insert, nullptr);
  const std::string uuid(76, 'u');
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(insert, 1, 1782057600);
    sqlite3_bind_blob(insert, 2, kBody.data(), static_cast<int>(kBody.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert, 3, uuid.data(), static_cast<int>(uuid.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("insert");
    sqlite3_reset(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

void BM_QueueFrontRemove(benchmark::State& state) {
  platform::testing::ScopedHostRoot root;
  telemetry::queue::PersistentQueueImpl queue(L"C:\\Queue\\");
  queue.AddTopic("Orsa");
  const auto m = Message();
  for (auto _ : state) {
    state.PauseTiming();
    queue.Push("Orsa", m);
    state.ResumeTiming();
    auto front = queue.Front("Orsa");
    if (!front) throw std::runtime_error("front");
    queue.Remove("Orsa", front->id);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  // `--iterations=N` runs each benchmark exactly N times (for callgrind and
  // perf stat: two runs with different N give one iteration's count).
  const benchmark::IterationCount iterations = velta_bench::TakeIterations(&argc, argv);
  const std::string run = iterations > 0
                              ? "/iterations:" + std::to_string(iterations) + "/real_time"
                              : "/min_time:2.000/real_time";
  // Wall time: the sources and the delivery run on several threads, and a
  // durable commit waits for the disk, not the processor.
  velta_bench::PeerRatioReporter reporter(false, "raw SQLite");
  const auto configure = [&](benchmark::internal::Benchmark* b, benchmark::TimeUnit unit) {
    b->Unit(unit)->UseRealTime();
    if (iterations > 0) {
      b->Iterations(iterations);
    } else {
      b->MinTime(2);
    }
  };
  configure(benchmark::RegisterBenchmark("BM_BrokerDelivery", BM_BrokerDelivery)->Arg(0)->Arg(1),
            benchmark::kMillisecond);
  configure(benchmark::RegisterBenchmark("BM_DequeHandOff", BM_DequeHandOff),
            benchmark::kMillisecond);
  configure(benchmark::RegisterBenchmark("BM_QueuePush", BM_QueuePush), benchmark::kMicrosecond);
  configure(benchmark::RegisterBenchmark("BM_RawInsert", BM_RawInsert), benchmark::kMicrosecond);
  configure(benchmark::RegisterBenchmark("BM_QueueFrontRemove", BM_QueueFrontRemove),
            benchmark::kMicrosecond);
  const std::string hand_off = "BM_DequeHandOff" + run;
  reporter.Compare("BM_BrokerDelivery/0" + run, hand_off, "a mutex-and-deque hand-off (goal 0.6)");
  reporter.Compare("BM_BrokerDelivery/1" + run, hand_off,
                   "a mutex-and-deque hand-off, every other round refused");
  reporter.Compare("BM_QueuePush" + run, "BM_RawInsert" + run, "raw SQLite (goal 0.8)");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
