// Sensor process-creation events (1000) handled per second on the trace
// thread: the process event handler sits on a tracer of the real ETW
// substitute, beside a bare consumer of the same session that only counts, so
// both see the same feed and the one that keeps up less loses more. The
// handler's messages go to a recording processor that counts them. Warm: every
// event names the same image, which the image store holds after the first;
// cold: every event names an image never seen, so the image path runs whole.
// The image provider answers from memory: file work is not measured here.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/peer_ratio.h"
#include "platform/base/guid.h"
#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "platform/etw/etw.h"
#include "platform/etw/tdh.h"
#include "platform/etw/test_control.h"
#include "tool/etw/tracer.h"
#include "velta/handlers/create_process_handler.h"
#include "velta/messages/recording_event_processor.h"

namespace {

constexpr wchar_t kSession[] = L"Velta Process Events Bench";
constexpr long kEvents = 40000;
const GUID kSensor = *platform::ParseGuid(std::string_view("c19a3967-0ac9-43da-8d44-40583258013f"));

class MemoryStore : public VELTA::BL::ImageTrackChangesStore {
 public:
  bool GetImageInfo(const std::vector<std::uint8_t>& key,
                    system_audit::image_info& record) override {
    auto it = images_.find(key);
    if (it == images_.end()) return false;
    record = it->second;
    return true;
  }
  void Update(const system_audit::image_info& record) override {
    images_[record.image_hash()] = record;
  }

 private:
  std::map<std::vector<std::uint8_t>, system_audit::image_info> images_;
};

class MemoryProvider : public VELTA::BL::ImageInformationProvider {
 public:
  std::int64_t ReadFileUsn(const std::wstring&) override { return 0x1234; }
};

class BenchContext : public VELTA::BL::ProcessEventContext {
 public:
  BenchContext() { broker.SetKeep(false); }
  telemetry::broker::EventProcessor& MessageBrokerProxy() override { return broker; }
  system_audit::runtime_process_cache& ProcessCache() override { return cache; }
  VELTA::BL::ImageTrackChangesStore* ImageTrackChangesDatabase() override { return &store; }
  VELTA::BL::ImageInformationProvider& ImageProvider() override { return provider; }

  telemetry::broker::RecordingEventProcessor broker;
  system_audit::runtime_process_cache cache;
  MemoryStore store;
  MemoryProvider provider;
};

// Event 1000's user data in the manifest's order; the packed block last.
struct Event1000 {
  std::vector<std::uint8_t> bytes;
  std::size_t packed = 0;

  Event1000() {
    auto counted = [&](std::u16string_view text) {
      put16(static_cast<std::uint16_t>(text.size()));
      for (char16_t c : text) put16(static_cast<std::uint16_t>(c));
    };
    counted(u"\\Device\\HarddiskVolume1\\Windows\\System32\\svchost.exe");
    counted(u"C:\\Windows\\System32\\svchost.exe -k netsvcs -p");
    counted(u"C:\\Windows\\System32");
    const std::uint8_t sid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
    bytes.insert(bytes.end(), sid, sid + sizeof(sid));
    put32(16);
    bytes.insert(bytes.end(), 16, 1);
    for (auto text :
         {u"Microsoft", u"Host Process", u"10.0.1", u"svchost.exe", u"Windows", u"10.0"})
      counted(text);
    counted(u"\\Device\\HarddiskVolume1\\Windows\\System32\\services.exe");
    counted(u"C:\\Windows\\System32\\services.exe");
    counted(u"");
    counted(u"");
    packed = bytes.size();
    VELTA::BL::Kernel::CreateProcessPackedData p{};
    p.ProcessId = 1000;
    p.ParentProcessId = 600;
    p.CreatingProcessId = 600;
    p.SessionId = 0;
    p.ProcessCreateTime = 0x01D0000000000000ll;
    p.FileSize = 55320;
    p.Characteristics = 0x22;
    p.Subsystem = 2;
    std::memset(p.SHA256Hash, 0x5A, sizeof(p.SHA256Hash));
    bytes.resize(packed + sizeof(p));
    std::memcpy(bytes.data() + packed, &p, sizeof(p));
  }
  VELTA::BL::Kernel::CreateProcessPackedData* block() {
    return reinterpret_cast<VELTA::BL::Kernel::CreateProcessPackedData*>(bytes.data() + packed);
  }
  void put16(std::uint16_t v) {
    bytes.insert(bytes.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
  }
  void put32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

class Counter : public etw::consumer {
 public:
  void OnEvent(const EVENT_RECORD&) override { count.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<long> count{0};
};

std::atomic<long> g_bare{0};
void BareEvent(EVENT_RECORD*) {
  g_bare.fetch_add(1, std::memory_order_relaxed);
}
ULONG BareBuffer(EVENT_TRACE_LOGFILEW*) {
  return 1;
}

void Run(benchmark::State& state, bool cold) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("velta-process-events-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  ::setenv("VELTA_HOST_ROOT", root.c_str(), 1);
  platform::SetHostRoot(root);
  platform::etw::InstallManifest(SENSOR_MANIFEST);

  for (auto _ : state) {
    BenchContext context;
    auto handler = std::make_shared<VELTA::BL::CreateProcessHandler>(context);
    auto counter = std::make_shared<Counter>();
    etw::tracer tracer(kSession, etw::tracer_mode::both);
    etw::subscription s(kSensor);
    s.MatchAnyKeyword = 0x1;
    s.consumers.push_back(handler);
    s.consumers.push_back(counter);
    tracer.turn_on(s);
    tracer.start();
    EVENT_TRACE_LOGFILEW logfile;
    logfile.LoggerName = kSession;
    logfile.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
    logfile.EventRecordCallback = &BareEvent;
    logfile.BufferCallback = &BareBuffer;
    TRACEHANDLE bare = OpenTraceW(&logfile);
    g_bare = 0;
    std::thread bare_thread([&] { ProcessTrace(&bare, 1, nullptr, nullptr); });
    platform::etw::test::WaitForConsumers(kSession, 2);

    REGHANDLE handle = 0;
    EventRegister(&kSensor, nullptr, nullptr, &handle);
    Event1000 event;
    EVENT_DESCRIPTOR d{};
    d.Id = 1000;
    d.Version = 2;
    d.Level = 4;
    d.Keyword = 0x1;
    const auto start = std::chrono::steady_clock::now();
    long refused = 0;
    for (long n = 0; n < kEvents; ++n) {
      auto* p = event.block();
      p->ProcessUniqueId = 0x100000 + static_cast<std::uint64_t>(n);
      p->ProcessId = 1000 + static_cast<std::uint32_t>(n % 50000);
      if (cold) std::memcpy(p->SHA256Hash, &n, sizeof(n));
      EVENT_DATA_DESCRIPTOR data;
      EventDataDescCreate(&data, event.bytes.data(), static_cast<ULONG>(event.bytes.size()));
      // The writer is paced by the session: a refused event is offered again,
      // so both consumers are offered the whole feed.
      int tries = 0;
      while (EventWrite(handle, &d, 1, &data) != ERROR_SUCCESS) {
        if (++tries == 10000) {
          ++refused;
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    platform::etw::test::Drain(std::chrono::seconds(120));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tracer.turn_off();
    CloseTrace(bare);
    bare_thread.join();
    EventUnregister(handle);
    const long handled = static_cast<long>(context.broker.Count());
    state.SetIterationTime(seconds);
    state.counters["written"] = static_cast<double>(kEvents - refused);
    state.counters["handled_per_s"] = handled / seconds;
    state.counters["bare_per_s"] = g_bare / seconds;
    state.counters["handled_share_of_bare"] =
        g_bare ? static_cast<double>(handled) / static_cast<double>(g_bare.load()) : 0;
    velta_bench::CountRatios::Instance().Add(cold ? "BM_Event1000ColdImages" : "BM_Event1000WarmImages",
                                             static_cast<double>(handled),
                                             static_cast<double>(g_bare.load()));
  }
  std::filesystem::remove_all(root);
}

// The handler alone on this thread, records built here: its own capacity,
// without the session's delivery.
void HandlerOnly(benchmark::State& state, bool cold) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("velta-process-events-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  ::setenv("VELTA_HOST_ROOT", root.c_str(), 1);
  platform::SetHostRoot(root);
  platform::etw::InstallManifest(SENSOR_MANIFEST);
  BenchContext context;
  VELTA::BL::CreateProcessHandler handler(context);
  Event1000 event;
  EVENT_RECORD record{};
  record.EventHeader.ProviderId = kSensor;
  record.EventHeader.EventDescriptor.Id = 1000;
  record.EventHeader.EventDescriptor.Version = 2;
  record.EventHeader.Flags = EVENT_HEADER_FLAG_64_BIT_HEADER;
  record.UserData = event.bytes.data();
  record.UserDataLength = static_cast<USHORT>(event.bytes.size());
  std::int64_t n = 0;
  for (auto _ : state) {
    auto* p = event.block();
    p->ProcessUniqueId = 0x100000 + static_cast<std::uint64_t>(n);
    if (cold) std::memcpy(p->SHA256Hash, &n, sizeof(n));
    handler.OnEvent(record);
    ++n;
  }
  state.SetItemsProcessed(n);
  state.counters["handled"] = static_cast<double>(context.broker.Count());
  std::filesystem::remove_all(root);
}

void BM_HandlerOnlyWarmImages(benchmark::State& state) {
  HandlerOnly(state, false);
}
void BM_HandlerOnlyColdImages(benchmark::State& state) {
  HandlerOnly(state, true);
}
BENCHMARK(BM_HandlerOnlyWarmImages)->Iterations(20000);
BENCHMARK(BM_HandlerOnlyColdImages)->Iterations(20000);

void BM_Event1000WarmImages(benchmark::State& state) {
  Run(state, false);
}
void BM_Event1000ColdImages(benchmark::State& state) {
  Run(state, true);
}
BENCHMARK(BM_Event1000WarmImages)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Event1000ColdImages)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Events handled as a share of what the bare consumer of the same feed took.
  velta_bench::CountRatios::Instance().Print("handled of", "a bare consumer's events");
  return 0;
}
