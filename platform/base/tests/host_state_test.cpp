#include "platform/base/host_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/testing/host_root_test.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

mode_t PermissionsOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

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
  EXPECT_EQ(PermissionsOf(host_root() / "run"), 0711u);
  EXPECT_EQ(PermissionsOf(host_root() / "run" / "deep"), 0711u);
  EXPECT_EQ(PermissionsOf(folder), 0700u);
  // An existing folder above keeps its mode; the folder itself is narrowed.
  fs::permissions(host_root() / "run", fs::perms::all);
  fs::permissions(folder, fs::perms::all);
  ASSERT_TRUE(CreateStateFolder(folder, kOwnerOnlyFolderMode));
  EXPECT_EQ(PermissionsOf(host_root() / "run"), 0777u);
  EXPECT_EQ(PermissionsOf(folder), 0700u);
}

TEST_F(HostStateTest, AReplacedFileHasItsModeAndWholeContent) {
  const fs::path file = host_root() / "state.txt";
  std::ofstream(file) << "old";
  fs::permissions(file, fs::perms::all);
  ASSERT_TRUE(ReplaceStateFile(file, "new content\n", kOwnerOnlyFileMode));
  EXPECT_EQ(PermissionsOf(file), 0600u);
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
  EXPECT_EQ(PermissionsOf(file), 0600u);
  fs::permissions(file, fs::perms::all);
  ASSERT_TRUE(AppendStateFile(file, "two\n", kOwnerOnlyFileMode));
  EXPECT_EQ(PermissionsOf(file), 0600u);
  EXPECT_EQ(StateTextOf(file), "one\ntwo\n");
  // A link in the file's place is not followed.
  fs::create_symlink(file, host_root() / "linked");
  EXPECT_FALSE(AppendStateFile(host_root() / "linked", "three\n", kOwnerOnlyFileMode));
  EXPECT_EQ(StateTextOf(file), "one\ntwo\n");
}

TEST_F(HostStateTest, ADatabaseAndWhatSqliteLeftBesideItAreNarrowed) {
  const fs::path database = host_root() / "store.db";
  ASSERT_TRUE(EnsureDatabaseFileMode(database, kOwnerOnlyFileMode));
  EXPECT_EQ(PermissionsOf(database), 0600u);
  EXPECT_EQ(fs::file_size(database), 0u);
  std::ofstream(database) << "kept";
  std::ofstream(host_root() / "store.db-wal") << "wal";
  fs::permissions(database, fs::perms::all);
  fs::permissions(host_root() / "store.db-wal", fs::perms::all);
  ASSERT_TRUE(EnsureDatabaseFileMode(database, kOwnerOnlyFileMode));
  EXPECT_EQ(PermissionsOf(database), 0600u);
  EXPECT_EQ(PermissionsOf(host_root() / "store.db-wal"), 0600u);
  EXPECT_EQ(StateTextOf(database), "kept");
  EXPECT_FALSE(fs::exists(host_root() / "store.db-shm"));
}

}  // namespace
}  // namespace platform
