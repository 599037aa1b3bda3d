/*
 * Runs pplx tasks on the platform's thread pool and, on systems below major version 6, registers
 * that scheduler with the runtime. Each scheduled procedure travels with its parameter in a shared
 * record that the queued work item calls later.
 */
#include "dorran/xp_scheduler.h"

#include <pplx/pplx.h>

#include <memory>
#include <stdexcept>

#include "platform/base/debug_output.h"
#include "platform/base/system_info.h"
#include "platform/threading/thread_pool.h"

namespace VELTA::Shared {

namespace {

struct Chore {
  pplx::TaskProc_t procedure;
  void* parameter;
};

}  // namespace

XpDefaultPPLTaskScheduler::XpDefaultPPLTaskScheduler() {
  platform::OutputDebugStringW(L"XpDefaultPPLTaskScheduler created");
}

XpDefaultPPLTaskScheduler::~XpDefaultPPLTaskScheduler() {
  platform::OutputDebugStringW(L"XpDefaultPPLTaskScheduler destroyed");
}

void XpDefaultPPLTaskScheduler::schedule(pplx::TaskProc_t procedure, void* parameter) {
  // The work item's copy of the pointer keeps the record alive after this method has returned.
  auto chore = std::make_shared<Chore>(Chore{procedure, parameter});
  bool queued = platform::threading::QueueUserWorkItem(
      [chore] { chore->procedure(chore->parameter); }, platform::threading::WT_EXECUTELONGFUNCTION);
  if (!queued) {
    platform::OutputDebugStringW(L"ScheduleChore fail");
    chore.reset();
    platform::OutputDebugStringW(L"PPLTaskChore _Schedule fail");
    throw std::runtime_error("Fail to schedule the chore!");
  }
}

void InstallSchedulerForOldSystems() noexcept {
  platform::OSVERSIONINFOEXW version;
  version.dwOSVersionInfoSize = sizeof(version);
  // A failed version query counts as a newer system and leaves the runtime's own scheduler in use.
  if (!platform::GetVersionEx(&version) || version.dwMajorVersion >= 6) return;
  try {
    platform::OutputDebugStringW(L"XP support own scheduler");
    // The runtime throws when a scheduler is already in place, so this must precede its first
    // task.
    pplx::set_ambient_scheduler(std::make_shared<XpDefaultPPLTaskScheduler>());
  } catch (const std::exception&) {
    platform::OutputDebugStringW(L"Unable initialize traces");
  }
}

}  // namespace VELTA::Shared
