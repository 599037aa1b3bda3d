#include "tool/system/async_queue.h"

#include "platform/threading/sync.h"
#include "platform/threading/thread_pool.h"

namespace winapi {

async_queue_base::async_queue_base() {
  wake_.create(false, false);
}

async_queue_base::~async_queue_base() {
  wait_.unregister(INVALID_HANDLE_VALUE);
}

bool async_queue_base::start_wait(std::function<void()> drain, ULONG flags) {
  wait_.unregister(INVALID_HANDLE_VALUE);
  drain_ = std::move(drain);
  return wait_.register_wait(
      wake_.get(),
      [](void* self, bool) {
        auto& queue = *static_cast<async_queue_base*>(self);
        if (queue.drain_) queue.drain_();
      },
      this, platform::threading::INFINITE, flags & ~platform::threading::WT_EXECUTEINWAITTHREAD);
}

void async_queue_base::signal() {
  wake_.set();
}

void async_queue_base::stop_wait() {
  wait_.unregister(INVALID_HANDLE_VALUE);
}

}  // namespace winapi
