// A pool of tasks over the process thread pool, for one element type: each
// submitted element is handed to the pool's handler on a pool thread. Join
// refuses new tasks and waits until the running ones have finished.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace winapi::thread_pool {

namespace detail {

class task_pool_base {
 public:
  task_pool_base();
  ~task_pool_base();
  task_pool_base(const task_pool_base&) = delete;
  task_pool_base& operator=(const task_pool_base&) = delete;

  // Queues the work as a long-running work item (at most 1024 threads) and
  // counts it as running; does nothing while the pool is stopping. A failed
  // queueing throws error::win32exception.
  void submit_work(std::function<void()> work);
  // Marks the pool stopping and waits until no task runs; after 600000 ms it
  // throws std::runtime_error "MAX_JOIN_WAIT interval exceeded".
  void join();
  std::size_t running() const;

 private:
  struct state;
  std::shared_ptr<state> state_;
};

}  // namespace detail

template <class T>
class task_pool {
 public:
  using handler_type = std::function<void(T&)>;
  explicit task_pool(handler_type handler) : handler_(std::move(handler)) {}

  void submit(T task) {
    base_.submit_work([handler = handler_, task = std::move(task)]() mutable { handler(task); });
  }
  void join() { base_.join(); }
  std::size_t running() const { return base_.running(); }

 private:
  handler_type handler_;
  detail::task_pool_base base_;
};

}  // namespace winapi::thread_pool
