#include "tool/system/directory_walk.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/attributes.h"
#include "platform/module/module.h"
#include "tool/system/error.h"

namespace {

class DirectoryWalkTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    std::filesystem::create_directories(drive_c() / "Box" / "inner");
    for (int i = 0; i < 300; ++i)
      std::ofstream(drive_c() / "Box" / ("sample_with_a_rather_long_name_" + std::to_string(i)))
          << std::string(static_cast<std::size_t>(i), 'x');
  }
  void TearDown() override {
    platform::module_testing::ResetModules();
    HostRootTest::TearDown();
  }
};

TEST_F(DirectoryWalkTest, EveryRecordInOrderUntilTheCallbackStops) {
  std::vector<winapi::kernel::directory_entry> seen;
  const std::size_t count = winapi::kernel::for_each_directory_entry(
      L"C:\\Box", [&](const winapi::kernel::directory_entry& e) {
        seen.push_back(e);
        return true;
      });
  // ".", "..", the folder and the 300 files.
  ASSERT_EQ(count, 303u);
  ASSERT_EQ(seen.size(), 303u);
  EXPECT_EQ(seen[0].name, L".");
  EXPECT_EQ(seen[1].name, L"..");
  EXPECT_EQ(seen[2].name, L"inner");
  EXPECT_TRUE(seen[2].attributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY);
  for (std::size_t i = 3; i < seen.size(); ++i) {
    const std::wstring& name = seen[i].name;
    ASSERT_EQ(name.rfind(L"sample_with_a_rather_long_name_", 0), 0u);
    EXPECT_EQ(seen[i].end_of_file, std::stoi(name.substr(31)));
  }

  std::size_t calls = 0;
  EXPECT_EQ(winapi::kernel::for_each_directory_entry(
                L"C:\\Box", [&](const winapi::kernel::directory_entry&) { return ++calls < 5; }),
            5u);
}

TEST_F(DirectoryWalkTest, FailuresThrowWithTheirLine) {
  try {
    winapi::kernel::for_each_directory_entry(L"C:\\Missing", [](const auto&) { return true; });
    FAIL() << "no exception";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.line(), 149);
    EXPECT_EQ(e.code(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_STREQ(e.file(), "tool/system/kernel");
  }
  platform::module_testing::SetLoadError(L"ntdll.dll", ERROR_MOD_NOT_FOUND);
  try {
    winapi::kernel::for_each_directory_entry(L"C:\\Box", [](const auto&) { return true; });
    FAIL() << "no exception";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.line(), 142);
    EXPECT_EQ(e.code(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  }
}

}  // namespace
