#include "velta/broker/batch_queue.h"

#include <algorithm>
#include <iterator>

#include "velta/broker/log.h"

namespace telemetry {

namespace {
constexpr std::size_t kLeastCapacity = 65536;
constexpr std::size_t kThresholdsHeld = 64;
}  // namespace

BatchQueue::BatchQueue(std::uint32_t threshold, std::uint32_t period_ms)
    : threshold_(threshold), period_(period_ms) {
  wake_.create(false, false);
}

BatchQueue::~BatchQueue() {
  wait_.unregister(INVALID_HANDLE_VALUE);
}

std::size_t BatchQueue::Capacity() const {
  return std::max<std::size_t>(kThresholdsHeld * threshold_.load(), kLeastCapacity);
}

std::size_t BatchQueue::Push(std::shared_ptr<events::BaseEvent> event) {
  if (stopped_.load()) return 0;
  std::size_t length = 0;
  bool signal = false;
  {
    std::lock_guard lock(lock_);
    if (length_ >= Capacity()) {
      dropped_.fetch_add(1);
      return 0;
    }
    const std::size_t threshold = threshold_.load();
    if (filling_.size() >= std::max<std::size_t>(threshold, 1)) {
      runs_.push_back(std::move(filling_));
      run_since_.push_back(filling_since_);
      filling_ = EventBatch();
    }
    // Once per run: the clock is read for a run's first event only.
    if (filling_.empty()) filling_since_ = Clock::now();
    if (filling_.capacity() == 0) {
      if (spare_.capacity() != 0) {
        filling_.swap(spare_);
      } else {
        filling_.reserve(std::clamp<std::size_t>(threshold, 1, Capacity()));
      }
    }
    filling_.push_back(std::move(event));
    length = ++length_;
    // One signal per threshold reached: a second one while the drain it
    // wakes has not run yet would wake another drain for the few events
    // pushed in between.
    if (length >= threshold && !signalled_) signal = signalled_ = true;
  }
  if (signal && wake_) wake_.set();
  return length;
}

EventBatch BatchQueue::TakeLocked(std::size_t take) {
  EventBatch batch;
  while (batch.size() < take) {
    EventBatch& run = runs_.empty() ? filling_ : runs_.front();
    const std::size_t need = take - batch.size();
    if (run.size() <= need) {
      // The whole run: handed over as it is when it is the batch by itself.
      if (batch.empty()) {
        batch.swap(run);
      } else {
        std::move(run.begin(), run.end(), std::back_inserter(batch));
        run.clear();
        if (spare_.capacity() == 0) spare_.swap(run);
      }
      if (&run != &filling_) {
        runs_.pop_front();
        run_since_.pop_front();
      }
    } else {
      // A run longer than the batch (the threshold was lowered): its head.
      batch.reserve(take);
      const auto end = run.begin() + static_cast<std::ptrdiff_t>(need);
      std::move(run.begin(), end, std::back_inserter(batch));
      run.erase(run.begin(), end);
    }
  }
  length_ -= take;
  return batch;
}

BatchQueue::Clock::duration BatchQueue::OldestAgeLocked(Clock::time_point now) const {
  if (length_ == 0) return Clock::duration::zero();
  // A run whose head was taken keeps its first event's time: an age read
  // from it is never shorter than the oldest's.
  return now - (runs_.empty() ? filling_since_ : run_since_.front());
}

std::chrono::milliseconds BatchQueue::OldestAge() {
  std::lock_guard lock(lock_);
  return std::chrono::duration_cast<std::chrono::milliseconds>(OldestAgeLocked(Clock::now()));
}

EventBatch BatchQueue::TakeAll() {
  std::lock_guard lock(lock_);
  return TakeLocked(length_);
}

EventBatch BatchQueue::TakeOverdue(std::chrono::milliseconds age) {
  std::lock_guard lock(lock_);
  if (length_ == 0 || handing_.load()) return {};
  if (OldestAgeLocked(Clock::now()) < age && length_ <= threshold_.load()) return {};
  return TakeLocked(length_);
}

void BatchQueue::Recycle(EventBatch& batch) {
  if (batch.capacity() == 0) return;
  batch.clear();
  std::lock_guard lock(lock_);
  if (spare_.capacity() == 0) spare_.swap(batch);
}

void BatchQueue::Start(Callback callback, void* context, std::uint32_t flags) {
  callback_ = callback;
  context_ = context;
  wait_.register_wait(
      wake_.get(), [](void* self, bool) { static_cast<BatchQueue*>(self)->Drain(); }, this,
      period_.load(), flags);
}

void BatchQueue::Drain() {
  if (stopped_.load()) return;
  EventBatch batch;
  bool backlog = false;
  {
    std::lock_guard lock(lock_);
    const std::size_t threshold = threshold_.load();
    batch = TakeLocked(std::min(threshold, length_));
    if (!batch.empty()) handing_.store(true);
    // A backlog leaves at full speed, a threshold at a time.
    backlog = threshold != 0 && length_ >= threshold;
    signalled_ = backlog;
  }
  if (const std::uint64_t dropped = dropped_.exchange(0); dropped != 0) {
    VELTA_BROKER_LOG(300) << "BatchQueue: " << dropped
                          << " event(s) dropped, the queue holds its limit of " << Capacity();
  }
  if (backlog) wake_.set();
  if ((!batch.empty() || fire_when_empty_.load()) && callback_ != nullptr)
    callback_(context_, batch, &stopped_);
  handing_.store(false);
  Recycle(batch);
}

void BatchQueue::Stop() {
  stopped_.store(true);
  wait_.unregister(INVALID_HANDLE_VALUE);
}

}  // namespace telemetry
