// Many short-lived clients of a port, each a process of its own that
// connects and exits: the serving side keeps no thread, descriptor, file,
// kernel object or memory of them afterwards.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fltmgr/fltport.h"
#include "platform/fltmgr/port_frames.h"
#include "platform/fltmgr/port_socket.h"
#include "platform/fltmgr/tests/served_port_fixture.h"
#include "platform/kernel/test_control.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's count of live heap bytes (freed blocks in its quarantine excluded).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace platform::kernel {
namespace {

std::atomic<int> g_connects{0};
std::atomic<PFLT_FILTER> g_filter{nullptr};

NTSTATUS Connect(PFLT_PORT client, PVOID, PVOID, ULONG, PVOID* cookie) {
  *cookie = client;
  ++g_connects;
  return STATUS_SUCCESS;
}

// As drivers do: the client port is closed when its client goes.
void Disconnect(PVOID cookie) {
  PFLT_PORT client = static_cast<PFLT_PORT>(cookie);
  FltCloseClientPort(g_filter.load(), &client);
}

// What a client process does, in a child sharing this process's memory until
// it exits: connect, say CONNECT, take the answer, exit. Only system calls.
struct ClientPlan {
  sockaddr_un address{};
  uint8_t connect[32];
  size_t connectSize = 0;
};

__attribute__((no_sanitize("address"))) int RunClient(void* argument) {
  const auto* plan = static_cast<const ClientPlan*>(argument);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&plan->address), sizeof plan->address) != 0) {
    ::_exit(1);
  }
  uint8_t ack[16];
  if (::send(fd, plan->connect, plan->connectSize, MSG_NOSIGNAL) < 0 ||
      ::recv(fd, ack, sizeof ack, 0) != 9) {
    ::_exit(2);
  }
  ::_exit(ack[5] == 0 && ack[6] == 0 && ack[7] == 0 && ack[8] == 0 ? 0 : 3);
}

int Count(const std::filesystem::path& folder) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

struct Usage {
  int threads;
  int descriptors;
  int standIns;
  size_t kernelObjects;
  size_t heap;
};

class PortClientsTest : public ServedPortTest {
 protected:
  void SetUp() override {
    ServedPortTest::SetUp();
    g_filter = filter_;
    g_connects = 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\ManyPort");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ASSERT_EQ(FltCreateCommunicationPort(filter_, &port_, &attributes, nullptr, Connect, Disconnect,
                                         nullptr, 64),
              STATUS_SUCCESS);
    const std::string path = frames::SocketPathFor(u"\\ManyPort").string();
    plan_.address.sun_family = AF_UNIX;
    std::memcpy(plan_.address.sun_path, path.c_str(), path.size() + 1);
    const auto connect = frames::Encode(frames::Connect{1, false, {}});
    std::memcpy(plan_.connect, connect.data(), connect.size());
    plan_.connectSize = connect.size();
    PsGetCurrentThread();  // this thread's own System thread, before counting
  }

  // Client processes one after another on four threads; each has had its
  // answer when it exits.
  void RunClients(int count) {
    constexpr int kThreads = 4;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<char> stack(256 * 1024);
        for (int i = t; i < count; i += kThreads) {
          const pid_t child =
              ::clone(RunClient, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD,
                      const_cast<ClientPlan*>(&plan_));
          int status = 0;
          if (child <= 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
              WEXITSTATUS(status) != 0) {
            ++failed;
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed.load(), 0);
  }

  Usage Now() {
    return Usage{Count("/proc/self/task"), Count("/proc/self/fd"),
                 Count(host_root() / "c" / "Program Files" / "Port Clients"), test::HeldObjects(),
                 HeapInUse()};
  }

  // Waits until what the clients left is gone: their processes, threads and files.
  bool Settled(const Usage& before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const Usage now = Now();
      if (now.threads <= before.threads && now.descriptors <= before.descriptors &&
          now.standIns <= before.standIns && now.kernelObjects <= before.kernelObjects) {
        return true;
      }
      std::this_thread::yield();
    }
    return false;
  }

  ClientPlan plan_;
};

TEST_F(PortClientsTest, TenThousandShortLivedClientsLeaveNothingBehind) {
  // A first round makes what lives as long as the server (its watcher, the
  // caches of the libraries underneath).
  RunClients(200);
  Usage settledFirst = Now();
  ASSERT_TRUE(Settled(
      Usage{settledFirst.threads, settledFirst.descriptors, 0, settledFirst.kernelObjects, 0}));
  const Usage before = Now();
  RunClients(10'000);
  EXPECT_EQ(g_connects.load(), 10'200);
  ASSERT_TRUE(Settled(before)) << "threads " << Now().threads << " (" << before.threads
                               << "), descriptors " << Now().descriptors << " ("
                               << before.descriptors << "), stand-in images " << Now().standIns
                               << ", kernel objects " << Now().kernelObjects << " ("
                               << before.kernelObjects << ")";
  const Usage after = Now();
  EXPECT_EQ(after.standIns, 0);
  // Memory: within 4 MiB of where it was, 400 bytes a client. What stays is
  // the Filter Manager's section record of each image file the machine saw
  // (about 250 bytes), kept for the machine's life as the system's cache
  // keeps a mapped stream's sections.
  EXPECT_LT(after.heap, before.heap + (4u << 20))
      << "heap grew by " << (after.heap - before.heap) << " bytes";
}

}  // namespace
}  // namespace platform::kernel
