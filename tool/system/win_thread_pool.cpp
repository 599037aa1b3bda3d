#include "tool/system/win_thread_pool.h"

#include <stdexcept>
#include <string>
#include <thread>

#include "platform/base/debug_output.h"
#include "platform/base/error.h"
#include "platform/security/thread_token.h"
#include "platform/threading/thread_pool.h"
#include "tool/system/error.h"

namespace winapi::thread_pool::detail {

namespace {
constexpr auto kJoinCheck = std::chrono::milliseconds(100);
}  // namespace

bool queue_work_item(std::function<void()> routine) {
  return platform::threading::QueueUserWorkItem(
      std::move(routine), platform::threading::WT_EXECUTELONGFUNCTION |
                              platform::threading::WT_SET_MAX_THREADPOOL_THREADS(1024));
}

void throw_queue_failure() {
  throw error::win32exception(platform::GetLastError(), "tool/system/win_thread_pool", 75);
}

// A steady clock: the processor clock would never run out for a pool whose
// process sits idle waiting for it.
void wait_idle(const std::atomic<std::int32_t>& in_flight, std::chrono::milliseconds limit) {
  const auto started = std::chrono::steady_clock::now();
  while (in_flight.load() != 0) {
    std::this_thread::sleep_for(kJoinCheck);
    if (std::chrono::steady_clock::now() - started > limit)
      throw std::runtime_error("MAX_JOIN_WAIT interval exceeded");
  }
}

void run_job(const std::function<void()>& job) noexcept {
  try {
    job();
  } catch (const std::exception& e) {
    platform::OutputDebugStringA(std::string("excepton in start_worker_routine(): ") + e.what() +
                                 "\n");
  } catch (...) {
    platform::OutputDebugStringA("unexpected excepton in start_worker_routine()\n");
  }
  platform::security::RevertToSelf();
}

}  // namespace winapi::thread_pool::detail
