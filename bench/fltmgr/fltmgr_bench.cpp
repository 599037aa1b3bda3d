// Port messages to a user-mode reader in another process: round trips with a
// reply and one-way messages per second, beside a plain SOCK_SEQPACKET
// ping-pong of the same sizes between two processes (the limit here).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../peer_ratio.h"
#include "platform/base/host_root.h"
#include "platform/fltmgr/fltport.h"
#include "platform/fltmgr/port_server.h"
#include "platform/kernel/runtime.h"

extern char** environ;

namespace {

using namespace platform::kernel;

PFLT_PORT g_client = nullptr;

// Each side of an exchange runs on a processor of its own, the same two for
// ours and the peer (the first two the bench may use): where the scheduler
// happens to put the two processes would otherwise decide the figures.
class Processors {
 public:
  Processors() { ::sched_getaffinity(0, sizeof all_, &all_); }
  // Keeps the calling thread (and what it starts) on the index-th processor
  // the bench may use, while the hold lasts; nothing with fewer than two.
  class Hold {
   public:
    Hold(const Processors& processors, int index) : all_(processors.all_) {
      int seen = 0;
      for (int cpu = 0; cpu < CPU_SETSIZE && processors.Count() >= 2; ++cpu) {
        if (!CPU_ISSET(cpu, &all_) || seen++ != index) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::sched_setaffinity(0, sizeof one, &one);
        break;
      }
    }
    ~Hold() { ::sched_setaffinity(0, sizeof all_, &all_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    cpu_set_t all_;
  };
  int Count() const { return CPU_COUNT(&all_); }

 private:
  cpu_set_t all_;
};

const Processors& TheProcessors() {
  static const Processors processors;
  return processors;
}

NTSTATUS Connect(PFLT_PORT client, PVOID, PVOID, ULONG, PVOID*) {
  g_client = client;
  return STATUS_SUCCESS;
}

// The machine, its port and a reader process, made once for all runs.
struct Setup {
  std::filesystem::path root;
  std::unique_ptr<Kernel> kernel;
  std::unique_ptr<PortServer> server;
  PFLT_FILTER filter = nullptr;
  PFLT_PORT port = nullptr;
  pid_t reader = -1;
  int driver = 0;

  Setup() {
    char pattern[] = "/tmp/fltmgr-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    ::setenv("VELTA_HOST_ROOT", root.c_str(), 1);
    platform::SetHostRoot(root);
    kernel = std::make_unique<Kernel>();
    server = std::make_unique<PortServer>();
    FLT_REGISTRATION r{};
    r.Size = sizeof r;
    r.Version = FLT_REGISTRATION_VERSION;
    FltRegisterFilter(&driver, &r, &filter);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\BenchPort");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    FltCreateCommunicationPort(filter, &port, &attributes, nullptr, Connect, nullptr, nullptr, 1);
    const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fltmgr_port_reader";
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string path = program.string();
    char portName[] = "\\BenchPort";
    char mode[] = "loop";
    char* argv[] = {path.data(), portName, mode, nullptr};
    {
      // The reader starts on the second processor (it inherits this thread's).
      Processors::Hold second(TheProcessors(), 1);
      if (posix_spawn(&reader, path.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 20'000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
    }
    ::close(fds[0]);
    if (!g_client) std::abort();
  }
  ~Setup() {
    FltUnregisterFilter(filter);
    int status;
    ::waitpid(reader, &status, 0);
    server.reset();
    kernel.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void SendWithReply(benchmark::State& state, PLARGE_INTEGER timeout) {
  Setup& s = TheSetup();
  std::vector<uint8_t> message(static_cast<size_t>(state.range(0)), 0x5A);
  std::vector<uint8_t> reply(message.size());
  Processors::Hold first(TheProcessors(), 0);
  for (auto _ : state) {
    ULONG length = static_cast<ULONG>(reply.size());
    PFLT_PORT client = g_client;
    if (FltSendMessage(s.filter, &client, message.data(), static_cast<ULONG>(message.size()),
                       reply.data(), &length, timeout) != STATUS_SUCCESS) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SendMessageWithReply(benchmark::State& state) {
  SendWithReply(state, nullptr);
}
BENCHMARK(BM_SendMessageWithReply)->Arg(16)->Arg(512)->Arg(4096)->UseRealTime();

// As a driver sends its requests: with a time-out for the reply (5 s here).
void BM_SendMessageWithReplyAndTimeOut(benchmark::State& state) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = -5 * 10'000'000LL;
  SendWithReply(state, &timeout);
}
BENCHMARK(BM_SendMessageWithReplyAndTimeOut)->Arg(16)->Arg(512)->Arg(4096)->UseRealTime();

void BM_SendMessageOneWay(benchmark::State& state) {
  Setup& s = TheSetup();
  std::vector<uint8_t> message(static_cast<size_t>(state.range(0)), 0x5A);
  Processors::Hold first(TheProcessors(), 0);
  for (auto _ : state) {
    PFLT_PORT client = g_client;
    FltSendMessage(s.filter, &client, message.data(), static_cast<ULONG>(message.size()), nullptr,
                   nullptr, nullptr);
  }
  // One round trip at the end, so the reader has drained what was sent.
  ULONG length = 4;
  uint8_t reply[4];
  PFLT_PORT client = g_client;
  FltSendMessage(s.filter, &client, message.data(), 4, reply, &length, nullptr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendMessageOneWay)->Arg(16)->Arg(512)->Arg(4096)->UseRealTime();

// The same exchange on a bare socket pair between two processes.
void BM_SeqpacketPingPong(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    Processors::Hold second(TheProcessors(), 1);  // till the child's end
    ::close(fds[0]);
    std::vector<uint8_t> buffer(65536);
    ssize_t n;
    while ((n = ::recv(fds[1], buffer.data(), buffer.size(), 0)) > 0) {
      if (::send(fds[1], buffer.data(), static_cast<size_t>(n), 0) != n) break;
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::vector<uint8_t> message(static_cast<size_t>(state.range(0)) + 16, 0x5A);
  std::vector<uint8_t> reply(message.size());
  Processors::Hold first(TheProcessors(), 0);
  for (auto _ : state) {
    ::send(fds[0], message.data(), message.size(), 0);
    ::recv(fds[0], reply.data(), reply.size(), 0);
  }
  ::close(fds[0]);
  int status;
  ::waitpid(child, &status, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SeqpacketPingPong)->Arg(16)->Arg(512)->Arg(4096)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velta_bench::PeerRatioReporter reporter(false, "the SOCK_SEQPACKET ping-pong");
  for (const char* size : {"16", "512", "4096"}) {
    reporter.Compare(std::string("BM_SendMessageWithReply/") + size + "/real_time",
                     std::string("BM_SeqpacketPingPong/") + size + "/real_time");
    reporter.Compare(std::string("BM_SendMessageWithReplyAndTimeOut/") + size + "/real_time",
                     std::string("BM_SeqpacketPingPong/") + size + "/real_time");
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
