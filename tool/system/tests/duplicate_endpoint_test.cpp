#include "tool/system/duplicate_endpoint.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>

#include "platform/base/testing/host_root_test.h"
#include "platform/rpc/server.h"
#include "tool/system/bl_log.h"

namespace VELTA::util {
namespace {

// Started as the holder of an endpoint by a test below: listens and waits to be ended.
const bool kHolderMode = [] {
  const char* path = getenv("VELTA_TEST_HOLD_ENDPOINT");
  if (path == nullptr) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0)
    _exit(4);
  std::string up = std::string(path) + ".up";
  close(open(up.c_str(), O_CREAT | O_WRONLY, 0600));
  for (;;) pause();
}();

class DuplicateEndpointTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    std::filesystem::create_directories(host_root() / "run" / "rpc");
    // Reachable by the holder that runs under another account.
    chmod(host_root().c_str(), 0755);
    chmod((host_root() / "run").c_str(), 0755);
    chmod((host_root() / "run" / "rpc").c_str(), 0777);
    BL::SetLogSink([this](int level, const std::string& text) {
      log_.push_back(std::to_string(level) + " " + text);
    });
  }
  void TearDown() override {
    BL::SetLogSink(nullptr);
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    HostRootTest::TearDown();
  }

  // A child that holds the endpoint: this program (forked), optionally under
  // another account. The pipe tells when it listens.
  void StartHolder(uid_t uid) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::string path = (host_root() / "run" / "rpc" / "velta").string();
    child_ = fork();
    if (child_ == 0) {
      if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(3);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, path.c_str());
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
          listen(fd, 4) != 0)
        _exit(4);
      char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(5);
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "holder did not start";
    close(ready[0]);
  }

  bool ChildAlive() { return waitpid(child_, nullptr, WNOHANG) == 0; }

  pid_t child_ = -1;
  std::vector<std::string> log_;
};

TEST_F(DuplicateEndpointTest, NobodyHoldsTheEndpoint) {
  EXPECT_TRUE(RemoveDuplicateEndpoint(L"velta"));
}

TEST_F(DuplicateEndpointTest, StaleInstanceOfThisProgramIsEndedAndTheEndpointIsFree) {
  StartHolder(geteuid());
  EXPECT_TRUE(RemoveDuplicateEndpoint(L"VELTA"));  // names are case-insensitive
  int status = 0;
  ASSERT_EQ(waitpid(child_, &status, 0), child_);
  child_ = -1;
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_NE(std::find(log_.begin(), log_.end(),
                      "500 duplicate endpoint '\\RPC Control\\VELTA' successfulle removed"),
            log_.end());
  platform::rpc::Server server(L"velta");
  EXPECT_EQ(server.Listen(), platform::rpc::RPC_S_OK);
}

TEST_F(DuplicateEndpointTest, HolderUnderAnotherAccountIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process under another account";
  StartHolder(65534);
  EXPECT_FALSE(RemoveDuplicateEndpoint(L"velta"));
  EXPECT_TRUE(ChildAlive());
}

TEST_F(DuplicateEndpointTest, HolderRunningAnotherProgramIsLeftAlone) {
  // Another program: a copy of this test program, started from its own file.
  std::filesystem::path copy = host_root() / "other-program";
  std::filesystem::copy_file("/proc/self/exe", copy);
  std::string path = (host_root() / "run" / "rpc" / "velta").string();
  child_ = fork();
  if (child_ == 0) {
    setenv("VELTA_TEST_HOLD_ENDPOINT", path.c_str(), 1);
    execl(copy.c_str(), copy.c_str(), nullptr);
    _exit(127);
  }
  for (int i = 0; i < 1000 && !std::filesystem::exists(path + ".up"); ++i) usleep(10000);
  ASSERT_TRUE(std::filesystem::exists(path + ".up"));
  EXPECT_FALSE(RemoveDuplicateEndpoint(L"velta"));
  EXPECT_TRUE(ChildAlive());
}

TEST_F(DuplicateEndpointTest, OwnEndpointIsNotRemoved) {
  platform::rpc::Server server(L"velta");
  ASSERT_EQ(server.Listen(), platform::rpc::RPC_S_OK);
  EXPECT_TRUE(RemoveDuplicateEndpoint(L"velta"));
  platform::rpc::EndpointHolder holder;
  ASSERT_EQ(platform::rpc::QueryEndpointHolder(L"velta", &holder), platform::rpc::RPC_S_OK);
  EXPECT_EQ(holder.pid, static_cast<std::uint32_t>(getpid()));
}

}  // namespace
}  // namespace VELTA::util
