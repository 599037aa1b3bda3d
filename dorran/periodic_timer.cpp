#include "dorran/periodic_timer.h"

#include "platform/threading/thread_pool.h"
#include "tool/system/timer.h"

namespace VELTA::Shared::system {

periodic_timer::periodic_timer() : timer_(std::make_unique<tool::system::timer>()) {}

periodic_timer::~periodic_timer() {
  stop();
}

void periodic_timer::start(const tool::system::timer_queue& queue, callback_type callback,
                           void* context, DWORD due_ms, DWORD period_ms) {
  timer_->start(
      queue, [callback](void* value) { callback(value); }, context, due_ms, period_ms,
      platform::threading::WT_EXECUTELONGFUNCTION);
}

void periodic_timer::stop() {
  timer_->stop();
}

const tool::system::timer_queue& default_timer_queue() {
  static const tool::system::timer_queue queue;
  return queue;
}

}  // namespace VELTA::Shared::system
