#include "tool/system/privileges.h"

#include <gtest/gtest.h>
#include <sched.h>

#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/etw/etw.h"
#include "platform/registry/registry.h"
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
  EXPECT_EQ(EventActivityIdControl(1, nullptr, 3), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(EventActivityIdControl(1, &guid, 3), ERROR_SUCCESS);
  EXPECT_EQ(ActivityIdSlot(3), &guid);
  EXPECT_EQ(EventActivityIdControl(1, &guid, 0xFFFFFFFFu), ERROR_INVALID_PARAMETER);
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.front(), "200 EventActivityIdControl failed: tls index is out of bound");
}

}  // namespace
class EtwAccessHelpersTest : public platform::testing::HostRootTest {
 protected:
  // The ACL in effect for the GUID, as the host's event tracing reports it.
  std::vector<std::uint8_t> Query(const GUID& guid) {
    ULONG size = 0;
    EXPECT_EQ(::EventAccessQuery(&guid, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
    std::vector<std::uint8_t> bytes(size);
    EXPECT_EQ(::EventAccessQuery(&guid, bytes.data(), &size), ERROR_SUCCESS);
    return bytes;
  }
  bool PersistentValueExists(const GUID& guid) {
    HKEY key = nullptr;
    if (platform::registry::RegOpenKeyEx(HKEY_LOCAL_MACHINE,
                                         L"SYSTEM\\CurrentControlSet\\Control\\WMI\\Security", 0,
                                         platform::registry::KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    const std::wstring name = platform::FormatGuid(guid, platform::GuidFormat::kPlainLower);
    DWORD type = 0, size = 0;
    const bool found =
        platform::registry::RegQueryValueEx(key, name, &type, nullptr, &size) == ERROR_SUCCESS;
    platform::registry::RegCloseKey(key);
    return found;
  }
};

TEST_F(EtwAccessHelpersTest, ControlAndRemoveActOnTheHostsEventTracing) {
  const GUID guid = platform::NewGuid();
  const auto default_acl = Query(guid);
  const auto users = platform::security::BuiltinUsersSid();
  ASSERT_EQ(VELTA::util::EventAccessControl(&guid, EventSecuritySetDACL, &users,
                                            TRACELOG_ACCESS_REALTIME, true),
            ERROR_SUCCESS);
  EXPECT_NE(Query(guid), default_acl);
  EXPECT_TRUE(PersistentValueExists(guid));

  ASSERT_EQ(VELTA::util::EventAccessRemove(&guid), ERROR_SUCCESS);
  EXPECT_EQ(Query(guid), default_acl);
  EXPECT_FALSE(PersistentValueExists(guid));
  // Codes of the host pass through unchanged.
  EXPECT_EQ(VELTA::util::EventAccessControl(&guid, 9, &users, 1, true), ERROR_INVALID_PARAMETER);
}

}  // namespace VELTA::util
