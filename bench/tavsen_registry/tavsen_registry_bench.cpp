// What the registry monitor adds to a value write: one set value through
// the registry callback (its pre- and post-notification, as the kernel
// delivers them on build 3790) per operation, with events 1010-1014
// disabled (one bit test) and enabled, and with CapturePreviousValueData off
// and on (on: the previous value is read back from the registry and compared).
// The key's name comes from the monitor's cache after the first operation.
// Beside them, the plain write of the same value.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/etw_bench_support.h"
#include "bench/peer_ratio.h"
#include "platform/base/testing/process_host_root.h"
#include "platform/etw/etw.h"
#include "platform/kernel/process.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/runtime.h"
#include "platform/kernel/test_control.h"
#include "platform/security/sid.h"
#include "tavsen/events/sensor_events.h"
#include "tavsen/kernel/system_services.h"
#include "tavsen/parameters/parameters.h"
#include "tavsen/process/process_table.h"
#include "tavsen/registry/registry_monitor.h"

namespace {

namespace k = platform::kernel;
namespace test = platform::kernel::test;
using namespace tavsen;

constexpr wchar_t kSession[] = L"Tavsen Registry Bench Session";
constexpr ULONG kRegistryKeywords = 0x7C00;
const std::u16string kKey = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Bench";
const std::u16string kImage = u"\\Device\\HarddiskVolume1\\writer.exe";

// The simulated kernel with the sensor provider, the process table (one
// tracked writer process) and the registry monitor.
struct Driver {
  Driver() {
    platform::testing::UseProcessHostRoot("velta-tavsen-registry-bench-");
    kernel = std::make_unique<k::Kernel>();
    sid = platform::security::SidToBinary(platform::security::ServiceSid(L"velta"));
    TavsenSetProductServiceSid(sid.data());
    TavsenStartSensorProvider();
    ULONG dataScan = 0;
    TavsenResolveSystemServices(&dataScan);
    TavsenInitializeProcessTable();
    TavsenUpdateProcessTableState(kTableEnumerated, 0);
    TavsenInitializeRegistryMonitor();

    test::ProcessStart start;
    start.parentId = 4;
    start.imagePath = kImage;
    auto outcome = test::StartProcess(start);
    TavsenProcessStartRecord record;
    record.Process = outcome.process;
    record.ProcessId = outcome.processId;
    record.ProcessCreateTime = k::PsGetProcessCreateTimeQuadPart(outcome.process);
    record.ParentProcessId = 4;
    TavsenQueryProcessUniqueId(outcome.process, &record.ProcessUniqueId);
    record.ImageName = {static_cast<USHORT>(kImage.size() * 2),
                        static_cast<USHORT>(kImage.size() * 2),
                        const_cast<char16_t*>(kImage.data())};
    TavsenProcessEntry* entry = nullptr;
    TavsenInsertProcessEntry(&record, &entry);
    if (entry) TavsenReleaseProcessEntry(entry, 1);
    test::CreateKey(outcome.processId, kKey);
    test::SetValue(outcome.processId, kKey, u"Counter", k::REG_DWORD, {0, 0, 0, 0});

    UNICODE_STRING name;
    k::RtlInitUnicodeString(&name, kKey.c_str());
    k::OBJECT_ATTRIBUTES attributes;
    k::InitializeObjectAttributes(&attributes, &name,
                                  k::OBJ_KERNEL_HANDLE | k::OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    k::ZwOpenKey(&keyHandle, k::KEY_ALL_ACCESS, &attributes);
    k::ObReferenceObjectByHandle(keyHandle, 0, k::CmKeyObjectType, k::KernelMode, &keyObject,
                                 nullptr);
    k::PsLookupThreadByThreadId(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(outcome.threadId)),
                                &thread);
  }
  std::unique_ptr<k::Kernel> kernel;
  std::vector<std::uint8_t> sid;
  HANDLE keyHandle = nullptr;
  PVOID keyObject = nullptr;
  k::PETHREAD thread = nullptr;
};

Driver& TheDriver() {
  static Driver* driver = new Driver();  // lives until the program exits
  return *driver;
}

// A real-time session enabling events 1010-1014 (no consumer: the session
// counts what it cannot deliver).
struct Session {
  Session() {
    bench::PropertiesBlock stop, start;
    ControlTraceW(0, kSession, &stop.props, EVENT_TRACE_CONTROL_STOP);
    StartTraceW(&handle, kSession, &start.props);
    EnableTraceEx2(handle, &kTavsenDataProviderId, 1, 4, kRegistryKeywords, 0, 5000, nullptr);
  }
  ~Session() {
    bench::PropertiesBlock block;
    ControlTraceW(handle, nullptr, &block.props, EVENT_TRACE_CONTROL_STOP);
  }
  TRACEHANDLE handle = 0;
};

// Runs `write` with the next value (never the stored one: every write counts
// as a change) once per iteration, on the driver's thread in user mode.
template <class Write>
void WriteValues(benchmark::State& state, Write write) {
  Driver& driver = TheDriver();
  std::u16string valueName = u"Counter";
  UNICODE_STRING name;
  k::RtlInitUnicodeString(&name, valueName.c_str());
  ULONG value = 0;
  k::KsimScopedContext context(driver.thread, k::UserMode);
  for (auto _ : state) {
    ++value;
    if (!write(driver, name, value)) {
      state.SkipWithError("the value could not be written");
      break;
    }
  }
}

// Args: events enabled, CapturePreviousValueData.
void BM_SetValueThroughCallback(benchmark::State& state) {
  const bool events = state.range(0) != 0;
  const bool capture = state.range(1) != 0;
  std::unique_ptr<Session> session;
  if (events) session = std::make_unique<Session>();
  const ULONG64 saved = *TavsenConfigFlags();
  *TavsenConfigFlags() = capture ? (saved | kConfigCapturePreviousValueData)
                                 : (saved & ~kConfigCapturePreviousValueData);
  WriteValues(state, [](Driver& d, UNICODE_STRING& name, ULONG& value) {
    k::REG_SET_VALUE_KEY_INFORMATION info{d.keyObject, &name, 0, k::REG_DWORD, &value, 4};
    TavsenRegistryCallback(nullptr, reinterpret_cast<PVOID>(ULONG_PTR{k::RegNtPreSetValueKey}),
                           &info);
    k::REG_POST_OPERATION_INFORMATION post{d.keyObject, STATUS_SUCCESS, &info};
    TavsenRegistryCallback(nullptr, reinterpret_cast<PVOID>(ULONG_PTR{k::RegNtPostSetValueKey}),
                           &post);
    return true;
  });
  *TavsenConfigFlags() = saved;
  state.SetItemsProcessed(state.iterations());
  state.counters["events"] = events;
  state.counters["capture"] = capture;
}
BENCHMARK(BM_SetValueThroughCallback)
    ->ArgNames({"events", "capture"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1});

// The peer: the value write itself (ZwSetValueKey of the same key, value and
// type, no session, so no callback is registered), what the monitor's two
// notifications are added to.
void BM_PlainSetValue(benchmark::State& state) {
  WriteValues(state, [](Driver& d, UNICODE_STRING& name, ULONG& value) {
    return k::ZwSetValueKey(d.keyHandle, &name, 0, k::REG_DWORD, &value, 4) == STATUS_SUCCESS;
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainSetValue);

}  // namespace

// "ratio" lines: a plain write's time over the monitor's notifications of one.
int main(int argc, char** argv) {
  velta_bench::PeerRatioReporter reporter(true, "a plain value write (ZwSetValueKey)");
  for (const char* args : {"events:0/capture:0", "events:0/capture:1", "events:1/capture:0",
                           "events:1/capture:1"}) {
    reporter.Compare(std::string("BM_SetValueThroughCallback/") + args, "BM_PlainSetValue");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
