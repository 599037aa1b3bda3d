// The process's task scheduler for response tasks and scans: a job runs once on
// a scheduler thread, keeps what it throws for whoever waits, and observes a
// cooperative cancellation token with callbacks. Task code includes this
// header only; the runtime behind it (cpprestsdk's pplx) stays in
// concurrency.cpp.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>

namespace Concurrency {

// A job ended because cancellation was requested (thrown by the job itself).
class task_canceled : public std::exception {
 public:
  task_canceled() = default;
  const char* what() const noexcept override { return "task canceled"; }
};

// An operation on a job that does not exist yet.
class invalid_operation : public std::logic_error {
 public:
  explicit invalid_operation(const char* text) : std::logic_error(text) {}
};

// Throws task_canceled.
[[noreturn]] void cancel_current_task();

class cancellation_token_registration {
 public:
  cancellation_token_registration() = default;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend class cancellation_token;
  std::shared_ptr<void> state_;
};

class cancellation_token {
 public:
  cancellation_token();  // a token that is never cancelled
  bool is_canceled() const;
  // The callback runs on the cancelling thread (at once when the token is
  // already cancelled).
  cancellation_token_registration register_callback(std::function<void()> callback) const;
  void deregister_callback(const cancellation_token_registration& registration) const;

 private:
  friend class cancellation_token_source;
  friend class task;
  friend class structured_task_group;
  struct impl;
  std::shared_ptr<impl> impl_;
};

class cancellation_token_source {
 public:
  cancellation_token_source();
  ~cancellation_token_source();
  cancellation_token get_token() const;
  void cancel() const;

 private:
  std::shared_ptr<cancellation_token::impl> impl_;
  std::shared_ptr<void> source_;
};

// The scheduler jobs run on.
class scheduler {
 public:
  virtual ~scheduler() = default;
  // The process's own one.
  static std::shared_ptr<scheduler> process();

 protected:
  scheduler() = default;

 private:
  friend class task;
  friend class structured_task_group;
  virtual std::shared_ptr<void> native() const = 0;
};

// A job: empty until run.
class task {
 public:
  task();
  ~task();
  task(const task&);
  task& operator=(const task&);
  // Runs the body once on the scheduler, bound to no cancellation token.
  static task run(const std::shared_ptr<scheduler>& on, std::function<void()> body);

  bool valid() const { return static_cast<bool>(impl_); }
  // Whether the job has ended (completed, failed or cancelled).
  bool is_done() const;
  // Waits for the end; rethrows what the body threw (a cancelled job returns).
  // invalid_operation when there is no job.
  void wait() const;

 private:
  struct impl;
  std::shared_ptr<impl> impl_;
};

// Jobs run together and waited for together, bound to a cancellation token:
// a job that has not started once the token or the group is cancelled never
// runs. The first job to throw cancels the group; wait rethrows what it threw
// after every job has ended.
class structured_task_group {
 public:
  // Bound to no token.
  structured_task_group();
  explicit structured_task_group(const cancellation_token& token);
  // Waits for the jobs still running.
  ~structured_task_group();
  structured_task_group(const structured_task_group&) = delete;
  structured_task_group& operator=(const structured_task_group&) = delete;

  // Schedules the body at once on the process's scheduler.
  void run(std::function<void()> body);
  // Waits for every job; rethrows the first failure (a job ending with
  // task_canceled is no failure).
  void wait();
  void cancel();
  // Whether the group or its token is cancelled; a running job polls it to
  // end early.
  bool is_canceling() const;

 private:
  struct impl;
  std::shared_ptr<impl> impl_;
};

}  // namespace Concurrency
