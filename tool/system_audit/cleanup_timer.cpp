#include "tool/system_audit/cleanup_timer.h"

#include "tool/system/timer.h"

namespace system_audit {

namespace {

// The service's periodic timer on a queue of its own; destroying it stops the
// timer (waiting for a run in progress) before the queue goes.
class queue_timer : public periodic_timer {
 public:
  queue_timer() : queue_(tool::system::timer_queue::create()) {}
  ~queue_timer() override { timer_.stop(); }

  void start(std::function<void()> callback, std::uint32_t due_ms,
             std::uint32_t period_ms) override {
    callback_ = std::move(callback);
    timer_.start(
        queue_, [this](void*) { callback_(); }, nullptr, due_ms, period_ms,
        0x10 /* WT_EXECUTELONGFUNCTION */);
  }

 private:
  tool::system::timer_queue queue_;
  std::function<void()> callback_;
  tool::system::timer timer_;
};

}  // namespace

std::unique_ptr<periodic_timer> make_queue_timer() {
  return std::make_unique<queue_timer>();
}

}  // namespace system_audit
