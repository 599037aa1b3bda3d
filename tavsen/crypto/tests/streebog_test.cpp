/*
 * Checks the 256-bit and 512-bit Streebog digests of the portable and the SSE2 code against
 * published examples, stored peer digests and, when installed, rhash. A test picks the
 * implementation by replacing the CPUID answers before StreebogInit, which stores the chosen
 * functions in the context. That replacement is global state, so it has to be removed again before
 * other code relies on the real processor. Digests come out least significant byte first, the
 * reverse of how the RFC prints them.
 */
#include "tavsen/crypto/streebog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "tavsen/crypto/cpu_features.h"
#include "tavsen/crypto/tests/test_support.h"

namespace tavsen {
namespace {

using testing::FromHex;
using testing::Reversed;
using testing::ToHex;

// kAuto leaves the real processor's answer in place. kSse2 forces the answer, so the machine
// running the tests must really have SSE2.
enum class Impl { kPortable, kSse2, kAuto };

void NoSse2(uint32_t regs[4]) {
  // The requested leaf arrives in the register that also carries the answer, so it must be read
  // before being overwritten. The 1 stored next reports leaf 1 as the highest one available.
  const uint32_t leaf = regs[0];
  regs[0] = 1;
  regs[1] = regs[2] = 0;
  regs[3] = leaf == 1 ? 0x1BFFFFFFu & ~(1u << 26) : 0;  // SSE2 bit clear
}

void WithSse2(uint32_t regs[4]) {
  const uint32_t leaf = regs[0];
  regs[0] = 1;
  regs[1] = regs[2] = 0;
  // Sets just the four EDX bits that the processor test looks at: MMX, FXSR, SSE and SSE2.
  regs[3] = leaf == 1 ? (1u << 23) | (1u << 24) | (1u << 25) | (1u << 26) : 0;
}

// Holds the CPUID replacement for one scope. The destructor goes back to the real processor and
// not to an earlier replacement, so these objects must not be nested.
class ScopedCpu {
 public:
  explicit ScopedCpu(Impl impl) {
    if (impl == Impl::kPortable) CpuIdSetOverrideForTesting(NoSse2);
    if (impl == Impl::kSse2) CpuIdSetOverrideForTesting(WithSse2);
  }
  ~ScopedCpu() { CpuIdSetOverrideForTesting(nullptr); }
};

// The replacement stays active from initialisation until the return. Feeding single bytes makes
// the context gather its blocks itself, where one large update can pass whole blocks on.
std::vector<uint8_t> Hash(uint32_t bits, const std::vector<uint8_t>& message, Impl impl,
                          bool byteByByte = false) {
  ScopedCpu cpu(impl);
  // The context lives inside this caller-supplied buffer, so it must not be used after the buffer
  // is gone.
  alignas(16) uint8_t buffer[kStreebogContextSize];
  size_t size = sizeof(buffer);
  StreebogContext* ctx = nullptr;
  EXPECT_EQ(StreebogInit(buffer, &size, bits, &ctx), kStreebogOk);
  if (byteByByte) {
    for (uint8_t b : message) EXPECT_EQ(StreebogUpdate(ctx, &b, 1), kStreebogOk);
  } else {
    EXPECT_EQ(StreebogUpdate(ctx, message.data(), message.size()), kStreebogOk);
  }
  std::vector<uint8_t> out(bits / 8);
  EXPECT_EQ(StreebogFinal(ctx, out.data(), out.size()), kStreebogOk);
  StreebogClear(ctx);
  return out;
}

// The examples of RFC 6986 section 10, digests as the RFC prints them (most
// significant byte first), messages as bytes.
struct RfcCase {
  const char* name;
  std::string message;
  uint32_t bits;
  const char* digest;
};

// 63 bytes, one short of a 64-byte block, so message and padding share a single block.
const std::string kM1 = "012345678901234567890123456789012345678901234567890123456789012";
// 72 bytes, so it runs 8 bytes into a second block. The length is given because the decoded bytes
// have no terminator; the string copies them before the temporary vector goes away.
const std::string kM2 = std::string(
    reinterpret_cast<const char*>(FromHex("d1e520e2e5f2f0e82c20d1f2f0e8e1eee6e820e2edf3f6e82c20e2e5"
                                          "fef2fa20f120eceef0ff20f1f2f0e5ebe0"
                                          "ece820ede020f5f0e0e1f0fbff20efebfaeafb20c8e3eef0e5e2fb")
                                      .data()),
    72);

const RfcCase kRfcCases[] = {
    {"M1_512", kM1, 512,
     "486f64c1917879417fef082b3381a4e211c324f074654c38823a7b76f830ad00fa1fbae42b1285c0352f2275"
     "24bc9ab16254288dd6863dccd5b9f54a1ad0541b"},
    {"M1_256", kM1, 256, "00557be5e584fd52a449b16b0251d05d27f94ab76cbaa6da890b59d8ef1e159d"},
    {"M2_512", kM2, 512,
     "28fbc9bada033b1460642bdcddb90c3fb3e56c497ccd0f62b8a2ad4935e85f037613966de4ee00531ae60f3b"
     "5a47f8dae06915d5f2f194996fcabf2622e6881e"},
    {"M2_256", kM2, 256, "508f7e553c06501d749a66fc28c6cac0b005746d97537fa85d9e40904efed29d"},
};

TEST(Streebog, MatchesRfcExamplesInBothImplementations) {
  for (const auto& c : kRfcCases) {
    const std::vector<uint8_t> message(c.message.begin(), c.message.end());
    const auto expected = Reversed(FromHex(c.digest));
    for (Impl impl : {Impl::kPortable, Impl::kSse2}) {
      EXPECT_EQ(ToHex(Hash(c.bits, message, impl)), ToHex(expected)) << c.name;
      EXPECT_EQ(ToHex(Hash(c.bits, message, impl, true)), ToHex(expected)) << c.name;
    }
  }
}

TEST(Streebog, MatchesPeerDigestsInBothImplementations) {
  const auto lines = testing::ReadDataLines("streebog_peer.txt");
  // Keeps a missing or shortened data file from passing with few or no comparisons.
  ASSERT_GT(lines.size(), 40u);
  for (const auto& f : lines) {
    // The fields are digest size, message in hex and digest in hex. The digest is already in
    // output order and is compared without reversal.
    ASSERT_EQ(f.size(), 3u);
    const uint32_t bits = static_cast<uint32_t>(std::stoul(f[0]));
    const auto message = FromHex(f[1]);
    for (Impl impl : {Impl::kPortable, Impl::kSse2}) {
      EXPECT_EQ(ToHex(Hash(bits, message, impl)), f[2]) << bits << " bits, " << message.size();
    }
  }
}

TEST(Streebog, EmptyMessageGivesTheStandardDigest) {
  EXPECT_EQ(ToHex(Hash(256, {}, Impl::kAuto)),
            "3f539a213e97c802cc229d474c6aa32a825a360b2a933a949fd925208d9ce1bb");
  EXPECT_EQ(ToHex(Hash(512, {}, Impl::kAuto)),
            "8e945da209aa869f0455928529bcae4679e9873ab707b55315f56ceb98bef0a7362f715528356ee83cda5f"
            "2aac4c6ad2ba3a715c1bcd81cb8e9f90bf4c1c1a8a");
}

TEST(Streebog, SplitUpdatesAndImplementationsAgree) {
  // The fixed seed makes a failure repeatable. Lengths 0 to 200 cover each fill level of a block
  // and up to three full blocks.
  std::mt19937 rng(7);
  for (size_t len = 0; len <= 200; ++len) {
    std::vector<uint8_t> m(len);
    for (auto& b : m) b = static_cast<uint8_t>(rng());
    for (uint32_t bits : {256u, 512u}) {
      const auto portable = Hash(bits, m, Impl::kPortable);
      EXPECT_EQ(Hash(bits, m, Impl::kSse2), portable) << len;
      EXPECT_EQ(Hash(bits, m, Impl::kSse2, true), portable) << len;
    }
  }
  // Odd split points across the block boundary.
  std::vector<uint8_t> m(1000);
  for (auto& b : m) b = static_cast<uint8_t>(rng());
  const auto whole = Hash(512, m, Impl::kAuto);
  // Splits one byte before, at and after the 64-byte boundary, one byte past two blocks, and with
  // a single byte left at the start or the end.
  for (size_t first : {1u, 63u, 64u, 65u, 129u, 999u}) {
    alignas(16) uint8_t buffer[kStreebogContextSize];
    size_t size = sizeof(buffer);
    StreebogContext* ctx = nullptr;
    ASSERT_EQ(StreebogInit(buffer, &size, 512, &ctx), 0);
    ASSERT_EQ(StreebogUpdate(ctx, m.data(), first), 0);
    ASSERT_EQ(StreebogUpdate(ctx, m.data() + first, m.size() - first), 0);
    uint8_t out[64];
    ASSERT_EQ(StreebogFinal(ctx, out, sizeof(out)), 0);
    EXPECT_EQ(ToHex(out, 64), ToHex(whole)) << first;
  }
}

TEST(Streebog, BothImplementationsLeaveIdenticalContexts) {
  std::vector<uint8_t> m(300);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 13);
  // The buffers start uninitialised and are reused for each length, so equal contents also need
  // initialisation to set the bytes that later calls leave alone.
  alignas(16) uint8_t a[kStreebogContextSize];
  alignas(16) uint8_t b[kStreebogContextSize];
  for (size_t len : {0u, 63u, 64u, 65u, 300u}) {
    StreebogContext* ctx[2] = {};
    uint8_t* buffers[2] = {a, b};
    const Impl impls[2] = {Impl::kPortable, Impl::kSse2};
    for (int i = 0; i < 2; ++i) {
      ScopedCpu cpu(impls[i]);
      size_t size = kStreebogContextSize;
      ASSERT_EQ(StreebogInit(buffers[i], &size, 512, &ctx[i]), 0);
      ASSERT_EQ(StreebogUpdate(ctx[i], m.data(), len), 0);
      uint8_t out[64];
      ASSERT_EQ(StreebogFinal(ctx[i], out, 64), 0);
      // The function pointers differ between the implementations by design. They are cleared only
      // after the last hashing call, so that the comparison sees the remaining state alone.
      ctx[i]->block = nullptr;
      ctx[i]->finish = nullptr;
    }
    EXPECT_EQ(std::memcmp(a, b, kStreebogContextSize), 0) << len;
  }
}

TEST(Streebog, ProcessorTestNeedsAllFourFeatureBits) {
  for (uint32_t missing : {23u, 24u, 25u, 26u}) {
    // Static because a lambda can become a plain function pointer only if it captures nothing.
    static uint32_t s_missing;
    s_missing = missing;
    CpuIdSetOverrideForTesting([](uint32_t regs[4]) {
      const uint32_t leaf = regs[0];
      WithSse2(regs);
      if (leaf == 1) regs[3] &= ~(1u << s_missing);
    });
    EXPECT_EQ(CpuSupportsSse2(), 0) << missing;
    alignas(16) uint8_t buffer[kStreebogContextSize];
    size_t size = sizeof(buffer);
    StreebogContext* ctx = nullptr;
    ASSERT_EQ(StreebogInit(buffer, &size, 256, &ctx), 0);
    EXPECT_EQ(ctx->block, &StreebogBlocksPortable);
  }
  // A highest leaf of 0 means that leaf 1 must not be relied on, so SSE2 counts as absent.
  CpuIdSetOverrideForTesting([](uint32_t regs[4]) { regs[0] = regs[1] = regs[2] = regs[3] = 0; });
  EXPECT_EQ(CpuSupportsSse2(), 0);  // no leaf 1
  CpuIdSetOverrideForTesting(WithSse2);
  EXPECT_EQ(CpuSupportsSse2(), 1);
  CpuIdSetOverrideForTesting(nullptr);
}

TEST(Streebog, ArgumentAndSizeProtocol) {
  size_t size = 0;
  StreebogContext* ctx = nullptr;
  EXPECT_EQ(StreebogInit(nullptr, nullptr, 256, &ctx), kStreebogInvalidArgument);
  // Asking with a null buffer is how a caller learns the needed size, which is written back to
  // size.
  EXPECT_EQ(StreebogInit(nullptr, &size, 256, &ctx), kStreebogBufferTooSmall);
  EXPECT_EQ(size, 544u);
  alignas(16) uint8_t buffer[kStreebogContextSize];
  // One byte too few. The failed call raises size to 544, and the calls after it depend on that
  // value.
  size = 543;
  EXPECT_EQ(StreebogInit(buffer, &size, 256, &ctx), kStreebogBufferTooSmall);
  EXPECT_EQ(size, 544u);
  EXPECT_EQ(StreebogInit(buffer, &size, 384, &ctx), kStreebogInvalidArgument);
  EXPECT_EQ(StreebogInit(buffer, &size, 256, nullptr), kStreebogInvalidArgument);
  ASSERT_EQ(StreebogInit(buffer, &size, 256, &ctx), kStreebogOk);
  EXPECT_EQ(StreebogUpdate(nullptr, "a", 1), kStreebogInvalidArgument);
  EXPECT_EQ(StreebogUpdate(ctx, nullptr, 1), kStreebogInvalidArgument);
  // A null pointer is accepted when there is nothing to read, which hashing an empty vector may
  // need.
  EXPECT_EQ(StreebogUpdate(ctx, nullptr, 0), kStreebogOk);
  uint8_t out[64];
  // A 256-bit digest takes 32 bytes, so 31 is refused.
  EXPECT_EQ(StreebogFinal(ctx, out, 31), kStreebogBufferTooSmall);
  EXPECT_EQ(StreebogFinal(ctx, nullptr, 32), kStreebogInvalidArgument);
}

// After 40 bytes no block is complete, so the copy has to take over the buffered input as well as
// the hash state. It then gets the other 23 bytes of the 63-byte example.
TEST(Streebog, CopyContinuesIndependently) {
  alignas(16) uint8_t a[kStreebogContextSize];
  alignas(16) uint8_t b[kStreebogContextSize];
  size_t size = sizeof(a);
  StreebogContext* ctx = nullptr;
  ASSERT_EQ(StreebogInit(a, &size, 512, &ctx), 0);
  ASSERT_EQ(StreebogUpdate(ctx, kM1.data(), 40), 0);
  size_t copySize = 0;
  StreebogContext* copy = nullptr;
  EXPECT_EQ(StreebogCopy(ctx, nullptr, &copySize, &copy), kStreebogBufferTooSmall);
  EXPECT_EQ(copySize, 544u);
  ASSERT_EQ(StreebogCopy(ctx, b, &copySize, &copy), 0);
  ASSERT_EQ(StreebogUpdate(copy, kM1.data() + 40, kM1.size() - 40), 0);
  // Changes the original while the copy is still open; shared state would spoil the copy's digest.
  ASSERT_EQ(StreebogUpdate(ctx, "x", 1), 0);
  uint8_t out[64];
  ASSERT_EQ(StreebogFinal(copy, out, 64), 0);
  EXPECT_EQ(ToHex(out, 64), ToHex(Reversed(FromHex(kRfcCases[0].digest))));
}

// Fresh random messages hashed by the peers now, when they are installed.
TEST(Streebog, MatchesPeersOnFreshRandomInput) {
  if (!testing::HaveCommand("rhash --version")) GTEST_SKIP() << "rhash not installed";
  testing::TempDir dir;
  std::random_device rd;
  std::mt19937 rng(rd());
  for (int i = 0; i < 6; ++i) {
    std::vector<uint8_t> m(rng() % 2000);
    for (auto& b : m) b = static_cast<uint8_t>(rng());
    const std::string file = dir.path() + "/m";
    // The temporary stream closes at the end of this statement, so the whole message is on disk
    // before rhash reads it. Each round replaces the same file.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(m.data()), static_cast<std::streamsize>(m.size()));
    for (uint32_t bits : {256u, 512u}) {
      std::string out;
      const std::string fmt = "%x{gost12-" + std::to_string(bits) + "}";
      ASSERT_TRUE(testing::RunCommand(
          "rhash --gost12-" + std::to_string(bits) + " -p '" + fmt + "' " + file, &out));
      // One hex digit stands for four bits, so 256 bits are 64 characters; anything printed after
      // them is cut off.
      EXPECT_EQ(ToHex(Hash(bits, m, Impl::kPortable)), out.substr(0, bits / 4));
      EXPECT_EQ(ToHex(Hash(bits, m, Impl::kSse2)), out.substr(0, bits / 4));
    }
  }
}

}  // namespace
}  // namespace tavsen
