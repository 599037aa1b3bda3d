/*
 * Checks the elliptic-curve code by reaching one value along two routes: fast field arithmetic
 * against the general modular routines, products with the base table against products without it,
 * and the joint Edwards product against two separate ones and an addition. A Fixture pairs a
 * loaded curve with the scratch memory that the point routines work in. Points carry a Z, so two
 * equal points can differ in their limbs, and XOf reduces them to the affine Weierstrass x before
 * comparison. Limbs and scalar bytes both run from least to most significant.
 */
#include "tavsen/crypto/ec_curve.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>

#include "tavsen/crypto/ec_field.h"
#include "tavsen/crypto/tests/test_support.h"

namespace tavsen {
namespace {

constexpr uint32_t kAllCurves[] = {1, 2, 3, 4, 100, 101, 102};

// The scratch is declared before the curve and so exists when the constructor body loads the curve
// with it. Multiples prepared by EcEdwardsPrepare are kept in this scratch, so they last from one
// call to the next within a Fixture.
struct Fixture {
  std::unique_ptr<EcScratch> scratch = std::make_unique<EcScratch>();
  EcCurve curve{};
  explicit Fixture(uint32_t id) { EXPECT_EQ(EcCurveLoad(id, scratch.get(), &curve), 1) << id; }
  size_t n() const { return curve.width / 8; }

  // Affine Weierstrass x of k*G, with or without the base table.
  std::vector<uint64_t> AffineX(const std::vector<uint8_t>& k, bool table) {
    EcPoint R;
    EcPointInit(&R, curve.form, curve.width);
    EXPECT_EQ(EcScalarMul(&R, k.data(), scratch.get(), &curve, table ? curve.table : nullptr), 1);
    return XOf(&R);
  }
  // Leaves the affine x in R->X, so R is no longer the point it was and callers that still need it
  // must pass a copy. The neutral element has no affine x and gives an empty vector, which makes
  // two neutral results compare equal.
  std::vector<uint64_t> XOf(EcPoint* R) {
    if (R->infinity) return {};
    if (curve.form == kEcFormEdwards) {
      EXPECT_EQ(EcEdwardsToWeierstrassX(nullptr, R, &curve, scratch.get()), 1);
    } else {
      EXPECT_EQ(EcWeierstrassAffineX(&curve, R, scratch.get()), 1);
    }
    return std::vector<uint64_t>(R->X, R->X + n());
  }
};

// Builds a scalar from (index, value) pairs, least significant byte first: {0, 1} and {31, 0x80}
// together give 2^255 + 1.
std::vector<uint8_t> Scalar(size_t width, std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
  std::vector<uint8_t> k(width, 0);
  for (auto [i, v] : bytes) k[i] = v;
  return k;
}

// The point routines' field arithmetic gives the numbers of the library's
// modular routines on every curve: small values, values just below p and
// random ones, every pair of them.
TEST(EcCurve, FieldArithmeticMatchesTheModularRoutines) {
  std::mt19937_64 random(7);
  for (uint32_t id : kAllCurves) {
    Fixture fx(id);
    const size_t n = fx.n();
    const uint64_t* p = fx.curve.p;
    std::vector<std::vector<uint64_t>> values;
    for (uint64_t small : {0ull, 1ull, 2ull, 0xFFFFFFFFull}) {
      std::vector<uint64_t> v(n, 0);
      v[0] = small;
      values.push_back(v);
    }
    for (uint64_t below : {1ull, 2ull, 0x100000000ull}) {  // p - 1, p - 2, p - 2^32
      std::vector<uint64_t> v(p, p + n);
      std::vector<uint64_t> d(n, 0);
      d[0] = below;
      BnSubN(v.data(), d.data(), n);
      values.push_back(v);
    }
    for (int i = 0; i < 40; ++i) {
      std::vector<uint64_t> v(n);
      for (auto& limb : v) limb = random();
      // One subtraction brings a random value below p as long as p has its top bit set, since the
      // value is then below 2p.
      if (BnCompare(v.data(), p, n) >= 0) BnSubN(v.data(), p, n);
      values.push_back(v);
    }
    detail::EcField f(&fx.curve, fx.scratch.get());
    uint64_t div[kBnDivScratchLimbs], prod[kBnProductScratchLimbs];
    for (const auto& a : values) {
      uint64_t square[kEcMaxLimbs] = {}, product[kEcMaxLimbs] = {};
      f.Sqr(square, a.data());
      ASSERT_EQ(BnModMul(product, a.data(), a.data(), p, fx.curve.width, fx.curve.reductionMode,
                         div, prod),
                1);
      ASSERT_EQ(0, std::memcmp(square, product, n * 8)) << "curve " << id << " square";
      // The 47 values include pairs that need a correction by p: 0 - 1 must give p - 1, and (p -
      // 1) + (p - 1) must give p - 2.
      for (const auto& b : values) {
        uint64_t fast[kEcMaxLimbs] = {}, plain[kEcMaxLimbs] = {};
        f.Mul(fast, a.data(), b.data());
        ASSERT_EQ(BnModMul(plain, a.data(), b.data(), p, fx.curve.width, fx.curve.reductionMode,
                           div, prod),
                  1);
        ASSERT_EQ(0, std::memcmp(fast, plain, n * 8)) << "curve " << id << " product";
        f.Add(fast, a.data(), b.data());
        ASSERT_EQ(BnModAdd(plain, a.data(), b.data(), p, fx.curve.width), 1);
        ASSERT_EQ(0, std::memcmp(fast, plain, n * 8)) << "curve " << id << " sum";
        f.Sub(fast, a.data(), b.data());
        ASSERT_EQ(BnModSub(plain, a.data(), b.data(), p, fx.curve.width), 1);
        ASSERT_EQ(0, std::memcmp(fast, plain, n * 8)) << "curve " << id << " difference";
      }
    }
    EXPECT_EQ(f.ok, 1) << id;
  }
}

// The Barrett constant of the curve reduced by it is floor(2^512 / p).
TEST(EcCurve, BarrettConstantIsTheQuotientOfTwoTo512ByP) {
  Fixture fx(kEcCryptoProC);
  ASSERT_NE(fx.curve.barrett, nullptr);
  // Limb 8 has weight 2^(8 * 64) = 2^512. Dividing nine limbs by four can give 9 - 4 + 1 = 6, but
  // the stored constant has five, so the sixth must be zero for the comparison to cover the whole
  // quotient.
  uint64_t power[9] = {0, 0, 0, 0, 0, 0, 0, 0, 1};
  uint64_t quotient[6] = {};
  uint64_t scratch[kBnDivScratchLimbs];
  ASSERT_EQ(BnDivMod(quotient, nullptr, power, fx.curve.p, 6, 9, 4, scratch), 1);
  EXPECT_EQ(0, std::memcmp(quotient, fx.curve.barrett, 5 * 8));
  EXPECT_EQ(quotient[5], 0u);
  for (uint32_t id : {1u, 2u, 4u, 100u, 101u, 102u}) EXPECT_EQ(Fixture(id).curve.barrett, nullptr);
}

TEST(EcCurve, EveryKnownBaseIsOnItsCurveAndUnknownIdsFail) {
  for (uint32_t id : kAllCurves) {
    Fixture f(id);
    EXPECT_EQ(EcCurveIsKnown(id), 1);
    EXPECT_EQ(EcPointIsOnCurve(&f.curve.G, &f.curve, f.scratch.get()), 1) << id;
    EXPECT_EQ(f.curve.id, id);
  }
  EcScratch scratch{};
  EcCurve curve{};
  EXPECT_EQ(EcCurveIsKnown(5), 0);
  EXPECT_EQ(EcCurveLoad(5, &scratch, &curve), 0);
}

TEST(EcCurve, FixedBaseAndDoubleAndAddAgree) {
  std::mt19937 rng(3);
  for (uint32_t id : kAllCurves) {
    Fixture f(id);
    const size_t w = f.curve.width;
    std::vector<std::vector<uint8_t>> scalars;
    std::vector<uint8_t> qm1(w);
    // q - 1 is the largest scalar before the product becomes neutral. An odd q has a low byte of
    // at least 1, so the decrement cannot borrow.
    BnToBytes(qm1.data(), f.curve.q, w);
    qm1[0] -= 1;  // q is odd
    scalars.push_back(qm1);
    scalars.push_back(Scalar(w, {{0, 1}}));
    scalars.push_back(Scalar(w, {{0, 2}}));
    scalars.push_back(Scalar(w, {{0, 1}, {31, 0x80}}));  // 2^255 + 1
    // Byte values whose signed digits leave every residue modulo 8, both signs.
    std::vector<uint8_t> residues(w);
    // 37 is odd, so eight bytes in a row cover the residues modulo 8: 5, 2, 7, 4, 1, 6, 3, 0.
    // Clearing the two top bits afterwards keeps the scalar below 2^254 at width 32.
    for (size_t i = 0; i < w; ++i) residues[i] = static_cast<uint8_t>(i * 37 + 5);
    residues[w - 1] &= 0x3F;
    scalars.push_back(residues);
    for (int r = 0; r < 3; ++r) {
      std::vector<uint8_t> k(w);
      for (auto& b : k) b = static_cast<uint8_t>(rng());
      k[w - 1] &= 0x3F;
      scalars.push_back(k);
    }
    for (const auto& k : scalars) {
      EXPECT_EQ(f.AffineX(k, true), f.AffineX(k, false)) << id << " " << testing::ToHex(k);
    }
  }
}

TEST(EcCurve, TableEntry64OfA256BitCurveIs2To256TimesG) {
  for (uint32_t id : {1u, 2u, 3u, 4u}) {
    Fixture f(id);
    const size_t n = f.n();
    EcPoint entry;
    EcPointInit(&entry, f.curve.form, f.curve.width);
    // An entry is X, Y and Z of n limbs apiece, so entry 64 starts at limb 64 * 3 * 4 = 768.
    // Digits of four bits give position 64 the weight 16^64 = 2^256, which is where a carry out of
    // the top window lands.
    const uint64_t* e = f.curve.table->limbs + 64 * 3 * n;
    std::memcpy(entry.X, e, n * 8);
    std::memcpy(entry.Y, e + n, n * 8);
    std::memcpy(entry.Z, e + 2 * n, n * 8);
    entry.infinity = 0;
    // 2^256 G by 256 doublings.
    EcPoint R;
    EcPointCopy(&R, &f.curve.G, &f.curve);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(EcPointDouble(&R, &R, f.scratch.get(), &f.curve), 1);
    EXPECT_EQ(f.XOf(&entry), f.XOf(&R)) << id;
  }
}

TEST(EcCurve, NegationAndNeutralElement) {
  for (uint32_t id : kAllCurves) {
    Fixture f(id);
    const size_t n = f.n();
    EcPoint G;
    EcPointCopy(&G, &f.curve.G, &f.curve);
    EcPoint neg;
    EcPointCopy(&neg, &G, &f.curve);
    // The negative is (-X, Y) on an Edwards curve and (X, -Y) on a Weierstrass curve. It is formed
    // as p minus the coordinate, in a copy because BnSubN overwrites its first operand and the
    // curve's p must survive.
    uint64_t* coordinate = f.curve.form == kEcFormEdwards ? neg.X : neg.Y;
    uint64_t p[8] = {};
    std::memcpy(p, f.curve.p, n * 8);
    BnSubN(p, coordinate, n);
    std::memcpy(coordinate, p, n * 8);
    EcPoint sum;
    ASSERT_EQ(EcPointAdd(&sum, &G, &neg, f.scratch.get(), &f.curve), 1);
    EXPECT_EQ(sum.infinity, 1u) << id;
    EcPoint neutral;
    EcPointInit(&neutral, f.curve.form, f.curve.width);
    ASSERT_EQ(EcPointAdd(&sum, &G, &neutral, f.scratch.get(), &f.curve), 1);
    // The whole struct is compared: adding the neutral element must return the other operand bit
    // for bit, not an equal point with a different Z.
    EXPECT_EQ(std::memcmp(&sum, &G, sizeof(G)), 0);
    ASSERT_EQ(EcPointAdd(&sum, &neutral, &G, f.scratch.get(), &f.curve), 1);
    EXPECT_EQ(std::memcmp(&sum, &G, sizeof(G)), 0);
    // The neutral element counts as not on the curve, so callers have to look at infinity before
    // they ask.
    EXPECT_EQ(EcPointIsOnCurve(&neutral, &f.curve, f.scratch.get()), 0);
    // q * G is the neutral element.
    std::vector<uint8_t> q(f.curve.width);
    BnToBytes(q.data(), f.curve.q, f.curve.width);
    EcPoint R;
    EcPointInit(&R, f.curve.form, f.curve.width);
    ASSERT_EQ(EcScalarMul(&R, q.data(), f.scratch.get(), &f.curve, f.curve.table), 1);
    EXPECT_EQ(R.infinity, 1u) << id;
  }
}

TEST(EcCurve, EdwardsAndWeierstrassFormsMapBackAndForth) {
  for (uint32_t id : {4u, 102u}) {
    Fixture f(id);
    const size_t w = f.curve.width;
    // G was built from the Weierstrass base point; mapping back gives its x.
    EcPoint G;
    EcPointCopy(&G, &f.curve.G, &f.curve);
    EXPECT_EQ(f.XOf(&G), f.AffineX(Scalar(w, {{0, 1}}), false));
    // A Weierstrass point given in Edwards form converts back to the same point.
    EcCurve weierstrass = f.curve;
    // Same parameters with another form: EcPointFromAffine sees a Weierstrass curve and is told
    // that the coordinates are in Edwards form, so it has to convert them.
    weierstrass.form = kEcFormWeierstrass;
    std::vector<uint8_t> x(w), y(w);
    EcPoint inEdwards;
    EcPointCopy(&inEdwards, &f.curve.G, &f.curve);
    // Normalise to Z = 1 so that the coordinates are the affine inverted ones.
    uint64_t zi[8];
    // X and Y are multiplied by 1/Z in place while Z keeps its old value, so afterwards inEdwards
    // is only a holder for the two affine coordinates.
    ASSERT_EQ(
        BnModInverse(zi, inEdwards.Z, f.curve.p, f.n(), f.curve.reductionMode, f.scratch->inverse),
        1);
    BnModMul(inEdwards.X, inEdwards.X, zi, f.curve.p, w, f.curve.reductionMode, f.scratch->division,
             f.scratch->product);
    BnModMul(inEdwards.Y, inEdwards.Y, zi, f.curve.p, w, f.curve.reductionMode, f.scratch->division,
             f.scratch->product);
    BnToBytes(x.data(), inEdwards.X, w);
    BnToBytes(y.data(), inEdwards.Y, w);
    EcPoint back;
    ASSERT_EQ(
        EcPointFromAffine(&weierstrass, x.data(), y.data(), kEcFormEdwards, &back, f.scratch.get()),
        1);
    EXPECT_EQ(EcPointIsOnCurve(&back, &weierstrass, f.scratch.get()), 1) << id;
    EXPECT_EQ(std::vector<uint64_t>(back.X, back.X + f.n()), f.AffineX(Scalar(w, {{0, 1}}), false));
  }
}

TEST(EcCurve, RecodersCarryIntoA65thDigit) {
  // Room for 64 digits and one carry. Digits are signed: a top window of 8 is written as 8 - 16 =
  // -8 with 1 carried, and -8 * 16^63 + 16^64 = 8 * 16^63. m receives the largest magnitude.
  int16_t digits[65];
  int m = 0;
  uint8_t k32[32] = {};
  k32[31] = 0x80;  // top window 8
  EXPECT_EQ(EcRecodeWindow4(k32, digits, &m), 65);
  EXPECT_EQ(digits[63], -8);
  EXPECT_EQ(digits[64], 1);
  EXPECT_EQ(m, 8);
  uint8_t k64[64] = {};
  // The same in base 256: 0x80 becomes 128 - 256 = -128 and carries 1, whereas 0x7F stays 127 and
  // needs no 65th digit.
  k64[63] = 0x80;
  EXPECT_EQ(EcRecodeBytes(k64, digits, &m), 65);
  EXPECT_EQ(digits[63], -128);
  EXPECT_EQ(digits[64], 1);
  k64[63] = 0x7F;
  EXPECT_EQ(EcRecodeBytes(k64, digits, &m), 64);
  EXPECT_EQ(m, 127);
}

// The square gives the product of a number with itself: all-ones limbs (every
// carry taken), top bits set, single limbs and random numbers, at both widths.
template <size_t N>
void ExpectSquaresAreProducts(std::mt19937_64& rng) {
  // After the all-ones limbs come limbs that alternate between only the top bit clear and only the
  // top bit set, then a number with just its top limb, then zero. The square of N all-ones limbs
  // is 2^(128N) - 2^(64N + 1) + 1, which still fits 2N limbs.
  std::vector<std::array<uint64_t, N>> values(4);
  values[0].fill(~0ull);
  for (size_t i = 0; i < N; ++i) values[1][i] = (i % 2) ? 1ull << 63 : ~0ull >> 1;
  values[2] = {};
  values[2][N - 1] = ~0ull;
  values[3] = {};
  for (int r = 0; r < 50; ++r) {
    std::array<uint64_t, N> a;
    for (auto& limb : a) limb = rng();
    values.push_back(a);
  }
  for (const auto& a : values) {
    uint64_t square[2 * N], product[2 * N];
    detail::FieldSquare<N>(square, a.data());
    detail::FieldProduct<N>(product, a.data(), a.data());
    EXPECT_EQ(std::vector<uint64_t>(square, square + 2 * N),
              std::vector<uint64_t>(product, product + 2 * N))
        << N;
  }
}

TEST(EcCurve, SquaresAreProductsOfANumberWithItself) {
  std::mt19937_64 rng(9);
  ExpectSquaresAreProducts<4>(rng);
  ExpectSquaresAreProducts<8>(rng);
}

// The joint Edwards product gives the point of two generic scalar products and
// their sum: scalars at both ends of the range, one of them 1, random ones, a
// second point that is not G, and a sum that is the neutral element.
TEST(EcEdwardsMulAdd, AgreesWithTheGenericProductsAndSum) {
  std::mt19937 rng(11);
  for (uint32_t id : {kEcTc26Gost256A, kEcTc26Gost512C}) {
    Fixture f(id);
    const size_t w = f.curve.width;
    std::vector<uint8_t> qm1(w);
    BnToBytes(qm1.data(), f.curve.q, w);
    qm1[0] -= 1;  // q is odd
    auto random = [&] {
      std::vector<uint8_t> k(w);
      for (auto& b : k) b = static_cast<uint8_t>(rng());
      k[w - 1] &= 0x3F;
      return k;
    };
    // A second point: 7G.
    EcPoint other;
    EcPointCopy(&other, &f.curve.G, &f.curve);
    // Without a table the point passed in is both operand and result, so other goes in as G and
    // comes out as 7G.
    ASSERT_EQ(EcScalarMul(&other, Scalar(w, {{0, 7}}).data(), f.scratch.get(), &f.curve, nullptr),
              1);
    const std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> cases = {
        {Scalar(w, {{0, 1}}), Scalar(w, {{0, 1}})},
        {qm1, qm1},
        {Scalar(w, {{0, 1}}), qm1},
        {random(), random()},
        {random(), random()},
        {random(), Scalar(w, {{0, 2}})},
    };
    for (const EcPoint* second :
         {static_cast<const EcPoint*>(&f.curve.G), static_cast<const EcPoint*>(&other)}) {
      // Prepared once for a pair of points and then used for all six pairs of scalars, since the
      // multiples stay in the scratch.
      ASSERT_EQ(EcEdwardsPrepare(&f.curve.G, second, f.scratch.get(), &f.curve), 1);
      for (const auto& [k1, k2] : cases) {
        EcPoint joint;
        // The generic routines below leave the prepared multiples alone.
        ASSERT_EQ(EcEdwardsMulAdd(&joint, k1.data(), k2.data(), f.scratch.get(), &f.curve), 1);
        EcPoint a, b, sum;
        EcPointInit(&a, f.curve.form, w);
        ASSERT_EQ(EcScalarMul(&a, k1.data(), f.scratch.get(), &f.curve, f.curve.table), 1);
        EcPointCopy(&b, second, &f.curve);
        ASSERT_EQ(EcScalarMul(&b, k2.data(), f.scratch.get(), &f.curve, nullptr), 1);
        ASSERT_EQ(EcPointAdd(&sum, &a, &b, f.scratch.get(), &f.curve), 1);
        // 1 G + (q - 1) G is neutral, which both sides must give.
        ASSERT_EQ(joint.infinity, sum.infinity) << id;
        if (!joint.infinity) {
          ASSERT_EQ(EcPointIsOnCurve(&joint, &f.curve, f.scratch.get()), 1)
              << id << " " << testing::ToHex(k1) << " " << testing::ToHex(k2);
        }
        EXPECT_EQ(f.XOf(&joint), f.XOf(&sum))
            << id << " " << testing::ToHex(k1) << " " << testing::ToHex(k2);
      }
    }
    // k1 G + (q - k1) G is the neutral element.
    const auto k1 = random();
    uint64_t q[kEcMaxLimbs] = {}, k[kEcMaxLimbs] = {};
    std::memcpy(q, f.curve.q, w);
    BnFromBytes(k, k1.data(), w);
    // A plain subtraction without a modulus, which gives q - k1 only while k1 does not exceed q.
    BnSubN(q, k, f.n());
    std::vector<uint8_t> k2(w);
    BnToBytes(k2.data(), q, w);
    EcPoint neutral;
    ASSERT_EQ(EcEdwardsPrepare(&f.curve.G, &f.curve.G, f.scratch.get(), &f.curve), 1);
    ASSERT_EQ(EcEdwardsMulAdd(&neutral, k1.data(), k2.data(), f.scratch.get(), &f.curve), 1);
    EXPECT_EQ(neutral.infinity, 1u) << id;
  }
}

// The projective test of x modulo q agrees with converting: for multiples of
// G, x mod q matches and every other residue near it does not.
TEST(EcEdwardsXMatches, AgreesWithTheConvertedX) {
  std::mt19937 rng(13);
  for (uint32_t id : {kEcTc26Gost256A, kEcTc26Gost512C}) {
    Fixture f(id);
    const size_t w = f.curve.width;
    const size_t n = f.n();
    int reduced = 0;
    for (int i = 0; i < 24; ++i) {
      std::vector<uint8_t> k(w);
      for (auto& b : k) b = static_cast<uint8_t>(rng());
      k[w - 1] &= 0x3F;
      EcPoint P;
      EcPointCopy(&P, &f.curve.G, &f.curve);
      ASSERT_EQ(EcScalarMul(&P, k.data(), f.scratch.get(), &f.curve, nullptr), 1);
      // The conversion overwrites its point, and P is still needed in projective form for the
      // matching calls.
      EcPoint converted = P;
      uint64_t x[kEcMaxLimbs] = {}, r[kEcMaxLimbs] = {};
      ASSERT_EQ(EcEdwardsToWeierstrassX(x, &converted, &f.curve, f.scratch.get()), 1);
      ASSERT_EQ(BnDivMod(nullptr, r, x, f.curve.q, 0, n, n, f.scratch->division), 1);
      // With p about 4q, an x of 2.5q leaves r = 0.5q, and the match is found only at the
      // candidate r + 2q. Counting x >= q shows that such cases occurred.
      if (BnCompare(x, f.curve.q, n) >= 0) ++reduced;
      int match = -1;
      ASSERT_EQ(EcEdwardsXMatches(&P, r, &f.curve, &match), 1);
      EXPECT_EQ(match, 1) << id << " " << testing::ToHex(k);
      for (uint64_t delta : {1ull, 2ull}) {
        uint64_t other[kEcMaxLimbs] = {};
        std::memcpy(other, r, n * 8);
        uint64_t d[kEcMaxLimbs] = {delta};
        BnAddN(other, d, n);
        // r + 1 or r + 2 may reach q; that is no longer a residue and would be refused instead of
        // answered with no match.
        if (BnCompare(other, f.curve.q, n) >= 0) continue;
        ASSERT_EQ(EcEdwardsXMatches(&P, other, &f.curve, &match), 1);
        EXPECT_EQ(match, 0) << id << " " << testing::ToHex(k);
      }
      // r must be a residue modulo q.
      EXPECT_EQ(EcEdwardsXMatches(&P, f.curve.q, &f.curve, &match), 0);
    }
    // p is about 4q: most x are above q, so the later candidates are exercised.
    EXPECT_GT(reduced, 0) << id;
  }
}

// Weierstrass curves, neutral points and products with nothing prepared are
// left to the generic routines.
TEST(EcEdwardsMulAdd, DoesNotApplyToWeierstrassCurvesNeutralPointsOrUnpreparedScratch) {
  Fixture f(kEcCryptoProA);
  const auto k = Scalar(f.curve.width, {{0, 3}});
  EcPoint out;
  // -1 says that the fast path does not apply, which is kept apart from the 1 of a finished call.
  EXPECT_EQ(EcEdwardsPrepare(&f.curve.G, &f.curve.G, f.scratch.get(), &f.curve), -1);
  EXPECT_EQ(EcEdwardsMulAdd(&out, k.data(), k.data(), f.scratch.get(), &f.curve), -1);

  Fixture edwards(kEcTc26Gost256A);
  EXPECT_EQ(EcEdwardsMulAdd(&out, k.data(), k.data(), edwards.scratch.get(), &edwards.curve), -1);
  EcPoint neutral;
  EcPointInit(&neutral, edwards.curve.form, edwards.curve.width);
  ASSERT_EQ(
      EcEdwardsPrepare(&edwards.curve.G, &edwards.curve.G, edwards.scratch.get(), &edwards.curve),
      1);
  // A failed preparation drops the multiples prepared before it.
  EXPECT_EQ(EcEdwardsPrepare(&edwards.curve.G, &neutral, edwards.scratch.get(), &edwards.curve),
            -1);
  // If the earlier multiples had stayed, this would compute with a pair of points that the caller
  // has since replaced.
  EXPECT_EQ(EcEdwardsMulAdd(&out, k.data(), k.data(), edwards.scratch.get(), &edwards.curve), -1);
}

}  // namespace
}  // namespace tavsen
