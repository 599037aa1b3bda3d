#include "component/ozu/io.h"

#include <gtest/gtest.h>

#include <fstream>

#include "component/ozu/datetime.h"
#include "component/ozu/text.h"
#include "platform/base/testing/host_root_test.h"

namespace ozu {
namespace {

TEST(DateTime, BadSystemTimeThrowsWithTheDateInTheMessage) {
  SYSTEMTIME st;
  st.wYear = 2021;
  st.wMonth = 13;
  st.wDay = 1;
  st.wHour = 10;
  st.wMinute = 5;
  st.wSecond = 7;
  st.wMilliseconds = 9;
  FILETIME ft;
  try {
    datetime::SystemTimeToFileTime(st, &ft);
    FAIL();
  } catch (const datetime::TimeSystemError& e) {
    EXPECT_EQ(e.GetResultCode(), 0x80000046u);
    EXPECT_EQ(e.Line(), 67);
    EXPECT_EQ(text::Utf16ToUtf8(e.Message().view()),
              "Cannot convert system time to file time: 2021-13-01 10:05:07.009");
  }
}

TEST(DateTime, BadFileTimeThrowsWithTheValue) {
  FILETIME ft = platform::ToFileTime(0x8000000000000000ull);
  SYSTEMTIME st;
  try {
    datetime::FileTimeToSystemTime(ft, &st);
    FAIL();
  } catch (const datetime::TimeSystemError& e) {
    EXPECT_EQ(e.Line(), 74);
    EXPECT_EQ(text::Utf16ToUtf8(e.Message().view()),
              "Cannot convert a file time to system time format: 9223372036854775808");
  }
}

TEST(DateTime, RoundTrips) {
  SYSTEMTIME st;
  st.wYear = 2020;
  st.wMonth = 2;
  st.wDay = 29;
  st.wHour = 23;
  FILETIME ft;
  datetime::SystemTimeToFileTime(st, &ft);
  SYSTEMTIME back;
  datetime::FileTimeToSystemTime(ft, &back);
  EXPECT_EQ(back.wDay, 29);
  EXPECT_EQ(back.wHour, 23);
}

class FileIOTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(CreateFileIO(nullptr, &file_), 0u);
  }
  void TearDown() override {
    file_->Release();
    HostRootTest::TearDown();
  }
  detail::FileIO* file_ = nullptr;
};

TEST_F(FileIOTest, OpenErrorsMapToResultCodes) {
  EXPECT_EQ(file_->Open(L"C:\\missing.bin", io::kRead, io::kOpenExisting, 0), 0x80010102u);
  EXPECT_EQ(file_->Open(L"C:\\nodir\\missing.bin", io::kRead, io::kOpenExisting, 0), 0x80010103u);
  EXPECT_EQ(file_->Open(L"C:\\bad|name", io::kRead, io::kOpenExisting, 0), 0x80010109u);
  EXPECT_FALSE(file_->IsOpen());
  std::uint32_t read = 0;
  char c;
  EXPECT_EQ(file_->Read(&c, 1, &read), 0x80010101u);
}

TEST_F(FileIOTest, WriteSeekReadSizeAndSetSize) {
  ASSERT_EQ(
      file_->Open(L"C:\\data.bin", io::kRead | io::kWrite, io::kCreateAlways, io::kAttrArchive),
      0u);
  std::uint32_t written = 0;
  ASSERT_EQ(file_->Write("hello world", 11, &written), 0u);
  EXPECT_EQ(written, 11u);
  std::uint64_t pos = 0;
  ASSERT_EQ(file_->Seek(0, 6, &pos), 0u);
  EXPECT_EQ(pos, 6u);
  char buffer[16] = {};
  std::uint32_t read = 0;
  ASSERT_EQ(file_->Read(buffer, sizeof(buffer), &read), 0u);
  EXPECT_EQ(std::string(buffer, read), "world");
  ASSERT_EQ(file_->SetSize(5), 0u);
  std::uint64_t size = 0;
  ASSERT_EQ(file_->GetSize(&size), 0u);
  EXPECT_EQ(size, 5u);
  ASSERT_EQ(file_->GetPosition(&pos), 0u);
  EXPECT_EQ(pos, 11u);  // SetSize keeps the position
  EXPECT_EQ(file_->Seek(2, -1, &pos), 0u);
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(file_->Flush(), 0u);
  EXPECT_EQ(file_->Close(), 0u);
  EXPECT_EQ(file_->Close(), 0u);
  std::ifstream in(drive_c() / "data.bin");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "hello");
}

TEST_F(FileIOTest, ModesCreateNewAndTruncate) {
  ASSERT_EQ(file_->Open(L"C:\\f.txt", io::kWrite, io::kCreateNew, 0), 0u);
  std::uint32_t n = 0;
  file_->Write("abc", 3, &n);
  EXPECT_EQ(file_->Open(L"C:\\f.txt", io::kWrite, io::kCreateNew, 0), 0x80010105u);
  ASSERT_EQ(file_->Open(L"C:\\f.txt", io::kWrite | io::kRead, io::kTruncateExisting, 0), 0u);
  std::uint64_t size = 1;
  file_->GetSize(&size);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(file_->Open(L"C:\\f.txt", io::kRead, 9, 0), 0x80000046u);
  EXPECT_TRUE(file_->IsOpen());  // an unknown mode leaves the object as it was
}

TEST_F(FileIOTest, ReopenWithoutSharingFailsAndLeavesNoFileOpen) {
  ASSERT_EQ(file_->Open(L"C:\\locked.bin", io::kRead | io::kWrite, io::kCreateAlways, 0), 0u);
  EXPECT_EQ(file_->Open(L"C:\\locked.bin", io::kRead, io::kOpenExisting, 0), 0x80010104u);
  EXPECT_FALSE(file_->IsOpen());
  // With the old handle gone the same open succeeds.
  EXPECT_EQ(file_->Open(L"C:\\locked.bin", io::kRead, io::kOpenExisting, 0), 0u);
}

TEST_F(FileIOTest, SharedReadersCoexist) {
  detail::FileIO* other = nullptr;
  ASSERT_EQ(CreateFileIO(nullptr, &other), 0u);
  ASSERT_EQ(
      file_->Open(L"C:\\s.bin", io::kRead | io::kWrite | io::kShareRead, io::kCreateAlways, 0), 0u);
  EXPECT_EQ(
      other->Open(L"C:\\s.bin", io::kRead | io::kShareRead | io::kShareWrite, io::kOpenExisting, 0),
      0u);
  EXPECT_EQ(other->Open(L"C:\\s.bin", io::kWrite | io::kShareRead | io::kShareWrite,
                        io::kOpenExisting, 0),
            0x80010104u);
  other->Release();
}

TEST(MemoryIO, GrowsOnWriteAndSeeksFromEachOrigin) {
  detail::MemoryIO* io = nullptr;
  ASSERT_EQ(CreateMemoryIO(nullptr, &io), 0u);
  std::uint32_t n = 0;
  io->Write("abcdef", 6, &n);
  std::uint64_t pos = 0;
  io->Seek(2, -2, &pos);
  EXPECT_EQ(pos, 4u);
  io->Write("XYZ", 3, &n);
  EXPECT_EQ(io->View(), "abcdXYZ");
  EXPECT_NE(io->Seek(0, -1, &pos), 0u);
  io->SetSize(2);
  io->Seek(0, 0, nullptr);
  char buffer[8];
  io->Read(buffer, 8, &n);
  EXPECT_EQ(std::string(buffer, n), "ab");
  io->Release();
}

}  // namespace
}  // namespace ozu
