// The driver's verdict path: a file-open request to one endpoint of the
// service that answers at once (the driver's send, the port, the receiving
// thread, the reply), and the decision of an open whose verdict is cached,
// which must allocate nothing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "../tavsen_bench_service.h"
#include "platform/base/handle.h"
#include "platform/base/host_root.h"
#include "platform/fltmgr/fltkernel.h"
#include "platform/fltmgr/fltuser.h"
#include "platform/kernel/runtime.h"
#include "platform/security/sid.h"
#include "tavsen/ports/verdicts.h"
#include "tavsen/runtime/cookie_table.h"

namespace {

// Allocations counted while `t_counting` is set on the thread.
thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
// Every allocation (the kernel pool's and operator new's) ends in malloc.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* malloc(std::size_t size) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
#endif

namespace {

using namespace tavsen;
namespace k = platform::kernel;
namespace fu = platform::fltuser;

struct Driver {
  std::filesystem::path root;
  std::unique_ptr<k::Kernel> kernel;
  std::vector<uint8_t> sid;
  int driverObject = 0;
  k::PFLT_FILTER filter = nullptr;
  HANDLE command = nullptr;
  HANDLE message = nullptr;
  std::thread receiver;
  k::UNICODE_STRING image{}, file{};
  UCHAR md5[16] = {};
  UCHAR sha[32] = {};
  TavsenFileOpenFacts facts{};

  Driver() {
    char pattern[] = "/tmp/tavsen-verdict-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    ::setenv("VELTA_HOST_ROOT", root.c_str(), 1);
    platform::SetHostRoot(root);
    kernel = std::make_unique<k::Kernel>();
    sid = platform::security::SidToBinary(platform::security::SidFromUid(1234));
    TavsenSetProductServiceSid(sid.data());
    k::FLT_REGISTRATION r{};
    r.Size = sizeof r;
    r.Version = k::FLT_REGISTRATION_VERSION;
    k::FltRegisterFilter(&driverObject, &r, &filter);
    TavsenCreateCookieTable(128);
    TavsenInitEndpointTable();
    TavsenCreateCommunicationPorts(filter);
    // The service's receiving thread: this thread connects and registers.
    const ULONG context[4] = {0, 512, 0, 0};
    fu::FilterConnectCommunicationPort(L"\\TavsenCommandPort", 0, nullptr, 0, nullptr, &command);
    fu::FilterConnectCommunicationPort(L"\\TavsenMessagePort", 0, context, sizeof context, nullptr,
                                       &message);
    Send(7, Registration());
    const ULONG enable[4] = {1, 0, 1, 0};
    Send(34, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(enable),
                                  reinterpret_cast<const uint8_t*>(enable) + 16));
    receiver = std::thread([this] { Answer(); });
    k::RtlInitUnicodeString(&image, u"\\Device\\HarddiskVolume1\\Windows\\notepad.exe");
    k::RtlInitUnicodeString(&file, u"\\Device\\HarddiskVolume1\\Users\\a\\report.docx");
    facts.processId = 1000;
    facts.imageName = &image;
    facts.md5 = md5;
    facts.sha256 = sha;
    facts.fileName = &file;
    facts.sid = {sid.data(), static_cast<ULONG>(sid.size())};
  }
  ~Driver() {
    platform::CloseHandle(command);
    platform::CloseHandle(message);
    receiver.join();
    TavsenCloseCommunicationPorts(0);
    k::FltUnregisterFilter(filter);
    TavsenCloseCommunicationPorts(1);
    TavsenTeardownEndpointTable();
    TavsenDestroyCookieTable();
    TavsenSetProductServiceSid(nullptr);
    kernel.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  static std::vector<uint8_t> Registration() {
    std::vector<uint8_t> p(40, 0);
    const ULONG fixed[4] = {0, 1, 4, 10000};  // cacheable, file opens
    std::memcpy(p.data(), fixed, 16);
    const ULONG length = 4;
    std::memcpy(p.data() + 32, &length, 4);
    std::memcpy(p.data() + 36, u"vb", 4);
    return p;
  }
  void Send(ULONG code, const std::vector<uint8_t>& payload) {
    velta_bench::SendTavsenCommand(command, code, payload);
  }
  void Answer() { velta_bench::AnswerTavsenRequests(message, TAVSEN_VERDICT_ALLOW); }
};

void BM_FileOpenRoundTrip(benchmark::State& state) {
  Driver driver;
  long allocations = 0;
  for (auto _ : state) {
    TavsenVerdictState verdict{};
    const long before = g_allocations.load();
    t_counting = true;
    const bool allowed = TavsenBuildFileOpenRequest(driver.facts, &verdict);
    t_counting = false;
    allocations += g_allocations.load() - before;
    if (!allowed || verdict.verdict != 2) {
      state.SkipWithError("no verdict");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // The request and the port's copies: shows the counter counts.
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FileOpenRoundTrip)->UseRealTime();

void BM_CachedAllowDecision(benchmark::State& state) {
  Driver driver;
  // Raw storage: the init and clean-up routines construct and destroy it.
  alignas(TavsenStreamContext) unsigned char storage[sizeof(TavsenStreamContext)];
  TavsenStreamContext& stream = *reinterpret_cast<TavsenStreamContext*>(storage);
  TavsenInitStreamContext(&stream, nullptr, 0, 1);
  stream.verdicts[2].verdict = TAVSEN_VERDICT_ALLOW;
  stream.verdicts[2].generation = TavsenKindRevision(2);
  long allocations = 0;
  for (auto _ : state) {
    TavsenVerdictState verdict{};
    verdict.slot = &stream.verdicts[2];
    const long before = g_allocations.load();
    t_counting = true;
    const bool allowed = TavsenBuildFileOpenRequest(driver.facts, &verdict);
    t_counting = false;
    allocations += g_allocations.load() - before;
    if (!allowed || !(verdict.flags & kVerdictFromCache)) {
      state.SkipWithError("not a cache hit");
      break;
    }
  }
  state.counters["allocations"] = benchmark::Counter(static_cast<double>(allocations));
  if (allocations != 0) state.SkipWithError("a cache hit allocated");
  TavsenStreamContextCleanup(&stream, k::FLT_STREAM_CONTEXT);
}
BENCHMARK(BM_CachedAllowDecision);

}  // namespace
