/*
 * Tests the fixed-width big-number routines, whose values are vectors of 64-bit limbs with the
 * least significant first. Modular operations run over one table of 256-bit and 512-bit moduli, so
 * each reduction mode is exercised at both widths. Products are checked against OpenSSL, while
 * sums, inverses and quotients are checked by undoing the operation. The remaining cases use small
 * values or all-ones limbs whose carries can be worked out by hand. Random inputs come from fixed
 * seeds, so a failing case number can be reproduced.
 */
#include "tavsen/crypto/bignum.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <random>
#include <string>
#include <vector>

#include "tavsen/crypto/tests/test_support.h"

namespace tavsen {
namespace {

using Limbs = std::vector<uint64_t>;

// The five distinct primes of the curve sets and a group order, with their modes.
struct Modulus {
  const char* name;
  Limbs p;
  // Must fit the shape of p, as it selects the reduction used by BnModMul and BnModInverse.
  uint32_t mode;
};

// Gives 2^(64 * limbs) - c for a nonzero c: the value is all ones except the low limb, which is
// 2^64 - c.
Limbs Pow2Minus(size_t limbs, uint64_t c) {
  Limbs p(limbs, ~0ull);
  p[0] = 0 - c;
  return p;
}

// Gives 2^(64 * limbs - 1) + c. It takes at least two limbs, or the top bit would overwrite c.
Limbs HalfPlus(size_t limbs, uint64_t c) {
  Limbs p(limbs, 0);
  p[0] = c;
  p[limbs - 1] = 1ull << 63;
  return p;
}

std::vector<Modulus> Moduli() {
  return {
      {"2^256-617", Pow2Minus(4, 617), ReduceMinusC},
      {"2^255+3225", HalfPlus(4, 3225), ReduceHalfPlusC},
      {"CryptoPro-C p",
       {0x7998f7b9022d759bull, 0xcf846e86789051d3ull, 0xab1ec85e6b41c8aaull, 0x9b9f605f5a858107ull},
       ReduceGeneric},
      {"2^512-569", Pow2Minus(8, 569), ReduceMinusC},
      {"2^511+111", HalfPlus(8, 111), ReduceHalfPlusC},
      {"512-A q",
       {0xcacdb1411f10b275ull, 0x9b4b38abfad2b85dull, 0x6ff22b8d4e056060ull, 0x27e69532f48d8911ull,
        ~0ull, ~0ull, ~0ull, ~0ull},
       ReduceGeneric},
  };
}

// Work space handed to the routines under test. Tests reuse one instance across moduli and widths
// without clearing it, so results must not depend on what an earlier call left there.
struct Scratch {
  uint64_t division[kBnDivScratchLimbs] = {};
  uint64_t product[kBnProductScratchLimbs] = {};
  uint64_t inverse[kBnInverseScratchLimbs] = {};
};

// Draws again until the value is below p, which keeps it uniform. Every modulus in the table has
// its top bit set, so a draw succeeds more than half the time.
Limbs RandomBelow(const Limbs& p, std::mt19937_64& rng) {
  Limbs a(p.size());
  do {
    for (auto& w : a) w = rng();
  } while (BnCompare(a.data(), p.data(), p.size()) >= 0);
  return a;
}

// (a * b) mod p computed by OpenSSL, the independent reference.
Limbs MulModReference(const Limbs& a, const Limbs& b, const Limbs& p, Scratch&) {
  const size_t n = p.size();
  auto toBn = [n](const Limbs& v) {
    std::vector<uint8_t> bytes(n * 8);
    BnToBytes(bytes.data(), v.data(), n * 8);
    // With a null target OpenSSL allocates a new number, which is why all of them are freed at the
    // end.
    return BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
  };
  BIGNUM* A = toBn(a);
  BIGNUM* B = toBn(b);
  BIGNUM* P = toBn(p);
  BIGNUM* R = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  EXPECT_EQ(BN_mod_mul(R, A, B, P, ctx), 1);
  std::vector<uint8_t> bytes(n * 8);
  // The padded form fills all n * 8 bytes even when the remainder is short, so the limbs read back
  // have zeros on top.
  EXPECT_EQ(BN_bn2lebinpad(R, bytes.data(), static_cast<int>(bytes.size())),
            static_cast<int>(bytes.size()));
  Limbs r(n);
  BnFromBytes(r.data(), bytes.data(), bytes.size());
  BN_CTX_free(ctx);
  for (BIGNUM* x : {A, B, P, R}) BN_free(x);
  return r;
}

// (p - 1)^2 = p(p - 2) + 1, so the expected result is known without a reference. It is also the
// largest product that two reduced operands can give.
TEST(Bignum, PMinusOneSquaredIsOneInEveryMode) {
  Scratch s;
  for (const auto& m : Moduli()) {
    const size_t n = m.p.size();
    Limbs pm1 = m.p;
    // No borrow can arise, since the low limb of every modulus in the table is nonzero.
    pm1[0] -= 1;
    Limbs out(n);
    ASSERT_EQ(BnModMul(out.data(), pm1.data(), pm1.data(), m.p.data(), n * 8, m.mode, s.division,
                       s.product),
              1)
        << m.name;
    Limbs one(n, 0);
    one[0] = 1;
    EXPECT_EQ(out, one) << m.name;
  }
}

TEST(Bignum, ModularMultiplicationMatchesLongDivision) {
  Scratch s;
  std::mt19937_64 rng(1);
  for (const auto& m : Moduli()) {
    const size_t n = m.p.size();
    for (int i = 0; i < 200; ++i) {
      Limbs a = RandomBelow(m.p, rng);
      Limbs b = RandomBelow(m.p, rng);
      // The factors become p - 1 and p - 2, which are -1 and -2 modulo p, so the product must
      // reduce to 2.
      if (i == 0) {  // extremes near p
        a = m.p;
        a[0] -= 1;
        b = a;
        b[0] -= 1;
      }
      Limbs out(n);
      ASSERT_EQ(BnModMul(out.data(), a.data(), b.data(), m.p.data(), n * 8, m.mode, s.division,
                         s.product),
                1);
      EXPECT_EQ(out, MulModReference(a, b, m.p, s)) << m.name << " case " << i;
    }
  }
}

TEST(Bignum, UnsupportedReductionModeFails) {
  Scratch s;
  Limbs p = Pow2Minus(4, 617), a(4, 5), out(4);
  // The operands are small and valid, leaving the mode as the only reason to fail.
  EXPECT_EQ(BnModMul(out.data(), a.data(), a.data(), p.data(), 32, 3, s.division, s.product), 0);
  EXPECT_EQ(BnModMul(out.data(), a.data(), a.data(), p.data(), 32, 0, s.division, s.product), 0);
}

// Subtracting b from a + b must give a back, whether or not the sum passed p. For 2^256 - 617 the
// plain sum can also overflow four limbs, so a lost carry would show here.
TEST(Bignum, AdditionAndSubtractionWrapAroundP) {
  std::mt19937_64 rng(2);
  for (const auto& m : Moduli()) {
    const size_t n = m.p.size();
    for (int i = 0; i < 100; ++i) {
      const Limbs a = RandomBelow(m.p, rng);
      const Limbs b = RandomBelow(m.p, rng);
      Limbs sum(n), back(n);
      ASSERT_EQ(BnModAdd(sum.data(), a.data(), b.data(), m.p.data(), n * 8), 1);
      EXPECT_LT(BnCompare(sum.data(), m.p.data(), n), 0);
      ASSERT_EQ(BnModSub(back.data(), sum.data(), b.data(), m.p.data(), n * 8), 1);
      EXPECT_EQ(back, a) << m.name;
    }
  }
}

// a has an inverse below the modulus whose product with a is one.
void ExpectInverts(const Modulus& m, const Limbs& a, Scratch& s, const std::string& where) {
  const size_t n = m.p.size();
  Limbs one(n, 0), inv(n), product(n);
  one[0] = 1;
  // A fatal assertion leaves only this helper, so the calling loop goes on to its next value.
  ASSERT_EQ(BnModInverse(inv.data(), a.data(), m.p.data(), n, m.mode, s.inverse), 1) << where;
  // The product check alone would also accept an inverse that is too large by p, so the range is
  // tested separately.
  EXPECT_LT(BnCompare(inv.data(), m.p.data(), n), 0) << where;
  ASSERT_EQ(BnModMul(product.data(), inv.data(), a.data(), m.p.data(), n * 8, m.mode, s.division,
                     s.product),
            1)
      << where;
  EXPECT_EQ(product, one) << where;
}

TEST(Bignum, InverseTimesValueIsOne) {
  Scratch s;
  std::mt19937_64 rng(4);
  for (const auto& m : Moduli()) {
    const size_t n = m.p.size();
    Limbs one(n, 0);
    one[0] = 1;
    Limbs pm1 = m.p;
    pm1[0] -= 1;
    // The values 1 and p - 1 are their own inverses and sit at both ends of the valid range.
    for (const Limbs& a : {one, pm1, RandomBelow(m.p, rng), RandomBelow(m.p, rng)})
      ExpectInverts(m, a, s, m.name);
    Limbs zero(n, 0), out(n);
    // Zero has no inverse under any modulus and must be reported as a failure.
    EXPECT_EQ(BnModInverse(out.data(), zero.data(), m.p.data(), n, m.mode, s.inverse), 0);
  }
}

// Many values per modulus of both widths, the smallest ones among them; a
// value sharing a factor with an odd modulus has no inverse and is refused.
TEST(Bignum, InversesOfManyValues) {
  Scratch s;
  std::mt19937_64 rng(5);
  for (const auto& m : Moduli()) {
    const size_t n = m.p.size();
    for (int i = 0; i < 200; ++i) {
      Limbs a = RandomBelow(m.p, rng);
      // The first eight rounds replace the random value with 2 to 9, where all limbs but the
      // lowest are zero.
      if (i < 8) {
        a.assign(n, 0);
        a[0] = static_cast<uint64_t>(i + 2);
      }
      ExpectInverts(m, a, s, std::string(m.name) + " " + std::to_string(i));
    }
  }
  // Since gcd(5, 15) = 5, no multiple of 5 can be 1 modulo 15.
  Limbs m15 = {15, 0, 0, 0}, five = {5, 0, 0, 0}, out(4);
  EXPECT_EQ(BnModInverse(out.data(), five.data(), m15.data(), 4, ReduceGeneric, s.inverse), 0);
}

TEST(Bignum, DivisionEdgeCases) {
  Scratch s;
  // The quotient and remainder start as sevens, so the successful division below must really write
  // every limb.
  Limbs a = {5, 0, 0, 0}, zero(4, 0), q(4, 7), r(4, 7);
  EXPECT_EQ(BnDivMod(q.data(), r.data(), a.data(), zero.data(), 4, 4, 4, s.division), 0);
  Limbs m = {0, 1, 0, 0};  // 2^64 > a
  ASSERT_EQ(BnDivMod(q.data(), r.data(), a.data(), m.data(), 4, 4, 4, s.division), 1);
  EXPECT_EQ(q, Limbs(4, 0));
  EXPECT_EQ(r, a);
  // Single limbs.
  Limbs a1 = {100}, m1 = {7}, q1(1), r1(1);
  // 100 = 14 * 7 + 2.
  ASSERT_EQ(BnDivMod(q1.data(), r1.data(), a1.data(), m1.data(), 1, 1, 1, s.division), 1);
  EXPECT_EQ(q1[0], 14u);
  EXPECT_EQ(r1[0], 2u);
  // q * m + r == a on random wide values, and a quotient that does not fit fails.
  std::mt19937_64 rng(9);
  for (int i = 0; i < 200; ++i) {
    Limbs big(8), div(4);
    for (auto& w : big) w = rng();
    // The growing shift shortens every divisor limb, down to a single bit at shift 63, and every
    // third round also clears the top limb. This covers divisors with leading zero bits and fewer
    // significant limbs.
    for (auto& w : div) w = rng() >> (i % 64);
    if (i % 3 == 0) div[3] = 0;
    Limbs quot(8), rem(4);
    ASSERT_EQ(BnDivMod(quot.data(), rem.data(), big.data(), div.data(), 8, 8, 4, s.division), 1);
    EXPECT_LT(BnCompare(rem.data(), div.data(), 4), 0);
    // Rebuilds the dividend by schoolbook multiplication. After row k the sum is a product of k +
    // 1 quotient limbs and four divisor limbs, which fits in k + 5 limbs, so no carry leaves the
    // row being added.
    Limbs check(13, 0);
    for (size_t k = 0; k < 8; ++k) {
      Limbs row(5);
      BnMulWordN(row.data(), quot[k], div.data(), 4);
      BnAddN(check.data() + k, row.data(), 5);
    }
    Limbs rem13(13, 0);
    std::copy(rem.begin(), rem.end(), rem13.begin());
    BnAddN(check.data(), rem13.data(), 13);
    EXPECT_EQ(Limbs(check.begin(), check.begin() + 8), big) << i;
    Limbs small(2);
    // If any of quotient limbs 2 to 7 is set, two limbs can't hold the result and the division has
    // to be refused.
    if (!BnIsZero(quot.data() + 2, 6)) {
      EXPECT_EQ(BnDivMod(small.data(), nullptr, big.data(), div.data(), 2, 8, 4, s.division), 0);
    }
  }
}

TEST(Bignum, CompareShiftAndByteImages) {
  Limbs a = {1, 2, 3, 4}, b = a;
  EXPECT_EQ(BnCompare(a.data(), b.data(), 4), 0);
  // The values now differ only in the lowest limb, so the comparison must get past three equal
  // ones.
  b[0] = 2;
  EXPECT_EQ(BnCompare(a.data(), b.data(), 4), -1);
  EXPECT_EQ(BnCompare(b.data(), a.data(), 4), 1);
  EXPECT_EQ(BnIsZero(Limbs(4, 0).data(), 4), 1);
  EXPECT_EQ(BnIsZero(a.data(), 4), 0);
  Limbs shifted(5);
  // Bit 63 moves into the next limb and bit 0 becomes 2, hence {2, 1}. The result has one limb
  // more than the input to take bits shifted out of the top.
  BnShiftLeft(shifted.data(), Limbs{0x8000000000000001ull, 0, 0, 0}.data(), 1, 4);
  EXPECT_EQ(shifted, (Limbs{2, 1, 0, 0, 0}));
  EXPECT_EQ(BnTopBitIndex(0), -1);
  EXPECT_EQ(BnTopBitIndex(1), 0);
  EXPECT_EQ(BnTopBitIndex(~0ull), 63);
  const uint8_t zero32[32] = {};
  uint8_t one32[32] = {};
  one32[31] = 1;
  EXPECT_EQ(BnCompareBytes(zero32, zero32, 32), 0);
  EXPECT_EQ(BnCompareBytes(one32, zero32, 32), 1);
  std::vector<uint8_t> bytes(64);
  // The factor 7 is odd, so the 64 byte values are all different and any swapped pair would be
  // noticed.
  for (size_t i = 0; i < 64; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  Limbs limbs(8);
  BnFromBytes(limbs.data(), bytes.data(), 64);
  EXPECT_EQ(limbs[0] & 0xFF, 1u);  // byte 0 is the least significant
  std::vector<uint8_t> back(64);
  BnToBytes(back.data(), limbs.data(), 64);
  EXPECT_EQ(back, bytes);
}

TEST(Bignum, WordPrimitives) {
  uint64_t carry = 1;
  // The carry is read as well as written: 2^64 - 1 plus the incoming 1 gives word 0 and carry 1.
  EXPECT_EQ(BnAddCarryWord(&carry, ~0ull, 0), 0u);
  EXPECT_EQ(carry, 1u);
  uint64_t borrow = 0;
  EXPECT_EQ(BnSubBorrowWord(&borrow, 0, 1), ~0ull);
  EXPECT_EQ(borrow, 1u);
  // The accumulator is 2^128 - 1; adding 2 * 3 gives 2^128 + 5, so the low limb is 5 and a carry
  // leaves the top.
  uint64_t acc[2] = {~0ull, ~0ull};
  BnMulAccWord(acc, 2, 3, &carry);
  EXPECT_EQ(carry, 1u);
  EXPECT_EQ(acc[0], 5u);
  uint64_t rem = 0;
  // Divides the two-word value 2^64 by 3: three times 0x5555555555555555 is 2^64 - 1, which leaves
  // 1.
  EXPECT_EQ(BnDivWord(&rem, 1, 0, 3), 0x5555555555555555ull);
  EXPECT_EQ(rem, 1u);
  Limbs a = {~0ull, ~0ull, ~0ull, ~0ull};
  // Adding 1 to 2^256 - 1 carries through all four limbs and out of the last.
  BnAddWord256(a.data(), 1, &carry);
  EXPECT_EQ(carry, 1u);
  EXPECT_EQ(a, Limbs(4, 0));
  Limbs out(9);
  // 2 * (2^512 - 1) = 2^513 - 2, so the low limb is 2^64 - 2 and the ninth limb receives the 1.
  BnMulWord512(out.data(), 2, Limbs(8, ~0ull).data());
  EXPECT_EQ(out[0], ~0ull - 1);
  EXPECT_EQ(out[8], 1u);
}

}  // namespace
}  // namespace tavsen
