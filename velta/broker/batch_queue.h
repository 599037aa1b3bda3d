// Collects the events the broker accepts and hands them, in batches of at
// most the threshold, to one callback on a thread-pool wait: when the
// threshold is reached or when the period elapses, then also with an empty
// batch when fire-when-empty is set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tool/system/winapi_event.h"
#include "velta/messages/event.h"

namespace telemetry {

using EventBatch = std::vector<std::shared_ptr<events::BaseEvent>>;

class BatchQueue {
 public:
  using Callback = void (*)(void* context, EventBatch& batch, const std::atomic<bool>* stopped);

  BatchQueue(std::uint32_t threshold, std::uint32_t period_ms);
  ~BatchQueue();
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // The length of the list after the push; 0 when stopped or full (the
  // event is dropped).
  std::size_t Push(std::shared_ptr<events::BaseEvent> event);
  // (Re)registers the wait, waiting for a running callback first; the flags
  // as the thread pool takes them (the broker passes 0x14).
  void Start(Callback callback, void* context, std::uint32_t flags);
  // The wait's callback.
  void Drain();
  // Refuses pushes and removes the wait; returns once a running callback ended.
  void Stop();
  // Every event still in the list, oldest first (what a stop leaves).
  EventBatch TakeAll();
  // Every event in the list, when the oldest has waited `age` or longer or
  // more than the threshold wait; nothing while a drain holds a batch that
  // its callback has not yet accounted for (see Handed), so that events
  // taken here never overtake that batch.
  EventBatch TakeOverdue(std::chrono::milliseconds age);
  // Said by the callback once the batch it was given is in its keeping.
  void Handed() { handing_.store(false); }
  // The time the oldest event in the list has waited; zero when it is empty.
  std::chrono::milliseconds OldestAge();

  void SetThreshold(std::uint32_t threshold) { threshold_.store(threshold); }
  void SetPeriod(std::uint32_t period_ms) { period_.store(period_ms); }
  void SetFireWhenEmpty(bool fire) { fire_when_empty_.store(fire); }
  std::uint32_t threshold() const { return threshold_.load(); }
  std::uint32_t period() const { return period_.load(); }
  // The longest list: a stalled consumer must not grow memory without bound.
  std::size_t Capacity() const;

 private:
  using Clock = std::chrono::steady_clock;
  // The oldest min(threshold, length) events, under the lock.
  EventBatch TakeLocked(std::size_t take);
  Clock::duration OldestAgeLocked(Clock::time_point now) const;
  // Keeps an emptied batch's storage for a later run.
  void Recycle(EventBatch& batch);

  // What every push touches, together: the lock (never taken twice by one
  // thread, so a plain mutex; its waiters sleep, which leaves the processor
  // to the drain), the run being filled, the length and the signal flag.
  alignas(64) std::mutex lock_;
  // Under the lock: the wake event was signalled for the events in the list
  // and the drain it wakes has not taken them yet.
  bool signalled_ = false;
  std::atomic<std::uint32_t> threshold_;
  std::size_t length_ = 0;
  // The newest run, which pushes append to; full runs wait in `runs_`.
  EventBatch filling_;
  // Oldest first, in runs of at most the threshold (when they were started),
  // before `filling_`: a drain hands over a whole run, so the lock is held for
  // a few instructions either way and no batch is copied event by event.
  alignas(64) std::deque<EventBatch> runs_;
  // When the first event of each run in `runs_`, and of `filling_`, came:
  // a run's head is its oldest event, so these give the oldest's wait.
  std::deque<Clock::time_point> run_since_;
  Clock::time_point filling_since_;
  // An emptied batch kept for the next run, so that runs' storage is
  // allocated once, not per threshold of events.
  EventBatch spare_;
  Callback callback_ = nullptr;
  void* context_ = nullptr;
  winapi::event wake_;
  winapi::wait_registration wait_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> handing_{false};
  std::atomic<bool> fire_when_empty_{false};
  std::atomic<std::uint32_t> period_;
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace telemetry
