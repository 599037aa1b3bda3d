// A process start as the driver handles it, from the create-process
// notification to the entry in the process table, for a 5 MB image: with its
// digests taken from the image's stream context (the file unchanged since it
// was last hashed) and computed afresh (the file written in between, so its
// USN no longer matches the cached one). Each iteration starts the process
// and lets it exit.
//
// Beside them, the peer: MD5 and SHA-256 of the same file read with plain
// reads and OpenSSL, the least an uncached start must spend on the file.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/peer_ratio.h"
#include "platform/base/testing/process_host_root.h"
#include "platform/fltmgr/fltkernel.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/kernel/runtime.h"
#include "platform/kernel/test_control.h"
#include "tavsen/filter/contexts.h"
#include "tavsen/hash/hash_provider.h"
#include "tavsen/kernel/system_services.h"
#include "tavsen/process/process_start.h"

namespace {

namespace k = platform::kernel;
namespace kt = platform::kernel::test;
using namespace tavsen;

constexpr size_t kImageBytes = 5 * 1024 * 1024;
const wchar_t* kImage = L"C:\\big.exe";
const char16_t* kImageNt = u"\\Device\\HarddiskVolume1\\big.exe";

void SetUpRoot() { platform::testing::UseProcessHostRoot("velta-tavsen-start-bench-"); }

// The machine with the driver's filter, process table and process road.
struct Machine {
  std::unique_ptr<k::Kernel> kernel;
  int driver = 0;
  k::PFLT_FILTER filter = nullptr;
  TavsenAlgorithmRecord md5{}, sha256{};

  Machine() {
    SetUpRoot();
    platform::fs::ResetVolumesForTesting();
    kernel = std::make_unique<k::Kernel>();
    std::ifstream in(std::string(TAVSEN_TEST_DATA) + "/pe/app64.exe", std::ios::binary);
    std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    bytes.resize(kImageBytes, 0x5A);
    platform::fs::WriteFileBytes(kImage, bytes.data(), bytes.size());
    TavsenInitInstanceList();
    k::FLT_REGISTRATION r{};
    r.Size = sizeof r;
    r.Version = k::FLT_REGISTRATION_VERSION;
    r.ContextRegistration = TavsenContextRegistration();
    r.InstanceSetupCallback = TavsenInstanceSetup;
    k::FltRegisterFilter(&driver, &r, &filter);
    k::FltStartFiltering(filter);
    ULONG dataScan = 0;
    TavsenResolveSystemServices(&dataScan);
    TavsenInitializeProcessTable();
    TavsenOpenAlgorithmRecord(0, &md5);
    TavsenOpenAlgorithmRecord(1, &sha256);
    const TavsenProcessRoadConfig config{filter, &md5, &sha256, nullptr};
    TavsenInitProcessRoad(config);
    k::PsSetCreateProcessNotifyRoutine(TavsenCreateProcessNotify, k::FALSE);
  }
  ~Machine() {
    k::PsSetCreateProcessNotifyRoutine(TavsenCreateProcessNotify, k::TRUE);
    TavsenTeardownProcessRoad();
    TavsenTeardownProcessTable();
    TavsenCloseAlgorithm(&md5);
    TavsenCloseAlgorithm(&sha256);
    k::FltUnregisterFilter(filter);
    TavsenFreeBootVolumeName();
    TavsenResetSystemServices();
    kernel.reset();
  }
};

bool StartAndExit() {
  kt::ProcessStart start;
  start.imagePath = kImageNt;
  start.commandLine = u"big.exe";
  const kt::ProcessOutcome outcome = kt::StartProcess(start);
  if (outcome.status != STATUS_SUCCESS) return false;
  return kt::ExitProcess(outcome.processId, 0) == STATUS_SUCCESS;
}

// One byte written in place: the file's USN moves on, its size stays.
void Touch(uint8_t value) {
  DWORD error = 0;
  auto file = platform::fs::File::Open(kImage, platform::fs::GENERIC_WRITE, 7,
                                       platform::fs::OPEN_EXISTING, 0, &error);
  file.Seek(static_cast<int64_t>(kImageBytes - 1), platform::fs::FILE_BEGIN);
  file.Write(&value, 1);
}

void BM_StartCachedHash(benchmark::State& state) {
  Machine machine;
  if (!StartAndExit()) state.SkipWithError("the first start failed");
  for (auto _ : state) {
    if (!StartAndExit()) state.SkipWithError("a start failed");
  }
}

void BM_StartUncachedHash(benchmark::State& state) {
  Machine machine;
  uint8_t value = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Touch(++value);
    state.ResumeTiming();
    if (!StartAndExit()) state.SkipWithError("a start failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}

void BM_OpenSslDigests(benchmark::State& state) {
  Machine machine;
  const std::string path = platform::fs::ToHostPath(kImage).string();
  std::vector<char> buffer(0x10000);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_MD_CTX* md5 = EVP_MD_CTX_new();
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    FILE* file = std::fopen(path.c_str(), "rb");
    size_t read = 0;
    while (file && (read = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
      EVP_DigestUpdate(md5, buffer.data(), read);
      EVP_DigestUpdate(sha, buffer.data(), read);
    }
    if (file) std::fclose(file);
    EVP_DigestFinal_ex(md5, digest, &length);
    EVP_DigestFinal_ex(sha, digest, &length);
    EVP_MD_CTX_free(md5);
    EVP_MD_CTX_free(sha);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}

}  // namespace

BENCHMARK(BM_StartCachedHash)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartUncachedHash)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSslDigests)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velta_bench::PeerRatioReporter reporter(true, "plain OpenSSL digests of the file");
  reporter.Compare("BM_StartUncachedHash", "BM_OpenSslDigests");
  reporter.Compare("BM_StartCachedHash", "BM_OpenSslDigests");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
