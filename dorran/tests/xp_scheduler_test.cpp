// The asynchronous-task scheduler of old systems: installed below major
// version 6 only, and running every chore on the process pool.
#include "dorran/xp_scheduler.h"

#include <gtest/gtest.h>
#include <pplx/pplxtasks.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/debug_output.h"
#include "platform/base/os_identity.h"

namespace VELTA::Shared {
namespace {

bool Captured(const std::string& text) {
  auto lines = platform::CapturedDebugOutput();
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(XpScheduler, RunsEachChoreWithItsParameterOnAPoolThread) {
  struct Run {
    std::mutex mutex;
    std::condition_variable done;
    std::thread::id thread;
    bool ran = false;
  } run;
  XpDefaultPPLTaskScheduler scheduler;
  scheduler.schedule(
      [](void* parameter) {
        auto* r = static_cast<Run*>(parameter);
        std::lock_guard lock(r->mutex);
        r->thread = std::this_thread::get_id();
        r->ran = true;
        r->done.notify_all();
      },
      &run);
  std::unique_lock lock(run.mutex);
  ASSERT_TRUE(run.done.wait_for(lock, std::chrono::seconds(20), [&] { return run.ran; }));
  EXPECT_NE(run.thread, std::this_thread::get_id());
}

// The runtime takes an ambient scheduler only before its first use, which a
// loading library comes before. Here the runtime is in use already: the
// installation below 6 is tried, refused by the runtime and swallowed, and
// tasks keep running.
TEST(XpScheduler, IsTriedOnlyBelowMajorVersionSixAndARefusalIsSwallowed) {
  struct Case {
    DWORD major;
    bool tried;
  };
  EXPECT_EQ(pplx::create_task([] { return 1; }).get(), 1);
  for (const Case c : {Case{5, true}, Case{6, false}, Case{10, false}}) {
    platform::OsIdentity identity;
    identity.major_version = c.major;
    platform::SetOsIdentity(identity);
    platform::ClearDebugOutput();
    InstallSchedulerForOldSystems();
    EXPECT_EQ(Captured("XP support own scheduler"), c.tried) << c.major;
    EXPECT_EQ(Captured("Unable initialize traces"), c.tried) << c.major;
    EXPECT_EQ(pplx::create_task([] { return 7; }).get(), 7) << c.major;
    platform::ResetOsIdentity();
  }
}

}  // namespace
}  // namespace VELTA::Shared
