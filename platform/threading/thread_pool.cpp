#include "platform/threading/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/threading/sync.h"

namespace platform::threading {

namespace {

constexpr std::size_t kMaxPoolThreads = 512;
constexpr std::chrono::milliseconds kPoolClockSlice(5);

// Worker threads that take jobs from one queue; a new thread starts when no
// thread is idle, so a long callback never starves the others.
class Pool {
 public:
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  bool Submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    // An idle thread that was notified but has not woken yet still counts as
    // idle: compare with the jobs waiting, so that two jobs queued at once
    // never share one thread.
    if (jobs_.size() > idle_ && threads_.size() < kMaxPoolThreads) {
      threads_.emplace_back([this] { Run(); });
    } else {
      cv_.notify_one();
    }
    return true;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (jobs_.empty() && !stopping_) {
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

Pool& GetPool() {
  static Pool pool;
  return pool;
}

// What a registered wait and a timer share: the callback, the count of
// running calls and the threads that run them, and the deletion handshake.
struct CallbackSite : KernelObject {
  WaitOrTimerCallback callback;
  ULONG flags = 0;
  std::mutex mutex;
  std::condition_variable done;
  std::multiset<std::thread::id> running;
  bool deleted = false;
  std::shared_ptr<Event> completion;  // signalled when deleted and idle

  void Invoke(bool timed_out) {
    {
      std::lock_guard lock(mutex);
      if (deleted) return;
      running.insert(std::this_thread::get_id());
    }
    callback(timed_out);
    std::shared_ptr<Event> to_signal;
    {
      std::lock_guard lock(mutex);
      running.erase(running.find(std::this_thread::get_id()));
      if (running.empty()) {
        done.notify_all();
        if (deleted) to_signal = std::move(completion);
      }
    }
    if (to_signal) to_signal->Set();
  }

  void Dispatch(const std::shared_ptr<CallbackSite>& self, bool timed_out, bool inline_call) {
    if (inline_call) {
      Invoke(timed_out);
    } else {
      GetPool().Submit([self, timed_out] { self->Invoke(timed_out); });
    }
  }

  // Marks the site deleted and, as asked, waits for running calls.
  bool Delete(HANDLE completion_event) {
    std::unique_lock lock(mutex);
    deleted = true;
    if (completion_event == INVALID_HANDLE_VALUE) {
      // A callback that deletes its own site must not wait for itself.
      if (running.count(std::this_thread::get_id()) == 0) {
        done.wait(lock, [&] { return running.empty(); });
      }
      return true;
    }
    if (completion_event != nullptr) {
      auto event = ReferenceHandleAs<Event>(completion_event);
      if (running.empty()) {
        lock.unlock();
        if (event) event->Set();
        return true;
      }
      completion = event;
      return true;
    }
    if (!running.empty()) {
      SetLastError(ERROR_IO_PENDING);
      return false;
    }
    return true;
  }
};

struct WaitRegistration : CallbackSite {
  std::shared_ptr<Waitable> object;
  DWORD timeout = INFINITE;
  std::uint64_t start_tick = 0;
};

// The wait thread: watches every registered object under the sync mutex.
class WaitService {
 public:
  WaitService() { GetPool(); }
  ~WaitService() {
    {
      std::lock_guard lock(Waitable::SyncMutex());
      for (auto& reg : regs_) reg->object->RemoveWaiterLocked(&cv_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  void Add(const std::shared_ptr<WaitRegistration>& reg) {
    std::lock_guard lock(Waitable::SyncMutex());
    reg->object->AddWaiterLocked(&cv_);
    regs_.push_back(reg);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    cv_.notify_all();
  }

  void Remove(const std::shared_ptr<WaitRegistration>& reg) {
    std::lock_guard lock(Waitable::SyncMutex());
    auto it = std::find(regs_.begin(), regs_.end(), reg);
    if (it == regs_.end()) return;
    reg->object->RemoveWaiterLocked(&cv_);
    regs_.erase(it);
  }

 private:
  void Run() {
    std::unique_lock lock(Waitable::SyncMutex());
    while (!stopping_) {
      std::vector<std::pair<std::shared_ptr<WaitRegistration>, bool>> fire;
      bool timed = false;
      const std::uint64_t now = GetTickCount64();
      for (auto it = regs_.begin(); it != regs_.end();) {
        auto& reg = *it;
        bool fired = false;
        if (reg->object->IsSignaledLocked()) {
          reg->object->ConsumeLocked();
          fire.emplace_back(reg, false);
          fired = true;
        } else if (reg->timeout != INFINITE && now - reg->start_tick >= reg->timeout) {
          fire.emplace_back(reg, true);
          fired = true;
        }
        if (fired) reg->start_tick = now;
        if (fired && (reg->flags & WT_EXECUTEONLYONCE)) {
          reg->object->RemoveWaiterLocked(&cv_);
          it = regs_.erase(it);
          continue;
        }
        timed = timed || reg->timeout != INFINITE;
        ++it;
      }
      if (!fire.empty()) {
        lock.unlock();
        for (auto& [reg, timed_out] : fire)
          reg->Dispatch(reg, timed_out, (reg->flags & WT_EXECUTEINWAITTHREAD) != 0);
        fire.clear();
        lock.lock();
        continue;
      }
      if (timed) {
        cv_.wait_for(lock, kPoolClockSlice);
      } else {
        cv_.wait(lock);
      }
    }
  }

  std::condition_variable cv_;
  std::list<std::shared_ptr<WaitRegistration>> regs_;
  std::thread thread_;
  bool stopping_ = false;
};

WaitService& GetWaitService() {
  static WaitService service;
  return service;
}

struct Timer : CallbackSite {
  std::uint64_t due_tick = 0;
  DWORD period = 0;
  bool active = true;
};

struct TimerQueue : KernelObject {
  std::vector<std::shared_ptr<Timer>> timers;  // guarded by the service mutex
};

// The timer thread: fires due timers on the pool (or on itself when asked).
class TimerService {
 public:
  TimerService() { GetPool(); }

  // Ends the timer thread for good (at process exit); the queues and timers
  // stay usable, they only never fire again.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::mutex& mutex() { return mutex_; }

  // Under mutex().
  void AddLocked(const std::shared_ptr<TimerQueue>& queue, const std::shared_ptr<Timer>& timer) {
    queue->timers.push_back(timer);
    queues_.insert(queue);
    if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { Run(); });
    cv_.notify_all();
  }

  void WakeLocked() { cv_.notify_all(); }

  void RemoveQueueLocked(const std::shared_ptr<TimerQueue>& queue) { queues_.erase(queue); }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      const std::uint64_t now = GetTickCount64();
      std::vector<std::shared_ptr<Timer>> fire;
      bool any_active = false;
      for (const auto& queue : queues_) {
        for (const auto& timer : queue->timers) {
          any_active = any_active || timer->active;
          if (!timer->active || now < timer->due_tick) continue;
          fire.push_back(timer);
          if (timer->period == 0) {
            timer->active = false;
          } else {
            timer->due_tick = now + timer->period;
          }
        }
      }
      if (!fire.empty()) {
        lock.unlock();
        for (auto& t : fire) t->Dispatch(t, true, (t->flags & WT_EXECUTEINTIMERTHREAD) != 0);
        fire.clear();
        lock.lock();
        continue;
      }
      // Timers are due by the injectable clock, so an armed timer re-reads it often.
      if (any_active) {
        cv_.wait_for(lock, kPoolClockSlice);
      } else {
        cv_.wait(lock);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::shared_ptr<TimerQueue>> queues_;
  std::thread thread_;
  bool stopping_ = false;
};

// The service itself is never destroyed: an object that outlives this unit's
// statics (a process-wide feature released at exit) still deletes its timers
// and queues then, as the system's pool allows until the process ends. Only
// its thread ends at exit, before the pool's workers (made first, so ended
// last).
TimerService& GetTimerService() {
  static auto* service = new TimerService;
  struct StopAtExit {
    ~StopAtExit() { service->Stop(); }
  };
  static StopAtExit stop_at_exit;
  return *service;
}

std::shared_ptr<TimerQueue> DefaultTimerQueue() {
  static auto* queue = new std::shared_ptr<TimerQueue>(std::make_shared<TimerQueue>());
  return *queue;
}

std::shared_ptr<TimerQueue> QueueFromHandle(HANDLE queue) {
  return queue == nullptr ? DefaultTimerQueue() : ReferenceHandleAs<TimerQueue>(queue);
}

}  // namespace

bool QueueUserWorkItem(std::function<void()> work, ULONG /*flags*/) {
  if (!work || !GetPool().Submit(std::move(work))) {
    SetLastError(work ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

bool RegisterWaitForSingleObject(HANDLE* wait_handle, HANDLE object, WaitOrTimerCallback callback,
                                 DWORD milliseconds, ULONG flags) {
  auto waitable = ReferenceHandleAs<Waitable>(object);
  if (!wait_handle || !callback || !waitable) {
    SetLastError(waitable ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return false;
  }
  auto reg = std::make_shared<WaitRegistration>();
  reg->callback = std::move(callback);
  reg->flags = flags;
  reg->object = std::move(waitable);
  reg->timeout = milliseconds;
  reg->start_tick = GetTickCount64();
  *wait_handle = InsertHandle(reg);
  GetWaitService().Add(reg);
  return true;
}

bool UnregisterWait(HANDLE wait_handle) {
  return UnregisterWaitEx(wait_handle, nullptr);
}

bool UnregisterWaitEx(HANDLE wait_handle, HANDLE completion_event) {
  auto reg = ReferenceHandleAs<WaitRegistration>(wait_handle);
  if (!reg) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  GetWaitService().Remove(reg);
  CloseHandle(wait_handle);
  return reg->Delete(completion_event);
}

HANDLE CreateTimerQueue() {
  return InsertHandle(std::make_shared<TimerQueue>());
}

bool CreateTimerQueueTimer(HANDLE* timer_handle, HANDLE queue_handle, WaitOrTimerCallback callback,
                           DWORD due_time_ms, DWORD period_ms, ULONG flags) {
  auto queue = QueueFromHandle(queue_handle);
  if (!timer_handle || !callback || !queue) {
    SetLastError(queue ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return false;
  }
  auto timer = std::make_shared<Timer>();
  timer->callback = std::move(callback);
  timer->flags = flags;
  timer->period = (flags & WT_EXECUTEONLYONCE) ? 0 : period_ms;
  timer->due_tick = GetTickCount64() + due_time_ms;
  *timer_handle = InsertHandle(timer);
  std::lock_guard lock(GetTimerService().mutex());
  GetTimerService().AddLocked(queue, timer);
  return true;
}

bool ChangeTimerQueueTimer(HANDLE /*queue*/, HANDLE timer_handle, DWORD due_time_ms,
                           DWORD period_ms) {
  auto timer = ReferenceHandleAs<Timer>(timer_handle);
  if (!timer) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  std::lock_guard lock(GetTimerService().mutex());
  timer->due_tick = GetTickCount64() + due_time_ms;
  timer->period = period_ms;
  timer->active = true;
  GetTimerService().WakeLocked();
  return true;
}

bool DeleteTimerQueueTimer(HANDLE queue_handle, HANDLE timer_handle, HANDLE completion_event) {
  auto queue = QueueFromHandle(queue_handle);
  auto timer = ReferenceHandleAs<Timer>(timer_handle);
  if (!queue || !timer) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  {
    std::lock_guard lock(GetTimerService().mutex());
    timer->active = false;
    auto& timers = queue->timers;
    timers.erase(std::remove(timers.begin(), timers.end(), timer), timers.end());
  }
  CloseHandle(timer_handle);
  return timer->Delete(completion_event);
}

bool DeleteTimerQueueEx(HANDLE queue_handle, HANDLE completion_event) {
  auto queue = ReferenceHandleAs<TimerQueue>(queue_handle);
  if (!queue) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  std::vector<std::shared_ptr<Timer>> timers;
  {
    std::lock_guard lock(GetTimerService().mutex());
    timers.swap(queue->timers);
    for (auto& t : timers) t->active = false;
    GetTimerService().RemoveQueueLocked(queue);
  }
  CloseHandle(queue_handle);
  // Every timer's running callback finishes before the event is signalled.
  for (auto& t : timers) t->Delete(INVALID_HANDLE_VALUE);
  if (completion_event != nullptr && completion_event != INVALID_HANDLE_VALUE)
    SetEvent(completion_event);
  return true;
}

}  // namespace platform::threading
