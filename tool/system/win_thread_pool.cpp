#include "tool/system/win_thread_pool.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "platform/base/error.h"
#include "platform/threading/thread_pool.h"
#include "tool/system/error.h"

namespace winapi::thread_pool::detail {

namespace {
constexpr auto kJoinCheck = std::chrono::milliseconds(100);
constexpr auto kMaxJoinWait = std::chrono::milliseconds(600000);
}  // namespace

// Shared with the queued work, so a task that finishes after the pool object
// went (it cannot, join waits, but a throwing join may leave) still counts down
// on live state.
struct task_pool_base::state {
  mutable std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
  bool stopping = false;
};

task_pool_base::task_pool_base() : state_(std::make_shared<state>()) {}

task_pool_base::~task_pool_base() = default;

void task_pool_base::submit_work(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    ++state_->running;
  }
  auto finished = [s = state_] {
    std::lock_guard lock(s->mutex);
    --s->running;
    s->idle.notify_all();
  };
  const bool queued = platform::threading::QueueUserWorkItem(
      [work = std::move(work), finished]() mutable {
        try {
          work();
        } catch (...) {
          // A task's failure is its own; the pool only counts it out.
        }
        finished();
      },
      platform::threading::WT_EXECUTELONGFUNCTION |
          platform::threading::WT_SET_MAX_THREADPOOL_THREADS(1024));
  if (!queued) {
    const DWORD code = platform::GetLastError();
    finished();
    throw error::win32exception(code, "tool/system/win_thread_pool", 75);
  }
}

void task_pool_base::join() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  const auto deadline = std::chrono::steady_clock::now() + kMaxJoinWait;
  while (state_->running != 0) {
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("MAX_JOIN_WAIT interval exceeded");
    state_->idle.wait_for(lock, kJoinCheck);
  }
}

std::size_t task_pool_base::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace winapi::thread_pool::detail
