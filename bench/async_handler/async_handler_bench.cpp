// The queued handler base against a plain mutex and condition-variable queue
// with one worker thread: ns per Enqueue on the producing thread and drained
// events per second, for 100-byte and 2 KiB events; and the memory the copies
// take when the queue is at its bound.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <type_traits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "../peer_ratio.h"
#include "tool/etw/tracer.h"
#include "velta/handlers/async_handler.h"

namespace VELTA::BL {

// Counts what it is handed; optionally holds the drain until released.
class BenchQueuedHandler : public etw::consumer, public AsyncHandler<BenchQueuedHandler> {
 public:
  BenchQueuedHandler() : AsyncHandler<BenchQueuedHandler>(10000) {}
  ~BenchQueuedHandler() override {
    Release();
    Stop();
  }
  void OnEvent(const EVENT_RECORD& record) override { Enqueue(record); }
  bool NeedToSkip(const EVENT_RECORD&) { return false; }
  std::shared_ptr<system_audit::runtime_process_info> QueryProcess(const EVENT_RECORD&) {
    return nullptr;
  }
  void HandleEvent(AsyncQueueItem& item) {
    if (hold_.load()) {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [&] { return !hold_.load(); });
    }
    bytes_ += item.record->UserDataLength;
  }
  void Hold() { hold_ = true; }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    released_.notify_all();
  }
  // Waits until every accepted event was handled.
  void WaitDrained() {
    const auto& s = Statistics();
    while (s.Handled() + s.Dropped() < s.Received()) std::this_thread::yield();
  }

 private:
  std::atomic<bool> hold_{false};
  std::mutex mutex_;
  std::condition_variable released_;
  std::atomic<std::uint64_t> bytes_{0};
};

}  // namespace VELTA::BL

namespace {

struct BenchEvent {
  explicit BenchEvent(std::size_t size) : data(size, 0x5A) {
    record.EventHeader.EventDescriptor.Id = 1009;
    record.UserData = data.data();
    record.UserDataLength = static_cast<USHORT>(data.size());
  }
  std::vector<std::uint8_t> data;
  EVENT_RECORD record{};
};

// The peer: copies into vectors, one worker woken through a condition variable.
class PlainQueue {
 public:
  PlainQueue()
      : worker_([this] {
          std::unique_lock lock(mutex_);
          for (;;) {
            ready_.wait(lock, [&] { return stop_ || !items_.empty(); });
            if (items_.empty() && stop_) return;
            std::vector<std::uint8_t> item = std::move(items_.front());
            items_.pop_front();
            lock.unlock();
            bytes_ += item.size();
            ++handled_;
            lock.lock();
          }
        }) {}
  ~PlainQueue() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    ready_.notify_one();
    worker_.join();
  }
  void Enqueue(const EVENT_RECORD& record) {
    ++received_;
    std::vector<std::uint8_t> copy(sizeof(EVENT_RECORD) + record.UserDataLength);
    std::memcpy(copy.data(), &record, sizeof(EVENT_RECORD));
    std::memcpy(copy.data() + sizeof(EVENT_RECORD), record.UserData, record.UserDataLength);
    {
      std::lock_guard lock(mutex_);
      if (items_.size() >= 10000) {
        ++dropped_;
        return;
      }
      items_.push_back(std::move(copy));
    }
    ready_.notify_one();
  }
  void WaitDrained() {
    while (handled_.load() + dropped_.load() < received_.load()) std::this_thread::yield();
  }
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<std::uint8_t>> items_;
  bool stop_ = false;
  std::atomic<std::uint64_t> received_{0}, handled_{0}, dropped_{0}, bytes_{0};
  std::thread worker_;
};

template <class Queue>
void Offer(Queue& queue, const EVENT_RECORD& record) {
  if constexpr (std::is_same_v<Queue, PlainQueue>)
    queue.Enqueue(record);
  else
    queue.OnEvent(record);
}

template <class Queue>
std::uint64_t DroppedOf(Queue& queue) {
  if constexpr (std::is_same_v<Queue, PlainQueue>)
    return queue.dropped();
  else
    return queue.Statistics().Dropped();
}

// Time per Enqueue on the producing thread while the worker drains. Both
// queues hold 10000 events; each iteration offers a burst of half that and
// waits, untimed, until it is drained, so neither side drops (a dropped
// event costs less than a queued one, and the peer's copy is slower than
// ours: unbounded offers made ours drop millions and the peer none).
template <class Queue>
void BM_Enqueue(benchmark::State& state) {
  BenchEvent event(static_cast<std::size_t>(state.range(0)));
  Queue queue;
  constexpr int kBurst = 5000;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) Offer(queue, event.record);
    state.PauseTiming();
    queue.WaitDrained();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.counters["ns_per_enqueue"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBurst),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["dropped"] = static_cast<double>(DroppedOf(queue));
}

// Batches of 5000 offered and drained: events per second through the queue.
template <class Queue>
void BM_Drain(benchmark::State& state) {
  BenchEvent event(static_cast<std::size_t>(state.range(0)));
  Queue queue;
  constexpr int kBatch = 5000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) Offer(queue, event.record);
    queue.WaitDrained();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["dropped"] = static_cast<double>(DroppedOf(queue));
}

// The private heap's bytes with 10000 events waiting behind a held drain.
void BM_MemoryAtBound(benchmark::State& state) {
  BenchEvent event(static_cast<std::size_t>(state.range(0)));
  double bytes = 0;
  for (auto _ : state) {
    VELTA::BL::BenchQueuedHandler handler;
    handler.Hold();
    for (int i = 0; i < 10001; ++i) handler.OnEvent(event.record);
    bytes = static_cast<double>(handler.Statistics().HeapBytesInUse());
    handler.Release();
    handler.WaitDrained();
  }
  state.counters["heap_bytes_at_bound"] = bytes;
}

}  // namespace

int main(int argc, char** argv) {
  velta_bench::PeerRatioReporter reporter(false, "the mutex+condition-variable queue");
  using VELTA::BL::BenchQueuedHandler;
  for (int size : {100, 2048}) {
    const std::string arg = "/" + std::to_string(size);
    benchmark::RegisterBenchmark("AsyncHandlerEnqueue", BM_Enqueue<BenchQueuedHandler>)
        ->Arg(size)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("PeerPlainEnqueue", BM_Enqueue<PlainQueue>)
        ->Arg(size)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("AsyncHandlerDrain", BM_Drain<BenchQueuedHandler>)
        ->Arg(size)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("PeerPlainDrain", BM_Drain<PlainQueue>)
        ->Arg(size)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("AsyncHandlerMemoryAtBound", BM_MemoryAtBound)
        ->Arg(size)->Iterations(1)->Unit(benchmark::kMillisecond);
    reporter.Compare("AsyncHandlerEnqueue" + arg + "/real_time",
                     "PeerPlainEnqueue" + arg + "/real_time");
    reporter.Compare("AsyncHandlerDrain" + arg + "/real_time",
                     "PeerPlainDrain" + arg + "/real_time");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
