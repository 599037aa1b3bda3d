// Events per second through an etw::tracer beside a bare consumer of the host's
// ETW on the same session in the same run. The tracer has 20 subscriptions
// over 3 providers; every subscription counts its events and one per provider
// reads five properties through the extractor. Three providers of this
// process write as fast as they can; both consumers see the same feed, so
// the one that keeps up less loses more events. Reported: events delivered
// per second to each and the tracer's share of the bare rate (goal >= 70 %).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/etw_bench_support.h"
#include "bench/peer_ratio.h"
#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "platform/etw/etw.h"
#include "platform/etw/tdh.h"
#include "platform/etw/test_control.h"
#include "tool/etw/extractor.h"
#include "tool/etw/tracer.h"

namespace {

// Sets up a scratch host root with a manifest once, then plays a full round per iteration:
// subscribe and start the tracer, attach the bare consumer, write 300000 events from one thread in
// turn over three providers, drain, and compare the two counts. The event layout lives in three
// places that must agree: the manifest's template, the descriptors filled in the write loop and
// the property names the reader extracts. Both consumers have to be on the session before the
// first write, and the drain has to come before the counts are read. The ratios gather in a
// process-wide CountRatios that main prints last.
constexpr wchar_t kSession[] = L"Velta Tracer Bench";
constexpr long kEvents = 300000;

// Only the first field varies, 0x6e7a0000 to 0x6e7a0002 for i from 0 to 2. Manifest, subscriptions
// and registrations all take their GUIDs from here, so they name the same providers.
GUID ProviderGuid(int i) {
  return GUID{0x6e7a0000u + static_cast<unsigned>(i), 0x1111, 0x4222,
              {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
}

std::string Manifest() {
  std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<instrumentationManifest xmlns="http://schemas.microsoft.com/win/2004/08/events"
    xmlns:win="http://manifests.microsoft.com/win/2004/08/windows/events"><instrumentation><events>)";
  for (int i = 0; i < 3; ++i) {
    text += "<provider name=\"Velta-Bench-" + std::to_string(i) + "\" guid=\"" +
            platform::FormatGuidA(ProviderGuid(i)) + R"(" symbol="B">
      <templates><template tid="T">
        <data name="ProcessId" inType="win:UInt32"/>
        <data name="ThreadId" inType="win:UInt32"/>
        <data name="Flags" inType="win:HexInt32"/>
        <data name="Image" inType="win:UnicodeString"/>
        <data name="Start" inType="win:UInt64"/>
      </template></templates>
      <events><event value="1" template="T"/></events></provider>)";
  }
  return text + "</events></instrumentation></instrumentationManifest>";
}

class Counter : public etw::consumer {
 public:
  void OnEvent(const EVENT_RECORD&) override { count.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<long> count{0};
};

class Reader : public etw::consumer {
 public:
  void OnEvent(const EVENT_RECORD& record) override {
    etw::event e(record);
    etw::extractor x(e);
    sum += x.extract<std::uint32_t>(L"ProcessId");
    sum += x.extract<std::uint32_t>(L"ThreadId");
    sum += x.extract<std::uint32_t>(L"Flags");
    sum += x.extract<std::wstring>(L"Image").size();
    sum += x.extract<std::uint64_t>(L"Start");
    // Counted last, so an event whose extraction throws adds nothing to the tracer's total.
    count.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<long> count{0};
  std::uint64_t sum = 0;
};

void BM_TracerBesideBareConsumer(benchmark::State& state) {
  const auto root =
      std::filesystem::temp_directory_path() / ("velta-etw-tracer-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  ::setenv("VELTA_HOST_ROOT", root.c_str(), 1);
  platform::SetHostRoot(root);
  const auto manifest = root / "bench.man";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before TdhLoadManifest gets its path.
  std::ofstream(manifest) << Manifest();
  const std::wstring manifest_path = platform::Utf8ToWide(manifest.string());
  TdhLoadManifest(manifest_path.c_str());

  for (auto _ : state) {
    etw::tracer tracer(kSession, etw::tracer_mode::both);
    std::vector<std::shared_ptr<Counter>> counters;
    std::vector<std::shared_ptr<Reader>> readers;
    for (int i = 0; i < 20; ++i) {
      etw::subscription s(ProviderGuid(i % 3));
      s.tag = "Subscription" + std::to_string(i);
      // The same bit the write loop sets for this provider, so a provider's events carry the
      // keyword its subscriptions ask for.
      s.MatchAnyKeyword = 1ull << (i % 3);
      auto counter = std::make_shared<Counter>();
      counters.push_back(counter);
      s.consumers.push_back(counter);
      // Subscriptions 0, 1 and 2 cover the three providers once each, so the readers' counts add
      // up to one per delivered event. A reader on all 20 would count an event six or seven times
      // and spoil the comparison with the bare count.
      if (i < 3) {
        auto reader = std::make_shared<Reader>();
        readers.push_back(reader);
        s.consumers.push_back(reader);
      }
      tracer.turn_on(s);
    }
    tracer.start();
    // Waits for two consumers, the tracer and itself, so neither misses the start of the feed.
    bench::BareConsumer bare(kSession, 2);

    REGHANDLE handles[3];
    for (int i = 0; i < 3; ++i) {
      const GUID g = ProviderGuid(i);
      EventRegister(&g, nullptr, nullptr, &handles[i]);
    }
    const std::u16string image = u"C:\\Windows\\System32\\svchost.exe";
    const auto start = std::chrono::steady_clock::now();
    long refused = 0;
    for (long n = 0; n < kEvents; ++n) {
      const int p = static_cast<int>(n % 3);
      EVENT_DESCRIPTOR d;
      d.Id = 1;
      d.Level = 4;
      d.Keyword = 1ull << p;
      std::uint32_t pid = static_cast<std::uint32_t>(n), tid = 7, flags = 0x10;
      std::uint64_t when = static_cast<std::uint64_t>(n);
      EVENT_DATA_DESCRIPTOR data[5];
      // A descriptor holds the address of the value, not a copy, so these locals must live until
      // EventWrite returns.
      EventDataDescCreate(&data[0], &pid, 4);
      EventDataDescCreate(&data[1], &tid, 4);
      EventDataDescCreate(&data[2], &flags, 4);
      // The size is in bytes and includes the terminator that ends a UnicodeString field: 31
      // characters give (31 + 1) * 2 = 64.
      EventDataDescCreate(&data[3], image.c_str(), static_cast<ULONG>((image.size() + 1) * 2));
      EventDataDescCreate(&data[4], &when, 8);
      if (EventWrite(handles[p], &d, 5, data) != ERROR_SUCCESS) ++refused;
    }
    // Inside the timed span, so the rates cover delivery as well as writing.
    platform::etw::test::Drain(std::chrono::seconds(60));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long through_tracer = 0;
    for (auto& r : readers) through_tracer += r->count;
    const long through_bare = bare.count();
    state.SetIterationTime(seconds);
    state.counters["written"] = static_cast<double>(kEvents - refused);
    state.counters["bare_events_per_s"] = through_bare / seconds;
    state.counters["tracer_events_per_s"] = through_tracer / seconds;
    // Zero when the bare consumer got nothing, which avoids a division by zero. With 210000 events
    // against 300000 the share is 0.7.
    state.counters["tracer_share_of_bare"] =
        through_bare ? static_cast<double>(through_tracer) / static_cast<double>(through_bare) : 0;
    velta_bench::CountRatios::Instance().Add("BM_TracerBesideBareConsumer",
                                             static_cast<double>(through_tracer),
                                             static_cast<double>(through_bare));
    for (auto h : handles) EventUnregister(h);
    tracer.turn_off();
    // Joins the counting thread; the destructor's own Close then finds nothing to join and
    // returns.
    bare.Close();
  }
  TdhUnloadManifest(manifest_path.c_str());
  std::filesystem::remove_all(root);
}
// Manual time keeps the setup and teardown of each round out of the reported time.
BENCHMARK(BM_TracerBesideBareConsumer)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Events through the tracer as a share of the bare consumer's of the same feed.
  velta_bench::CountRatios::Instance().Print("delivered of", "a bare consumer's events");
  return 0;
}
