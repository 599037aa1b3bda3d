#include "tool/system/concurrency.h"

#include <pplx/pplxtasks.h>

#include <mutex>
#include <utility>
#include <vector>

namespace Concurrency {

struct cancellation_token::impl {
  pplx::cancellation_token token = pplx::cancellation_token::none();
};

namespace {
struct registration_state {
  pplx::cancellation_token_registration native;
};
}  // namespace

void cancel_current_task() {
  throw task_canceled();
}

cancellation_token::cancellation_token() : impl_(std::make_shared<impl>()) {}

bool cancellation_token::is_canceled() const {
  return impl_->token.is_canceled();
}

cancellation_token_registration cancellation_token::register_callback(
    std::function<void()> callback) const {
  cancellation_token_registration registration;
  if (!impl_->token.is_cancelable()) return registration;
  auto state = std::make_shared<registration_state>();
  state->native = impl_->token.register_callback(std::move(callback));
  registration.state_ = state;
  return registration;
}

void cancellation_token::deregister_callback(
    const cancellation_token_registration& registration) const {
  if (!registration.state_) return;
  impl_->token.deregister_callback(
      static_cast<registration_state*>(registration.state_.get())->native);
}

cancellation_token_source::cancellation_token_source()
    : impl_(std::make_shared<cancellation_token::impl>()) {
  auto source = std::make_shared<pplx::cancellation_token_source>();
  impl_->token = source->get_token();
  source_ = source;
}

cancellation_token_source::~cancellation_token_source() = default;

cancellation_token cancellation_token_source::get_token() const {
  cancellation_token token;
  token.impl_ = impl_;
  return token;
}

void cancellation_token_source::cancel() const {
  static_cast<pplx::cancellation_token_source*>(source_.get())->cancel();
}

namespace {
class ambient_scheduler final : public scheduler {
  std::shared_ptr<void> native() const override { return pplx::get_ambient_scheduler(); }
};
}  // namespace

std::shared_ptr<scheduler> scheduler::process() {
  static const auto instance = std::make_shared<ambient_scheduler>();
  return instance;
}

struct task::impl {
  pplx::task<void> job;
};

task::task() = default;
task::~task() = default;
task::task(const task&) = default;
task& task::operator=(const task&) = default;

task task::run(const std::shared_ptr<scheduler>& on, std::function<void()> body) {
  task result;
  result.impl_ = std::make_shared<impl>();
  auto native = std::static_pointer_cast<pplx::scheduler_interface>(on->native());
  result.impl_->job = pplx::create_task(
      [body = std::move(body)] {
        try {
          body();
        } catch (const task_canceled&) {
          // Our cancellation becomes the runtime's: the job ends cancelled.
          pplx::cancel_current_task();
        }
      },
      pplx::task_options(native));
  return result;
}

bool task::is_done() const {
  if (!impl_) throw invalid_operation("no job");
  return impl_->job.is_done();
}

void task::wait() const {
  if (!impl_) throw invalid_operation("no job");
  try {
    impl_->job.get();  // rethrows what the body threw
  } catch (const pplx::task_canceled&) {
    // Cancelled: ended, nothing to report.
  }
}

struct structured_task_group::impl {
  pplx::cancellation_token_source source;
  std::mutex lock;
  std::exception_ptr failure;
  std::vector<pplx::task<void>> jobs;
};

structured_task_group::structured_task_group() : impl_(std::make_shared<impl>()) {}

structured_task_group::structured_task_group(const cancellation_token& token)
    : impl_(std::make_shared<impl>()) {
  if (token.impl_->token.is_cancelable())
    impl_->source = pplx::cancellation_token_source::create_linked_source(token.impl_->token);
}

structured_task_group::~structured_task_group() {
  for (auto& job : impl_->jobs) {
    try {
      job.wait();
    } catch (...) {
      // Whatever a job threw was for wait(); nobody waits any more.
    }
  }
}

void structured_task_group::run(std::function<void()> body) {
  auto native = std::static_pointer_cast<pplx::scheduler_interface>(scheduler::process()->native());
  pplx::task_options options(native);
  options.set_cancellation_token(impl_->source.get_token());
  std::weak_ptr<impl> group = impl_;
  impl_->jobs.push_back(pplx::create_task(
      [group, body = std::move(body)] {
        try {
          body();
        } catch (const task_canceled&) {
          pplx::cancel_current_task();
        } catch (...) {
          if (const auto state = group.lock()) {
            std::lock_guard hold(state->lock);
            if (!state->failure) state->failure = std::current_exception();
            state->source.cancel();
          }
          throw;
        }
      },
      options));
}

void structured_task_group::wait() {
  for (auto& job : impl_->jobs) {
    try {
      job.wait();
    } catch (...) {
      // The first failure is kept by the job itself.
    }
  }
  impl_->jobs.clear();
  std::exception_ptr failure;
  {
    std::lock_guard hold(impl_->lock);
    failure = std::exchange(impl_->failure, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

void structured_task_group::cancel() {
  impl_->source.cancel();
}

bool structured_task_group::is_canceling() const {
  return impl_->source.get_token().is_canceled();
}

}  // namespace Concurrency
