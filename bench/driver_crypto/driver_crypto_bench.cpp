// Throughput of the driver's Streebog (portable and SSE2) and GOST R 34.10-2012
// verifications per second on every curve, with and without the key table.
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tavsen/crypto/cpu_features.h"
#include "tavsen/crypto/gost3410.h"
#include "tavsen/crypto/streebog.h"

namespace {

void PretendNoSse2(uint32_t regs[4]) {
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
}

void BM_Streebog(benchmark::State& state, bool sse2, uint32_t bits) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131);
  tavsen::CpuIdSetOverrideForTesting(sse2 ? nullptr : PretendNoSse2);
  alignas(16) uint8_t buffer[tavsen::kStreebogContextSize];
  uint8_t out[64];
  for (auto _ : state) {
    size_t size = sizeof(buffer);
    tavsen::StreebogContext* ctx = nullptr;
    tavsen::StreebogInit(buffer, &size, bits, &ctx);
    tavsen::StreebogUpdate(ctx, data.data(), data.size());
    tavsen::StreebogFinal(ctx, out, sizeof(out));
    benchmark::DoNotOptimize(out);
  }
  tavsen::CpuIdSetOverrideForTesting(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  if (sse2 && !tavsen::CpuSupportsSse2()) state.SkipWithError("no SSE2 on this processor");
}

BENCHMARK_CAPTURE(BM_Streebog, portable_256, false, 256u)->Arg(64)->Arg(65536);
BENCHMARK_CAPTURE(BM_Streebog, sse2_256, true, 256u)->Arg(64)->Arg(65536);
BENCHMARK_CAPTURE(BM_Streebog, portable_512, false, 512u)->Arg(65536);
BENCHMARK_CAPTURE(BM_Streebog, sse2_512, true, 512u)->Arg(65536);

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

struct Signed {
  std::vector<uint8_t> key, digest, signature;
};

// One signed digest per curve from the checked-in vectors of OpenSSL's GOST engine.
const std::map<uint32_t, Signed>& Vectors() {
  static const std::map<uint32_t, Signed> vectors = [] {
    std::map<uint32_t, Signed> v;
    std::ifstream in(std::string(TAVSEN_CRYPTO_TEST_DATA) + "/gost_peer.txt");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string id, key, digest, sig;
      if (f >> id >> key >> digest >> sig) {
        v[static_cast<uint32_t>(std::stoul(id))] = {FromHex(key), FromHex(digest), FromHex(sig)};
      }
    }
    return v;
  }();
  return vectors;
}

void BM_GostVerify(benchmark::State& state, uint32_t curve, bool keyTable) {
  const auto it = Vectors().find(curve);
  if (it == Vectors().end()) {
    state.SkipWithError("no vector for this curve");
    return;
  }
  const Signed& s = it->second;
  const uint32_t flags = keyTable ? tavsen::kGostPrecomputeKeyTable : 0;
  size_t size = 0;
  tavsen::Gost3410Verifier* ctx = nullptr;
  tavsen::Gost3410VerifierInit(nullptr, &size, curve, flags, &ctx);
  std::vector<uint64_t> buffer(size / 8 + 1);
  if (tavsen::Gost3410VerifierInit(buffer.data(), &size, curve, flags, &ctx) != 0 ||
      tavsen::Gost3410VerifierSetKey(ctx, s.key.data(), s.key.size()) != 0) {
    state.SkipWithError("verifier set-up failed");
    return;
  }
  for (auto _ : state) {
    const int rc = tavsen::Gost3410Verify(ctx, s.digest.data(), s.digest.size(), s.signature.data(),
                                          s.signature.size());
    if (rc != 0) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(rc);
  }
  state.counters["verify/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  tavsen::Gost3410VerifierClear(ctx);
}

#define TAVSEN_GOST_BENCH(id)                                 \
  BENCHMARK_CAPTURE(BM_GostVerify, curve_##id, id##u, false); \
  BENCHMARK_CAPTURE(BM_GostVerify, curve_##id##_key_table, id##u, true)

TAVSEN_GOST_BENCH(1);
TAVSEN_GOST_BENCH(2);
TAVSEN_GOST_BENCH(3);
TAVSEN_GOST_BENCH(4);
TAVSEN_GOST_BENCH(100);
TAVSEN_GOST_BENCH(101);
TAVSEN_GOST_BENCH(102);

// Creating a context and loading a key with the table is what the table costs.
void BM_GostSetKeyWithTable(benchmark::State& state) {
  const Signed& s = Vectors().at(100);
  size_t size = 0;
  tavsen::Gost3410Verifier* ctx = nullptr;
  tavsen::Gost3410VerifierInit(nullptr, &size, 100, tavsen::kGostPrecomputeKeyTable, &ctx);
  std::vector<uint64_t> buffer(size / 8 + 1);
  tavsen::Gost3410VerifierInit(buffer.data(), &size, 100, tavsen::kGostPrecomputeKeyTable, &ctx);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavsen::Gost3410VerifierSetKey(ctx, s.key.data(), s.key.size()));
  }
}
BENCHMARK(BM_GostSetKeyWithTable);

}  // namespace
