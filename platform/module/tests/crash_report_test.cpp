// Process reports land in folders the product names: a link or another
// account's file in the report's place is never written through.
#include "platform/module/crash_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class ProcessReportTest : public testing::HostRootTest {
 protected:
  fs::path Dumps() const { return drive_c() / "dumps"; }
};

TEST_F(ProcessReportTest, ALinkInTheReportsPlaceIsNotFollowed) {
  fs::create_directories(Dumps());
  const fs::path victim = host_root() / "victim";
  std::ofstream(victim) << "untouched";
  fs::create_symlink(victim, Dumps() / "planted.dmp");
  const auto self = static_cast<DWORD>(::getpid());
  EXPECT_EQ(WriteProcessReport(L"C:\\dumps\\planted.dmp", self), ERROR_ACCESS_DENIED);
  std::ifstream in(victim);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "untouched");

  // A report of ours left readable by an older run is narrowed to its owner.
  std::ofstream(Dumps() / "old.dmp") << "old";
  fs::permissions(Dumps() / "old.dmp", fs::perms::all);
  ASSERT_EQ(WriteProcessReport(L"C:\\dumps\\old.dmp", self), ERROR_SUCCESS);
  EXPECT_EQ(fs::status(Dumps() / "old.dmp").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace platform
