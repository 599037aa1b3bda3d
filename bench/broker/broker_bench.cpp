// The message broker beside plain peers in the same binary.
// (1) Events per second from four source threads through the broker's
// Process (HX filter), its batch queue (threshold 1024) and delivery to a
// null producer (pass-through filter, one wire string per batch, SendAll
// true); once more with a producer that refuses every other delivery round,
// so batches go through the persistent queue and are resent. The peer hands
// the same events through a mutex and a deque to the same null producer.
// The same delivery with the sources paced at 100,000 events/s in all, once
// with the spill at its default period and once with it off: the processor
// time of a round, per event, is what the spill adds to an event's road.
// (2) A durable Push of a 4 KiB wire message against one WAL insert of the
// same bytes with synchronous FULL, one transaction each; a PushAll of 512
// messages of 1 KiB against 512 such inserts in one transaction; and Front +
// Remove pairs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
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

// The paced rate: 100,000 events/s from the four sources, in bursts of one
// millisecond's events.
constexpr std::size_t kBurst = 100000 / kSources / 1000;

// Four sources handing in their events at once through `hand_in`; paced,
// each at a quarter of 100,000 events/s.
template <class HandIn>
void RunSources(HandIn hand_in, CpuTimes& cpu, bool paced = false) {
  std::vector<std::thread> sources;
  sources.reserve(kSources);
  const auto begin = std::chrono::steady_clock::now();
  for (int s = 0; s < kSources; ++s) {
    sources.emplace_back([s, &hand_in, &cpu, paced, begin] {
      const auto& events = SourceEvents()[s];
      for (std::size_t i = 0; i < events.size(); ++i) {
        if (paced && i % kBurst == 0)
          std::this_thread::sleep_until(begin + std::chrono::milliseconds(i / kBurst));
        hand_in(events[i]);
      }
      cpu.sources.fetch_add(CpuNanoseconds(CLOCK_THREAD_CPUTIME_ID));
    });
  }
  for (auto& source : sources) source.join();
}

// The agent with its settings store on a fresh host root, and a broker whose
// only enabled topic is "Orsa", made by the null producer.
class BrokerUnderLoad {
 public:
  explicit BrokerUnderLoad(
      bool refuse_every_other,
      std::uint32_t spill = VELTA::Settings::MessageBrokerSettings().SpillPeriod.Local)
      : producer_(std::make_shared<NullProducer>(refuse_every_other)) {
    agent_ = std::make_unique<VELTA::BL::SystemMonitorAgent>();
    agent_->StartCriticalPart();
    VELTA::Settings::MessageBrokerSettings settings;
    if (!agent_->GetSettingsManager().GetSettings(settings)) throw std::runtime_error("settings");
    settings.EnableOrsa.Local = true;
    settings.MaxEventsPacket.Local = static_cast<std::uint32_t>(kThreshold);
    settings.SendPacketPeriod.Local = 1;
    settings.SpillPeriod.Local = spill;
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
  void Round(CpuTimes& cpu, bool paced = false) {
    std::atomic<std::uint64_t> refused{0};
    RunSources(
        [&](const std::shared_ptr<telemetry::events::BaseEvent>& event) {
          if (!broker_->Process(event)) refused.fetch_add(1);
        },
        cpu, paced);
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

// Paced at 100,000 events/s; the time of a round is the process's processor
// time over it, so the ratio of the two runs is that of an event's cost.
void BM_PacedDelivery(benchmark::State& state) {
  SourceEvents();
  BrokerUnderLoad broker(false, state.range(0) != 0
                                    ? VELTA::Settings::MessageBrokerSettings().SpillPeriod.Local
                                    : VELTA::Settings::kSpillNever);
  CpuTimes cpu;
  const std::int64_t start = CpuNanoseconds(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) {
    const std::int64_t before = CpuNanoseconds(CLOCK_PROCESS_CPUTIME_ID);
    broker.Round(cpu, true);
    state.SetIterationTime(static_cast<double>(CpuNanoseconds(CLOCK_PROCESS_CPUTIME_ID) - before) /
                           1e9);
  }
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

// A WAL database with synchronous FULL holding the queue's columns.
class RawTable {
 public:
  explicit RawTable(const std::filesystem::path& file) {
    sqlite3_open(file.c_str(), &db_);
    Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    Exec(
        "CREATE TABLE m(id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER, state INTEGER, "
        "data BLOB, serverUuid BLOB)");
    sqlite3_prepare_v2(db_, "INSERT INTO m(time, state, data, serverUuid) VALUES(?, 1, ?, ?)", -1,
                       &insert_, nullptr);
  }
  ~RawTable() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  void Insert(const std::string& body) {
    sqlite3_bind_int64(insert_, 1, 1782057600);
    sqlite3_bind_blob(insert_, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 3, uuid_.data(), static_cast<int>(uuid_.size()), SQLITE_STATIC);
    if (sqlite3_step(insert_) != SQLITE_DONE) throw std::runtime_error("insert");
    sqlite3_reset(insert_);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  const std::string uuid_ = std::string(76, 'u');
};

void BM_RawInsert(benchmark::State& state) {
  platform::testing::ScopedHostRoot root;
  RawTable table(root.path() / "raw.db");
  for (auto _ : state) {
    table.Exec("BEGIN");
    table.Insert(kBody);
    table.Exec("COMMIT");
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr int kBatchRows = 512;
const std::string kRowBody(1024, 'r');

void BM_QueuePushAll(benchmark::State& state) {
  platform::testing::ScopedHostRoot root;
  telemetry::queue::PersistentQueueImpl queue(L"C:\\Queue\\");
  queue.AddTopic("Orsa");
  std::vector<telemetry::queue::QueueMessage> batch(kBatchRows, Message());
  for (auto& m : batch) m.body = kRowBody;
  for (auto _ : state) queue.PushAll("Orsa", batch);
  state.SetItemsProcessed(state.iterations() * kBatchRows);
}

void BM_RawInsertBatch(benchmark::State& state) {
  platform::testing::ScopedHostRoot root;
  RawTable table(root.path() / "raw.db");
  for (auto _ : state) {
    table.Exec("BEGIN");
    for (int i = 0; i < kBatchRows; ++i) table.Insert(kRowBody);
    table.Exec("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * kBatchRows);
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
  // Manual time: a round's processor time (its wall time is the pace's).
  for (int spill : {1, 0}) {
    auto* b = benchmark::RegisterBenchmark("BM_PacedDelivery", BM_PacedDelivery)
                  ->Arg(spill)
                  ->Unit(benchmark::kMillisecond)
                  ->UseManualTime();
    if (iterations > 0) {
      b->Iterations(iterations);
    } else {
      b->MinTime(1);
    }
  }
  configure(benchmark::RegisterBenchmark("BM_QueuePush", BM_QueuePush), benchmark::kMicrosecond);
  configure(benchmark::RegisterBenchmark("BM_RawInsert", BM_RawInsert), benchmark::kMicrosecond);
  configure(benchmark::RegisterBenchmark("BM_QueuePushAll", BM_QueuePushAll),
            benchmark::kMillisecond);
  configure(benchmark::RegisterBenchmark("BM_RawInsertBatch", BM_RawInsertBatch),
            benchmark::kMillisecond);
  configure(benchmark::RegisterBenchmark("BM_QueueFrontRemove", BM_QueueFrontRemove),
            benchmark::kMicrosecond);
  const std::string hand_off = "BM_DequeHandOff" + run;
  reporter.Compare("BM_BrokerDelivery/0" + run, hand_off, "a mutex-and-deque hand-off (goal 0.6)");
  reporter.Compare("BM_BrokerDelivery/1" + run, hand_off,
                   "a mutex-and-deque hand-off, every other round refused");
  reporter.Compare("BM_QueuePush" + run, "BM_RawInsert" + run, "raw SQLite (goal 0.8)");
  reporter.Compare("BM_QueuePushAll" + run, "BM_RawInsertBatch" + run,
                   "raw SQLite, 512 rows in one transaction (goal 0.8)");
  const std::string paced = iterations > 0
                                ? "/iterations:" + std::to_string(iterations) + "/manual_time"
                                : "/min_time:1.000/manual_time";
  reporter.Compare("BM_PacedDelivery/1" + paced, "BM_PacedDelivery/0" + paced,
                   "the same run with the spill off, at 100,000 events/s (goal 0.83)");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
