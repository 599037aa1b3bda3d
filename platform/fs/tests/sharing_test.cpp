#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"

namespace platform::fs {
namespace {

class SharingTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(WriteFileBytes(kPath, "data", 4), ERROR_SUCCESS);
  }
  static constexpr const wchar_t* kPath = L"C:\\shared.bin";
};

// Second open against a first one held open, as Windows decides it.
TEST_F(SharingTest, ShareModesDecideTheSecondOpen) {
  struct Case {
    DWORD first_access, first_share, second_access, second_share, expected;
  } cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, ERROR_SUCCESS},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
      {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_READ,
       FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE, FILE_SHARE_READ,
       ERROR_SUCCESS},
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE,
       FILE_SHARE_READ | FILE_SHARE_WRITE, ERROR_SUCCESS},
      {GENERIC_WRITE, FILE_SHARE_ALL, GENERIC_READ, FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
      {GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_ALL, ERROR_SHARING_VIOLATION},
      {GENERIC_READ, FILE_SHARE_READ, DELETE, FILE_SHARE_ALL, ERROR_SHARING_VIOLATION},
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, DELETE, FILE_SHARE_ALL, ERROR_SUCCESS},
      // Opens for attributes only take no part in sharing either way.
      {FILE_READ_ATTRIBUTES, 0, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_ALL, ERROR_SUCCESS},
      {GENERIC_WRITE, 0, FILE_READ_ATTRIBUTES, 0, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    File first = File::Open(kPath, c.first_access, c.first_share, OPEN_EXISTING, 0);
    ASSERT_TRUE(first);
    DWORD error = 0;
    File second = File::Open(kPath, c.second_access, c.second_share, OPEN_EXISTING, 0, &error);
    EXPECT_EQ(second ? ERROR_SUCCESS : error, c.expected)
        << std::hex << c.first_access << "/" << c.first_share << " then " << c.second_access << "/"
        << c.second_share;
  }
  // Everything closed: nothing conflicts any more.
  EXPECT_TRUE(File::Open(kPath, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0));
}

// An open is decided against every open held, not only the first one found:
// one held open that does not conflict must not hide another that does.
TEST_F(SharingTest, EveryHeldOpenDecidesTheNextOne) {
  struct Held {
    DWORD access, share;
  };
  struct Case {
    std::vector<Held> held;
    DWORD access, share, expected;
  } cases[] = {
      // A reader sharing everything, then an open for delete sharing everything.
      {{{GENERIC_READ, FILE_SHARE_ALL}, {DELETE, FILE_SHARE_ALL}},
       GENERIC_WRITE,
       FILE_SHARE_READ,
       ERROR_SHARING_VIOLATION},
      {{{GENERIC_READ, FILE_SHARE_ALL}, {DELETE, FILE_SHARE_ALL}},
       GENERIC_WRITE,
       FILE_SHARE_READ | FILE_SHARE_DELETE,
       ERROR_SUCCESS},
      {{{GENERIC_READ, FILE_SHARE_ALL}}, GENERIC_WRITE, FILE_SHARE_READ, ERROR_SUCCESS},
      {{{GENERIC_READ, FILE_SHARE_ALL}, {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE}},
       GENERIC_WRITE,
       FILE_SHARE_ALL,
       ERROR_SHARING_VIOLATION},
      {{{GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE},
        {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE}},
       GENERIC_READ,
       FILE_SHARE_READ | FILE_SHARE_DELETE,
       ERROR_SUCCESS},
      {{{GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE}, {DELETE, FILE_SHARE_ALL}},
       GENERIC_READ,
       FILE_SHARE_READ,
       ERROR_SHARING_VIOLATION},
  };
  for (const auto& c : cases) {
    std::vector<File> held;
    for (const Held& h : c.held) {
      held.push_back(File::Open(kPath, h.access, h.share, OPEN_EXISTING, 0));
      ASSERT_TRUE(held.back()) << std::hex << h.access << "/" << h.share;
    }
    DWORD error = 0;
    File next = File::Open(kPath, c.access, c.share, OPEN_EXISTING, 0, &error);
    EXPECT_EQ(next ? ERROR_SUCCESS : error, c.expected)
        << c.held.size() << " held, then " << std::hex << c.access << "/" << c.share;
  }
}

// A check answers what the open would, against the opens held, and leaves
// nothing behind: an open its own share mode would have refused succeeds
// right after it.
TEST_F(SharingTest, ACheckOpenAnswersAsTheOpenAndHoldsNothing) {
  ASSERT_EQ(CreateDirectories(L"C:\\folder"), ERROR_SUCCESS);
  struct Case {
    const wchar_t* path;
    DWORD held_access, held_share;  // 0, 0: nothing held
    DWORD access, share, expected;
  } cases[] = {
      {kPath, 0, 0, GENERIC_READ, FILE_SHARE_READ, ERROR_SUCCESS},
      {kPath, GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, ERROR_SUCCESS},
      {kPath, GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_ALL, ERROR_SHARING_VIOLATION},
      {kPath, GENERIC_WRITE, FILE_SHARE_ALL, GENERIC_READ, FILE_SHARE_READ,
       ERROR_SHARING_VIOLATION},
      {kPath, GENERIC_WRITE, FILE_SHARE_ALL, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
       ERROR_SUCCESS},
      {kPath, DELETE, FILE_SHARE_ALL, GENERIC_READ, FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
      {kPath, GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_ALL,
       ERROR_SHARING_VIOLATION},
      {L"C:\\missing.bin", 0, 0, GENERIC_READ, FILE_SHARE_READ, ERROR_FILE_NOT_FOUND},
      {L"C:\\gone\\missing.bin", 0, 0, GENERIC_READ, FILE_SHARE_READ, ERROR_PATH_NOT_FOUND},
      {L"C:\\folder", 0, 0, GENERIC_READ, FILE_SHARE_READ, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    File held;
    if (c.held_access != 0) {
      held = File::Open(c.path, c.held_access, c.held_share, OPEN_EXISTING, 0);
      ASSERT_TRUE(held);
    }
    const std::string what = std::to_string(&c - cases);
    EXPECT_EQ(File::CheckOpen(c.path, c.access, c.share), c.expected) << what;
    DWORD error = 0;
    const File opened = File::Open(c.path, c.access, c.share, OPEN_EXISTING, 0, &error);
    EXPECT_EQ(opened ? ERROR_SUCCESS : error, c.expected) << what;
  }
  ASSERT_EQ(File::CheckOpen(kPath, GENERIC_READ, 0), ERROR_SUCCESS);
  DWORD error = 0;
  EXPECT_TRUE(File::Open(kPath, GENERIC_READ | GENERIC_WRITE | DELETE, 0, OPEN_EXISTING, 0, &error))
      << error;
}

TEST_F(SharingTest, OpenWithoutDeleteSharingBlocksDeleteAndMove) {
  File held = File::Open(kPath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_TRUE(held);
  EXPECT_EQ(DeleteFile(kPath), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(MoveFileEx(kPath, L"C:\\moved.bin", 0), ERROR_SHARING_VIOLATION);
  held.Close();
  EXPECT_EQ(DeleteFile(kPath), ERROR_SUCCESS);
}

TEST_F(SharingTest, CreateAlwaysOnAHeldFileDoesNotTruncateIt) {
  File held = File::Open(kPath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  DWORD error = 0;
  EXPECT_FALSE(File::Open(kPath, GENERIC_WRITE, FILE_SHARE_ALL, CREATE_ALWAYS, 0, &error));
  EXPECT_EQ(error, ERROR_SHARING_VIOLATION);
  std::uint64_t size = 0;
  held.Size(&size);
  EXPECT_EQ(size, 4u);
}

TEST_F(SharingTest, ShareModeHoldsAcrossProcesses) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    File held = File::Open(kPath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    char c = held ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  DWORD error = 0;
  EXPECT_FALSE(File::Open(kPath, GENERIC_WRITE, FILE_SHARE_ALL, OPEN_EXISTING, 0, &error));
  EXPECT_EQ(error, ERROR_SHARING_VIOLATION);
  EXPECT_EQ(DeleteFile(kPath), ERROR_SHARING_VIOLATION);
  (void)!write(done[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(File::Open(kPath, GENERIC_WRITE, FILE_SHARE_ALL, OPEN_EXISTING, 0));
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// A child started while a file is open holds a copy of its descriptor until
// the child's exec; the open's share mode still ends with its close.
TEST_F(SharingTest, AChildStartedWhileAFileIsOpenDoesNotKeepItsShareModeAfterTheClose) {
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  File held = File::Open(kPath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_TRUE(held);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  held = File();
  EXPECT_EQ(MoveFileEx(kPath, L"C:\\moved.bin", MOVEFILE_REPLACE_EXISTING), ERROR_SUCCESS);
  (void)!write(done[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {done[0], done[1]}) close(fd);
}

TEST_F(SharingTest, DeleteOnCloseRemovesTheFile) {
  {
    File f = File::Open(L"C:\\temp.bin", GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, CREATE_NEW,
                        FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_TRUE(f);
    EXPECT_TRUE(PathExists(L"C:\\temp.bin"));
  }
  EXPECT_FALSE(PathExists(L"C:\\temp.bin"));
}

TEST_F(SharingTest, ReadOnlyFileRefusesWritesAndDeletion) {
  ASSERT_EQ(SetFileAttributes(kPath, FILE_ATTRIBUTE_READONLY), ERROR_SUCCESS);
  DWORD error = 0;
  EXPECT_FALSE(File::Open(kPath, GENERIC_WRITE, FILE_SHARE_ALL, OPEN_EXISTING, 0, &error));
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(File::Open(kPath, GENERIC_READ, FILE_SHARE_ALL, OPEN_EXISTING, 0));
  EXPECT_EQ(DeleteFile(kPath), ERROR_ACCESS_DENIED);
  ASSERT_EQ(SetFileAttributes(kPath, FILE_ATTRIBUTE_NORMAL), ERROR_SUCCESS);
  EXPECT_EQ(DeleteFile(kPath), ERROR_SUCCESS);
}

}  // namespace
}  // namespace platform::fs
