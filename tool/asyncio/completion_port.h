// An I/O completion port with its own worker threads: every completion is
// handed to the conduit the completing handle was associated with.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace tpl {
class conduit;
}

namespace asyncio {

class completion_port {
 public:
  completion_port() = default;
  // Create at once.
  completion_port(unsigned threads, unsigned concurrency);
  // Close.
  ~completion_port();
  completion_port(const completion_port&) = delete;
  completion_port& operator=(const completion_port&) = delete;

  // Makes the port (CreateIoCompletionPort with the concurrency) when there is
  // none and starts the worker threads when none run. Each thread takes
  // completions without a time-out; a packet with neither key nor operation
  // ends it. A failure throws error::win32exception.
  void Create(unsigned threads, unsigned concurrency);
  // Ends the worker threads and closes the port; packets still queued are
  // dropped with it, so a later Create starts on a new port.
  void Close();

  // Associates the conduit's handle with the port, the conduit as key.
  // A failure throws error::win32exception.
  void associate(tpl::conduit* target);
  // Posts one empty packet per worker and joins them; the port stays open.
  void stop();
  // True while no worker runs: no completion is dispatched.
  bool stopped() const { return stopped_.load(); }
  HANDLE handle() const { return port_; }

 private:
  void work();

  std::mutex mutex_;  // Create, stop and Close
  HANDLE port_ = nullptr;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopped_{true};
};

}  // namespace asyncio
