/*
 * Implements events and the waits on them, with the signal state behind one process-wide mutex. A
 * waiting thread puts its own condition variable on the list of each object it waits for, tests
 * the objects, and sleeps until Event::Set notifies it or a time slice runs out, then tests again.
 * Testing and taking signals happen under one hold of the lock, so a wait for all objects takes
 * every signal or none. Methods ending in Locked expect the caller to hold that mutex.
 */
#include "platform/threading/sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/base/time.h"

namespace platform::threading {

namespace {

// With a finite time-out a waiter wakes at least this often to read the
// clock again, so that a manual clock moved by a test ends the wait.
constexpr std::chrono::milliseconds kClockSlice(5);

// The references are weak, so a name alone does not keep its event alive; CreateEvent fills a slot
// again once its event is gone. Callers hold SyncMutex while they use the map.
std::map<std::wstring, std::weak_ptr<Event>>& NamedEvents() {
  static auto* names = new std::map<std::wstring, std::weak_ptr<Event>>();
  return *names;
}

}  // namespace

std::mutex& Waitable::SyncMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Erases every entry equal to cv. When a caller lists one handle twice, the first call takes out
// both entries and the second finds none.
void Waitable::RemoveWaiterLocked(std::condition_variable* cv) {
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), cv), waiters_.end());
}

void Waitable::WakeWaitersLocked() {
  for (auto* cv : waiters_) cv->notify_all();
}

void Event::Set() {
  std::lock_guard lock(SyncMutex());
  signaled_ = true;
  WakeWaitersLocked();
}

void Event::Reset() {
  std::lock_guard lock(SyncMutex());
  signaled_ = false;
}

HANDLE CreateEvent(bool manual_reset, bool initial_state, std::wstring_view name) {
  if (name.empty()) {
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(std::make_shared<Event>(manual_reset, initial_state));
  }
  std::shared_ptr<Event> event;
  bool existed = false;
  {
    std::lock_guard lock(Waitable::SyncMutex());
    // If the name is in use, the event found keeps its own reset mode and state, and this call's
    // two flags are ignored.
    auto& slot = NamedEvents()[ToUpper(name)];
    event = slot.lock();
    existed = event != nullptr;
    if (!event) {
      event = std::make_shared<Event>(manual_reset, initial_state);
      slot = event;
    }
  }
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  HANDLE handle = InsertHandle(event);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE OpenEvent(std::wstring_view name) {
  std::shared_ptr<Event> event;
  {
    std::lock_guard lock(Waitable::SyncMutex());
    auto it = NamedEvents().find(ToUpper(name));
    if (it != NamedEvents().end()) event = it->second.lock();
  }
  if (!event) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return InsertHandle(event);
}

bool SetEvent(HANDLE handle) {
  auto event = ReferenceHandleAs<Event>(handle);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  event->Set();
  return true;
}

bool ResetEvent(HANDLE handle) {
  auto event = ReferenceHandleAs<Event>(handle);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  event->Reset();
  return true;
}

// True only tells the caller to test its condition again, not that anything was signalled. With a
// start of 1000, a clock at 1040 and a time-out of 100, 60 ms remain, so the thread sleeps for at
// most the 5 ms slice and returns true; from 1100 on it returns false without sleeping.
bool WaitUntilClockDeadline(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            std::uint64_t start_tick, DWORD milliseconds) {
  if (milliseconds == INFINITE) {
    cv.wait(lock);
    return true;
  }
  const std::uint64_t elapsed = GetTickCount64() - start_tick;
  if (elapsed >= milliseconds) return false;
  const auto remaining = std::chrono::milliseconds(milliseconds - elapsed);
  cv.wait_for(lock, std::min<std::chrono::milliseconds>(remaining, kClockSlice));
  return true;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &object, false, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, bool wait_all,
                             DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Waitable>> objects;
  for (DWORD i = 0; i < count; ++i) {
    auto object = ReferenceHandleAs<Waitable>(handles[i]);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objects.push_back(std::move(object));
  }
  const std::uint64_t start = GetTickCount64();
  std::condition_variable cv;
  std::unique_lock lock(Waitable::SyncMutex());
  // The lock is held from here until cv waits, so a Set cannot fall unnoticed between the test of
  // the objects and the sleep.
  for (auto& o : objects) o->AddWaiterLocked(&cv);
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    if (wait_all) {
      if (std::all_of(objects.begin(), objects.end(),
                      [](const auto& o) { return o->IsSignaledLocked(); })) {
        for (auto& o : objects) o->ConsumeLocked();
        result = WAIT_OBJECT_0;
        break;
      }
    } else {
      auto it = std::find_if(objects.begin(), objects.end(),
                             [](const auto& o) { return o->IsSignaledLocked(); });
      if (it != objects.end()) {
        (*it)->ConsumeLocked();
        result = WAIT_OBJECT_0 + static_cast<DWORD>(it - objects.begin());
        break;
      }
    }
    // The objects were tested just above under the same lock, so a signal wins over a deadline
    // that has passed meanwhile. A time-out of 0 tests them exactly once.
    if (milliseconds == 0 || !WaitUntilClockDeadline(lock, cv, start, milliseconds)) break;
  }
  // cv lives in this stack frame, so it must leave every waiter list before the function returns
  // and before the lock is released.
  for (auto& o : objects) o->RemoveWaiterLocked(&cv);
  return result;
}

namespace {
std::atomic<int> g_clock_sleepers{0};
}  // namespace

void Sleep(DWORD milliseconds) {
  std::condition_variable cv;
  std::unique_lock lock(Waitable::SyncMutex());
  const std::uint64_t start = GetTickCount64();
  // Counted once the start is taken: a test that sees the count may move a
  // manual clock and the sleep measures from before the move.
  g_clock_sleepers.fetch_add(1);
  // This cv is on no object's waiter list, so no Set wakes it: the loop goes on by time slices
  // until the clock reaches the deadline.
  while (milliseconds != 0 && WaitUntilClockDeadline(lock, cv, start, milliseconds)) {
  }
  g_clock_sleepers.fetch_sub(1);
}

int ClockSleepersForTesting() {
  return g_clock_sleepers.load();
}

}  // namespace platform::threading
