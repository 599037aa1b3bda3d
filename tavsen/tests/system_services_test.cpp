#include <gtest/gtest.h>

#include "platform/kernel/test_control.h"
#include "tavsen/kernel/system_services.h"
#include "tavsen/testing/driver_test.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
namespace test = platform::kernel::test;

class SystemServicesTest : public testing::DriverTest {
 protected:
  void TearDown() override {
    TavsenResetSystemServices();
    DriverTest::TearDown();
  }
};

TEST_F(SystemServicesTest, UnresolvedServicesCallNothing) {
  EXPECT_EQ(TavsenSuspendProcess(nullptr), k::STATUS_PROCEDURE_NOT_FOUND);
  EXPECT_EQ(TavsenQueryVirtualMemory(nullptr, nullptr, 0, nullptr, 0, nullptr),
            k::STATUS_PROCEDURE_NOT_FOUND);
  PUNICODE_STRING name = nullptr;
  EXPECT_EQ(TavsenGetProcessImageName(k::PsInitialSystemProcess, &name),
            k::STATUS_PROCEDURE_NOT_FOUND);
}

TEST_F(SystemServicesTest, ResolutionAndItsFailures) {
  ULONG dataScan = 7;
  ASSERT_EQ(TavsenResolveSystemServices(&dataScan), STATUS_SUCCESS);
  EXPECT_EQ(dataScan, 0u);  // absent on the target kernel
  EXPECT_EQ(TavsenCreateSectionForDataScanAvailable(), k::STATUS_PROCEDURE_NOT_FOUND);
  EXPECT_FALSE(TavsenAreAllApcsDisabled());

  test::SetRoutineAvailable("FsRtlCreateSectionForDataScan", true);
  test::SetRoutineAvailable("ZwSuspendProcess", false);
  EXPECT_EQ(TavsenResolveSystemServices(&dataScan), k::STATUS_PROCEDURE_NOT_FOUND);
  test::SetRoutineAvailable("ZwSuspendProcess", true);
  test::SetRoutineAvailable("KeAreAllApcsDisabled", false);
  EXPECT_EQ(TavsenResolveSystemServices(&dataScan), k::STATUS_PROCEDURE_NOT_FOUND);
  test::SetRoutineAvailable("KeAreAllApcsDisabled", true);
}

TEST_F(SystemServicesTest, ProcessImageName) {
  ULONG dataScan = 0;
  ASSERT_EQ(TavsenResolveSystemServices(&dataScan), STATUS_SUCCESS);
  test::ProcessStart start;
  start.imagePath = u"\\Device\\HarddiskVolume1\\Windows\\app.exe";
  test::ProcessOutcome outcome = test::StartProcess(start);
  ASSERT_EQ(outcome.status, STATUS_SUCCESS);
  PUNICODE_STRING name = nullptr;
  ASSERT_EQ(TavsenGetProcessImageName(outcome.process, &name), STATUS_SUCCESS);
  EXPECT_EQ(k::KsimToText(name), start.imagePath);
  EXPECT_EQ(reinterpret_cast<char*>(name->Buffer), reinterpret_cast<char*>(name + 1));
  TavsenFreeTagged(name, kTagProcessImageName);
  k::PoolFailTagAfterForTesting(kTagProcessImageName, 0);
  EXPECT_EQ(TavsenGetProcessImageName(outcome.process, &name), STATUS_NO_MEMORY);
  k::PoolFailTagAfterForTesting(kTagProcessImageName, -1);
  test::ExitProcess(outcome.processId, 0);
}

}  // namespace
}  // namespace tavsen
