/*
 * Turns a curve id into a ready EcCurve: the id selects a row of constants, the row fills the
 * record and its base point, and a precomputed table of the base point is attached last. The
 * record points at the static constants and does not copy them, so it needs no cleanup. The table
 * is built on the first load of each curve with its own scratch and then shared by later loads. A
 * failure in any stage makes the load return 0.
 */
#include <cstring>

#include "tavsen/crypto/ec_curve.h"
#include "tavsen/crypto/ec_field.h"

namespace tavsen {
namespace {

// Parameters of the published sets (RFC 4357, RFC 7836), as little-endian limbs.
// For the twisted Edwards sets a and b are those of the equivalent Weierstrass
// curve, and s = (1 - d)/4, t = (1 + d)/6 modulo p.
// id 1
constexpr uint64_t kCryptoProAP[8] = {0xfffffffffffffd97ull, 0xffffffffffffffffull,
                                      0xffffffffffffffffull, 0xffffffffffffffffull};
// The 32-byte sets list four limbs; the language zeroes the other four of each array.
constexpr uint64_t kCryptoProAQ[8] = {0x45841b09b761b893ull, 0x6c611070995ad100ull,
                                      0xffffffffffffffffull, 0xffffffffffffffffull};
// p - 3: the low limb ends in fd94 where p's ends in fd97. CoefficientIsMinusThree detects this
// relation.
constexpr uint64_t kCryptoProAA[8] = {0xfffffffffffffd94ull, 0xffffffffffffffffull,
                                      0xffffffffffffffffull, 0xffffffffffffffffull};
constexpr uint64_t kCryptoProAB[8] = {0x00000000000000a6ull, 0x0000000000000000ull,
                                      0x0000000000000000ull, 0x0000000000000000ull};
constexpr uint64_t kCryptoProAGx[8] = {0x0000000000000001ull, 0x0000000000000000ull,
                                       0x0000000000000000ull, 0x0000000000000000ull};
constexpr uint64_t kCryptoProAGy[8] = {0x22acc99c9e9f1e14ull, 0x35294f2ddf23e3b1ull,
                                       0x27df505a453f2b76ull, 0x8d91e471e0989cdaull};
// id 2
constexpr uint64_t kCryptoProBP[8] = {0x0000000000000c99ull, 0x0000000000000000ull,
                                      0x0000000000000000ull, 0x8000000000000000ull};
// Here q is greater than p: the top limbs agree, but the next limb of q is 1 where p has 0. Code
// must not assume q < p for every curve.
constexpr uint64_t kCryptoProBQ[8] = {0xe497161bcc8a198full, 0x5f700cfff1a624e5ull,
                                      0x0000000000000001ull, 0x8000000000000000ull};
constexpr uint64_t kCryptoProBA[8] = {0x0000000000000c96ull, 0x0000000000000000ull,
                                      0x0000000000000000ull, 0x8000000000000000ull};
constexpr uint64_t kCryptoProBB[8] = {0x2f49d4ce7e1bbc8bull, 0xe979259373ff2b18ull,
                                      0x66a7d3c25c3df80aull, 0x3e1af419a269a5f8ull};
constexpr uint64_t kCryptoProBGx[8] = {0x0000000000000001ull, 0x0000000000000000ull,
                                       0x0000000000000000ull, 0x0000000000000000ull};
constexpr uint64_t kCryptoProBGy[8] = {0x744bf8d717717efcull, 0xc545c9858d03ecfbull,
                                       0xb83d1c3eb2c070e5ull, 0x3fa8124359f96680ull};
// id 3
constexpr uint64_t kCryptoProCP[8] = {0x7998f7b9022d759bull, 0xcf846e86789051d3ull,
                                      0xab1ec85e6b41c8aaull, 0x9b9f605f5a858107ull};
// floor(2^512 / p) of id 3.
constexpr uint64_t kCryptoProCBarrett[5] = {0xedc283cdd217b5a2ull, 0xbac48fc06398ae59ull,
                                            0x405384d55f9f3b73ull, 0xa51f176161f1d734ull,
                                            0x0000000000000001ull};
// Shares its two upper limbs with p and is smaller in the next one, so q < p here.
constexpr uint64_t kCryptoProCQ[8] = {0xf02f3a6598980bb9ull, 0x582ca3511eddfb74ull,
                                      0xab1ec85e6b41c8aaull, 0x9b9f605f5a858107ull};
constexpr uint64_t kCryptoProCA[8] = {0x7998f7b9022d7598ull, 0xcf846e86789051d3ull,
                                      0xab1ec85e6b41c8aaull, 0x9b9f605f5a858107ull};
constexpr uint64_t kCryptoProCB[8] = {0x000000000000805aull, 0x0000000000000000ull,
                                      0x0000000000000000ull, 0x0000000000000000ull};
// A base point with x = 0 is an ordinary affine point, so a zero x must not be read as the point
// at infinity.
constexpr uint64_t kCryptoProCGx[8] = {0x0000000000000000ull, 0x0000000000000000ull,
                                       0x0000000000000000ull, 0x0000000000000000ull};
constexpr uint64_t kCryptoProCGy[8] = {0x366e550dfdb3bb67ull, 0x4d4dc440d4641a8full,
                                       0x3cbf3783cd08c0eeull, 0x41ece55743711a8cull};
// id 4
constexpr uint64_t kTc26Gost256AP[8] = {0xfffffffffffffd97ull, 0xffffffffffffffffull,
                                        0xffffffffffffffffull, 0xffffffffffffffffull};
// The modulus of this set equals that of id 1, but q is just above 2^254, about a quarter of p.
// Several values r + jq can therefore lie below p, which is why EcEdwardsXMatches loops over them.
constexpr uint64_t kTc26Gost256AQ[8] = {0xc115af556c360c67ull, 0x0fd8cddfc87b6635ull,
                                        0x0000000000000000ull, 0x4000000000000000ull};
// Not p - 3, unlike the a of the five Weierstrass sets.
constexpr uint64_t kTc26Gost256AA[8] = {0xb22c656f277e7335ull, 0xe25e2013bf95aa33ull,
                                        0xaf4892c23035a27cull, 0xc2173f1513981673ull};
constexpr uint64_t kTc26Gost256AB[8] = {0xba9337a6f8ae9513ull, 0x22fccd9108e17bf7ull,
                                        0xcc20e7c359a9d41aull, 0x295f9bae7428ed9cull};
// Base point of the equivalent Weierstrass curve, not Edwards coordinates; LoadWithoutTable passes
// it on with that form.
constexpr uint64_t kTc26Gost256AGx[8] = {0x8b2582fe742daa28ull, 0x658b9196932e02c7ull,
                                         0x880923425712b2bbull, 0x91e38443a5e82c0dull};
constexpr uint64_t kTc26Gost256AGy[8] = {0xaf268adb32322e5cull, 0x5fde0b5344766740ull,
                                         0x895786c4bb46e956ull, 0x32879423ab1a0375ull};
constexpr uint64_t kTc26Gost256AD[8] = {0xe522c32d6dc7bffbull, 0x2b9df62897009af7ull,
                                        0x578bc39cfad51813ull, 0x0605f6b7c183fa81ull};
// Check of the low 16 bits: 4 * 0x0ecd = 0x3b34, and 1 - d + 2p ends in 3b34 as well (0x4006 +
// 0xfb2e).
constexpr uint64_t kTc26Gost256AS[8] = {0x06b74f34a48e0ecdull, 0x35188275da3fd942ull,
                                        0xaa1d0f18c14ab9fbull, 0x7e7e82520f9f015full};
// Here 6t = 1 + d holds without a multiple of p: 6 * 0x4aaa ends in bffc, one more than the bffb
// that ends d.
constexpr uint64_t kTc26Gost256AT[8] = {0xa63075dce7a14aaaull, 0x8744fe5c192ac47eull,
                                        0x8e974b44d478d958ull, 0x0100fe73f595ff15ull};
// id 100
constexpr uint64_t kTc26Gost512AP[8] = {
    0xfffffffffffffdc7ull, 0xffffffffffffffffull, 0xffffffffffffffffull, 0xffffffffffffffffull,
    0xffffffffffffffffull, 0xffffffffffffffffull, 0xffffffffffffffffull, 0xffffffffffffffffull};
constexpr uint64_t kTc26Gost512AQ[8] = {
    0xcacdb1411f10b275ull, 0x9b4b38abfad2b85dull, 0x6ff22b8d4e056060ull, 0x27e69532f48d8911ull,
    0xffffffffffffffffull, 0xffffffffffffffffull, 0xffffffffffffffffull, 0xffffffffffffffffull};
constexpr uint64_t kTc26Gost512AA[8] = {
    0xfffffffffffffdc4ull, 0xffffffffffffffffull, 0xffffffffffffffffull, 0xffffffffffffffffull,
    0xffffffffffffffffull, 0xffffffffffffffffull, 0xffffffffffffffffull, 0xffffffffffffffffull};
constexpr uint64_t kTc26Gost512AB[8] = {
    0x503190785a71c760ull, 0x862ef9d4ebee4761ull, 0x4cb4574010da90ddull, 0xee3cb090f30d2761ull,
    0x79bd081cfd0b6265ull, 0x34b82574761cb0e8ull, 0xc1bd0b2b6667f1daull, 0xe8c2505dedfc86ddull};
constexpr uint64_t kTc26Gost512AGx[8] = {
    0x0000000000000003ull, 0x0000000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull,
    0x0000000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull};
constexpr uint64_t kTc26Gost512AGy[8] = {
    0x89a589cb5215f2a4ull, 0x8028fe5fc235f5b8ull, 0x3d75e6a50e3a41e9ull, 0xdf1626be4fd036e9ull,
    0x778064fdcbefa921ull, 0xce5e1c93acf1abc1ull, 0xa61b8816e25450e6ull, 0x7503cfe87a836ae3ull};
// id 101
constexpr uint64_t kTc26Gost512BP[8] = {
    0x000000000000006full, 0x0000000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull,
    0x0000000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull, 0x8000000000000000ull};
// As with id 2, q is greater than p: the upper three limbs agree and the next is 1 against 0.
constexpr uint64_t kTc26Gost512BQ[8] = {
    0xc6346c54374f25bdull, 0x8b996712101bea0eull, 0xacfdb77bd9d40cfaull, 0x49a1ec142565a545ull,
    0x0000000000000001ull, 0x0000000000000000ull, 0x0000000000000000ull, 0x8000000000000000ull};
constexpr uint64_t kTc26Gost512BA[8] = {
    0x000000000000006cull, 0x0000000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull,
    0x0000000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull, 0x8000000000000000ull};
constexpr uint64_t kTc26Gost512BB[8] = {
    0xfb8ccbc7c5140116ull, 0x50f78bee1fa3106eull, 0x7f8b276fad1ab69cull, 0x3e965d2db1416d21ull,
    0xbf85dc806c4b289full, 0xb97c7d614af138bcull, 0x7e3e06cf6f5e2517ull, 0x687d1b459dc84145ull};
constexpr uint64_t kTc26Gost512BGx[8] = {
    0x0000000000000002ull, 0x0000000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull,
    0x0000000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull};
constexpr uint64_t kTc26Gost512BGy[8] = {
    0x7e21340780fe41bdull, 0x28041055f94ceeecull, 0x152cbcaaf8c03988ull, 0xdcb228fd1edf4a39ull,
    0xbe6dd9e6c8ec7335ull, 0x3c123b697578c213ull, 0x2c071e3647a8940full, 0x1a8f7eda389b094cull};
// id 102
constexpr uint64_t kTc26Gost512CP[8] = {
    0xfffffffffffffdc7ull, 0xffffffffffffffffull, 0xffffffffffffffffull, 0xffffffffffffffffull,
    0xffffffffffffffffull, 0xffffffffffffffffull, 0xffffffffffffffffull, 0xffffffffffffffffull};
// Just below 2^510, so again about a quarter of p, which equals the modulus of id 100.
constexpr uint64_t kTc26Gost512CQ[8] = {
    0x94623cef47f023edull, 0xc8eda9e7a769a126ull, 0x4c33a9ff5147502cull, 0xc98cdba46506ab00ull,
    0xffffffffffffffffull, 0xffffffffffffffffull, 0xffffffffffffffffull, 0x3fffffffffffffffull};
constexpr uint64_t kTc26Gost512CA[8] = {
    0x2eb6546f39689bd3ull, 0x2ad97f951fda9f2aull, 0x2ade71f46fcf50ffull, 0x46e861c0e2c9edd9ull,
    0x4de41c68e1430645ull, 0x187bc8980eb86664ull, 0x5485a529d2c722fbull, 0xdc9203e514a72187ull};
constexpr uint64_t kTc26Gost512CB[8] = {
    0x8d2319a5312557e1ull, 0x2b8cc7a5f5bf0a3cull, 0x8de0284b8bfef3b5ull, 0x38cbc2fff719d2c1ull,
    0xffda2e4f0de5ade0ull, 0xc7efb6a9f69f4b57ull, 0x8ac12952cf37f16aull, 0xb4c4ee28cebc6c2cull};
constexpr uint64_t kTc26Gost512CGx[8] = {
    0xc5bc7928c1950148ull, 0xc6fb85487eae97aaull, 0xa7b9033db9ed3610ull, 0xa27272a7ae602bf2ull,
    0xd385f7074cea043aull, 0x2295b7a9cbaef021ull, 0xebe241ce593ef5deull, 0xe2e31edfc23de7bdull};
constexpr uint64_t kTc26Gost512CGy[8] = {
    0xd0396e9a9addc40full, 0x04f726aa854bae07ull, 0xef32d85822423b63ull, 0xe18e2d33e3021ed2ull,
    0x8c108c3d2090ff9bull, 0x7939804d6527378bull, 0xabbccff5911cb857ull, 0xf5ce40d95b5eb899ull};
constexpr uint64_t kTc26Gost512CD[8] = {
    0xca302dbb33ee7550ull, 0x91a0cfc2bc2a22b4ull, 0x04e2ce43e79e369eull, 0xa6b39e0a515c06b3ull,
    0xde28a0621050439cull, 0xab402d54198e31ebull, 0x13a5cf3cdf5bfe4dull, 0x9e4f5d8c017d8d9full};
constexpr uint64_t kTc26Gost512CS[8] = {
    0xcd73f4913304621eull, 0x5b97cc0f50f57752ull, 0x3ec74c6f06187258ull, 0xd653187d6ba8fe53ull,
    0x0875d7e77bebef18ull, 0x952ff4aaf99c7385ull, 0x3b168c30c829006cull, 0x186c289cffa09c98ull};
// Here 6t = 1 + d + 3p. In the low 16 bits, 6 * 0x1271 = 0x6ea6, and 0x7551 + 3 * 0xfdc7 ends in
// 6ea6 too.
constexpr uint64_t kTc26Gost512CT[8] = {
    0x21b2b249ddfd1271ull, 0x6d9acd4b1f5c5b1eull, 0xd625cd0b5145091aull, 0xc6734501b83a011dull,
    0xfa5c1abb02b80b44ull, 0x9c8ab238aeed0851ull, 0xd89ba28a2539ffb7ull, 0x9a628f975594ecefull};

// One row of constants. The width is in bytes, so 32 means 4 limbs and 64 means 8; d, s and t are
// null for the Weierstrass sets.
struct CurveParams {
  uint32_t id;
  uint32_t form;
  uint32_t width;
  uint32_t mode;
  const uint64_t* p;
  const uint64_t* q;
  const uint64_t* a;
  const uint64_t* b;
  const uint64_t* gx;
  const uint64_t* gy;
  const uint64_t* d;
  const uint64_t* s;
  const uint64_t* t;
};

// Pastes the set's name into the array names and fills CurveParams by position, so the order here
// must follow the order of its fields.
#define TAVSEN_WEIERSTRASS(id, name, width, mode)                                        \
  {                                                                                      \
    id, kEcFormWeierstrass, width, mode, k##name##P, k##name##Q, k##name##A, k##name##B, \
        k##name##Gx, k##name##Gy, nullptr, nullptr, nullptr                              \
  }
#define TAVSEN_EDWARDS(id, name, width, mode)                                                     \
  {                                                                                               \
    id, kEcFormEdwards, width, mode, k##name##P, k##name##Q, k##name##A, k##name##B, k##name##Gx, \
        k##name##Gy, k##name##D, k##name##S, k##name##T                                           \
  }

// Row order matters: BaseTableFor turns a row's index into a template argument, so a new row also
// needs a new case there. The mode must fit p: ReduceMinusC takes c = 2^64 - p[0], 617 for a low
// limb ending in fd97, while ReduceHalfPlusC doubles p[0], 0xc99 becoming 0x1932.
constexpr CurveParams kCurves[] = {
    TAVSEN_WEIERSTRASS(kEcCryptoProA, CryptoProA, 32, ReduceMinusC),
    TAVSEN_WEIERSTRASS(kEcCryptoProB, CryptoProB, 32, ReduceHalfPlusC),
    TAVSEN_WEIERSTRASS(kEcCryptoProC, CryptoProC, 32, ReduceGeneric),
    TAVSEN_EDWARDS(kEcTc26Gost256A, Tc26Gost256A, 32, ReduceMinusC),
    TAVSEN_WEIERSTRASS(kEcTc26Gost512A, Tc26Gost512A, 64, ReduceMinusC),
    TAVSEN_WEIERSTRASS(kEcTc26Gost512B, Tc26Gost512B, 64, ReduceHalfPlusC),
    TAVSEN_EDWARDS(kEcTc26Gost512C, Tc26Gost512C, 64, ReduceMinusC),
};

#undef TAVSEN_WEIERSTRASS
#undef TAVSEN_EDWARDS

// The result points into kCurves itself, which BaseTableFor relies on when it subtracts the
// array's start.
const CurveParams* FindCurve(uint32_t id) {
  for (const auto& c : kCurves) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Fills the record and its base point, without the base point's table.
int LoadWithoutTable(const CurveParams* params, EcScratch* scratch, EcCurve* curve) {
  // Clears what a previous load left, so the table pointer stays null until EcCurveLoad sets it.
  std::memset(curve, 0, sizeof(*curve));
  curve->form = params->form;
  curve->width = params->width;
  curve->p = params->p;
  curve->q = params->q;
  curve->a = params->a;
  curve->b = params->b;
  curve->d = params->d;
  curve->s = params->s;
  curve->t = params->t;
  curve->reductionMode = params->mode;
  curve->id = params->id;
  // Only id 3 uses the generic reduction, so only it carries a Barrett constant. Its p exceeds
  // 2^255, so the quotient lies between 2^256 and 2^257 and needs five limbs.
  curve->barrett = params->id == kEcCryptoProC ? kCryptoProCBarrett : nullptr;
  // Sized for the widest curve; a 32-byte set uses the first half.
  uint8_t x[64];
  uint8_t y[64];
  BnToBytes(x, params->gx, params->width);
  BnToBytes(y, params->gy, params->width);
  // Comes last because the conversion works with the curve's modulus, form and coefficients. The
  // form argument describes the input coordinates, so it is Weierstrass for the Edwards sets too.
  return EcPointFromAffine(curve, x, y, kEcFormWeierstrass, &curve->G, scratch);
}

// The status is kept beside the table, so a failed build is remembered as well.
struct BaseTable {
  EcTable table;
  int ok;
};

BaseTable BuildBaseTable(const CurveParams* params) {
  BaseTable result{};
  EcScratch scratch{};
  EcCurve curve{};
  // The table is built only if the base point loaded; the short circuit keeps EcBuildTable from a
  // half-filled curve.
  result.ok = LoadWithoutTable(params, &scratch, &curve) &&
              EcBuildTable(&curve.G, &result.table, &curve, &scratch);
  // Edwards tables keep the coordinates EcBuildTable gave them.
  if (result.ok && curve.form == kEcFormWeierstrass) {
    // Each entry scaled to Z = 1: the same points, which the addition takes
    // with three multiplications fewer.
    detail::EcField f(&curve, &scratch);
    const size_t n = f.n;
    uint64_t* inverse = f.T(0);
    for (size_t i = 0; i < kEcTableEntries; ++i) {
      // An entry is X, Y, Z of n limbs each. With n = 4, entry 2 starts at limb 24 and its Z at
      // limb 32.
      uint64_t* entry = result.table.limbs + i * 3 * n;
      // Z must be inverted before it is overwritten with 1. X and Y each take one factor of the
      // inverse, as x = X/Z and y = Y/Z.
      f.Inv(inverse, entry + 2 * n);
      f.Mul(entry, entry, inverse);
      f.Mul(entry + n, entry + n, inverse);
      f.Set(entry + 2 * n, 1);
    }
    f.ClearTemps();
    // One failed inversion or product in any entry rejects the whole table.
    result.ok = f.ok;
  }
  return result;
}

// The tables of the base points are computed once, on the first load of each
// curve, and are read-only afterwards.
template <size_t Index>
const BaseTable& BaseTableOf() {
  // Each Index has its own static. The language runs its initializer once, and threads arriving
  // meanwhile wait for it, so no lock is needed here. A failed result is kept too, and later loads
  // of that curve fail without a retry.
  static const BaseTable table = BuildBaseTable(&kCurves[Index]);
  return table;
}

// Maps a run-time row to a compile-time Index, so only the requested curve's table is built.
// params must point into kCurves, or the subtraction is undefined.
const BaseTable* BaseTableFor(const CurveParams* params) {
  switch (params - kCurves) {
    case 0:
      return &BaseTableOf<0>();
    case 1:
      return &BaseTableOf<1>();
    case 2:
      return &BaseTableOf<2>();
    case 3:
      return &BaseTableOf<3>();
    case 4:
      return &BaseTableOf<4>();
    case 5:
      return &BaseTableOf<5>();
    case 6:
      return &BaseTableOf<6>();
    default:
      return nullptr;
  }
}

}  // namespace

// Looks only at the constants and builds no table, so a known id can still fail to load.
int EcCurveIsKnown(uint32_t id) {
  return FindCurve(id) ? 1 : 0;
}

// The caller's scratch serves the base point's conversion only. An unknown id leaves curve
// untouched, while a later failure leaves it partly filled, so curve is usable only after a return
// of 1.
int EcCurveLoad(uint32_t id, EcScratch* scratch, EcCurve* curve) {
  const CurveParams* params = FindCurve(id);
  if (!params) return 0;
  if (!LoadWithoutTable(params, scratch, curve)) return 0;
  const BaseTable* table = BaseTableFor(params);
  if (!table || !table->ok) return 0;
  // Points at static storage, so the table outlives every EcCurve that refers to it and is shared
  // between them.
  curve->table = &table->table;
  return 1;
}

}  // namespace tavsen
