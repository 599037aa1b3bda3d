#include "tool/dbghelp/minidump.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/base/process_info.h"
#include "platform/base/testing/host_root_test.h"
#include "tool/system/error.h"

namespace tool::dbghelp {
namespace {

using MinidumpTest = platform::testing::HostRootTest;

TEST_F(MinidumpTest, OwnProcessAndAProcessThatIsGone) {
  const DWORD self = platform::GetCurrentProcessId();
  write_process_minidump(L"C:\\self.dmp", self, kMiniDumpType);
  std::ifstream in(drive_c() / "self.dmp");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("process: " + std::to_string(self)), std::string::npos);
  EXPECT_NE(text.str().find("threads: "), std::string::npos);
  try {
    write_process_minidump(L"C:\\gone.dmp", 0x7FFFFFF0, kMiniDumpType);
    FAIL() << "a missing process was dumped";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_THROW(write_process_minidump(L"C:\\no\\such\\folder.dmp", self, kMiniDumpType),
               error::win32exception);
}

}  // namespace
}  // namespace tool::dbghelp
