// The product event writers beside a bare EventWrite of the same descriptor
// and data items: event 33 while no session listens (the writer's enable-bit
// test against the event API's own), event 4 while the product session
// consumes (the writer adds the bit test, the encoding and the activity id).
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>

#include "bench/etw_bench_support.h"
#include "bench/peer_ratio.h"
#include "platform/base/guid.h"
#include "platform/base/testing/process_host_root.h"
#include "platform/base/text.h"
#include "platform/etw/etw.h"
#include "platform/etw/tdh.h"
#include "tool/etw/tracer.h"
#include "velta/etw/product_session.h"
#include "velta/eventnotifier/event_catalogue.h"
#include "velta/eventnotifier/event_notifier.h"

namespace {

using namespace VELTA::BL;

// Times two product events, each written through the notifier and then straight through EventWrite
// with data items prepared beforehand. main installs the manifest, starts the notifier and checks
// its session before it registers the bare handle under the same provider. The task state pair
// needs that session listening and drains it after each burst; the restored pair stops it first.
// The order in which the benchmarks are registered therefore matters.
std::unique_ptr<EventNotifier> g_notifier;
// A registration of its own for the provider, zero until main fills it. The bare side writes
// through this handle and never through the notifier.
REGHANDLE g_bare = 0;

const TaskStateChangedRecord kTask{1700000000,
                                   L"HOST\\admin",
                                   3,
                                   L"{6F1D8C2A-0B3E-4A5F-9C7D-112233445566}",
                                   L"{00000000-0000-0000-0000-0000000000AA}",
                                   L"Scan",
                                   0x1006,
                                   9,
                                   3,
                                   4,
                                   2};
const QuarantineObjectRecord kRestored{L"C:\\Users\\u\\Downloads\\file.exe", 42,
                                       L"{11111111-2222-3333-4444-555555555555}"};

// The bare side's data items, encoded once: what a caller holding UTF-16
// already would pass.
struct BareItems {
  std::array<std::u16string, 5> texts;
  // One 64-bit slot for each number, whatever width the event gives it; the item's size decides
  // how many bytes are sent.
  std::array<std::uint64_t, 6> numbers{};
  std::array<EVENT_DATA_DESCRIPTOR, 11> items{};
  // How many of the 11 items are in use: 11 for the task event, 3 for the restored one.
  ULONG count = 0;
};

// Describes n bytes at p without copying them, so the memory must still be there when EventWrite
// reads it.
EVENT_DATA_DESCRIPTOR Item(const void* p, std::size_t n) {
  EVENT_DATA_DESCRIPTOR d{};
  d.Ptr = reinterpret_cast<ULONGLONG>(p);
  d.Size = static_cast<ULONG>(n);
  return d;
}

// Adds the terminating zero to the text itself so that size() counts it: "Scan" becomes 5 units,
// and the item is 10 bytes.
std::u16string Z(const std::wstring& w) {
  auto u = platform::ToUtf16(w);
  u.push_back(u'\0');
  return u;
}

BareItems& TaskItems() {
  static BareItems b = [] {
    BareItems b;
    // The fifth text stays empty and no item refers to it.
    b.texts = {Z(kTask.user_name), Z(kTask.rtid), Z(kTask.ptid), Z(kTask.task_name), u""};
    b.numbers = {static_cast<std::uint64_t>(kTask.local_time),
                 kTask.reason,
                 kTask.task_type,
                 kTask.task_state,
                 kTask.prev_task_state,
                 kTask.task_category};
    const std::uint64_t& version = kTask.settings_version;
    // The order here is the order of the event's fields, not that of texts or numbers. A 4-byte
    // item over a 64-bit slot sends its low half on a little-endian machine: a slot holding 3
    // starts with 03 00 00 00.
    b.items = {Item(b.texts[0].data(), b.texts[0].size() * 2),
               Item(&b.numbers[0], 8),
               Item(&b.numbers[1], 4),
               Item(b.texts[1].data(), b.texts[1].size() * 2),
               Item(b.texts[2].data(), b.texts[2].size() * 2),
               Item(b.texts[3].data(), b.texts[3].size() * 2),
               Item(&b.numbers[2], 4),
               Item(&b.numbers[3], 4),
               Item(&b.numbers[4], 4),
               Item(&b.numbers[5], 4),
               Item(&version, 8)};
    b.count = 11;
    return b;
  }();
  return b;
}

// Fills only the first three items, in the order name, id, uuid; the rest stay zero and count
// keeps them from being sent.
BareItems& RestoredItems() {
  static BareItems b = [] {
    BareItems b;
    b.texts[0] = Z(kRestored.file_name);
    b.texts[1] = Z(kRestored.object_uuid);
    b.numbers[0] = kRestored.object_id;
    b.items[0] = Item(b.texts[0].data(), b.texts[0].size() * 2);
    b.items[1] = Item(&b.numbers[0], 8);
    b.items[2] = Item(b.texts[1].data(), b.texts[1].size() * 2);
    b.count = 3;
    return b;
  }();
  return b;
}

// With a session listening, writes go in bursts the session's buffers hold,
// and the session is drained between bursts (untimed): a write refused for
// a full backlog costs next to nothing and would flatter whichever side
// writes faster.
constexpr int kBurst = 256;

// Call it only inside the timed loop, since it stops the clock for the drain and starts it again.
void Drained(benchmark::State& state) {
  state.PauseTiming();
  platform::etw::test::Drain();
  state.ResumeTiming();
}

void BM_TaskStateWriter(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) g_notifier->WriteTaskStateChanged(kTask);
    Drained(state);
  }
  // One iteration is a whole burst of 256 writes, so the time shown per iteration is for 256
  // events and the item rate is for one.
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_TaskStateBare(benchmark::State& state) {
  // Looked up once, outside the loop, so that the bare side pays for the write alone.
  const EVENT_DESCRIPTOR d = product_events::DescriptorOf(*product_events::FindEvent(4));
  auto& b = TaskItems();
  std::int64_t refused = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i)
      refused += EventWrite(g_bare, &d, b.count, b.items.data()) != 0;
    Drained(state);
  }
  // A total over all iterations. Anything above zero means that some writes did not reach the
  // session and the bare time is flattered.
  state.counters["refused"] = static_cast<double>(refused);
  state.SetItemsProcessed(state.iterations() * kBurst);
}

// From here on no session listens.
void StopProductSession() {
  bench::PropertiesBlock block;
  // ControlTraceW takes the place for the session's name as a byte offset from the start of the
  // properties.
  block.props.LoggerNameOffset = offsetof(bench::PropertiesBlock, name);
  // With a zero handle the session is found by its name. The result is not read, because each
  // later call finds the session already stopped.
  ControlTraceW(0, kProductSessionName, &block.props, EVENT_TRACE_CONTROL_STOP);
  platform::etw::test::Drain();
}

void BM_RestoredWriter(benchmark::State& state) {
  // Runs ahead of the timed loop, and in both restored benchmarks, so either can be run without
  // the other.
  StopProductSession();
  for (auto _ : state) g_notifier->WriteQuarantineObjectRestored(kRestored);
  state.SetItemsProcessed(state.iterations());
}

void BM_RestoredBare(benchmark::State& state) {
  StopProductSession();
  const EVENT_DESCRIPTOR d = product_events::DescriptorOf(*product_events::FindEvent(33));
  auto& b = RestoredItems();
  // DoNotOptimize keeps the returned status in use, as nothing else reads it.
  for (auto _ : state) benchmark::DoNotOptimize(EventWrite(g_bare, &d, b.count, b.items.data()));
  state.SetItemsProcessed(state.iterations());
}

// Benchmarks run in the order of registration. The task state pair must stay first, since nothing
// starts the session again once a restored benchmark has stopped it.
BENCHMARK(BM_TaskStateWriter);
BENCHMARK(BM_TaskStateBare);
BENCHMARK(BM_RestoredWriter);
BENCHMARK(BM_RestoredBare);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  platform::testing::UseProcessHostRoot("product-events-bench-");
  if (platform::etw::InstallManifest(VELTA_MANIFEST) != 0) return 1;
  g_notifier = std::make_unique<EventNotifier>();
  // Without a running session the task state pair would time writes that nobody consumes, so the
  // run ends here.
  if (!g_notifier->SessionRunning()) return 1;
  if (EventRegister(&kProductProviderGuid, nullptr, nullptr, &g_bare) != 0) return 1;
  velta_bench::PeerRatioReporter reporter(true, "a bare EventWrite");
  reporter.Compare("BM_TaskStateWriter", "BM_TaskStateBare");
  reporter.Compare("BM_RestoredWriter", "BM_RestoredBare");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  EventUnregister(g_bare);
  // Dropped here rather than with the other globals after main returns.
  g_notifier.reset();
  return 0;
}
