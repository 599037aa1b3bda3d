#include "tool/system/file_io.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file_handle.h"
#include "tool/system/winapi.h"

namespace winapi {
namespace {

class ReadFileOverlappedTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    platform::fs::file_handle_testing::Reset();
    HostRootTest::TearDown();
  }
  HANDLE Open() {
    std::ofstream(drive_c() / "f.bin", std::ios::binary) << "0123456789";
    return platform::fs::CreateFileW(L"C:\\f.bin", platform::fs::GENERIC_READ,
                                     platform::fs::FILE_SHARE_READ, nullptr,
                                     platform::fs::OPEN_EXISTING, 0, nullptr);
  }
};

TEST_F(ReadFileOverlappedTest, ReadsChunksAdvancingTheOffsetAndEndsWithZero) {
  for (bool pend : {false, true}) {
    SCOPED_TRACE(pend);
    platform::fs::file_handle_testing::SetReadsPend(pend);
    scoped_handle file(Open());
    ASSERT_TRUE(file.valid());
    OVERLAPPED overlapped;
    char buffer[4];
    std::string all;
    for (;;) {
      DWORD read = 99;
      ASSERT_TRUE(read_file_overlapped(file.get(), buffer, sizeof buffer, &read, &overlapped));
      if (read == 0) break;
      all.append(buffer, read);
    }
    EXPECT_EQ(all, "0123456789");
    EXPECT_EQ(overlapped.Offset, 10u);
  }
}

TEST_F(ReadFileOverlappedTest, RefusesANullCountAndReportsOtherErrors) {
  scoped_handle file(Open());
  OVERLAPPED overlapped;
  char buffer[4];
  EXPECT_FALSE(read_file_overlapped(file.get(), buffer, sizeof buffer, nullptr, &overlapped));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  platform::fs::file_handle_testing::SetReadError(ERROR_CRC);
  DWORD read = 5;
  EXPECT_FALSE(read_file_overlapped(file.get(), buffer, sizeof buffer, &read, &overlapped));
  EXPECT_EQ(platform::GetLastError(), ERROR_CRC);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(overlapped.Offset, 0u);
}

TEST_F(ReadFileOverlappedTest, ExpandsTextAndNamesTheProgramFolder) {
  platform::SetEnvironmentVariable(L"SystemRoot", L"C:\\Windows");
  EXPECT_EQ(expand_environment_text(L"%SystemRoot%\\x;%NoSuchVar%"), L"C:\\Windows\\x;%NoSuchVar%");
  EXPECT_EQ(expand_environment_text(L""), L"");
  const std::wstring folder = get_module_file_name();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(folder.back() == L'\\' || folder.back() == L'/');
}

}  // namespace
}  // namespace winapi
