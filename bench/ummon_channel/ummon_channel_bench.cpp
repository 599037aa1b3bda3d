// Reports per second through the API monitor channel from 8 monitored
// processes at once (pipe, completion port, parsing on the work pool,
// publishing to a counting broker), beside the raw SOCK_SEQPACKET throughput
// of the same messages between the same number of writers and readers.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../peer_ratio.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/ipc/named_pipe.h"
#include "velta/messages/recording_event_processor.h"
#include "velta/ummon/ummon_channel.h"

namespace {

constexpr int kClients = 8;
constexpr int kReportsPerClient = 250;
constexpr std::uint64_t kStart = 133000000000000000ull;
const std::uint32_t kPid = static_cast<std::uint32_t>(::getpid());

std::string Report(int i) {
  return "{\"FuntionType\":" + std::to_string(2 + i % 8) +
         ",\"CallingProcessId\":" + std::to_string(kPid) +
         ",\"CallingThreadId\":" + std::to_string(i) +
         ",\"CallingSessionId\":1,\"CallingProcessCreateTime\":" + std::to_string(kStart) +
         ",\"CallingProcessImagePath\":\"C:\\\\Program Files\\\\App\\\\app.exe\","
         "\"TargetProcessId\":4242,\"TargetProcessCreateTime\":" +
         std::to_string(kStart + 5) +
         ",\"TargetProcessSectionAddress\":140698833649664,\"TargetProcessSectionSize\":4096,"
         "\"TargetProcessSectionProtect\":64,\"CallingProcessStackFrames\":"
         "[\"ntdll.dll+0x9d4e4\",\"kernelbase.dll+0x2f0a1\",\"app.exe+0x1a2b\"]}";
}

std::shared_ptr<system_audit::runtime_process_info> Process(std::uint32_t pid, std::uint64_t upid,
                                                            std::uint64_t start) {
  return std::make_shared<system_audit::runtime_process_info>(
      pid, upid, L"C:\\app.exe", L"S-1-5-18", std::vector<std::uint8_t>(16, 1),
      std::vector<std::uint8_t>(32, 2), L"app", start, 0, std::vector<std::uint8_t>{}, 0, 1, 0, 2,
      0, 4, 0, L"", L"", std::vector<std::uint8_t>{}, 0, 0, L"", L"", std::vector<std::uint8_t>{},
      L"");
}

class BenchContext : public VELTA::BL::UserModeApiMonitorContext {
 public:
  telemetry::broker::EventProcessor& MessageBrokerProxy() override { return broker; }
  system_audit::runtime_process_cache& ProcessCache() override { return cache; }
  bool ServerProfile() override { return false; }
  unsigned ResolveTimerMs() override { return 0; }
  telemetry::broker::RecordingEventProcessor broker;
  system_audit::runtime_process_cache cache;
};

void BM_UmmonChannel(benchmark::State& state) {
  platform::testing::ScopedHostRoot root;
  BenchContext context;
  context.broker.SetKeep(false);
  context.cache.add(Process(kPid, 700, kStart));
  context.cache.add(Process(4242, 800, kStart + 5));
  VELTA::UserModeApiMonitorChannel channel(context);
  channel.Start();
  std::vector<std::string> reports;
  for (int i = 0; i < kReportsPerClient; ++i) reports.push_back(Report(i));
  std::vector<platform::ipc::PipeConnection> clients;
  for (int c = 0; c < kClients; ++c) {
    DWORD error = 0;
    clients.push_back(platform::ipc::OpenPipe(VELTA::kUmmonPipeName, &error));
    if (error) {
      state.SkipWithError("cannot open the pipe");
      return;
    }
  }
  std::size_t expected = 0;
  for (auto _ : state) {
    expected += kClients * kReportsPerClient;
    std::vector<std::thread> writers;
    for (auto& client : clients) {
      writers.emplace_back([&] {
        for (const auto& r : reports) client.Write(r.data(), r.size());
      });
    }
    for (auto& w : writers) w.join();
    if (!context.broker.WaitForCount(expected, std::chrono::seconds(60))) {
      state.SkipWithError("reports were lost");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kClients * kReportsPerClient);
}

void BM_PeerSeqPacket(benchmark::State& state) {
  std::vector<std::string> reports;
  for (int i = 0; i < kReportsPerClient; ++i) reports.push_back(Report(i));
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::atomic<int> received{0};
    for (int c = 0; c < kClients; ++c) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
      }
      threads.emplace_back([&, fd = fds[1]] {
        std::vector<char> buffer(64 * 1024);
        while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) ++received;
        ::close(fd);
      });
      threads.emplace_back([&, fd = fds[0]] {
        for (const auto& r : reports) ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
        ::close(fd);
      });
    }
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(received.load());
  }
  state.SetItemsProcessed(state.iterations() * kClients * kReportsPerClient);
}

}  // namespace

int main(int argc, char** argv) {
  velta_bench::PeerRatioReporter reporter(false, "raw SOCK_SEQPACKET");
  benchmark::RegisterBenchmark("UmmonChannelReports", BM_UmmonChannel)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("PeerSeqPacketMessages", BM_PeerSeqPacket)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  reporter.Compare("UmmonChannelReports/real_time", "PeerSeqPacketMessages/real_time");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
