// Throughput of the driver's Streebog (portable and SSE2) and GOST R 34.10-2012
// verifications per second on every curve, with and without the key table,
// beside OpenSSL's GOST engine doing the same work in the same process. Each
// peer benchmark first checks that both sides agree on the result; the ratios
// (ours / engine, higher is better) are printed after the runs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/peer_ratio.h"
#include "tavsen/crypto/cpu_features.h"
#include "tavsen/crypto/gost3410.h"
#include "tavsen/crypto/streebog.h"

namespace {

ENGINE* GostEngine() {
  static ENGINE* engine = [] {
    ENGINE_load_builtin_engines();
    ENGINE* e = ENGINE_by_id("gost");
    if (e && !ENGINE_init(e)) e = nullptr;
    if (e) ENGINE_set_default(e, ENGINE_METHOD_ALL);
    return e;
  }();
  return engine;
}

std::vector<uint8_t> OurStreebog(uint32_t bits, const std::vector<uint8_t>& data) {
  alignas(16) uint8_t buffer[tavsen::kStreebogContextSize];
  size_t size = sizeof(buffer);
  tavsen::StreebogContext* ctx = nullptr;
  std::vector<uint8_t> out(bits / 8);
  tavsen::StreebogInit(buffer, &size, bits, &ctx);
  tavsen::StreebogUpdate(ctx, data.data(), data.size());
  tavsen::StreebogFinal(ctx, out.data(), out.size());
  return out;
}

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

// The engine's Streebog through EVP, one context reused as a caller would.
void BM_EngineStreebog(benchmark::State& state, uint32_t bits) {
  const EVP_MD* md = GostEngine()
                         ? EVP_get_digestbyname(bits == 256 ? "md_gost12_256" : "md_gost12_512")
                         : nullptr;
  if (!md) {
    state.SkipWithError("OpenSSL GOST engine not available");
    return;
  }
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  uint8_t out[64];
  unsigned int outLength = 0;
  if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &outLength) != 1 || outLength != bits / 8) {
    state.SkipWithError("engine digest failed");
    return;
  }
  if (std::vector<uint8_t>(out, out + outLength) != OurStreebog(bits, data)) {
    state.SkipWithError("the engine and ours disagree");
    return;
  }
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx.get(), md, nullptr);
    EVP_DigestUpdate(ctx.get(), data.data(), data.size());
    EVP_DigestFinal_ex(ctx.get(), out, &outLength);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_CAPTURE(BM_EngineStreebog, 256, 256u)->Arg(64)->Arg(65536);
BENCHMARK_CAPTURE(BM_EngineStreebog, 512, 512u)->Arg(65536);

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

// Our verdict on the digest, without the key table: 0 when the signature holds.
int OurVerify(uint32_t curve, const Signed& s, const std::vector<uint8_t>& digest) {
  size_t size = 0;
  tavsen::Gost3410Verifier* ctx = nullptr;
  tavsen::Gost3410VerifierInit(nullptr, &size, curve, 0, &ctx);
  std::vector<uint64_t> buffer(size / 8 + 1);
  if (tavsen::Gost3410VerifierInit(buffer.data(), &size, curve, 0, &ctx) != 0 ||
      tavsen::Gost3410VerifierSetKey(ctx, s.key.data(), s.key.size()) != 0) {
    return -1;
  }
  const int rc = tavsen::Gost3410Verify(ctx, digest.data(), digest.size(), s.signature.data(),
                                        s.signature.size());
  tavsen::Gost3410VerifierClear(ctx);
  return rc;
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

// The engine's parameter set names, by curve id.
const char* EngineParamset(uint32_t curve) {
  switch (curve) {
    case 1:
    case 100:
      return "A";
    case 2:
    case 101:
      return "B";
    case 3:
    case 102:
      return "C";
    case 4:
      return "TCA";
    default:
      return nullptr;
  }
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The engine's public key for x||y: a fresh key of the set, exported as
// SubjectPublicKeyInfo, whose last 2n bytes are the key, replaced by ours.
PkeyPtr EnginePublicKey(uint32_t curve, const std::vector<uint8_t>& key) {
  PkeyPtr none(nullptr, EVP_PKEY_free);
  if (!GostEngine() || !EngineParamset(curve)) return none;
  const int nid = curve >= 100 ? NID_id_GostR3410_2012_512 : NID_id_GostR3410_2012_256;
  EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_id(nid, GostEngine());
  EVP_PKEY* fresh = nullptr;
  const bool made = gen && EVP_PKEY_keygen_init(gen) > 0 &&
                    EVP_PKEY_CTX_ctrl_str(gen, "paramset", EngineParamset(curve)) > 0 &&
                    EVP_PKEY_keygen(gen, &fresh) > 0;
  EVP_PKEY_CTX_free(gen);
  if (!made) return none;
  PkeyPtr freshKey(fresh, EVP_PKEY_free);
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(fresh, &der);
  if (length <= 0 || static_cast<size_t>(length) < key.size()) return none;
  std::vector<uint8_t> bytes(der, der + length);
  OPENSSL_free(der);
  std::copy(key.begin(), key.end(), bytes.end() - static_cast<long>(key.size()));
  const unsigned char* p = bytes.data();
  return PkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(bytes.size())), EVP_PKEY_free);
}

// EVP_PKEY_verify of the engine on the same key, digest and signature.
void BM_EngineVerify(benchmark::State& state, uint32_t curve) {
  const auto it = Vectors().find(curve);
  PkeyPtr key = it == Vectors().end() ? PkeyPtr(nullptr, EVP_PKEY_free)
                                      : EnginePublicKey(curve, it->second.key);
  if (!key) {
    state.SkipWithError("OpenSSL GOST engine or vector not available");
    return;
  }
  const Signed& s = it->second;
  // The engine takes s||r most significant byte first: ours reversed.
  std::vector<uint8_t> sig(s.signature.rbegin(), s.signature.rend());
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.get(), GostEngine()), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) {
    state.SkipWithError("engine verify set-up failed");
    return;
  }
  auto verify = [&](const std::vector<uint8_t>& digest) {
    return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size());
  };
  // Both sides accept the signature and both reject it over another digest.
  std::vector<uint8_t> other = s.digest;
  other[other.size() / 2] ^= 0x40;
  if (verify(s.digest) != 1 || verify(other) == 1 || OurVerify(curve, s, s.digest) != 0 ||
      OurVerify(curve, s, other) == 0) {
    state.SkipWithError("the engine and ours disagree");
    return;
  }
  for (auto _ : state) {
    const int rc = verify(s.digest);
    if (rc != 1) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(rc);
  }
  state.counters["verify/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_EngineVerify, curve_1, 1u);
BENCHMARK_CAPTURE(BM_EngineVerify, curve_2, 2u);
BENCHMARK_CAPTURE(BM_EngineVerify, curve_3, 3u);
BENCHMARK_CAPTURE(BM_EngineVerify, curve_4, 4u);
BENCHMARK_CAPTURE(BM_EngineVerify, curve_100, 100u);
BENCHMARK_CAPTURE(BM_EngineVerify, curve_101, 101u);
BENCHMARK_CAPTURE(BM_EngineVerify, curve_102, 102u);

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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Every run is single-threaded: processor time is compared.
  velta_bench::PeerRatioReporter reporter(true, "the GOST engine");
  reporter.Compare("BM_Streebog/sse2_256/64", "BM_EngineStreebog/256/64");
  reporter.Compare("BM_Streebog/sse2_256/65536", "BM_EngineStreebog/256/65536");
  reporter.Compare("BM_Streebog/sse2_512/65536", "BM_EngineStreebog/512/65536");
  for (const char* curve : {"1", "2", "3", "4", "100", "101", "102"}) {
    reporter.Compare(std::string("BM_GostVerify/curve_") + curve,
                     std::string("BM_EngineVerify/curve_") + curve);
  }
  reporter.Compare("BM_GostVerify/curve_1_key_table", "BM_EngineVerify/curve_1");
  reporter.Compare("BM_GostVerify/curve_100_key_table", "BM_EngineVerify/curve_100");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
