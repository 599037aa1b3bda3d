/*
 * Compares MD5 and SHA-256 with fixed digests and with OpenSSL, then takes the Streebog digest
 * objects through create, update, clone, final, reset and destroy. Results are compared as
 * lower-case hex. The processor override, the pool failure count and the initialised state of the
 * signature library outlive a single call, so the tests put them back: the last test starts by
 * requiring an uninitialised library and would stop there if an earlier one had left it open.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tavsen/crypto/cpu_features.h"
#include "tavsen/crypto/md5.h"
#include "tavsen/crypto/pool.h"
#include "tavsen/crypto/sha256.h"
#include "tavsen/crypto/sig_digest.h"
#include "tavsen/crypto/sig_lib.h"
#include "tavsen/crypto/tests/test_support.h"

namespace tavsen {
namespace {

using testing::ToHex;

// Hashes the message either in one update or one byte per update, where the context has to carry
// partial blocks between calls. Both ways must give the same digest.
std::string Md5(const std::vector<uint8_t>& m, bool byteByByte) {
  Md5Context ctx;
  Md5Init(&ctx);
  if (byteByByte) {
    for (uint8_t b : m) Md5Update(&ctx, &b, 1);
  } else {
    Md5Update(&ctx, m.data(), static_cast<uint32_t>(m.size()));
  }
  uint8_t out[16];
  Md5Final(&ctx, out);
  return ToHex(out, 16);
}

std::string Sha256(const std::vector<uint8_t>& m, bool byteByByte) {
  Sha256Context ctx;
  Sha256Init(&ctx);
  if (byteByByte) {
    for (uint8_t b : m) Sha256Update(&ctx, &b, 1);
  } else {
    Sha256Update(&ctx, m.data(), static_cast<uint32_t>(m.size()));
  }
  uint8_t out[32];
  Sha256Final(&ctx, out);
  return ToHex(out, 32);
}

std::string OpenSslDigest(const EVP_MD* md, const std::vector<uint8_t>& m) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that returns a string.
  EXPECT_EQ(EVP_Digest(m.data(), m.size(), out, &n, md, nullptr), 1);
  return ToHex(out, n);
}

std::vector<uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(DriverDigests, PublishedTestValues) {
  const auto abc = Bytes("abc");
  EXPECT_EQ(Md5({}, false), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5(abc, false), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5(Bytes("12345678901234567890123456789012345678901234567890123456789012345678901234"
                      "567890"),
                false),
            "57edf4a22be3c955ac49da2e2107b67a");
  EXPECT_EQ(Sha256({}, false), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256(abc, false), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256(Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"), false),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(DriverDigests, BlockBoundariesMatchOpenSslWholeAndByteByByte) {
  std::mt19937 rng(17);
  // Padding adds at least nine bytes, a marker and an 8-byte length: 55 bytes still fit one
  // 64-byte block, 56 need a second. 119 and 120 repeat this one block later.
  for (size_t len : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    std::vector<uint8_t> m(len);
    for (auto& b : m) b = static_cast<uint8_t>(rng());
    const std::string md5 = OpenSslDigest(EVP_md5(), m);
    const std::string sha = OpenSslDigest(EVP_sha256(), m);
    EXPECT_EQ(Md5(m, false), md5) << len;
    EXPECT_EQ(Md5(m, true), md5) << len;
    EXPECT_EQ(Sha256(m, false), sha) << len;
    EXPECT_EQ(Sha256(m, true), sha) << len;
  }
}

// A processor without the SHA extensions, and one that has them (on a
// machine whose processor lacks them only the first is asked).
void NoShaExtensions(uint32_t regs[4]) {
  // regs carries the leaf in and EAX, EBX, ECX and EDX out, so the leaf is saved before it is
  // overwritten. Leaf 0 reports 7 as the highest leaf and leaf 7 answers zeros, which leaves the
  // SHA bit clear; leaf 1 still reports SSSE3 (bit 9) and SSE4.1 (bit 19).
  const uint32_t leaf = regs[0];
  regs[0] = leaf == 0 ? 7 : 0;
  regs[1] = 0;
  regs[2] = leaf == 1 ? (1u << 9) | (1u << 19) : 0;
  regs[3] = 0;
}

// Large inputs in uneven pieces through SHA-256 on both routines (the SHA
// extensions, where the processor has them, and the portable one), against
// OpenSSL; MD5 beside them.
TEST(DriverDigests, LongInputsInUnevenPiecesMatchOpenSslOnEveryRoutine) {
  std::mt19937 rng(29);
  std::vector<uint8_t> m(300000);
  for (auto& b : m) b = static_cast<uint8_t>(rng());
  for (size_t len : {size_t{4095}, size_t{65536}, size_t{65536 + 63}, m.size()}) {
    const std::vector<uint8_t> input(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(len));
    const std::string sha = OpenSslDigest(EVP_sha256(), input);
    const std::string md5 = OpenSslDigest(EVP_md5(), input);
    for (bool portable : {false, true}) {
      // The override is in place from init to final, so whichever of those calls asks about the
      // processor gets the same answer. It is removed in the same round so that the next length
      // starts with the real processor again.
      if (portable) CpuIdSetOverrideForTesting(NoShaExtensions);
      Sha256Context sctx;
      Md5Context mctx;
      Sha256Init(&sctx);
      Md5Init(&mctx);
      // Pieces run 1, 8, 57, 400, 739 and so on, between 1 and 1031 bytes, so updates begin and
      // end at shifting offsets within a block; min cuts the last one to what is left.
      for (size_t at = 0, piece = 1; at < len; at += piece, piece = piece * 7 % 1031 + 1) {
        const auto n = static_cast<uint32_t>(std::min(piece, len - at));
        Sha256Update(&sctx, input.data() + at, n);
        Md5Update(&mctx, input.data() + at, n);
      }
      uint8_t sout[32], mout[16];
      Sha256Final(&sctx, sout);
      Md5Final(&mctx, mout);
      CpuIdSetOverrideForTesting(nullptr);
      EXPECT_EQ(ToHex(sout, 32), sha) << len << (portable ? " portable" : "");
      EXPECT_EQ(ToHex(mout, 16), md5) << len;
    }
  }
}

// TearDown switches simulated pool failures off before closing the library, also when a failed
// ASSERT ended the test early.
class SigDigestTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SigLibInit(), kSigOk); }
  void TearDown() override {
    TavsenPoolFailAfterForTesting(-1);
    EXPECT_EQ(SigLibUninit(), kSigOk);
  }
};

TEST_F(SigDigestTest, StreebogDigestsThroughTheObject) {
  const std::string m1 = "012345678901234567890123456789012345678901234567890123456789012";
  struct Case {
    uint32_t kind;
    uint32_t size;
    const char* digest;
  };
  const Case cases[] = {
      {kSigDigestStreebog256, 32,
       "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500"},
      {kSigDigestStreebog512, 64,
       "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa00ad30f8767b3a82384c6574f0"
       "24c311e2a481332b08ef7f41797891c1646f48"},
  };
  for (const auto& c : cases) {
    SigDigest* d = nullptr;
    ASSERT_EQ(SigDigestCreate(c.kind, &d), kSigOk);
    EXPECT_EQ(SigDigestSize(d), c.size);
    EXPECT_EQ(d->ops->kind, c.kind);
    // Ten of the 63 bytes go in before the clone is taken, so original and clone must each hash
    // the other 53 separately.
    ASSERT_EQ(SigDigestUpdate(d, reinterpret_cast<const uint8_t*>(m1.data()), 10), kSigOk);
    SigDigest* clone = nullptr;
    ASSERT_EQ(SigDigestClone(d, &clone), kSigOk);
    ASSERT_EQ(SigDigestUpdate(d, reinterpret_cast<const uint8_t*>(m1.data()) + 10, m1.size() - 10),
              kSigOk);
    std::vector<uint8_t> out(c.size);
    // A buffer one byte short is refused without ending the digest, so the next call can still
    // finish it.
    EXPECT_EQ(SigDigestFinal(d, out.data(), c.size - 1), kSigInvalidArgument);
    ASSERT_EQ(SigDigestFinal(d, out.data(), c.size), kSigOk);
    EXPECT_EQ(ToHex(out), c.digest);
    // Used after final: refused until reset.
    EXPECT_EQ(SigDigestFinal(d, out.data(), c.size), kSigBadState);
    EXPECT_EQ(SigDigestUpdate(d, out.data(), 1), kSigBadState);
    SigDigest* finishedClone = nullptr;
    // Cloning a finished digest works, but the clone is finished too and refuses final in the same
    // way.
    ASSERT_EQ(SigDigestClone(d, &finishedClone), kSigOk);
    EXPECT_EQ(finishedClone->active, 0u);
    EXPECT_EQ(SigDigestFinal(finishedClone, out.data(), c.size), kSigBadState);
    ASSERT_EQ(SigDigestReset(d), kSigOk);
    ASSERT_EQ(SigDigestUpdate(d, reinterpret_cast<const uint8_t*>(m1.data()), m1.size()), kSigOk);
    ASSERT_EQ(SigDigestFinal(d, out.data(), c.size), kSigOk);
    EXPECT_EQ(ToHex(out), c.digest);
    // The clone taken mid-way continues on its own.
    ASSERT_EQ(
        SigDigestUpdate(clone, reinterpret_cast<const uint8_t*>(m1.data()) + 10, m1.size() - 10),
        kSigOk);
    ASSERT_EQ(SigDigestFinal(clone, out.data(), c.size), kSigOk);
    EXPECT_EQ(ToHex(out), c.digest);
    SigDigestDestroy(finishedClone);
    SigDigestDestroy(clone);
    SigDigestDestroy(d);
  }
}

TEST_F(SigDigestTest, ArgumentsKindsAndMemory) {
  SigDigest* d = nullptr;
  EXPECT_EQ(SigDigestCreate(3, &d), kSigInvalidArgument);
  EXPECT_EQ(SigDigestCreate(0, &d), kSigInvalidArgument);
  EXPECT_EQ(SigDigestSize(nullptr), 0u);
  // The argument is the number of allocations that still succeed: 0 fails the first one behind a
  // create, 1 the second.
  TavsenPoolFailAfterForTesting(0);
  EXPECT_EQ(SigDigestCreate(1, &d), kSigNoMemory);
  TavsenPoolFailAfterForTesting(1);  // the object, not its state
  EXPECT_EQ(SigDigestCreate(1, &d), kSigNoMemory);
  TavsenPoolFailAfterForTesting(-1);
  ASSERT_EQ(SigDigestCreate(1, &d), kSigOk);
  // A null pointer is accepted only together with length 0.
  EXPECT_EQ(SigDigestUpdate(d, nullptr, 1), kSigInvalidArgument);
  EXPECT_EQ(SigDigestUpdate(d, nullptr, 0), kSigOk);
  SigDigestDestroy(d);
}

TEST(SigLib, EntryPointsNeedTheLibrary) {
  ASSERT_EQ(SigLibIsReady(), 0);
  SigDigest* d = nullptr;
  EXPECT_EQ(SigDigestCreate(1, &d), kSigNotInitialised);
  EXPECT_EQ(SigLibUninit(), kSigBadState);
  ASSERT_EQ(SigLibInit(), kSigOk);
  ASSERT_EQ(SigDigestCreate(1, &d), kSigOk);
  // The library closes although d still exists; after that d refuses work and reports size 0, yet
  // it is still to be destroyed.
  ASSERT_EQ(SigLibUninit(), kSigOk);
  uint8_t out[32];
  EXPECT_EQ(SigDigestUpdate(d, out, 1), kSigNotInitialised);
  EXPECT_EQ(SigDigestFinal(d, out, 32), kSigNotInitialised);
  EXPECT_EQ(SigDigestSize(d), 0u);
  SigDigestDestroy(d);
}

}  // namespace
}  // namespace tavsen
