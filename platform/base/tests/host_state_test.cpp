#include "platform/base/host_state.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <vector>

#include "platform/base/testing/file_mode.h"
#include "platform/base/testing/host_root_test.h"

namespace platform {
namespace {

using platform::testing::ModeOf;

namespace fs = std::filesystem;

std::string StateTextOf(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class HostStateTest : public testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    old_mask_ = ::umask(0);  // the widest umask: nothing may depend on it
  }
  void TearDown() override {
    ::umask(old_mask_);
    HostRootTest::TearDown();
  }
  mode_t old_mask_ = 0;
};

TEST_F(HostStateTest, FoldersAboveAreMadePassThroughAndTheFolderExact) {
  const fs::path folder = host_root() / "run" / "deep" / "state";
  ASSERT_TRUE(CreateStateFolder(folder, kOwnerOnlyFolderMode));
  EXPECT_EQ(ModeOf(host_root() / "run"), 0711u);
  EXPECT_EQ(ModeOf(host_root() / "run" / "deep"), 0711u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  // An existing folder above keeps its mode; the folder itself is narrowed.
  fs::permissions(host_root() / "run", fs::perms::all);
  fs::permissions(folder, fs::perms::all);
  ASSERT_TRUE(CreateStateFolder(folder, kOwnerOnlyFolderMode));
  EXPECT_EQ(ModeOf(host_root() / "run"), 0777u);
  EXPECT_EQ(ModeOf(folder), 0700u);
}

TEST_F(HostStateTest, AReplacedFileHasItsModeAndWholeContent) {
  const fs::path file = host_root() / "state.txt";
  std::ofstream(file) << "old";
  fs::permissions(file, fs::perms::all);
  ASSERT_TRUE(ReplaceStateFile(file, "new content\n", kOwnerOnlyFileMode));
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(StateTextOf(file), "new content\n");
  // No temporary file is left beside it.
  for (const auto& entry : fs::directory_iterator(host_root()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  // A folder that cannot take the temporary file fails and leaves the file.
  EXPECT_FALSE(ReplaceStateFile(host_root() / "missing" / "state.txt", "x", kOwnerOnlyFileMode));
}

TEST_F(HostStateTest, AppendedFilesAreMadeWithTheirModeAndKeepWhatTheyHeld) {
  const fs::path file = host_root() / "log";
  ASSERT_TRUE(AppendStateFile(file, "one\n", kOwnerOnlyFileMode));
  EXPECT_EQ(ModeOf(file), 0600u);
  fs::permissions(file, fs::perms::all);
  ASSERT_TRUE(AppendStateFile(file, "two\n", kOwnerOnlyFileMode));
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(StateTextOf(file), "one\ntwo\n");
  // A link in the file's place is not followed.
  fs::create_symlink(file, host_root() / "linked");
  EXPECT_FALSE(AppendStateFile(host_root() / "linked", "three\n", kOwnerOnlyFileMode));
  EXPECT_EQ(StateTextOf(file), "one\ntwo\n");
}

// Whether another process sees a read lock on `path` at `offset`: what
// SQLite's connections of this process hold on a database and its
// shared-memory file while they have them open.
bool AnotherProcessSeesALock(const fs::path& path, off_t offset) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = offset;
    probe.l_len = 1;
    if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) != 0) ::_exit(2);
    ::_exit(probe.l_type == F_RDLCK ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Closing any descriptor of a file drops every POSIX lock the process holds
// on it: a store opened beside one already open (a second connection of the
// process) must not take away the first one's locks, or another process may
// reset the shared memory still mapped here.
TEST_F(HostStateTest, EnsuringTheModeOfAnOpenDatabaseKeepsTheLocksHeldOnIt) {
  const fs::path database = host_root() / "locked.db";
  const fs::path shm = host_root() / "locked.db-shm";
  ASSERT_TRUE(EnsureDatabaseFileMode(database, kOwnerOnlyFileMode));
  std::ofstream(shm) << std::string(256, '\0');
  const off_t kShmDms = 128;          // the shared-memory file's "still in use" byte
  const off_t kShared = 0x40000002;   // the database's shared-lock range
  const struct {
    fs::path file;
    off_t offset;
  } held[] = {{database, kShared}, {shm, kShmDms}};
  std::vector<int> fds;
  for (const auto& lock : held) {
    const int fd = ::open(lock.file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    struct flock take {};
    take.l_type = F_RDLCK;
    take.l_whence = SEEK_SET;
    take.l_start = lock.offset;
    take.l_len = 1;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &take), 0);
    ASSERT_TRUE(AnotherProcessSeesALock(lock.file, lock.offset));
  }
  fs::permissions(database, fs::perms::all);
  fs::permissions(shm, fs::perms::all);

  ASSERT_TRUE(EnsureDatabaseFileMode(database, kOwnerOnlyFileMode));
  ASSERT_TRUE(EnsureFileMode(database, kOwnerOnlyFileMode));
  EXPECT_EQ(ModeOf(database), 0600u);
  EXPECT_EQ(ModeOf(shm), 0600u);
  for (const auto& lock : held) {
    EXPECT_TRUE(AnotherProcessSeesALock(lock.file, lock.offset)) << lock.file;
  }
  for (int fd : fds) ::close(fd);
}

TEST_F(HostStateTest, ADatabaseAndWhatSqliteLeftBesideItAreNarrowed) {
  const fs::path database = host_root() / "store.db";
  ASSERT_TRUE(EnsureDatabaseFileMode(database, kOwnerOnlyFileMode));
  EXPECT_EQ(ModeOf(database), 0600u);
  EXPECT_EQ(fs::file_size(database), 0u);
  std::ofstream(database) << "kept";
  std::ofstream(host_root() / "store.db-wal") << "wal";
  fs::permissions(database, fs::perms::all);
  fs::permissions(host_root() / "store.db-wal", fs::perms::all);
  ASSERT_TRUE(EnsureDatabaseFileMode(database, kOwnerOnlyFileMode));
  EXPECT_EQ(ModeOf(database), 0600u);
  EXPECT_EQ(ModeOf(host_root() / "store.db-wal"), 0600u);
  EXPECT_EQ(StateTextOf(database), "kept");
  EXPECT_FALSE(fs::exists(host_root() / "store.db-shm"));
}

TEST_F(HostStateTest, AStateFileIsReadOnlyWhenNoOtherAccountCouldHaveWrittenIt) {
  const fs::path folder = host_root() / "state";
  ASSERT_TRUE(CreateStateFolder(folder, kOwnerOnlyFolderMode));
  const fs::path file = folder / "table.txt";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    mode_t refused_bits;
    int error;  // 0: read
  };
  const auto write = [&](mode_t mode, std::string content = "0123456789") {
    fs::remove_all(file);
    ASSERT_TRUE(ReplaceStateFile(file, content, mode));
  };
  const Case cases[] = {
      {"owner-only file", [&] { write(0600); }, S_IWGRP | S_IWOTH, 0},
      {"readable by all, only writes refused", [&] { write(0644); }, S_IWGRP | S_IWOTH, 0},
      {"readable by all, reads refused too", [&] { write(0644); }, 077, EPERM},
      {"writable by others", [&] { write(0666); }, S_IWGRP | S_IWOTH, EPERM},
      {"missing", [&] { fs::remove_all(file); }, S_IWGRP | S_IWOTH, ENOENT},
      {"a link in its place",
       [&] {
         fs::remove_all(file);
         fs::create_symlink(host_root() / "elsewhere", file);
         std::ofstream(host_root() / "elsewhere") << "x";
       },
       S_IWGRP | S_IWOTH, EINVAL},
      {"a folder in its place",
       [&] {
         fs::remove_all(file);
         fs::create_directory(file);
       },
       S_IWGRP | S_IWOTH, EINVAL},
      {"larger than asked", [&] { write(0600, std::string(11, 'x')); }, S_IWGRP | S_IWOTH, EFBIG},
  };
  for (const Case& c : cases) {
    c.arrange();
    std::string bytes = "untouched";
    errno = 0;
    const bool read = ReadStateFile(file, 10, &bytes, c.refused_bits);
    EXPECT_EQ(read, c.error == 0) << c.what;
    if (c.error == 0) {
      EXPECT_EQ(bytes, "0123456789") << c.what;
    } else {
      EXPECT_EQ(errno, c.error) << c.what;
      EXPECT_EQ(bytes, "untouched") << c.what;
    }
  }
  // A folder other accounts can write: they could have replaced the file.
  fs::remove_all(file);
  ASSERT_TRUE(ReplaceStateFile(file, "0123456789", 0600));
  fs::permissions(folder, fs::perms::all);
  std::string bytes;
  EXPECT_FALSE(ReadStateFile(file, 10, &bytes));
  EXPECT_EQ(errno, EPERM);
  fs::permissions(folder, fs::perms::owner_all);
  if (::geteuid() == 0) {
    // Another account's file.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ReadStateFile(file, 10, &bytes));
    EXPECT_EQ(errno, EPERM);
  }
  EXPECT_FALSE(ReadStateFile(host_root() / "nowhere" / "table.txt", 10, &bytes));
  EXPECT_EQ(errno, ENOENT);
}

// The kernel's own files give size 0 and then their content, as a file that
// grew after it was looked at: it is read whole within the limit and refused
// past it.
TEST(StateFileRead, AFileLongerThanItsStatedSizeIsReadWholeOrRefused) {
  const fs::path file = "/proc/self/cmdline";
  std::ifstream in(file, std::ios::binary);
  const std::string expected{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(expected.size(), 1u);
  std::string bytes;
  ASSERT_TRUE(ReadStateFile(file, expected.size(), &bytes, 0));
  EXPECT_EQ(bytes, expected);
  bytes = "untouched";
  EXPECT_FALSE(ReadStateFile(file, expected.size() - 1, &bytes, 0));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(bytes, "untouched");
}

}  // namespace
}  // namespace platform
