/*
 * Tests the Windows identity that the platform layer reports, and the process and thread ids. The
 * identity is replaced as a whole through SetOsIdentity, and the version and name queries then
 * answer from it. The ids are compared with what the kernel says, in the parent and in a forked
 * child.
 */
#include "platform/base/os_identity.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/process_info.h"
#include "platform/base/testing/host_root_test.h"

namespace platform {
namespace {

class OsIdentityTest : public platform::testing::HostRootTest {};

TEST_F(OsIdentityTest, DefaultsToWindows10AndSwitchesToWindows7) {
  // The pair of checks pins the default build to exactly 19041, as 6.1 and 6.2 do for the Windows
  // 7 version below.
  EXPECT_TRUE(IsVersionAtLeast(10, 0, 19041));
  EXPECT_FALSE(IsVersionAtLeast(10, 0, 19042));
  SetOsIdentity(Windows7Identity());
  EXPECT_TRUE(IsVersionAtLeast(6, 1));
  EXPECT_FALSE(IsVersionAtLeast(6, 2));
  EXPECT_EQ(GetOsIdentity().service_pack_major, 1);
  EXPECT_FALSE(GetComputerName().empty());  // filled from the host
}

TEST_F(OsIdentityTest, ComputerNameIsNetBiosForm) {
  OsIdentity id = GetOsIdentity();
  id.computer_name = L"workstation-number-seventeen";
  id.dns_domain = L"corp.example";
  SetOsIdentity(id);
  // The NetBIOS name is upper case and cut to 15 characters, while the DNS name keeps the full
  // 28-character host name and its case.
  EXPECT_EQ(GetComputerName(), L"WORKSTATION-NUM");
  EXPECT_EQ(GetComputerDnsName(), L"workstation-number-seventeen.corp.example");
}

// The ids are remembered after the first question; a forked child must still
// report its own, not the ones its parent remembered.
TEST(ProcessIds, AreTheCallersOwnAndForkedChildrenGetTheirOwn) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
  EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(::syscall(SYS_gettid)));
  // The checks above have already made the parent remember its ids, so the child starts with stale
  // ones.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool own = GetCurrentProcessId() == static_cast<DWORD>(::getpid()) &&
                     GetCurrentThreadId() == static_cast<DWORD>(::syscall(SYS_gettid));
    ::_exit(own ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
}

}  // namespace
}  // namespace platform
