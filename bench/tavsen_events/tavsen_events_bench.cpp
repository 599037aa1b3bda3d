// The sensor's events on their way out: events 1000 and 1010 per second from
// the driver's writers through the kernel's WMI bridge to a consumer in
// another process, and what a writer costs while no session enables its
// event (one bit test).
//
// The bench runs itself as the consumer: tavsen_events_bench --role consumer N
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/etw_bench_support.h"
#include "bench/sensor_provider.h"
#include "platform/base/testing/process_host_root.h"
#include "platform/etw/etw.h"
#include "platform/etw/test_control.h"
#include "platform/kernel/runtime.h"
#include "platform/security/sid.h"
#include "tavsen/events/sensor_events.h"

namespace {

using namespace tavsen;

constexpr wchar_t kSession[] = L"Tavsen Bench Session";
constexpr long kEvents = 100000;

using bench::ConsumerProcess;
using bench::PropertiesBlock;

void SetUpRoot() {
  platform::testing::UseProcessHostRoot("velta-tavsen-bench-");
}

// The simulated kernel with the sensor provider started, in the bench's root.
struct Driver {
  struct Root {
    Root() { SetUpRoot(); }
  } root;  // before the kernel, which lives in it
  velta_bench::SensorProvider sensor;
};

struct Session {
  explicit Session(ULONG64 flags) {
    PropertiesBlock stop, start;
    ControlTraceW(0, kSession, &stop.props, EVENT_TRACE_CONTROL_STOP);
    StartTraceW(&handle, kSession, &start.props);
    EnableTraceEx2(handle, &kTavsenDataProviderId, 1, 4, flags, 0, 5000, nullptr);
  }
  ~Session() {
    PropertiesBlock block;
    ControlTraceW(handle, nullptr, &block.props, EVENT_TRACE_CONTROL_STOP);
  }
  std::uint64_t Lost() { return platform::etw::test::SessionCounters(kSession).events_lost; }
  TRACEHANDLE handle = 0;
};

std::atomic<long> g_received{0};
void CountEvent(EVENT_RECORD* record) {
  if (record->EventHeader.ProviderId == kTavsenDataProviderId) g_received.fetch_add(1);
}

int RunConsumer(long expected) {
  return bench::RunCountingConsumer(kSession, expected, CountEvent, g_received);
}

// Typical inputs: a process start with its strings, a registry value set.
struct Inputs {
  std::u16string image = u"\\Device\\HarddiskVolume1\\Windows\\System32\\notepad.exe";
  std::u16string command = u"notepad.exe C:\\Users\\user\\Documents\\notes.txt";
  std::u16string key = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  std::u16string value = u"Updater";
  UNICODE_STRING imageString{}, commandString{}, keyString{}, valueString{};
  std::vector<std::uint8_t> sid =
      platform::security::SidToBinary(platform::security::Sid{1, 5, {21, 1, 2, 3, 1001}});
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(120, 0x41);
  TavsenCreateProcessView create{};
  TavsenRegistryOperationView op{};
  TavsenSetValueView set{};

  static void Init(UNICODE_STRING* s, std::u16string& text) {
    s->Buffer = text.data();
    s->Length = s->MaximumLength = static_cast<USHORT>(text.size() * 2);
  }
  Inputs() {
    Init(&imageString, image);
    Init(&commandString, command);
    Init(&keyString, key);
    Init(&valueString, value);
    create.processName = &imageString;
    create.commandLine = &commandString;
    create.userSid = sid.data();
    create.packed.ProcessId = 1000;
    op.keyName = &keyString;
    op.valueName = &valueString;
    set.dataType = 1;
    set.data = data.data();
    set.dataSize = static_cast<ULONG>(data.size());
  }
  NTSTATUS Write(USHORT id) {
    if (id == kEventCreateProcess) {
      TavsenCreateEventState state{};
      return TavsenWriteCreateProcessEvent(create, &state);
    }
    return TavsenWriteRegistrySetValueKeyEvent(&op, &set);
  }
};

void BM_SensorEventsToAnotherProcess(benchmark::State& state) {
  const auto id = static_cast<USHORT>(state.range(0));
  Driver driver;
  Inputs inputs;
  double seconds = 0;
  long received = 0;
  std::uint64_t lost = 0;
  for (auto _ : state) {
    Session session(1ull << (id - 1000));
    ConsumerProcess consumer({"--role", "consumer", std::to_string(kEvents)});
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < kEvents; ++i) inputs.Write(id);
    platform::etw::test::Drain();
    received = consumer.ReadCount();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    lost = session.Lost();
  }
  bench::ReportDelivery(state, kEvents, received, lost, seconds);
}
BENCHMARK(BM_SensorEventsToAnotherProcess)
    ->Arg(1000)
    ->Arg(1010)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// No session enables the events: each writer is one bit test.
void BM_DisabledWriter(benchmark::State& state) {
  const auto id = static_cast<USHORT>(state.range(0));
  Driver driver;
  Inputs inputs;
  for (auto _ : state) benchmark::DoNotOptimize(inputs.Write(id));
}
BENCHMARK(BM_DisabledWriter)->Arg(1000)->Arg(1010);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--role") == 0 && std::strcmp(argv[2], "consumer") == 0) {
    // The root comes from the parent through VELTA_HOST_ROOT.
    return RunConsumer(std::strtol(argv[3], nullptr, 10));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (const char* root = std::getenv("VELTA_HOST_ROOT")) std::filesystem::remove_all(root, ec);
  return 0;
}
