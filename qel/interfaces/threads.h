// The thread manager and thread pool of the default services, and the records
// their construct callers hand them.
#pragma once

#include <cstdint>

#include "component/ozu/object.h"
#include "component/ozu_utils/factory.h"

namespace ozu {

using ThreadManagerSettings = ozu_utils::ThreadManagerSettings;
using IThreadManagerConstruct = ozu_utils::IThreadManagerConstruct;

// The thread pool's parameters, in their order: 32-bit, 32-bit, 32-bit, a
// one-byte flag, then five 32-bit values.
struct ThreadPoolParams {
  std::uint32_t min_threads = 0;
  std::uint32_t max_threads = 8;
  std::uint32_t idle_threads = 0;
  bool flag = false;
  std::uint32_t reserved1 = 0;
  std::uint32_t reserved2 = 0;
  std::uint32_t reserved3 = 0;
  std::uint32_t stack_size = 0x01000000u;
  std::uint32_t timeout_ms = 1000;
};

struct IThreadPool1Construct : IObject {
  static constexpr iid_t kIid = 0x25854FBAu;
  virtual result_t Construct(const ThreadPoolParams* params) = 0;

 protected:
  ~IThreadPool1Construct() = default;
};

using WorkRoutine = void (*)(void* context);

// Runs work items on pool threads.
struct IThreadPool : IObject {
  static constexpr iid_t kIid = 0x0BAD44EBu;
  // 0x8000006B before Construct; 0x80000067 once shut down.
  virtual result_t QueueWork(WorkRoutine routine, void* context) = 0;
  // Returns when every item queued so far has run.
  virtual result_t WaitForIdle() = 0;

 protected:
  ~IThreadPool() = default;
};

// Starts threads of its own; every thread is joined at shutdown.
struct IThreadManager : IObject {
  static constexpr iid_t kIid = 0x7E948C48u;
  virtual result_t StartThread(WorkRoutine routine, void* context) = 0;
  virtual result_t JoinAll() = 0;

 protected:
  ~IThreadManager() = default;
};

}  // namespace ozu
