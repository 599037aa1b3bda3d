// The driver runtime's hot paths: one-pass MD5 + SHA-256 against OpenSSL EVP
// on the same buffer, CRC-32C slicing-by-8 against the byte-wise form, and
// connection-cookie operations from many threads. "ratio" lines: the
// peer's processor time over ours; for the cookies on 8 threads, the
// one-thread run's wall time per cycle over theirs (throughput gained).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "bench/peer_ratio.h"
#include "platform/kernel/runtime.h"
#include "tavsen/hash/file_hash.h"
#include "tavsen/runtime/cookie_table.h"

namespace {

std::vector<uint8_t> Data(size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  return data;
}

struct Memory {
  const std::vector<uint8_t>* data;
};

NTSTATUS ReadMemory(void* source, tavsen::ULONG64 offset, void* buffer, ULONG length, ULONG* read) {
  const auto& data = *static_cast<Memory*>(source)->data;
  *read = 0;
  if (offset >= data.size()) return STATUS_END_OF_FILE;
  size_t n = std::min<size_t>(length, data.size() - offset);
  std::memcpy(buffer, data.data() + offset, n);
  *read = static_cast<ULONG>(n);
  return STATUS_SUCCESS;
}

void BM_DriverMd5Sha256OnePass(benchmark::State& state) {
  platform::kernel::Kernel kernel;
  auto data = Data(static_cast<size_t>(state.range(0)));
  tavsen::TavsenAlgorithmRecord md5{};
  tavsen::TavsenAlgorithmRecord sha{};
  tavsen::TavsenOpenAlgorithmRecord(0, &md5);
  tavsen::TavsenOpenAlgorithmRecord(1, &sha);
  uint8_t md5Out[16];
  uint8_t shaOut[32];
  Memory source{&data};
  for (auto _ : state) {
    tavsen::TavsenHashContext contexts[2];
    tavsen::TavsenInitHashContext(&contexts[0], &md5, md5Out, 16);
    tavsen::TavsenInitHashContext(&contexts[1], &sha, shaOut, 32);
    tavsen::TavsenHashStream(contexts, 2, ReadMemory, &source);
    benchmark::DoNotOptimize(shaOut);
  }
  tavsen::TavsenCloseAlgorithm(&md5);
  tavsen::TavsenCloseAlgorithm(&sha);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DriverMd5Sha256OnePass)->Arg(1 << 20)->Arg(16 << 20);

void BM_OpenSslMd5Sha256(benchmark::State& state) {
  auto data = Data(static_cast<size_t>(state.range(0)));
  uint8_t out[64];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &length, EVP_md5(), nullptr);
    EVP_Digest(data.data(), data.size(), out + 16, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslMd5Sha256)->Arg(1 << 20)->Arg(16 << 20);

void BM_Crc32cSliced(benchmark::State& state) {
  auto data = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tavsen::TavsenCrc32c(data.data(), data.size(), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32cSliced)->Arg(4096)->Arg(1 << 20);

void BM_Crc32cBytewise(benchmark::State& state) {
  auto data = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavsen::TavsenCrc32cBytewise(data.data(), data.size(), 0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32cBytewise)->Arg(4096)->Arg(1 << 20);

// The kernel of the cookie runs, made once and ended after every run: the
// runs' worker threads end their kernel threads as they exit, which may be
// after the run's thread 0 has left it.
std::unique_ptr<platform::kernel::Kernel>& CookieKernel() {
  static std::unique_ptr<platform::kernel::Kernel> kernel;
  return kernel;
}

// Allocate, look up and free a cookie: one connection's life.
void BM_CookieCycle(benchmark::State& state) {
  if (state.thread_index() == 0) {
    if (!CookieKernel()) CookieKernel() = std::make_unique<platform::kernel::Kernel>();
    tavsen::TavsenCreateCookieTable(128);
  }
  int owner = 0;
  for (auto _ : state) {
    ULONG cookie = 0;
    if (tavsen::TavsenAllocateCookie(&owner, &cookie) != STATUS_SUCCESS) continue;
    void* value = nullptr;
    if (tavsen::TavsenLookupCookie(cookie, &value) == STATUS_SUCCESS) {
      tavsen::TavsenReleaseCookie(cookie);
    }
    tavsen::TavsenFreeCookie(cookie);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) tavsen::TavsenDestroyCookieTable();
}
BENCHMARK(BM_CookieCycle)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  velta_bench::PeerRatioReporter reporter(true, "OpenSSL EVP MD5 then SHA-256");
  for (const char* size : {"/1048576", "/16777216"}) {
    reporter.Compare(std::string("BM_DriverMd5Sha256OnePass") + size,
                     std::string("BM_OpenSslMd5Sha256") + size);
  }
  for (const char* size : {"/4096", "/1048576"}) {
    reporter.Compare(std::string("BM_Crc32cSliced") + size, std::string("BM_Crc32cBytewise") + size,
                     "the byte-wise CRC-32C");
  }
  reporter.CompareWallTime("BM_CookieCycle/real_time/threads:8",
                           "BM_CookieCycle/real_time/threads:1", "its one-thread run");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  CookieKernel().reset();
  return 0;
}
