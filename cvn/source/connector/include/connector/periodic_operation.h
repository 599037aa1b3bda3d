// One operation re-armed on a timer queue after each run: it runs about every
// due time plus its own duration, never twice at once, and stopping waits for
// a run in progress.
#pragma once

#include <functional>
#include <mutex>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace VELTA::CVN {

class PeriodicOperation {
 public:
  explicit PeriodicOperation(HANDLE queue);
  ~PeriodicOperation();
  PeriodicOperation(const PeriodicOperation&) = delete;
  PeriodicOperation& operator=(const PeriodicOperation&) = delete;

  // Arms the first run after `due_ms`; a timer already armed is deleted
  // (waiting for its run) once the new one is in place. Raises
  // std::runtime_error "Can't create timer queue timer".
  void Start(std::function<void()> run, DWORD due_ms);
  // Takes the timer out and deletes it, waiting for a run in progress.
  void Stop();

 private:
  void OnTimer();
  HANDLE CreateTimer();
  void DeleteTimer(HANDLE timer, bool wait);

  std::recursive_mutex mutex_;
  HANDLE queue_;
  HANDLE timer_ = nullptr;
  std::function<void()> run_;
  DWORD due_ms_ = 10000;
  ULONG flags_ = 0;
};

}  // namespace VELTA::CVN
