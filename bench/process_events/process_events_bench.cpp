// Sensor process-creation events (1000) handled per second on the trace
// thread: the process event handler sits on a tracer of the real ETW
// substitute, beside a bare consumer of the same session that only counts, so
// both see the same feed and the one that keeps up less loses more. The
// handler's messages go to a recording processor that counts them. Warm: every
// event names the same image, which the image store holds after the first;
// cold: every event names an image never seen, so the image path runs whole.
// The image provider answers from memory: file work is not measured here.
// The queued sensor handlers (file changes, registry values, image loads) sit
// on the same session the same way: their events go to their thread pool, and
// what counts is what the pool handled by the time the feed is drained (an
// event their bounded queue drops counts as not handled).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/etw_bench_support.h"
#include "bench/peer_ratio.h"
#include "platform/base/guid.h"
#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "platform/etw/etw.h"
#include "platform/etw/tdh.h"
#include "platform/etw/test_control.h"
#include "platform/registry/registry.h"
#include "tool/etw/tracer.h"
#include "velta/handlers/create_process_handler.h"
#include "velta/handlers/file_change_handler.h"
#include "velta/handlers/image_load_handler.h"
#include "velta/handlers/queued_event_context.h"
#include "velta/handlers/registry_operation_handler.h"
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

// A payload of one sensor event and how the n-th event of a feed differs
// from the others.
struct Feed {
  USHORT id = 0;
  UCHAR version = 0;
  std::vector<std::uint8_t> bytes;
  std::function<void(long n, std::vector<std::uint8_t>& bytes)> vary;
};

void UseFreshHostRoot() {
  const auto root = std::filesystem::temp_directory_path() /
                    ("velta-process-events-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  ::setenv("VELTA_HOST_ROOT", root.c_str(), 1);
  platform::SetHostRoot(root);
  platform::etw::InstallManifest(SENSOR_MANIFEST);
}

void RemoveHostRoot() {
  std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                              ("velta-process-events-bench-" + std::to_string(::getpid())));
}

// One iteration: the feed written to a session whose tracer carries the
// handler and a counter, beside a bare consumer of the same session.
// `handled` counts what the handler finished; `settle` waits until a queued
// handler has handled or dropped all it was given.
void RunSession(benchmark::State& state, const std::string& name,
                std::shared_ptr<etw::consumer> handler, Feed& feed,
                const std::function<long()>& handled, const std::function<void()>& settle) {
  auto counter = std::make_shared<Counter>();
  etw::tracer tracer(kSession, etw::tracer_mode::both);
  etw::subscription s(kSensor);
  s.MatchAnyKeyword = 0x1;
  s.consumers.push_back(handler);
  s.consumers.push_back(counter);
  tracer.turn_on(s);
  tracer.start();
  bench::BareConsumer bare(kSession, 2);

  REGHANDLE handle = 0;
  EventRegister(&kSensor, nullptr, nullptr, &handle);
  EVENT_DESCRIPTOR d{};
  d.Id = feed.id;
  d.Version = feed.version;
  d.Level = 4;
  d.Keyword = 0x1;
  const auto start = std::chrono::steady_clock::now();
  long refused = 0;
  for (long n = 0; n < kEvents; ++n) {
    feed.vary(n, feed.bytes);
    EVENT_DATA_DESCRIPTOR data;
    EventDataDescCreate(&data, feed.bytes.data(), static_cast<ULONG>(feed.bytes.size()));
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
  settle();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  tracer.turn_off();
  bare.Close();
  EventUnregister(handle);
  const long done = handled();
  const long through_bare = bare.count();
  state.SetIterationTime(seconds);
  state.counters["written"] = static_cast<double>(kEvents - refused);
  state.counters["handled_per_s"] = done / seconds;
  state.counters["bare_per_s"] = through_bare / seconds;
  state.counters["handled_share_of_bare"] =
      through_bare ? static_cast<double>(done) / static_cast<double>(through_bare) : 0;
  velta_bench::CountRatios::Instance().Add(name, static_cast<double>(done),
                                           static_cast<double>(through_bare));
}

void Run(benchmark::State& state, bool cold) {
  UseFreshHostRoot();
  for (auto _ : state) {
    BenchContext context;
    auto handler = std::make_shared<VELTA::BL::CreateProcessHandler>(context);
    Event1000 event;
    Feed feed{1000, 2, event.bytes, [&](long n, std::vector<std::uint8_t>& bytes) {
                VELTA::BL::Kernel::CreateProcessPackedData p;
                std::memcpy(&p, bytes.data() + event.packed, sizeof(p));
                p.ProcessUniqueId = 0x100000 + static_cast<std::uint64_t>(n);
                p.ProcessId = 1000 + static_cast<std::uint32_t>(n % 50000);
                if (cold) std::memcpy(p.SHA256Hash, &n, sizeof(n));
                std::memcpy(bytes.data() + event.packed, &p, sizeof(p));
              }};
    RunSession(
        state, cold ? "BM_Event1000ColdImages" : "BM_Event1000WarmImages", handler, feed,
        [&] { return static_cast<long>(context.broker.Count()); }, [] {});
  }
  RemoveHostRoot();
}

// The handler alone on this thread, records built here: its own capacity,
// without the session's delivery.
void HandlerOnly(benchmark::State& state, bool cold) {
  UseFreshHostRoot();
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
  RemoveHostRoot();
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

// ---- the queued sensor handlers --------------------------------------------------------------

constexpr long kWriters = 4000;  // processes the events come from, each under the rate limit

// Files answered from memory, as the image provider is.
class MemoryFiles : public VELTA::BL::ChangedFileProvider {
 public:
  system_audit::image_info CollectFile(const std::wstring& path, std::uint32_t,
                                       std::shared_ptr<platform::security::Token>) override {
    auto sha = FileSha256(path);
    system_audit::image_info record(path, UniqueFileId(sha, path), 100);
    record.set_image_hash_sha256(sha);
    record.set_image_hash_md5(std::vector<std::uint8_t>(16, 0x55));
    return record;
  }
  system_audit::image_info DescribeFile(const std::wstring& path) override {
    return CollectFile(path, 0, nullptr);
  }
  std::vector<std::uint8_t> FileSha256(const std::wstring& path) override {
    std::vector<std::uint8_t> out(32, 0);
    for (std::size_t i = 0; i < path.size(); ++i) out[i % 32] ^= static_cast<std::uint8_t>(path[i]);
    return out;
  }
  // No other file of a loaded image's name along its search path.
  bool RegularFileSize(const std::wstring&, std::uint64_t*) override { return false; }
  std::int32_t ZoneId(const std::wstring&) override { return 0; }
  std::uint32_t FileAttributes(const std::wstring&) override { return 0x20; }
  std::shared_ptr<platform::security::Token> OpenProcessToken(std::uint32_t, std::uint32_t* error,
                                                              bool* opened) override {
    *opened = true;
    *error = 0;
    return nullptr;
  }
};

class QueuedContext : public VELTA::BL::QueuedEventContext {
 public:
  QueuedContext() {
    broker.SetKeep(false);
    for (long n = 0; n < kWriters; ++n) {
      cache.add(std::make_shared<system_audit::runtime_process_info>(
          WriterPid(n), WriterUpid(n), L"C:\\Tools\\writer.exe", L"S-1-5-18",
          std::vector<std::uint8_t>(16, 0x11), std::vector<std::uint8_t>(32, 0x22), L"",
          0x01D0000000000000ull, 0, std::vector<std::uint8_t>{}, 0, 1, 0, 2, 0, 600, 0, L"", L"",
          std::vector<std::uint8_t>{}, 0, 0, L"", L"", std::vector<std::uint8_t>{}, L"C:\\Tools"));
    }
  }
  static std::uint32_t WriterPid(long n) { return 2000 + static_cast<std::uint32_t>(n % kWriters); }
  static std::uint64_t WriterUpid(long n) {
    return 0x700000 + static_cast<std::uint64_t>(n % kWriters);
  }

  telemetry::broker::EventProcessor& MessageBrokerProxy() override { return broker; }
  system_audit::runtime_process_cache& ProcessCache() override { return cache; }
  VELTA::BL::ImageTrackChangesStore* ImageTrackChangesDatabase() override { return &store; }
  VELTA::BL::ImageInformationProvider& ImageProvider() override { return provider; }
  std::wstring ToDosPath(const std::wstring& native) override {
    static const std::wstring kVolume = L"\\Device\\HarddiskVolume1";
    if (native.rfind(kVolume, 0) == 0) return L"C:" + native.substr(kVolume.size());
    return native;
  }
  bool ServerProfile() override { return false; }
  bool ServiceExists(const std::wstring&) override { return false; }
  std::uint32_t OwnProcessId() override { return 4242; }
  unsigned ResolveTimerMs() override { return 0; }
  VELTA::BL::ChangedFileProvider& Files() override { return files; }

  telemetry::broker::RecordingEventProcessor broker;
  system_audit::runtime_process_cache cache;
  MemoryStore store;
  MemoryProvider provider;
  MemoryFiles files;
};

// Little-endian fields of a payload in the manifest's order.
struct Fields {
  std::vector<std::uint8_t> bytes;
  Fields& raw(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
    return *this;
  }
  Fields& u16(std::uint16_t v) { return raw(&v, 2); }
  Fields& u32(std::uint32_t v) { return raw(&v, 4); }
  Fields& u64(std::uint64_t v) { return raw(&v, 8); }
  Fields& counted(std::u16string_view text) {
    u16(static_cast<std::uint16_t>(text.size()));
    for (char16_t c : text) u16(static_cast<std::uint16_t>(c));
    return *this;
  }
  Fields& binary(const std::vector<std::uint8_t>& v) {
    u32(static_cast<std::uint32_t>(v.size()));
    return raw(v.data(), v.size());
  }
};

// Puts a writer's pid and upid at their offsets in the payload.
void PutWriter(std::vector<std::uint8_t>& bytes, std::size_t pid_at, std::size_t upid_at, long n) {
  const std::uint32_t pid = QueuedContext::WriterPid(n);
  const std::uint64_t upid = QueuedContext::WriterUpid(n);
  std::memcpy(bytes.data() + pid_at, &pid, sizeof(pid));
  std::memcpy(bytes.data() + upid_at, &upid, sizeof(upid));
}

// The file times of a packed block, one tick apart.
template <class Packed>
void SetFileTimes(Packed& p) {
  p.CreationTime = 0x01D0000000000001ull;
  p.LastWriteTime = 0x01D0000000000002ull;
  p.ChangeTime = 0x01D0000000000003ull;
}

// A new file (1009): its name, two empty binaries, the packed block.
Feed NewFileFeed() {
  Fields f;
  f.counted(u"\\Device\\HarddiskVolume1\\Data\\report.docx").binary({}).binary({});
  const std::size_t packed = f.bytes.size();
  VELTA::BL::Kernel::CreateNewFilePackedData p{};
  SetFileTimes(p);
  p.FileAttributes = 0x20;
  p.FileSize = 4096;
  p.FileModificationFlags = 0x4;
  f.raw(&p, sizeof(p));
  const std::size_t pid_at =
      packed + offsetof(VELTA::BL::Kernel::CreateNewFilePackedData, RequestorProcessId);
  const std::size_t upid_at =
      packed + offsetof(VELTA::BL::Kernel::CreateNewFilePackedData, RequestorProcessUniqueId);
  return {1009, 1, f.bytes,
          [=](long n, std::vector<std::uint8_t>& b) { PutWriter(b, pid_at, upid_at, n); }};
}

// A deleted file (1016): its name, pid, upid, reason, flags.
Feed DeleteFileFeed() {
  Fields f;
  f.counted(u"\\Device\\HarddiskVolume1\\Data\\old.txt");
  const std::size_t pid_at = f.bytes.size();
  f.u32(0).u64(0).u32(0x4).u32(1).u32(1);
  return {1016, 0, f.bytes,
          [=](long n, std::vector<std::uint8_t>& b) { PutWriter(b, pid_at, pid_at + 4, n); }};
}

// A registry value set (1010): key, value, new and old data, the 48-byte block.
Feed RegistrySetFeed() {
  Fields f;
  const std::vector<std::uint8_t> data = {'n', 0, 'e', 0, 'w', 0, 0, 0};
  const std::vector<std::uint8_t> previous = {'o', 0, 'l', 0, 'd', 0, 0, 0};
  f.counted(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run")
      .counted(u"Updater")
      .binary(data)
      .binary(previous);
  f.u32(1).u32(static_cast<std::uint32_t>(data.size()));
  f.u32(2).u32(static_cast<std::uint32_t>(previous.size()));
  f.u32(0);
  const std::size_t pid_at = f.bytes.size();
  f.u32(0).u64(0);
  f.u32(7).u32(3).u32(1).u32(0);
  return {1010, 1, f.bytes,
          [=](long n, std::vector<std::uint8_t>& b) { PutWriter(b, pid_at, pid_at + 4, n); }};
}

// An image load (1002): the image's name and version texts, the packed block.
Feed ImageLoadFeed() {
  Fields f;
  f.counted(u"\\Device\\HarddiskVolume1\\App\\helper.dll")
      .counted(u"Lumetrica")
      .counted(u"Helper")
      .counted(u"1.0.0.1")
      .counted(u"helper.dll")
      .counted(u"Helper Product")
      .counted(u"1.0");
  const std::size_t packed = f.bytes.size();
  VELTA::BL::Kernel::LoadImagePackedData p{};
  std::memset(p.MD5Hash, 0x30, sizeof(p.MD5Hash));
  std::memset(p.SHA256Hash, 0x60, sizeof(p.SHA256Hash));
  SetFileTimes(p);
  p.FileSize = 5000;
  p.Characteristics = 0x0102;
  p.Subsystem = 2;
  f.raw(&p, sizeof(p));
  using Packed = VELTA::BL::Kernel::LoadImagePackedData;
  return {1002, 1, f.bytes, [=](long n, std::vector<std::uint8_t>& b) {
            PutWriter(b, packed + offsetof(Packed, CallerProcessId),
                      packed + offsetof(Packed, CallerProcessUniqueId), n);
            PutWriter(b, packed + offsetof(Packed, TargetProcessId),
                      packed + offsetof(Packed, TargetProcessUniqueId), n);
          }};
}

// Waits (up to a minute) until the handler's queue has handed over or
// dropped every event it accepted.
template <class H>
void Settle(const H& handler) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto& s = handler.Statistics();
    if (s.Handled() + s.Dropped() >= s.Received()) return;
    if (std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::yield();
  }
}

// The session manager's key as every Windows machine has it: the image load
// handler reads its safe search mode at each load.
void MakeSessionManagerKey() {
  namespace reg = platform::registry;
  HKEY key = nullptr;
  if (reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE,
                          L"System\\CurrentControlSet\\Control\\Session Manager", 0,
                          reg::KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return;
  reg::SetDwordValue(key, L"SafeDllSearchMode", 1);
  reg::RegCloseKey(key);
}

template <class H>
void RunQueued(benchmark::State& state, const std::string& name, Feed (*make)()) {
  UseFreshHostRoot();
  MakeSessionManagerKey();
  for (auto _ : state) {
    QueuedContext context;
    auto handler = std::make_shared<H>(context);
    Feed feed = make();
    RunSession(
        state, name, handler, feed,
        [&] { return static_cast<long>(handler->Statistics().Handled()); },
        [&] { Settle(*handler); });
    state.counters["messages"] = static_cast<double>(context.broker.Count());
    state.counters["dropped"] = static_cast<double>(handler->Statistics().Dropped());
    if constexpr (requires { handler->Stop(); }) handler->Stop();
  }
  RemoveHostRoot();
}

void BM_FileChangeNewFiles(benchmark::State& state) {
  RunQueued<VELTA::BL::FileChangeHandler>(state, "BM_FileChangeNewFiles", &NewFileFeed);
}
void BM_FileChangeDeletedFiles(benchmark::State& state) {
  RunQueued<VELTA::BL::FileChangeHandler>(state, "BM_FileChangeDeletedFiles", &DeleteFileFeed);
}
void BM_RegistryValueSets(benchmark::State& state) {
  RunQueued<VELTA::BL::WindowsRegistryOperationHandler3>(state, "BM_RegistryValueSets",
                                                         &RegistrySetFeed);
}
void BM_ImageLoads(benchmark::State& state) {
  RunQueued<VELTA::BL::ImageLoadHandler>(state, "BM_ImageLoads", &ImageLoadFeed);
}
BENCHMARK(BM_FileChangeNewFiles)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileChangeDeletedFiles)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegistryValueSets)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageLoads)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Events handled as a share of what the bare consumer of the same feed took.
  velta_bench::CountRatios::Instance().Print("handled of", "a bare consumer's events");
  return 0;
}
