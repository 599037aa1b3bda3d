// A process whose timer queue belongs to an object made before the first
// timer and released at exit, after the thread pool's own statics: the way a
// process-wide service object holds its features. It exits 0 when the
// deletion at exit is sound; the sanitizers fail it otherwise.
#include <cstdio>
#include <memory>

#include "platform/threading/thread_pool.h"

namespace pt = platform::threading;

namespace {

struct Holder {
  HANDLE queue = nullptr;
  HANDLE timer = nullptr;
  ~Holder() {
    if (queue == nullptr) return;
    if (timer != nullptr) pt::DeleteTimerQueueTimer(queue, timer, INVALID_HANDLE_VALUE);
    if (!pt::DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE)) std::_Exit(3);
  }
};

std::unique_ptr<Holder> holder;

}  // namespace

int main() {
  holder = std::make_unique<Holder>();
  holder->queue = pt::CreateTimerQueue();
  if (holder->queue == nullptr) return 1;
  if (!pt::CreateTimerQueueTimer(
          &holder->timer, holder->queue, [](bool) {}, 60000, 60000, 0)) {
    return 2;
  }
  return 0;
}
