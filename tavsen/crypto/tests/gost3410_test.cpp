/*
 * Checks GOST R 34.10 signature verification on seven 256-bit and 512-bit parameter sets, using
 * recorded cases from a data file, the RFC 7091 example and fresh signatures from the OpenSSL
 * engine. The tests drive the C-style interface through a small owning wrapper: a size query,
 * initialisation in a caller-supplied buffer, a key, then any number of verifications. Keys are x
 * then y and signatures r then s, with each number little-endian and half the total length. The
 * expected codes keep two outcomes apart: a bad signature for well-formed input that does not
 * match, and an invalid argument for wrong lengths, refused keys or a missing key.
 */
#include "tavsen/crypto/gost3410.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "tavsen/crypto/tests/test_support.h"

namespace tavsen {
namespace {

using testing::FromHex;
using testing::ToHex;

struct PeerCase {
  uint32_t curve;
  std::vector<uint8_t> key;
  std::vector<uint8_t> digest;
  std::vector<uint8_t> signature;
};

std::vector<PeerCase> LoadPeerCases() {
  std::vector<PeerCase> cases;
  // Each data line holds four fields in fixed order: the set number in decimal, then key, digest
  // and signature in hex. The at() calls throw on a line with too few fields, so a damaged file
  // cannot yield half-filled cases.
  for (const auto& f : testing::ReadDataLines("gost_peer.txt")) {
    cases.push_back({static_cast<uint32_t>(std::stoul(f.at(0))), FromHex(f.at(1)), FromHex(f.at(2)),
                     FromHex(f.at(3))});
  }
  return cases;
}

// A verifier in its own properly aligned buffer.
class Verifier {
 public:
  // Initialises in two passes: a null buffer makes the first call report the size needed, and the
  // second builds the context. EXPECT is used because the ASSERT macros return from the function,
  // which a constructor does not allow; callers look at init() instead.
  Verifier(uint32_t curve, bool keyTable) {
    size_t size = 0;
    const uint32_t flags = keyTable ? kGostPrecomputeKeyTable : 0;
    EXPECT_EQ(Gost3410VerifierInit(nullptr, &size, curve, flags, &ctx_), kGostBufferTooSmall);
    // Rounds up to whole 64-bit words and may leave one spare: 20 bytes give 3 words, and 16 bytes
    // also give 3.
    buffer_.resize(size / 8 + 1);
    init_ = Gost3410VerifierInit(buffer_.data(), &size, curve, flags, &ctx_);
  }
  // Clears only a context that was really set up. The destructor body runs before the members are
  // destroyed, so buffer_ still exists during the call.
  ~Verifier() {
    if (init_ == kGostOk) Gost3410VerifierClear(ctx_);
  }
  int init() const { return init_; }
  int SetKey(const std::vector<uint8_t>& key) {
    return Gost3410VerifierSetKey(ctx_, key.data(), key.size());
  }
  int Verify(const std::vector<uint8_t>& digest, const std::vector<uint8_t>& signature) {
    return Gost3410Verify(ctx_, digest.data(), digest.size(), signature.data(), signature.size());
  }
  Gost3410Verifier* ctx() { return ctx_; }

 private:
  // Elements of uint64_t give the context 8-byte alignment, which a plain byte vector would not
  // promise. The vector must not be resized once the second init call has received its address.
  std::vector<uint64_t> buffer_;
  Gost3410Verifier* ctx_ = nullptr;
  // Starts as a value other than success, so the destructor has a defined state to test.
  int init_ = -1;
};

TEST(Gost3410, PeerSignaturesVerifyOnAllSevenSetsWithAndWithoutKeyTable) {
  const auto cases = LoadPeerCases();
  // Collects the set numbers met, because a loop over an empty or shortened data file would
  // otherwise pass without testing anything.
  std::set<uint32_t> curves;
  for (const auto& c : cases) {
    curves.insert(c.curve);
    for (bool table : {false, true}) {
      Verifier v(c.curve, table);
      ASSERT_EQ(v.init(), kGostOk);
      ASSERT_EQ(v.SetKey(c.key), kGostOk) << c.curve;
      EXPECT_EQ(v.Verify(c.digest, c.signature), kGostOk) << c.curve << " table " << table;
      // The same key verifies again.
      EXPECT_EQ(v.Verify(c.digest, c.signature), kGostOk);
    }
  }
  EXPECT_EQ(curves, (std::set<uint32_t>{1, 2, 3, 4, 100, 101, 102}));
}

// One context through every key of its curve: each new key replaces what the
// previous one left prepared, and a refused key leaves nothing to verify with.
TEST(Gost3410, ANewKeyReplacesThePreviousOneOnTheSameContext) {
  // Grouping by set lets a single context take several keys in turn, since the set is fixed at
  // initialisation.
  std::map<uint32_t, std::vector<PeerCase>> byCurve;
  for (const auto& c : LoadPeerCases()) byCurve[c.curve].push_back(c);
  for (const auto& [curve, cases] : byCurve) {
    for (bool table : {false, true}) {
      Verifier v(curve, table);
      ASSERT_EQ(v.init(), kGostOk);
      for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(v.SetKey(cases[i].key), kGostOk) << curve;
        EXPECT_EQ(v.Verify(cases[i].digest, cases[i].signature), kGostOk) << curve << " " << i;
        // The previous signature must now fail, which shows that no prepared data of the old key
        // is still in use. Neighbouring cases may share a key, and then the old signature would
        // rightly verify, so those pairs are skipped.
        if (i > 0 && cases[i - 1].key != cases[i].key) {
          EXPECT_EQ(v.Verify(cases[i - 1].digest, cases[i - 1].signature), kGostBadSignature)
              << curve << " " << i;
        }
      }
      auto key = cases.back().key;
      // Byte 3 lies in the x half of the key, so x changes while y stays and the point no longer
      // satisfies the curve equation.
      key[3] ^= 0x10;
      EXPECT_EQ(v.SetKey(key), kGostInvalidArgument) << curve;
      // The signature belongs to the last good key. An invalid argument here, and not success,
      // shows that the failed SetKey also dropped that key.
      EXPECT_EQ(v.Verify(cases.back().digest, cases.back().signature), kGostInvalidArgument)
          << curve;
    }
  }
}

TEST(Gost3410, AnyFlippedBitFails) {
  // The fixed seed makes the flipped positions the same on every run, so a failure can be
  // repeated.
  std::mt19937 rng(11);
  for (const auto& c : LoadPeerCases()) {
    for (bool table : {false, true}) {
      Verifier v(c.curve, table);
      ASSERT_EQ(v.SetKey(c.key), kGostOk);
      const size_t n = c.digest.size();
      for (int trial = 0; trial < 2; ++trial) {
        auto digest = c.digest;
        digest[rng() % n] ^= static_cast<uint8_t>(1u << (rng() % 8));
        EXPECT_EQ(v.Verify(digest, c.signature), kGostBadSignature) << c.curve;
        auto r = c.signature;
        r[rng() % n] ^= static_cast<uint8_t>(1u << (rng() % 8));
        EXPECT_EQ(v.Verify(c.digest, r), kGostBadSignature) << c.curve;
        auto s = c.signature;
        // The offset n moves the flip into the s half: with n = 32, r is hit in bytes 0 to 31 and
        // s in bytes 32 to 63.
        s[n + rng() % n] ^= static_cast<uint8_t>(1u << (rng() % 8));
        EXPECT_EQ(v.Verify(c.digest, s), kGostBadSignature) << c.curve;
      }
      // A flipped key bit leaves the point off the curve: the key is refused.
      auto key = c.key;
      key[rng() % key.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      // A new context has no earlier key, so the Verify below can only report that none was
      // accepted.
      Verifier other(c.curve, table);
      EXPECT_EQ(other.SetKey(key), kGostInvalidArgument) << c.curve;
      EXPECT_EQ(other.Verify(c.digest, c.signature), kGostInvalidArgument);
    }
  }
}

// Without a key Q is neutral; the multiplication would otherwise fall back to G
// and accept signatures made with the private key 1.
TEST(Gost3410, VerifyBeforeSetKeyIsRefused) {
  for (const auto& c : LoadPeerCases()) {
    Verifier v(c.curve, false);
    EXPECT_EQ(v.Verify(c.digest, c.signature), kGostInvalidArgument) << c.curve;
  }
}

TEST(Gost3410, SizeQueryProtocol) {
  size_t base = 0;
  size_t withTable = 0;
  size_t unknown = 0;
  Gost3410Verifier* ctx = nullptr;
  EXPECT_EQ(Gost3410VerifierInit(nullptr, nullptr, 1, 0, &ctx), kGostInvalidArgument);
  // A null buffer with a valid size pointer is a query: the call reports "too small" and stores
  // the size needed.
  EXPECT_EQ(Gost3410VerifierInit(nullptr, &base, 1, 0, &ctx), kGostBufferTooSmall);
  EXPECT_EQ(Gost3410VerifierInit(nullptr, &withTable, 100, kGostPrecomputeKeyTable, &ctx),
            kGostBufferTooSmall);
  // Set 5 does not exist, yet the query still answers. With no curve to build a key table for, the
  // flag adds nothing and the size equals the base size.
  EXPECT_EQ(Gost3410VerifierInit(nullptr, &unknown, 5, kGostPrecomputeKeyTable, &ctx),
            kGostBufferTooSmall);
  EXPECT_GT(withTable, base);
  EXPECT_EQ(unknown, base);
  std::vector<uint64_t> buffer(withTable / 8 + 1);
  // One byte short must be refused although a real buffer is given. The call writes the required
  // size back, so size equals base again and the next two calls fail for their own reasons, not
  // for lack of room.
  size_t size = base - 1;
  EXPECT_EQ(Gost3410VerifierInit(buffer.data(), &size, 1, 0, &ctx), kGostBufferTooSmall);
  EXPECT_EQ(size, base);
  EXPECT_EQ(Gost3410VerifierInit(buffer.data(), &size, 1, 0, nullptr), kGostInvalidArgument);
  // Unlike the size query, initialisation in a real buffer does refuse an unknown set.
  EXPECT_EQ(Gost3410VerifierInit(buffer.data(), &size, 5, 0, &ctx), kGostInvalidArgument);
  EXPECT_EQ(Gost3410VerifierClear(nullptr), kGostInvalidArgument);
}

TEST(Gost3410, OutOfRangeSignatureHalvesAndLengths) {
  const auto cases = LoadPeerCases();
  for (const auto& c : cases) {
    // One 256-bit and one 512-bit set are enough to cover both number lengths.
    if (c.curve != 1 && c.curve != 100) continue;
    Verifier v(c.curve, false);
    ASSERT_EQ(v.SetKey(c.key), kGostOk);
    const size_t n = c.digest.size();
    // The group order is read from the live context, so the boundary value matches the set in use.
    // Both r and s must lie strictly between 0 and q, which makes q the smallest value refused at
    // the upper end.
    const auto& q = v.ctx()->curve.q;
    std::vector<uint8_t> qBytes(n);
    BnToBytes(qBytes.data(), q, n);
    auto sig = c.signature;
    std::fill(sig.begin(), sig.begin() + n, 0);  // r = 0
    EXPECT_EQ(v.Verify(c.digest, sig), kGostBadSignature);
    sig = c.signature;
    std::fill(sig.begin() + n, sig.end(), 0);  // s = 0
    EXPECT_EQ(v.Verify(c.digest, sig), kGostBadSignature);
    sig = c.signature;
    std::copy(qBytes.begin(), qBytes.end(), sig.begin());  // r = q
    EXPECT_EQ(v.Verify(c.digest, sig), kGostBadSignature);
    sig = c.signature;
    std::copy(qBytes.begin(), qBytes.end(), sig.begin() + n);  // s = q
    EXPECT_EQ(v.Verify(c.digest, sig), kGostBadSignature);
    // Wrong lengths are argument errors, not bad signatures. For n = 32 these calls pass a 31-byte
    // digest, a 63-byte signature and a 63-byte key.
    EXPECT_EQ(v.Verify(std::vector<uint8_t>(c.digest.begin(), c.digest.end() - 1), c.signature),
              kGostInvalidArgument);
    EXPECT_EQ(v.Verify(c.digest, std::vector<uint8_t>(c.signature.begin() + 1, c.signature.end())),
              kGostInvalidArgument);
    EXPECT_EQ(v.SetKey(std::vector<uint8_t>(c.key.begin() + 1, c.key.end())), kGostInvalidArgument);
  }
}

TEST(Gost3410, ZeroDigestIsVerifiedAsOne) {
  // The generator signs an all-zero digest first for every curve.
  int seen = 0;
  for (const auto& c : LoadPeerCases()) {
    if (std::any_of(c.digest.begin(), c.digest.end(), [](uint8_t b) { return b != 0; })) continue;
    Verifier v(c.curve, false);
    ASSERT_EQ(v.SetKey(c.key), kGostOk);
    EXPECT_EQ(v.Verify(c.digest, c.signature), kGostOk) << c.curve;
    auto one = c.digest;
    // The digest is little-endian, so setting byte 0 gives the number 1. The standard replaces a
    // zero value by 1, and so the same signature has to fit both digests.
    one[0] = 1;
    EXPECT_EQ(v.Verify(one, c.signature), kGostOk) << c.curve;
    ++seen;
  }
  // One zero digest per set is expected; without the count, a data file lacking them would pass
  // unnoticed.
  EXPECT_EQ(seen, 7);
}

// The example of RFC 7091 section 7.1 on its test parameter set
// (p = 2^255 + 1073), which is none of the seven sets: the test swaps it into
// a 256-bit context. Numbers as the RFC prints them, most significant first.
TEST(Gost3410, VerifiesTheRfc7091Example) {
  // Turns the printed big-endian numbers into the little-endian order that the interface takes.
  const auto le = [](const char* hex) { return testing::Reversed(FromHex(hex)); };
  const auto p = le("8000000000000000000000000000000000000000000000000000000000000431");
  const auto a = le("0000000000000000000000000000000000000000000000000000000000000007");
  const auto b = le("5fbff498aa938ce739b8e022fbafef40563f6e6a3472fc2a514c0ce9dae23b7e");
  const auto q = le("8000000000000000000000000000000150fe8a1892976154c59cfc193accf5b3");
  const auto gx = le("0000000000000000000000000000000000000000000000000000000000000002");
  const auto gy = le("08e2a8a0e65147d4bd6316030e16d19c85c97f0a9ca267122b96abbcea7e8fc8");
  auto key = le("7f2b49e270db6d90d8595bec458b50c58585ba1d4e9b788f6689dbd8e56fd80b");
  const auto qy = le("26f1b489d6701dd185c8413a977b3cbbaf64d1c593d26627dffb101a87ff77da");
  key.insert(key.end(), qy.begin(), qy.end());
  const auto e = le("2dfbc1b372d89a1188c09c52e0eec61fce52032ab1022e8e67ece6672b043ee5");
  auto sig = le("41aa28d2f1ab148280cd9ed56feda41974053554a42767b83ad043fd39dc0493");
  const auto s = le("01456c64ba4642a1653c235a98a60249bcd6d3f746b631df928014f6c5bf9c40");
  sig.insert(sig.end(), s.begin(), s.end());

  // The curve keeps pointers to these arrays, so they are declared before the verifier and outlive
  // it. Only the low 32 bytes are filled; the upper four words stay zero.
  uint64_t P[8] = {}, Q[8] = {}, A[8] = {}, B[8] = {};
  BnFromBytes(P, p.data(), 32);
  BnFromBytes(Q, q.data(), 32);
  BnFromBytes(A, a.data(), 32);
  BnFromBytes(B, b.data(), 32);
  Verifier v(kEcCryptoProA, false);
  EcCurve& curve = v.ctx()->curve;
  curve.p = P;
  curve.q = Q;
  curve.a = A;
  curve.b = B;
  // The reduction has to suit the new p, which is 2^255 plus a small constant: 0x431 is 1073.
  curve.reductionMode = ReduceHalfPlusC;
  curve.table = nullptr;  // C1 = z1 * G by double-and-add
  // The generator is converted last because the call works on the curve, whose modulus and
  // coefficients must already be the swapped ones.
  ASSERT_EQ(EcPointFromAffine(&curve, gx.data(), gy.data(), kEcFormWeierstrass, &curve.G,
                              &v.ctx()->scratch),
            1);
  ASSERT_EQ(v.SetKey(key), kGostOk);
  EXPECT_EQ(v.Verify(e, sig), kGostOk);
  auto flipped = e;
  flipped[0] ^= 1;
  EXPECT_EQ(v.Verify(flipped, sig), kGostBadSignature);
}

// Fresh keys and signatures from OpenSSL's GOST engine, when it is installed.
TEST(Gost3410, VerifiesFreshSignaturesOfTheOpenSslGostEngine) {
  if (!testing::HaveCommand(
          "openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A")) {
    GTEST_SKIP() << "OpenSSL GOST engine not available";
  }
  struct Set {
    uint32_t id;
    const char* algorithm;
    const char* paramset;
  };
  const Set sets[] = {{1, "gost2012_256", "A"},   {2, "gost2012_256", "B"},
                      {3, "gost2012_256", "C"},   {4, "gost2012_256", "TCA"},
                      {100, "gost2012_512", "A"}, {101, "gost2012_512", "B"},
                      {102, "gost2012_512", "C"}};
  testing::TempDir dir;
  std::random_device rd;
  for (const auto& s : sets) {
    // The 512-bit sets are numbered from 100, so n is 64 bytes there and 32 otherwise.
    const size_t n = s.id >= 100 ? 64 : 32;
    const std::string key = dir.path() + "/k.pem";
    const std::string pub = dir.path() + "/pub.der";
    const std::string digestFile = dir.path() + "/d";
    const std::string sigFile = dir.path() + "/s";
    ASSERT_TRUE(testing::RunCommand(std::string("openssl genpkey -engine gost -algorithm ") +
                                        s.algorithm + " -pkeyopt paramset:" + s.paramset +
                                        " -out " + key + " 2>/dev/null",
                                    nullptr));
    ASSERT_TRUE(testing::RunCommand("openssl pkey -engine gost -in " + key +
                                        " -pubout -outform DER -out " + pub + " 2>/dev/null",
                                    nullptr));
    std::ifstream pubIn(pub, std::ios::binary);
    std::vector<uint8_t> der((std::istreambuf_iterator<char>(pubIn)), {});
    ASSERT_GE(der.size(), 2 * n);
    // The public key point is the last item in the DER structure, so its 2n raw bytes are cut from
    // the end without parsing: 64 bytes for a 256-bit set. They are already in the order SetKey
    // takes.
    const std::vector<uint8_t> q(der.end() - static_cast<long>(2 * n), der.end());
    std::vector<uint8_t> digest(n);
    for (auto& b : digest) b = static_cast<uint8_t>(rd());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(digestFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(digest.data()), static_cast<std::streamsize>(n));
    ASSERT_TRUE(testing::RunCommand("openssl pkeyutl -engine gost -sign -inkey " + key + " -in " +
                                        digestFile + " -out " + sigFile + " 2>/dev/null",
                                    nullptr));
    std::ifstream sigIn(sigFile, std::ios::binary);
    std::vector<uint8_t> engineSig((std::istreambuf_iterator<char>(sigIn)), {});
    ASSERT_EQ(engineSig.size(), 2 * n);
    // The engine writes s||r big-endian; reversed it is r||s little-endian.
    const auto sig = testing::Reversed(engineSig);
    for (bool table : {false, true}) {
      Verifier v(s.id, table);
      ASSERT_EQ(v.SetKey(q), kGostOk) << s.id;
      EXPECT_EQ(v.Verify(digest, sig), kGostOk) << s.id << " table " << table;
    }
  }
}

}  // namespace
}  // namespace tavsen
