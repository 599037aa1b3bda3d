#include "tavsen/testing/driver_test.h"

#include <cstdio>

#include "platform/kernel/pool.h"
#include "platform/kernel/sync.h"
#include "tavsen/runtime/runtime.h"

namespace tavsen::testing {

namespace k = platform::kernel;

void DriverTest::SetUp() {
  HostRootTest::SetUp();
  k::PoolResetForTesting();
  kernel_ = std::make_unique<k::Kernel>();
}

NTSTATUS DriverTest::Start(const std::function<NTSTATUS()>& init, std::function<void()> teardown) {
  NTSTATUS status = init();
  if (status >= 0) {
    teardowns_.push_back(std::move(teardown));
  } else if (teardown) {
    // A failed start still cleans up what it created, as the driver's
    // global clean-up does.
    teardown();
  }
  return status;
}

void DriverTest::StopAll() {
  while (!teardowns_.empty()) {
    auto teardown = std::move(teardowns_.back());
    teardowns_.pop_back();
    if (teardown) teardown();
  }
}

void DriverTest::TearDown() {
  StopAll();
  k::KsimJoinSystemThreads();
  size_t count = 0;
  const ULONG* tags = TavsenDriverTags(&count);
  for (size_t i = 0; i < count; ++i) {
    char name[5] = {static_cast<char>(tags[i]), static_cast<char>(tags[i] >> 8),
                    static_cast<char>(tags[i] >> 16), static_cast<char>(tags[i] >> 24), 0};
    EXPECT_EQ(k::PoolOutstandingForTesting(tags[i]), 0) << "pool tag " << name;
  }
  k::PoolResetForTesting();
  kernel_.reset();
  HostRootTest::TearDown();
}

}  // namespace tavsen::testing
