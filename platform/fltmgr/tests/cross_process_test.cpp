#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/fltmgr/fltport.h"
#include "platform/fltmgr/port_server.h"
#include "platform/fltmgr/tests/served_port_fixture.h"
#include "platform/base/text.h"
#include "platform/kernel/runtime.h"

extern char** environ;

namespace platform::kernel {
namespace {

std::atomic<PFLT_PORT> g_client{nullptr};
std::atomic<ULONG> g_connectedProcess{0};
std::atomic<PFLT_FILTER> g_greetingFilter{nullptr};
std::mutex g_imageMutex;
std::u16string g_connectedImage;

NTSTATUS Connect(PFLT_PORT client, PVOID, PVOID, ULONG, PVOID*) {
  g_connectedProcess = KsimHandleToId(PsGetCurrentProcessId());
  PUNICODE_STRING image = nullptr;
  if (NT_SUCCESS(KsimQueryProcessImageName(PsGetCurrentProcess(), &image))) {
    std::lock_guard lock(g_imageMutex);
    g_connectedImage = KsimToText(image);
    ExFreePool(image);
  }
  g_client = client;
  // A filter may send at once, before the client has the connect's answer.
  if (PFLT_FILTER filter = g_greetingFilter.load()) {
    char greeting[] = "Hi";
    FltSendMessage(filter, &client, greeting, 2, nullptr, nullptr, nullptr);
  }
  return STATUS_SUCCESS;
}

// A reader program in its own process, its output on a pipe.
class Reader {
 public:
  Reader(const std::string& mode, const std::string& value)
      : Reader(mode, value,
               std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                   "fltmgr_port_reader") {}
  Reader(const std::string& mode, const std::string& value, const std::filesystem::path& path) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string program = path.string();
    std::string port = "\\CrossPort";
    char* argv[] = {const_cast<char*>(program.c_str()), port.data(),
                    const_cast<char*>(mode.c_str()), const_cast<char*>(value.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Reader() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(out_);
  }
  // A line of the reader's output, or empty after the time-out.
  std::string Line() {
    std::string line;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (::poll(&p, 1, 20'000) == 1 && ::read(out_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  void Kill() { ::kill(pid_, SIGKILL); }
  pid_t pid() const { return pid_; }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

class CrossProcessPortTest : public ServedPortTest {
 protected:
  void SetUp() override {
    ServedPortTest::SetUp();
    g_client = nullptr;
    g_greetingFilter = nullptr;
    CreatePort(u"\\CrossPort", Connect, nullptr, 1);
  }
  NTSTATUS SendWithReply(LONGLONG timeout100ns, ULONG* verdict) {
    // The reader has connected once it printed nothing yet but the kernel knows it: wait for that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!g_client.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    PFLT_PORT client = g_client.load();
    if (!client) return STATUS_UNSUCCESSFUL;
    char message[] = "RpcM";
    ULONG length = sizeof *verdict;
    LARGE_INTEGER timeout;
    timeout.QuadPart = timeout100ns;
    return FltSendMessage(filter_, &client, message, 4, verdict, &length, &timeout);
  }
};

TEST_F(CrossProcessPortTest, ReaderInAnotherProcessRepliesThroughFilterGetMessage) {
  Reader reader("reply", "4");
  const pid_t readerPid = reader.pid();
  ULONG verdict = 0;
  EXPECT_EQ(SendWithReply(-10'000'000LL * 20, &verdict), STATUS_SUCCESS);
  EXPECT_EQ(verdict, 4u);
  EXPECT_EQ(reader.Line(), "got 4");
  EXPECT_EQ(reader.Wait(), 0);
  // The reader appeared as a process of its own to the kernel, running an
  // image file of the volume under its program's name that maps as an image,
  // as a driver reading its process's headers needs.
  EXPECT_NE(g_connectedProcess.load(), 4u);
  std::u16string image;
  {
    std::lock_guard lock(g_imageMutex);
    image = g_connectedImage;
  }
  EXPECT_EQ(image, u"\\Device\\HarddiskVolume1\\Program Files\\Port Clients\\" +
                       platform::ToUtf16(std::to_wstring(readerPid)) +
                       u"\\fltmgr_port_reader.exe");
  std::vector<uint8_t> view;
  ASSERT_TRUE(KsimBuildImageView(image, &view));
  ASSERT_GE(view.size(), 0x1001u);
  EXPECT_EQ(view[0], 'M');
  EXPECT_EQ(view[1], 'Z');
  EXPECT_EQ(view[0x1000], 0xC3);  // the code section at its address
}

// A program's name is the client's to choose: one that reads as a Windows
// path, a stream or a wildcard stays one name in the client's folder and
// writes nothing elsewhere.
class ClientProgramNameTest : public CrossProcessPortTest,
                              public ::testing::WithParamInterface<std::pair<const char*, const char16_t*>> {};

TEST_P(ClientProgramNameTest, StaysInTheClientsFolder) {
  const auto original =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fltmgr_port_reader";
  const auto folder = host_root() / "linux-programs";
  std::filesystem::create_directories(folder);
  const auto program = folder / GetParam().first;
  std::error_code ec;
  std::filesystem::create_hard_link(original, program, ec);
  if (ec) std::filesystem::copy_file(original, program);
  Reader reader("reply", "4", program);
  const pid_t readerPid = reader.pid();
  ULONG verdict = 0;
  EXPECT_EQ(SendWithReply(-10'000'000LL * 20, &verdict), STATUS_SUCCESS);
  EXPECT_EQ(reader.Wait(), 0);
  {
    std::lock_guard lock(g_imageMutex);
    EXPECT_EQ(g_connectedImage, u"\\Device\\HarddiskVolume1\\Program Files\\Port Clients\\" +
                                    platform::ToUtf16(std::to_wstring(readerPid)) +
                                    GetParam().second);
  }
  EXPECT_FALSE(std::filesystem::exists(host_root() / "c" / "Windows"));
  EXPECT_FALSE(std::filesystem::exists(host_root() / "c" / "Program Files" / "Windows"));
}

INSTANTIATE_TEST_SUITE_P(
    Names, ClientProgramNameTest,
    ::testing::Values(std::make_pair("..\\..\\Windows\\evil", u"\\.._.._Windows_evil.exe"),
                      std::make_pair("a:b*c?", u"\\a_b_c_.exe")),
    [](const auto& info) { return info.index == 0 ? "Separators" : "StreamAndWildcards"; });

TEST_F(CrossProcessPortTest, AMessageSentDuringTheConnectReachesTheReaderAfterItsConnect) {
  g_greetingFilter = filter_;
  Reader reader("hold", "");
  EXPECT_EQ(reader.Line(), "got 2");
}

TEST_F(CrossProcessPortTest, WithoutAReplyTheSendTimesOut) {
  Reader reader("hold", "");
  ULONG verdict = 0;
  EXPECT_EQ(SendWithReply(-10'000 * 100, &verdict), STATUS_TIMEOUT);  // 100 ms
  EXPECT_EQ(reader.Line(), "got 4");
}

TEST_F(CrossProcessPortTest, AKilledReaderEndsTheWaitWithPortDisconnected) {
  Reader reader("hold", "");
  NTSTATUS status = -1;
  ULONG verdict = 0;
  std::thread sender([&] { status = SendWithReply(-10'000'000LL * 30, &verdict); });
  EXPECT_EQ(reader.Line(), "got 4");
  reader.Kill();
  sender.join();
  EXPECT_EQ(status, STATUS_PORT_DISCONNECTED);
}

}  // namespace
}  // namespace platform::kernel
