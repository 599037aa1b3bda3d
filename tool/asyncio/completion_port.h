// An I/O completion port with its own worker threads: every completion is
// handed to the conduit the completing handle was associated with.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/threading/completion_port.h"

namespace asyncio {

// What a handle's completions are handed to, on a worker thread of the port.
class conduit {
 public:
  virtual ~conduit() = default;
  // error is 0 or the Win32 code the operation failed with.
  virtual void on_completion(DWORD bytes, platform::threading::OVERLAPPED* overlapped,
                             DWORD error) = 0;
};

class completion_port {
 public:
  // CreateIoCompletionPort with the concurrency value, then the worker threads.
  // A failure throws error::win32exception.
  completion_port(unsigned threads, unsigned concurrency);
  // Stops the workers and closes the port.
  ~completion_port();
  completion_port(const completion_port&) = delete;
  completion_port& operator=(const completion_port&) = delete;

  // Associates the handle with the port; its completions go to the conduit.
  // A failure throws error::win32exception.
  void associate(HANDLE handle, conduit* target);
  // Posts one empty packet per worker and joins them; later calls do nothing.
  void stop();
  // True once stop has begun: no completion is dispatched any more.
  bool stopped() const { return stopped_.load(); }
  HANDLE handle() const { return port_; }

 private:
  void work();

  HANDLE port_ = nullptr;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopped_{false};
};

}  // namespace asyncio
