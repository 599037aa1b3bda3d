#include "tool/system/work_queue.h"

#include "platform/threading/sync.h"

namespace {

// Runs the front job of `queue` with `lock` released and takes the lock
// again once the job is gone. A failing job must not take the running thread
// or the queue down with it.
void RunFrontJob(std::unique_lock<std::recursive_mutex>& lock, std::list<WorkQueue::Job>& queue,
                 const WorkQueue::Handler& current_handler, void* context) {
  WorkQueue::Job job = std::move(queue.front());
  queue.pop_front();
  WorkQueue::Handler handler = current_handler;
  lock.unlock();
  try {
    handler(context, job);
  } catch (...) {
  }
  job = nullptr;
  lock.lock();
}

}  // namespace

WorkQueue::WorkQueue() {
  event_.create(false, false);
}

WorkQueue::~WorkQueue() {
  stop(StopMode::kDiscard);
}

bool WorkQueue::start(Handler handler, void* context, ULONG flags) {
  {
    std::lock_guard lock(mutex_);
    handler_ = handler ? std::move(handler) : [](void*, Job& job) { job(); };
    context_ = context;
  }
  if (!event_) return false;
  return wait_.register_wait(
      event_.get(), [](void* self, bool) { static_cast<WorkQueue*>(self)->Drain(); }, this,
      platform::threading::INFINITE, flags);
}

bool WorkQueue::Post(Job job) {
  bool signal = false;
  {
    std::lock_guard lock(mutex_);
    if (closing_ || stopped_) return false;
    if (!pending_) {
      pending_ = true;
      signal = true;
    }
    queue_.push_back(std::move(job));
  }
  if (!event_) return false;
  if (signal) event_.set();
  return true;
}

void WorkQueue::Drain() {
  std::unique_lock lock(mutex_);
  draining_thread_ = std::this_thread::get_id();
  while (!stopped_ && !queue_.empty()) RunFrontJob(lock, queue_, handler_, context_);
  pending_ = false;
  draining_thread_ = std::thread::id();
  idle_.notify_all();
}

void WorkQueue::stop(StopMode mode) {
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
    const bool inside_job = draining_thread_ == std::this_thread::get_id();
    if (mode == StopMode::kDrain && wait_.registered() && !inside_job) {
      // The drain runs what is queued; wait until it is idle.
      if (!queue_.empty() && !pending_) {
        pending_ = true;
        event_.set();
      }
      idle_.wait(lock, [&] { return queue_.empty() && !pending_; });
    } else if (mode == StopMode::kDrain && !wait_.registered()) {
      // Never started: the caller's thread runs the jobs, in order.
      while (!queue_.empty() && handler_) RunFrontJob(lock, queue_, handler_, context_);
    }
    if (!(mode == StopMode::kDrain && inside_job)) stopped_ = true;
    if (mode == StopMode::kDiscard) queue_.clear();
  }
  // Waits for a running drain unless this is that drain's own thread.
  wait_.unregister(INVALID_HANDLE_VALUE);
}

bool WorkQueue::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_ || closing_;
}

std::size_t WorkQueue::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}
