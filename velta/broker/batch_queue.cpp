#include "velta/broker/batch_queue.h"

#include <algorithm>
#include <thread>

#include "velta/broker/log.h"

namespace telemetry {

namespace {
constexpr std::size_t kLeastCapacity = 65536;
constexpr std::size_t kThresholdsHeld = 64;
constexpr int kSpinsBeforeSleep = 16;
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
    // Every source thread appends here and the lock is held for a few
    // instructions: yielding a few times finds it free far more often than
    // sleeping on it, and saves the wake-up.
    std::unique_lock lock(lock_, std::try_to_lock);
    for (int spin = 0; !lock.owns_lock() && spin < kSpinsBeforeSleep; ++spin) {
      std::this_thread::yield();
      lock.try_lock();
    }
    if (!lock.owns_lock()) lock.lock();
    if (length_ >= Capacity()) {
      dropped_.fetch_add(1);
      return 0;
    }
    events_.push_back(std::move(event));
    length = ++length_;
    // One signal per threshold reached: a second one while the drain it
    // wakes has not run yet would wake another drain for the few events
    // pushed in between.
    if (length >= threshold_.load() && !signalled_) signal = signalled_ = true;
  }
  if (signal && wake_) wake_.set();
  return length;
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
    const std::size_t take = std::min(threshold, length_);
    batch.reserve(take);
    for (std::size_t i = 0; i < take; ++i) {
      batch.push_back(std::move(events_.front()));
      events_.pop_front();
    }
    length_ -= take;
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
}

void BatchQueue::Stop() {
  stopped_.store(true);
  wait_.unregister(INVALID_HANDLE_VALUE);
}

}  // namespace telemetry
