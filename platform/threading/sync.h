// Events and waits on several objects. Time-outs are measured on the
// injectable clock of platform/base, so a test that advances a ManualClock
// ends a wait as the real clock would.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace platform::threading {

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
using ::WAIT_TIMEOUT;

// An object threads can wait for. All waitable state is guarded by one
// process-wide mutex, which keeps multi-object waits simple and atomic.
class Waitable : public KernelObject {
 public:
  static std::mutex& SyncMutex();

  // Under SyncMutex: whether a wait would be satisfied now, and taking the
  // signal for the waiter (auto-reset objects reset).
  virtual bool IsSignaledLocked() const = 0;
  virtual void ConsumeLocked() {}

  // Under SyncMutex: waiters to wake when the object becomes signalled.
  void AddWaiterLocked(std::condition_variable* cv) { waiters_.push_back(cv); }
  void RemoveWaiterLocked(std::condition_variable* cv);

 protected:
  void WakeWaitersLocked();

 private:
  std::vector<std::condition_variable*> waiters_;
};

class Event : public Waitable {
 public:
  Event(bool manual_reset, bool initial_state)
      : manual_reset_(manual_reset), signaled_(initial_state) {}
  bool IsSignaledLocked() const override { return signaled_; }
  void ConsumeLocked() override {
    if (!manual_reset_) signaled_ = false;
  }
  void Set();
  void Reset();
  bool manual_reset() const { return manual_reset_; }

 private:
  const bool manual_reset_;
  bool signaled_;
};

// CreateEventW: a named event that already exists in the process is opened
// (last error ERROR_ALREADY_EXISTS). Returns null on failure.
HANDLE CreateEvent(bool manual_reset, bool initial_state, std::wstring_view name = {});
// OpenEventW: null with ERROR_FILE_NOT_FOUND when no event of that name exists.
HANDLE OpenEvent(std::wstring_view name);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);

// WAIT_OBJECT_0 + index, WAIT_TIMEOUT or WAIT_FAILED (last error set).
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, bool wait_all, DWORD milliseconds);

// Waits on a condition variable under SyncMutex until the deadline on the
// injectable clock (or forever). Returns false when the deadline has passed.
bool WaitUntilClockDeadline(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            std::uint64_t start_tick, DWORD milliseconds);

// Sleep on the injectable clock.
void Sleep(DWORD milliseconds);
// How many threads are inside Sleep with their start time taken, so a test can
// move a manual clock only once the sleeper measures from before the move.
int ClockSleepersForTesting();

}  // namespace platform::threading
