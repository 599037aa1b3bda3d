// A work queue over the process thread pool, for one argument type: each
// pushed item (a job and its argument) gets its own system work item, which
// takes the head of the queue, so items start in push order and run
// concurrently. Join closes the pool and waits until the queued and running
// items have finished.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace tool::sync {

// The pool's two counts: closing (0 while items are accepted) and in flight
// (items queued or running).
struct call_counter {
  std::atomic<std::int32_t> closing{0};
  std::atomic<std::int32_t> in_flight{0};
};

}  // namespace tool::sync

namespace winapi::thread_pool {

namespace detail {

// The longest a join waits before it gives up.
inline constexpr std::chrono::milliseconds kMaxJoinWait{600000};

// Asks the system pool for one long-running work item (at most 1024 threads)
// that runs `routine`; false with the last error set when it refuses.
bool queue_work_item(std::function<void()> routine);
// Waits, checking every 100 ms, until the count is 0; after `limit` it throws
// std::runtime_error "MAX_JOIN_WAIT interval exceeded".
void wait_idle(const std::atomic<std::int32_t>& in_flight, std::chrono::milliseconds limit);
// Runs the job, writing what it throws to the debugger output, then drops any
// impersonation the job left on the thread.
void run_job(const std::function<void()>& job) noexcept;
[[noreturn]] void throw_queue_failure();

}  // namespace detail

template <class T>
class task_pool {
 public:
  using job_type = std::function<void(T)>;
  using handler_type = std::function<void(T&)>;

  struct task {
    job_type job;
    T argument;
  };

  task_pool() = default;
  // A pool whose `submit` hands every argument to one handler.
  explicit task_pool(handler_type handler) : handler_(std::move(handler)) {}
  // Items still queued are dropped; none of them runs.
  ~task_pool() {
    std::lock_guard lock(state_->mutex);
    state_->counter.in_flight -= static_cast<std::int32_t>(state_->queue.size());
    state_->queue.clear();
  }
  task_pool(const task_pool&) = delete;
  task_pool& operator=(const task_pool&) = delete;

  // Queues the job with its argument; false (and nothing runs) once the pool
  // is closing. A refused work item is taken off the queue again and raised
  // as error::win32exception.
  bool push(job_type job, T argument) {
    auto item = std::make_shared<task>(task{std::move(job), std::move(argument)});
    {
      // The closing test and the count happen under the queue mutex, which
      // join's closing step also takes: an accepted item is always counted.
      std::lock_guard lock(state_->mutex);
      if (state_->counter.closing != 0) return false;
      state_->queue.push_back(item);
      ++state_->counter.in_flight;
    }
    if (!detail::queue_work_item([s = state_] { worker_routine(*s); })) {
      {
        std::lock_guard lock(state_->mutex);
        state_->queue.remove(item);
        --state_->counter.in_flight;
      }
      detail::throw_queue_failure();
    }
    return true;
  }

  // The handler's form of push; a closing pool drops the argument.
  void submit(T argument) {
    push([handler = handler_](T value) { handler(value); }, std::move(argument));
  }

  void join() {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->counter.closing;
    }
    detail::wait_idle(state_->counter.in_flight, join_limit_);
  }

  // Accepts pushes again after a join.
  void reopen() {
    std::lock_guard lock(state_->mutex);
    state_->counter.closing = 0;
  }

  std::size_t running() const { return static_cast<std::size_t>(state_->counter.in_flight.load()); }

  // How long join waits; the default is ten minutes.
  void set_join_limit(std::chrono::milliseconds limit) { join_limit_ = limit; }

 private:
  // Shared with the work items, so one that runs after a join gave up still
  // finds live state.
  struct state {
    tool::sync::call_counter counter;
    std::recursive_mutex mutex;
    std::list<std::shared_ptr<task>> queue;
  };

  static void worker_routine(state& s) {
    std::shared_ptr<task> item;
    {
      std::lock_guard lock(s.mutex);
      if (!s.queue.empty()) {
        item = std::move(s.queue.front());
        s.queue.pop_front();
      }
    }
    detail::run_job([&item] {
      if (!item) return;
      if (!item->job) throw std::bad_function_call();
      item->job(std::move(item->argument));
    });
    --s.counter.in_flight;
  }

  handler_type handler_;
  std::chrono::milliseconds join_limit_ = detail::kMaxJoinWait;
  std::shared_ptr<state> state_ = std::make_shared<state>();
};

}  // namespace winapi::thread_pool
