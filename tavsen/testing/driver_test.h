#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/kernel/runtime.h"

// A test of driver components on a fresh simulated kernel. Components are
// started by their own init routines; each registers its teardown, and after
// the teardowns the driver's pool tags must hold nothing.
namespace tavsen::testing {

class DriverTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs `init` and, when it succeeds, queues `teardown` for the end of the test.
  NTSTATUS Start(const std::function<NTSTATUS()>& init, std::function<void()> teardown);
  // Runs the queued teardowns now (newest first).
  void StopAll();

  platform::kernel::Kernel& kernel() { return *kernel_; }

 private:
  std::unique_ptr<platform::kernel::Kernel> kernel_;
  std::vector<std::function<void()>> teardowns_;
};

// The bug-check code a call raises, or 0.
template <class F>
ULONG BugCheckCodeOf(F f) {
  try {
    f();
  } catch (const platform::kernel::BugCheck& check) {
    return check.code();
  }
  return 0;
}

}  // namespace tavsen::testing
