/*
 * Checks file times, compression and encryption attributes, and attributes set through an open
 * file. The fixture writes C:\t.txt and keeps one read-write handle to it for the whole test.
 * Tests change the file through that handle or by path and then query it, often by the other
 * route, so the two have to agree on the same stored state. Later checks within a test build on
 * the attributes and times set earlier, so their order matters.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/handle_info.h"
#include "platform/fs/operations.h"
#include "platform/fs/usn_journal.h"

namespace platform::fs {
namespace {

class FileTimeTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(WriteFileBytes(L"C:\\t.txt", "t", 1), ERROR_SUCCESS);
    // Sharing everything lets the tests query, change and rename the file by path while this
    // handle stays open.
    handle_ = CreateFileW(L"C:\\t.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_ALL, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    // The handle is closed before the base fixture takes down what it set up.
    CloseHandle(handle_);
    HostRootTest::TearDown();
  }
  HANDLE handle_ = nullptr;
};

TEST_F(FileTimeTest, SetTimesComeBackFromEveryQuery) {
  // 2001-02-03, 2002-03-04 and 2003-04-05 in ticks, with sub-second parts.
  const FILETIME creation = ToFileTime(126256032001234567ull);
  const FILETIME access = ToFileTime(126596448007654321ull);
  const FILETIME write = ToFileTime(126936864000000100ull);
  // The comparisons below are exact to one 100-nanosecond tick. Keeping whole microseconds would
  // turn the creation time's ending 4567 into 4560 and fail.
  ASSERT_TRUE(SetFileTime(handle_, &creation, &access, &write));
  FILETIME c{}, a{}, w{};
  ASSERT_TRUE(GetFileTime(handle_, &c, &a, &w));
  EXPECT_EQ(ToUint64(c), ToUint64(creation));
  EXPECT_EQ(ToUint64(a), ToUint64(access));
  EXPECT_EQ(ToUint64(w), ToUint64(write));
  struct FileBasicInfo info;
  ASSERT_EQ(GetFileAttributesEx(L"C:\\t.txt", &info), ERROR_SUCCESS);
  EXPECT_EQ(info.creation_time, ToUint64(creation));
  EXPECT_EQ(info.last_write_time, ToUint64(write));

  // Null and zero times stay as they are.
  const FILETIME zero{};
  // The creation time is passed as zero and the other two as null, so both ways of saying "leave
  // it" are covered by one call.
  ASSERT_TRUE(SetFileTime(handle_, &zero, nullptr, nullptr));
  ASSERT_TRUE(GetFileTime(handle_, &c, &a, &w));
  EXPECT_EQ(ToUint64(c), ToUint64(creation));
  EXPECT_EQ(ToUint64(w), ToUint64(write));
}

TEST_F(FileTimeTest, CompressionIsRecordedAndKeptBySetFileAttributes) {
  USHORT format = COMPRESSION_FORMAT_DEFAULT;
  // Starts non-zero so that the 0 expected below must have been written by the call.
  DWORD returned = 9;
  ASSERT_TRUE(DeviceIoControl(handle_, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0,
                              &returned, nullptr));
  EXPECT_EQ(returned, 0u);
  EXPECT_NE(GetFileAttributes(L"C:\\t.txt") & FILE_ATTRIBUTE_COMPRESSED, 0u);
  ASSERT_EQ(SetFileAttributes(L"C:\\t.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_COMPRESSED),
            ERROR_SUCCESS);
  EXPECT_EQ(GetFileAttributes(L"C:\\t.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_COMPRESSED);
  format = COMPRESSION_FORMAT_NONE;
  ASSERT_TRUE(DeviceIoControl(handle_, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0,
                              &returned, nullptr));
  // Clearing compression takes away that bit alone; the hidden attribute set before it stays.
  EXPECT_EQ(GetFileAttributes(L"C:\\t.txt"), FILE_ATTRIBUTE_HIDDEN);
  format = 7;
  EXPECT_FALSE(DeviceIoControl(handle_, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0,
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Only the file system sets encryption: SetFileAttributes neither sets nor clears it.
  ASSERT_EQ(SetFileAttributes(L"C:\\t.txt", FILE_ATTRIBUTE_ENCRYPTED), ERROR_SUCCESS);
  EXPECT_EQ(GetFileAttributes(L"C:\\t.txt") & FILE_ATTRIBUTE_ENCRYPTED, 0u);
  // The bit is planted through a testing helper, since SetFileAttributes cannot set it; the next
  // call then shows that FILE_ATTRIBUTE_NORMAL does not clear it.
  ASSERT_EQ(attributes_testing::SetEncrypted(L"C:\\t.txt"), ERROR_SUCCESS);
  ASSERT_EQ(SetFileAttributes(L"C:\\t.txt", FILE_ATTRIBUTE_NORMAL), ERROR_SUCCESS);
  EXPECT_NE(GetFileAttributes(L"C:\\t.txt") & FILE_ATTRIBUTE_ENCRYPTED, 0u);
}

// Attributes set on an open file land on that file, wherever its name now
// leads, and leave what the file system keeps alone.
TEST_F(FileTimeTest, AttributesSetOnAnOpenFileStayWithIt) {
  USHORT format = COMPRESSION_FORMAT_DEFAULT;
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(handle_, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0,
                              &returned, nullptr));
  ASSERT_EQ(WriteFileBytes(L"C:\\other.txt", "o", 1), ERROR_SUCCESS);
  ASSERT_EQ(MoveFileEx(L"C:\\t.txt", L"C:\\moved.txt", 0), ERROR_SUCCESS);
  // The file's old name now leads to other.txt. Code that went back to the path the handle was
  // opened with would change other.txt instead of moved.txt.
  std::filesystem::create_symlink(drive_c() / "other.txt", drive_c() / "t.txt");
  const auto file = FileFromHandle(handle_);
  ASSERT_TRUE(file);
  ASSERT_EQ(
      SetOpenFileAttributes(file->descriptor(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                    FILE_ATTRIBUTE_ENCRYPTED),
      ERROR_SUCCESS);
  // Encryption was asked for and is dropped, while compression was not asked for and stays: both
  // bits are outside what this call may change.
  EXPECT_EQ(GetFileAttributes(L"C:\\moved.txt"),
            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_COMPRESSED);
  EXPECT_EQ(GetFileAttributes(L"C:\\other.txt"), FILE_ATTRIBUTE_ARCHIVE);
}

}  // namespace
}  // namespace platform::fs
