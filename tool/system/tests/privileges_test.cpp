#include "tool/system/privileges.h"

#include <gtest/gtest.h>
#include <sched.h>

#include "platform/base/os_identity.h"
#include "platform/security/thread_priority.h"
#include "platform/security/token.h"
#include "tool/system/bl_log.h"

namespace VELTA::util {
namespace {

namespace sec = platform::security;

class PrivilegesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BL::SetLogSink([this](int level, const std::string& text) {
      log_.push_back(std::to_string(level) + " " + text);
    });
  }
  void TearDown() override {
    BL::SetLogSink(nullptr);
    sec::testing::SetCurrentProcessIdentity(std::nullopt);
    platform::ResetOsIdentity();
  }
  std::vector<std::string> log_;
};

TEST_F(PrivilegesTest, DebugPrivilegeIsEnabledForLocalSystem) {
  sec::testing::SetCurrentProcessIdentity(sec::Identity{0, 0, {}, 1});
  EnableDebugPrivileges();
  EXPECT_TRUE(log_.empty());
  sec::Token token;
  ASSERT_EQ(sec::OpenCurrentProcessToken(sec::TOKEN_QUERY, &token), ERROR_SUCCESS);
  sec::LUID debug;
  ASSERT_EQ(sec::LookupPrivilegeValue(L"SeDebugPrivilege", &debug), ERROR_SUCCESS);
  EXPECT_TRUE(sec::PrivilegeEnabled(token, debug));
}

TEST_F(PrivilegesTest, TokenWithoutDebugPrivilegeIsLoggedNotThrown) {
  sec::testing::SetCurrentProcessIdentity(sec::Identity{1000, 1000, {}, 1});
  EXPECT_NO_THROW(EnableDebugPrivileges());
  EXPECT_EQ(log_,
            std::vector<std::string>{
                "100 EnableDebugPrivileges(): The token does not have the specified privilege."});
}

TEST_F(PrivilegesTest, BackgroundModeScopeRestoresTheThread) {
  int policy = sched_getscheduler(0);
  DWORD io = 9;
  ASSERT_EQ(sec::GetThreadIoPriority(&io), ERROR_SUCCESS);
  {
    SetThreadMode mode;
    EXPECT_EQ(sched_getscheduler(0), SCHED_IDLE);
    DWORD inside = 9;
    ASSERT_EQ(sec::GetThreadIoPriority(&inside), ERROR_SUCCESS);
    EXPECT_EQ(inside, 1u);
  }
  EXPECT_EQ(sched_getscheduler(0), policy);
  DWORD after = 9;
  ASSERT_EQ(sec::GetThreadIoPriority(&after), ERROR_SUCCESS);
  EXPECT_EQ(after, io);
  EXPECT_TRUE(log_.empty());
}

TEST_F(PrivilegesTest, OnWindows7ThePreviousPriorityComesBack) {
  platform::SetOsIdentity(platform::Windows7Identity());
  ASSERT_EQ(sec::SetThreadPriority(sec::THREAD_PRIORITY_BELOW_NORMAL), ERROR_SUCCESS);
  {
    SetThreadMode mode;
    EXPECT_EQ(sec::GetThreadPriority(), sec::THREAD_PRIORITY_IDLE);
  }
  EXPECT_EQ(sec::GetThreadPriority(), sec::THREAD_PRIORITY_BELOW_NORMAL);
  ASSERT_EQ(sec::SetThreadPriority(sec::THREAD_PRIORITY_NORMAL), ERROR_SUCCESS);
}

TEST_F(PrivilegesTest, FailedIoPriorityChangeIsNotUndone) {
  DWORD io = 9;
  ASSERT_EQ(sec::GetThreadIoPriority(&io), ERROR_SUCCESS);
  sec::testing::FailNextThreadIoPriority(ERROR_ACCESS_DENIED);
  { SetThreadMode mode; }
  EXPECT_EQ(log_, std::vector<std::string>{"200 Unable to change io priority: status=0x80070005"});
  DWORD after = 9;
  ASSERT_EQ(sec::GetThreadIoPriority(&after), ERROR_SUCCESS);
  EXPECT_EQ(after, io);
}

TEST_F(PrivilegesTest, FailedBackgroundBeginIsNotLeft) {
  sec::testing::FailNextThreadPriority(ERROR_ACCESS_DENIED);
  { SetThreadMode mode; }
  EXPECT_EQ(log_,
            std::vector<std::string>{"200 Unable to set THREAD_MODE_BACKGROUND_BEGIN: err=0x5"});
}

TEST_F(PrivilegesTest, EtwHelpersReturnCodes) {
  GUID guid = platform::NewGuid();
  platform::security::Sid sid = platform::security::LocalSystemSid();
  EXPECT_EQ(EnumerateTraceGuidsEx(0, nullptr, 0, nullptr, 0, nullptr), ERROR_NOT_FOUND);
  EXPECT_EQ(EventAccessControl(nullptr, 0, &sid, 0x1, true), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(EventAccessControl(&guid, 0, nullptr, 0x1, true), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(EventAccessControl(&guid, 1, &sid, 0x1, true), ERROR_SUCCESS);
  EXPECT_EQ(EventAccessControl(&guid, 3, &sid, 0x1, true), ERROR_SUCCESS);
  EXPECT_EQ(EventAccessRemove(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(EventAccessRemove(&guid), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(EventActivityIdControl(1, nullptr, 3), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(EventActivityIdControl(1, &guid, 3), ERROR_SUCCESS);
  EXPECT_EQ(ActivityIdSlot(3), &guid);
  EXPECT_EQ(EventActivityIdControl(1, &guid, 0xFFFFFFFFu), ERROR_INVALID_PARAMETER);
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.front(), "200 EventActivityIdControl failed: tls index is out of bound");
}

}  // namespace
}  // namespace VELTA::util
