#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "platform/base/testing/host_root_test.h"
#include "platform/hostctl/machine.h"

namespace platform::hostctl {
namespace {

// The kernel host's requests, as its control socket reads them.
TEST(MachineRequestTest, VerbsBecomeTheKernelHostsRequests) {
  const struct {
    const char* verb;
    Arguments args;
    const char* request;  // nullptr: refused
  } cases[] = {
      {"start-process",
       {"4", "C:\\Tools\\a.exe", "a.exe -x"},
       "start-process\t4\t\\??\\C:\\Tools\\a.exe\ta.exe -x"},
      {"start-process",
       {"4", "\\Device\\HarddiskVolume1\\a.exe", "a.exe", "uid=1000"},
       "start-process\t4\t\\Device\\HarddiskVolume1\\a.exe\ta.exe\tuid=1000"},
      {"start-process", {"4", "C:\\a.exe"}, nullptr},
      // A tab would smuggle another field into the request.
      {"start-process", {"4", "C:\\a.exe", "a.exe\tuid=0"}, nullptr},
      {"start-process", {"4", "C:\\a.exe", "a.exe\n"}, nullptr},
      {"end-process", {"1234"}, "exit-process\t1234\t0"},
      {"end-process", {"1234", "0xC0000022"}, "exit-process\t1234\t0xC0000022"},
      {"load-image",
       {"8", "C:\\b.dll", "0x10000000", "0x2000"},
       "load-image\t8\t\\??\\C:\\b.dll\t0x10000000\t0x2000"},
      {"set-value",
       {"4", "\\REGISTRY\\MACHINE\\SOFTWARE\\X", "V", "REG_DWORD", "42"},
       "set-value\t4\t\\REGISTRY\\MACHINE\\SOFTWARE\\X\tV\t4\t2A000000"},
      {"set-value", {"4", "K", "V", "REG_SZ", "ab"}, "set-value\t4\tK\tV\t1\t610062000000"},
      {"set-value", {"4", "K", "V", "REG_BINARY", "00ff"}, "set-value\t4\tK\tV\t3\t00ff"},
      {"set-value", {"4", "K", "V", "11", "0102"}, "set-value\t4\tK\tV\t11\t0102"},
      {"set-value", {"4", "K", "V", "REG_DWORD", "0x100000000"}, nullptr},
      {"set-value", {"4", "K", "V", "REG_BINARY", "0g"}, nullptr},
      {"delete-value", {"4", "K", "V"}, "delete-value\t4\tK\tV"},
      {"logon", {"2", "alice"}, "add-logon\t2\talice"},
      {"logon", {"2"}, nullptr},
  };
  for (const auto& c : cases) {
    std::string request;
    const DWORD rc = MachineRequest(c.verb, c.args, &request);
    if (c.request == nullptr) {
      EXPECT_EQ(rc, ERROR_INVALID_PARAMETER) << c.verb << " " << c.args.back();
    } else {
      EXPECT_EQ(rc, ERROR_SUCCESS) << c.verb;
      EXPECT_EQ(request, c.request);
    }
  }
}

class MachineVerbTest : public platform::testing::HostRootTest {};

TEST_F(MachineVerbTest, RefusesARootHostctlDidNotPrepare) {
  std::ostringstream out;
  EXPECT_EQ(RunMachineVerb("logon", {"2", "alice"}, out), ERROR_NOT_READY);
  EXPECT_NE(out.str().find("was not prepared by hostctl init"), std::string::npos) << out.str();

  // A marker that is a link to someone's file is not init's.
  std::FILE* other = std::fopen((host_root() / "elsewhere").c_str(), "w");
  ASSERT_NE(other, nullptr);
  std::fclose(other);
  std::filesystem::create_symlink(host_root() / "elsewhere", host_root() / "hostctl-init");
  EXPECT_EQ(CheckInitialised(), ERROR_NOT_READY);
  std::filesystem::remove(host_root() / "hostctl-init");

  ASSERT_EQ(MarkInitialised(), ERROR_SUCCESS);
  EXPECT_EQ(CheckInitialised(), ERROR_SUCCESS);
  // Prepared but not booted: no kernel host answers.
  out.str("");
  EXPECT_EQ(RunMachineVerb("logon", {"2", "alice"}, out), ERROR_SERVICE_NOT_ACTIVE);
}

}  // namespace
}  // namespace platform::hostctl
