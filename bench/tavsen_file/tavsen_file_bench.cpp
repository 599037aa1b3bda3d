// The cost the driver's file callbacks add to an open of an existing file
// (open and close, as a program reads a file): with the filter attached and
// no endpoint for opens, with an endpoint whose cacheable allow is in the
// stream's cache, and the same open on a machine without the filter.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "../peer_ratio.h"
#include "../tavsen_bench_service.h"
#include "platform/base/handle.h"
#include "platform/base/host_root.h"
#include "platform/fltmgr/file_test_control.h"
#include "platform/fltmgr/fltuser.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/kernel/test_control.h"
#include "platform/security/sid.h"
#include "tavsen/filter/file_callbacks.h"
#include "tavsen/ports/ports.h"
#include "tavsen/process/process_table.h"
#include "tavsen/runtime/cookie_table.h"
#include "tavsen/runtime/work_queue.h"

namespace {

using namespace tavsen;
namespace k = platform::kernel;
namespace kt = platform::kernel::test;
namespace fu = platform::fltuser;

// How much of the stack a Machine builds. kNoFilter skips Attach(), kFilter attaches but connects
// no service, and kFilterCachedAllow also registers an endpoint and keeps one open alive.
enum class Setup { kNoFilter, kFilter, kFilterCachedAllow };

NTSTATUS Unload(ULONG) {
  return STATUS_SUCCESS;
}

// Construction and teardown change process-wide state (the host root and the driver's tables), so
// only one Machine may exist at a time. RunOpens() keeps to this by holding it as a local.
struct Machine {
  std::filesystem::path root;
  std::unique_ptr<k::Kernel> kernel;
  std::vector<uint8_t> sid;
  int driverObject = 0;
  k::PFLT_FILTER filter = nullptr;
  bool attached = false;
  HANDLE command = nullptr;
  HANDLE message = nullptr;
  std::thread receiver;
  ULONG processId = 0;
  std::u16string image = u"\\Device\\HarddiskVolume1\\Windows\\notepad.exe";
  k::PFILE_OBJECT held = nullptr;

  explicit Machine(Setup setup) {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tavsen-file-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    ::setenv("VELTA_HOST_ROOT", root.c_str(), 1);
    // The root is set before the kernel and the volumes come up, and the directory for drive C is
    // made before the file on it is written.
    platform::SetHostRoot(root);
    std::filesystem::create_directories(root / "c");
    kernel = std::make_unique<k::Kernel>();
    platform::fs::ResetVolumesForTesting();
    const std::string content(4096, 'x');
    platform::fs::WriteFileBytes(L"C:\\report.docx", content.data(), content.size());
    if (setup != Setup::kNoFilter) Attach(setup == Setup::kFilterCachedAllow);
    processId = Track();
    if (setup == Setup::kFilterCachedAllow) {
      // An open kept across the runs keeps the stream (and its cache) alive;
      // its own open puts the cacheable allow in the cache.
      held = Open().file;
    }
  }
  // Undoes the setup from the top down. The held file is closed while the filter is still
  // attached, and both port handles are closed before the join because the receiver works on one
  // of them. Under kFilter no thread was started, so the join is skipped.
  ~Machine() {
    if (held) kt::CloseFile(held);
    if (attached) {
      platform::CloseHandle(command);
      platform::CloseHandle(message);
      if (receiver.joinable()) receiver.join();
      TavsenCloseCommunicationPorts(0);
      k::FltUnregisterFilter(filter);
      TavsenStopFileCallbacks();
      TavsenCloseCommunicationPorts(1);
      TavsenTeardownEndpointTable();
      TavsenDestroyCookieTable();
      TavsenDestroyWorkQueues();
      TavsenFreeBootVolumeName();
    }
    // Outside the branch above because Track() sets up the process table in every setup, kNoFilter
    // included.
    TavsenTeardownProcessTable();
    TavsenSetProductServiceSid(nullptr);
    // The kernel goes before its directory is deleted. A failed delete lands in ec instead of
    // throwing out of the destructor.
    kernel.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  void Attach(bool endpoint) {
    attached = true;
    // 1234 differs from the uid 1000 that Track() gives the opening process, so the opens do not
    // come from the product's own account.
    sid = platform::security::SidToBinary(platform::security::SidFromUid(1234));
    TavsenSetProductServiceSid(sid.data());
    TavsenInitInstanceList();
    k::FLT_REGISTRATION r{};
    TavsenBuildFilterRegistration(&Unload, &r);
    k::FltRegisterFilter(&driverObject, &r, &filter);
    TavsenStartFileCallbacks(filter);
    k::FltStartFiltering(filter);
    TavsenCreateWorkQueues();
    TavsenCreateCookieTable(128);
    TavsenInitEndpointTable();
    TavsenCreateCommunicationPorts(filter);
    // kFilter stops here, with both port handles null and no receiver.
    if (!endpoint) return;
    // The service's receiving thread: this thread connects and registers.
    const ULONG context[4] = {0, 512, 0, 0};
    fu::FilterConnectCommunicationPort(L"\\TavsenCommandPort", 0, nullptr, 0, nullptr, &command);
    fu::FilterConnectCommunicationPort(L"\\TavsenMessagePort", 0, context, sizeof context, nullptr,
                                       &message);
    // 40 bytes: four ULONGs at 0, zeros from 16 to 31, the name's length at 32 and the name at 36.
    // The length counts bytes, so the two UTF-16 characters of "fb" give 4, without a terminator.
    std::vector<uint8_t> registration(40, 0);
    const ULONG fixed[4] = {0, 1, 1u << TAVSEN_REQUEST_KIND_FILE_OPEN, 10000};  // cacheable
    std::memcpy(registration.data(), fixed, 16);
    const ULONG length = 4;
    std::memcpy(registration.data() + 32, &length, 4);
    std::memcpy(registration.data() + 36, u"fb", 4);
    Send(7, registration);
    const ULONG enable[4] = {1, 0, 1, 0};
    Send(34, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(enable),
                                  reinterpret_cast<const uint8_t*>(enable) + 16));
    // Must run before the constructor's own Open(), which needs a verdict from this thread to fill
    // the cache.
    receiver = std::thread([this] { Answer(); });
  }
  void Send(ULONG code, const std::vector<uint8_t>& payload) {
    velta_bench::SendTavsenCommand(command, code, payload);
  }
  void Answer() {
    velta_bench::AnswerTavsenRequests(message, TAVSEN_VERDICT_CACHEABLE | TAVSEN_VERDICT_ALLOW);
  }

  // Starts the simulated process that does the opens and enters it in the driver's process table.
  // Returns its id for Open().
  ULONG Track() {
    TavsenInitializeProcessTable();
    TavsenUpdateProcessTableState(kTableEnumerated, 0);
    kt::ProcessStart start;
    start.imagePath = image;
    start.commandLine = u"notepad.exe";
    start.identity.uid = 1000;
    start.identity.gid = 1000;
    const kt::ProcessOutcome outcome = kt::StartProcess(start);
    TavsenProcessStartRecord record;
    record.Process = outcome.process;
    record.ProcessId = outcome.processId;
    record.ProcessCreateTime = k::PsGetProcessCreateTimeQuadPart(outcome.process);
    record.ParentProcessId = 4;
    TavsenQueryProcessUniqueId(outcome.process, &record.ProcessUniqueId);
    // UNICODE_STRING lengths are in bytes: the 43 characters of the path give 86. The buffer is
    // the member string, so it outlives the record.
    record.ImageName = {static_cast<USHORT>(image.size() * 2),
                        static_cast<USHORT>(image.size() * 2), image.data()};
    TavsenProcessEntry* entry = nullptr;
    // A successful insert hands back a referenced entry. Only that reference is dropped here, and
    // the table keeps the entry.
    if (NT_SUCCESS(TavsenInsertProcessEntry(&record, &entry))) TavsenReleaseProcessEntry(entry, 1);
    return outcome.processId;
  }

  // FILE_OPEN fails on a missing file instead of creating it, so this relies on the constructor
  // having written the document. The caller closes the returned file.
  kt::FileOutcome Open() {
    kt::FileOpen open;
    open.processId = processId;
    open.path = u"C:\\report.docx";
    open.access = k::GENERIC_READ;
    open.disposition = k::FILE_OPEN;
    return kt::OpenFile(open);
  }
};

// The machine is built before the timed loop and torn down after it, so neither counts. The
// library may call this several times while it settles the iteration count, and each call builds a
// fresh machine.
void RunOpens(benchmark::State& state, Setup setup) {
  Machine machine(setup);
  for (auto _ : state) {
    const kt::FileOutcome outcome = machine.Open();
    if (outcome.status != STATUS_SUCCESS) {
      // SkipWithError does not leave the loop by itself, hence the break. There is no opened file
      // to close on this path.
      state.SkipWithError("open failed");
      break;
    }
    kt::CloseFile(outcome.file);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OpenWithoutFilter(benchmark::State& state) {
  RunOpens(state, Setup::kNoFilter);
}
void BM_OpenFilterNoEndpoint(benchmark::State& state) {
  RunOpens(state, Setup::kFilter);
}
void BM_OpenFilterCachedAllow(benchmark::State& state) {
  RunOpens(state, Setup::kFilterCachedAllow);
}
BENCHMARK(BM_OpenWithoutFilter);
BENCHMARK(BM_OpenFilterNoEndpoint);
BENCHMARK(BM_OpenFilterCachedAllow);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velta_bench::PeerRatioReporter reporter(true, "the open without the filter");
  // These names must match the registered ones exactly. The benchmarks take no arguments, so a
  // name is the bare function name with no suffix.
  reporter.Compare("BM_OpenFilterNoEndpoint", "BM_OpenWithoutFilter");
  reporter.Compare("BM_OpenFilterCachedAllow", "BM_OpenWithoutFilter");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
