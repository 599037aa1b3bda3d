// A first-in-first-out queue of jobs handled one at a time on a thread of the
// thread pool. Producers post from any thread and return at once; the owner's
// handler runs each job outside the queue's lock, so a job may post again.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "tool/system/winapi_event.h"

class WorkQueue {
 public:
  using Job = std::function<void()>;
  // Runs one job for the owner; the default handler calls the job.
  using Handler = std::function<void(void* context, Job& job)>;

  enum class StopMode {
    kDrain,    // run the waiting jobs first
    kDiscard,  // drop the waiting jobs
  };

  WorkQueue();
  // Stops with kDiscard and waits for a running job, so no job runs after the
  // queue is gone.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Registers the drain on the queue's event (a previous registration is removed
  // first). False when the event or the registration could not be made.
  bool start(Handler handler = nullptr, void* context = nullptr, ULONG flags = 0);
  // Appends the job and wakes the drain when the queue was idle. Never blocks on
  // a running job. False reports that the job will not run: the queue has
  // stopped (the job is dropped) or it has no event to wake a drain (the job
  // stays queued, as nothing can deliver it).
  bool Post(Job job);
  // Stops the queue: later posts fail; kDrain lets the waiting jobs run first.
  // Returns once no job is running (called from inside a job, it does not wait
  // for that job itself).
  void stop(StopMode mode);

  bool stopped() const;
  std::size_t size() const;

 private:
  void Drain();

  mutable std::recursive_mutex mutex_;
  std::list<Job> queue_;
  Handler handler_;
  void* context_ = nullptr;
  winapi::event event_;
  bool pending_ = false;
  winapi::wait_registration wait_;
  bool stopped_ = false;
  bool closing_ = false;  // no more posts
  std::condition_variable_any idle_;
  std::thread::id draining_thread_;
};
