#include "platform/base/file_mode.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/base/testing/file_mode.h"
#include "platform/base/testing/host_root_test.h"

namespace platform {
namespace {

using platform::testing::ModeOf;

namespace fs = std::filesystem;

// Sets a umask for one test and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class FileModeTest : public testing::HostRootTest {};

TEST_F(FileModeTest, FilesGetExactlyTheirModeWhateverTheUmask) {
  const mode_t modes[] = {0600, 0640, 0644, 0666};
  const mode_t masks[] = {0, 022, 077, 0777};
  int n = 0;
  for (mode_t mask : masks) {
    ScopedUmask scoped(mask);
    for (mode_t mode : modes) {
      const fs::path file = host_root() / ("f" + std::to_string(n++));
      const int fd = OpenWithMode(file, O_RDWR | O_CREAT | O_EXCL, mode);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ::close(fd);
      EXPECT_EQ(ModeOf(file), mode) << std::oct << "mode " << mode << " umask " << mask;
    }
  }
}

TEST_F(FileModeTest, AnExistingFileIsNarrowedAndNeverTruncatedByEnsure) {
  const fs::path file = host_root() / "state.db";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "data", 4), 4);
  ::close(fd);
  ::chmod(file.c_str(), 0666);

  ASSERT_TRUE(EnsureFileMode(file, 0600)) << std::strerror(errno);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(fs::file_size(file), 4u);

  const fs::path fresh = host_root() / "fresh.db";
  ASSERT_TRUE(EnsureFileMode(fresh, 0600));
  EXPECT_EQ(ModeOf(fresh), 0600u);
  EXPECT_EQ(fs::file_size(fresh), 0u);
}

TEST_F(FileModeTest, LinksAndOtherKindsInThePlaceOfAFileAreRefused) {
  const fs::path target = host_root() / "target";
  ASSERT_TRUE(EnsureFileMode(target, 0644));
  const fs::path link = host_root() / "link";
  fs::create_symlink(target, link);
  EXPECT_EQ(OpenWithMode(link, O_RDWR | O_CREAT, 0600), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(ModeOf(target), 0644u);  // the link's target was left alone

  const fs::path folder = host_root() / "folder";
  fs::create_directory(folder);
  EXPECT_FALSE(EnsureFileMode(folder, 0600));
  const fs::path fifo = host_root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(OpenWithMode(fifo, O_RDWR, 0600), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FileModeTest, AnotherAccountsFileOrFolderIsNeverAdopted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  const fs::path file = host_root() / "planted";
  ASSERT_TRUE(EnsureFileMode(file, 0666));
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_EQ(OpenWithMode(file, O_RDWR, 0600), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(ModeOf(file), 0666u);

  const fs::path folder = host_root() / "planted-folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(CreateDirectoryWithMode(folder, 0700));
  EXPECT_EQ(errno, EPERM);
}

TEST_F(FileModeTest, FoldersGetExactlyTheirModeAndLinksAreRefused) {
  ScopedUmask scoped(077);
  const fs::path open_folder = host_root() / "open";
  ASSERT_TRUE(CreateDirectoryWithMode(open_folder, 0755)) << std::strerror(errno);
  EXPECT_EQ(ModeOf(open_folder), 0755u);
  ASSERT_TRUE(CreateDirectoryWithMode(open_folder, 0700));  // existing: narrowed
  EXPECT_EQ(ModeOf(open_folder), 0700u);

  const fs::path link = host_root() / "link";
  fs::create_directory_symlink(open_folder, link);
  EXPECT_FALSE(CreateDirectoryWithMode(link, 0777));
  EXPECT_EQ(errno, EEXIST);
  const fs::path file = host_root() / "file";
  ASSERT_TRUE(EnsureFileMode(file, 0600));
  EXPECT_FALSE(CreateDirectoryWithMode(file, 0700));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ModeOf(open_folder), 0700u);
}

sockaddr_un AddressOf(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

TEST_F(FileModeTest, SocketsOfEveryTypeAreBoundWithTheirModeAndReachable) {
  ScopedUmask scoped(0);  // the widest umask must not leak into the socket's mode
  struct Case {
    int type;
    mode_t mode;
  };
  const Case cases[] = {{SOCK_STREAM, 0600}, {SOCK_SEQPACKET, 0600}, {SOCK_DGRAM, 0600},
                        {SOCK_STREAM, 0666}, {SOCK_SEQPACKET, 0660}, {SOCK_DGRAM, 0666}};
  int n = 0;
  for (const Case& c : cases) {
    const fs::path path = host_root() / ("sock" + std::to_string(n++));
    const int server = ::socket(AF_UNIX, c.type | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(BindUnixSocket(server, path, c.mode)) << std::strerror(errno);
    EXPECT_EQ(ModeOf(path), c.mode) << "type " << c.type;

    const int client = ::socket(AF_UNIX, c.type | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(path);
    char byte = 0;
    if (c.type == SOCK_DGRAM) {
      ASSERT_EQ(
          ::sendto(client, "x", 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
          1);
      EXPECT_EQ(::recv(server, &byte, 1, 0), 1);
    } else {
      ASSERT_EQ(::listen(server, 1), 0);
      ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0)
          << std::strerror(errno);
      const int accepted = ::accept(server, nullptr, nullptr);
      ASSERT_GE(accepted, 0);
      ASSERT_EQ(::send(client, "x", 1, MSG_NOSIGNAL), 1);
      EXPECT_EQ(::recv(accepted, &byte, 1, 0), 1);
      ::close(accepted);
    }
    EXPECT_EQ(byte, 'x');
    ::close(client);
    ::close(server);
  }
  // Nothing of the private binding folders is left beside the sockets.
  for (const auto& entry : fs::directory_iterator(host_root()))
    EXPECT_EQ(entry.path().filename().native().rfind(".bind-", 0), std::string::npos)
        << entry.path();
}

TEST_F(FileModeTest, ABindOverAnExistingNameFailsAndLeavesItAlone) {
  const fs::path path = host_root() / "taken";
  ASSERT_TRUE(EnsureFileMode(path, 0644));
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    EXPECT_FALSE(BindUnixSocket(fd, path, 0600));
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(fd);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(BindUnixSocket(fd, host_root() / std::string(200, 'n'), 0600));
  EXPECT_EQ(errno, ENAMETOOLONG);
  ::close(fd);
}

}  // namespace
}  // namespace platform
