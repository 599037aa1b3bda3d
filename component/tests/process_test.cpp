#include <gtest/gtest.h>

#include "component/process/constants.h"
#include "component/process/crash_handler.h"
#include "component/process/entry_points.h"
#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "platform/module/module.h"

namespace VELTA::BL {
namespace {

class EntryPointsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::module_testing::ResetModules();
    entry_points::ReloadForTesting();
  }
};

TEST_F(EntryPointsTest, ResolvedBeforeMainWhereTheSubstituteExportsThem) {
  EXPECT_TRUE(entry_points::Kernel32().GetThreadDescription);
  EXPECT_TRUE(entry_points::Ntdll().RtlNtStatusToDosError);
  EXPECT_TRUE(entry_points::NtdllProcess().RtlNtStatusToDosError);
  EXPECT_EQ(entry_points::NtdllStatus().RtlNtStatusToDosError(STATUS_ACCESS_DENIED),
            ERROR_ACCESS_DENIED);
  EXPECT_FALSE(entry_points::NtdllProcess().NtSuspendProcess);  // not provided on this host
}

TEST_F(EntryPointsTest, MissingExportLeavesNullAndError127) {
  platform::module_testing::RemoveExport(L"kernel32.dll", "GetThreadDescription");
  entry_points::Optional<entry_points::GetThreadDescriptionFn> fn;
  fn = entry_points::Optional<entry_points::GetThreadDescriptionFn>(L"kernel32.dll",
                                                                    "GetThreadDescription");
  EXPECT_FALSE(fn);
  EXPECT_EQ(fn.Resolve(L"kernel32.dll"), ERROR_PROC_NOT_FOUND);
  entry_points::ReloadForTesting();
  EXPECT_FALSE(entry_points::Kernel32().GetThreadDescription);
  EXPECT_TRUE(entry_points::Kernel32().SetThreadDescription);
}

TEST(Constants, Values) {
  EXPECT_STREQ(constants::kUndefinedFactValue, L"%QV_UNDEF%");
  EXPECT_STREQ(constants::kBasesManifestName, L"zanbase.mft");
  EXPECT_STREQ(constants::kIsolationProfilePrefix, L"MDR_Network_Isolation_Profile_");
}

LONG PreviousFilter(platform::EXCEPTION_POINTERS*) {
  return platform::EXCEPTION_EXECUTE_HANDLER;
}

class CrashHandlerTest : public platform::testing::HostRootTest {};

TEST_F(CrashHandlerTest, InstallsOverPreviousWritesNoteAndRestores) {
  auto before = platform::SetUnhandledExceptionFilter(&PreviousFilter);
  {
    CrashHandler handler;
    EXPECT_EQ(handler.Previous(), &PreviousFilter);
    handler.State().Configure(L"C:\\dumps", true);
    EXPECT_EQ(platform::RunUnhandledExceptionFilter(0xC0000005u),
              platform::EXCEPTION_EXECUTE_HANDLER);
    std::vector<std::uint8_t> note;
    ASSERT_EQ(platform::fs::ReadFileBytes(
                  L"C:\\dumps\\" + handler.State().ProcessIdText() + L".crash", &note),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(note.begin(), note.end()), "exception 0xc0000005\n");
  }
  EXPECT_EQ(platform::SetUnhandledExceptionFilter(before), &PreviousFilter);
}

TEST(DummyModule, TimeoutsAndThread) {
  DummyModule module;
  EXPECT_EQ(module.shutdown_timeout_ms, 5000u);
  EXPECT_EQ(module.pause_ms, 1000u);
  EXPECT_NE(module.thread_id, 0u);
}

}  // namespace
}  // namespace VELTA::BL
