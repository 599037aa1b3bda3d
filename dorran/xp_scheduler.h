// The scheduler of asynchronous tasks installed on systems older than major
// version 6: every chore is a long-running work item of the process pool.
#pragma once

#include <pplx/pplx.h>

namespace VELTA::Shared {

class XpDefaultPPLTaskScheduler final : public pplx::scheduler_interface {
 public:
  XpDefaultPPLTaskScheduler();
  ~XpDefaultPPLTaskScheduler();
  // Throws std::runtime_error "Fail to schedule the chore!" when the pool
  // refuses the work item.
  void schedule(pplx::TaskProc_t procedure, void* parameter) override;
};

// Installs the scheduler as the runtime's ambient one when the system's major
// version is below 6; the library entry runs it once.
void InstallSchedulerForOldSystems() noexcept;

}  // namespace VELTA::Shared
