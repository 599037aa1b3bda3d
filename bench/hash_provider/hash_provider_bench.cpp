// File hashing throughput of both providers (SHA-256 and MD5 of 1 and 100 MiB
// files, and 4 KiB files per second at 1 and 8 threads), beside OpenSSL EVP
// over the same bytes in memory (each file row's "ratio" line: EVP's time
// over the provider's, processor time).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/peer_ratio.h"
#include "platform/base/testing/host_root_test.h"
#include "tool/trustee_provider/bcrypt_crypto_provider.h"
#include "tool/trustee_provider/openssl_crypto_provider.h"

namespace {

using tool::crypt::algorithm_provider;

struct Fixture {
  // Declared first so that it is constructed before the providers and before the constructor body
  // writes below its path.
  platform::testing::ScopedHostRoot root;
  std::shared_ptr<algorithm_provider> cng = std::make_shared<tool::crypt::bcrypt_provider>();
  std::shared_ptr<algorithm_provider> ssl = std::make_shared<tool::crypt::openssl_provider>();
  std::vector<unsigned char> bytes;

  Fixture() {
    std::mt19937 rng(1);
    // 104,857,600 bytes, the largest size written. Write takes a prefix of this buffer, so no file
    // may be larger.
    bytes.resize(100u << 20);
    for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    std::filesystem::create_directories(root.path() / "c");
    Write("f1.bin", 1u << 20);
    Write("f100.bin", 100u << 20);
    for (int i = 0; i < 64; ++i) Write("small" + std::to_string(i) + ".bin", 4096);
  }
  void Write(const std::string& name, std::size_t size) {
    std::ofstream(root.path() / "c" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
  }
};

Fixture& Shared() {
  // Initialisation of a local static runs once even when eight threads arrive together. The
  // fixture is never deleted, so references to it stay valid until exit.
  static Fixture* fixture = new Fixture;
  return *fixture;
}

algorithm_provider& Provider(int which) {
  return which == 0 ? *Shared().cng : *Shared().ssl;
}

std::wstring BigFile(std::int64_t mib) {
  // Any size but 1 selects the 100 MiB file, so a new size in ArgsProduct needs its own file and
  // branch, or the byte rate would be wrong.
  return mib == 1 ? L"C:\\f1.bin" : L"C:\\f100.bin";
}

void BM_FileSha256(benchmark::State& state) {
  // Fetched before the loop, so building the fixture on first use is not timed.
  auto& provider = Provider(static_cast<int>(state.range(0)));
  const std::wstring path = BigFile(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(provider.file_sha256(path));
  state.SetBytesProcessed(state.iterations() * (state.range(1) << 20));
  state.SetLabel(state.range(0) == 0 ? "cng" : "openssl");
}
BENCHMARK(BM_FileSha256)->ArgsProduct({{0, 1}, {1, 100}})->Unit(benchmark::kMillisecond);

void BM_FileMd5(benchmark::State& state) {
  auto& provider = Provider(static_cast<int>(state.range(0)));
  const std::wstring path = BigFile(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(provider.file_md5(path));
  state.SetBytesProcessed(state.iterations() * (state.range(1) << 20));
  state.SetLabel(state.range(0) == 0 ? "cng" : "openssl");
}
BENCHMARK(BM_FileMd5)->ArgsProduct({{0, 1}, {1, 100}})->Unit(benchmark::kMillisecond);

// The same bytes through EVP in memory: the ceiling for the file paths above.
void BM_EvpMemory(benchmark::State& state) {
  const EVP_MD* md = state.range(0) == 0 ? EVP_sha256() : EVP_md5();
  const std::size_t size = static_cast<std::size_t>(state.range(1)) << 20;
  // The first `size` bytes are exactly what the file of that size holds.
  const auto& bytes = Shared().bytes;
  unsigned char out[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    unsigned int length = 0;
    EVP_Digest(bytes.data(), size, out, &length, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  state.SetLabel(state.range(0) == 0 ? "sha256" : "md5");
}
BENCHMARK(BM_EvpMemory)->ArgsProduct({{0, 1}, {1, 100}})->Unit(benchmark::kMillisecond);

void BM_SmallFilesSha256(benchmark::State& state) {
  auto& provider = Provider(static_cast<int>(state.range(0)));
  // Threads start on different files: thread 7 reads small7, and after small63 wraps to small0.
  // The modulus must match the 64 files the fixture writes.
  int i = state.thread_index();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        provider.file_sha256(L"C:\\small" + std::to_wstring(i++ % 64) + L".bin"));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "cng" : "openssl");
}
BENCHMARK(BM_SmallFilesSha256)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  velta_bench::PeerRatioReporter reporter(true, "OpenSSL EVP in memory");
  for (const char* mib : {"1", "100"}) {
    for (const char* provider : {"0", "1"}) {
      // Names must match the registered ones, arguments included: BM_FileSha256/1/100 is set
      // against BM_EvpMemory/0/100, where 0 means SHA-256.
      reporter.Compare(std::string("BM_FileSha256/") + provider + "/" + mib,
                       std::string("BM_EvpMemory/0/") + mib);
      reporter.Compare(std::string("BM_FileMd5/") + provider + "/" + mib,
                       std::string("BM_EvpMemory/1/") + mib);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
