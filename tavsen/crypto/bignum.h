#pragma once

#include <cstddef>
#include <cstdint>

// Unsigned multi-precision arithmetic on arrays of 64-bit limbs, least
// significant limb first (so the byte image is the little-endian value).
// Nothing here allocates: every routine works in caller memory and reports
// success as 1 and failure as 0. Outputs may alias inputs unless stated.
// The routines are not constant-time; they only ever see public values.
namespace tavsen {

// Reduction modes of a modulus p of w bits.
constexpr uint32_t ReduceHalfPlusC = 1;  // p = 2^(w-1) + c, c = p[0] < 2^31
constexpr uint32_t ReduceMinusC = 2;     // p = 2^w - c, c = 2^64 - p[0] < 2^32
constexpr uint32_t ReduceGeneric = 4;    // any p, by long division

// Limbs of division scratch: the working copies of dividend and divisor plus two
// limbs, enough for a 16-limb dividend and an 8-limb divisor.
constexpr size_t kBnDivScratchLimbs = 48;
// Limbs of the product scratch of BnModMul.
constexpr size_t kBnProductScratchLimbs = 16;
// Limbs of BnModInverse scratch (its numbers, a division and a product area).
constexpr size_t kBnInverseScratchLimbs = 8 * 9 + kBnDivScratchLimbs + kBnProductScratchLimbs;

// Word primitives.
uint64_t BnAddCarryWord(uint64_t* carry, uint64_t a, uint64_t b);
uint64_t BnSubBorrowWord(uint64_t* borrow, uint64_t a, uint64_t b);
// acc[0..1] += a * b; the carry out of the two words goes to *carry.
void BnMulAccWord(uint64_t acc[2], uint64_t a, uint64_t b, uint64_t* carry);
// Quotient of high:low by d; requires high < d.
uint64_t BnDivWord(uint64_t* remainder, uint64_t high, uint64_t low, uint64_t d);
int BnTopBitIndex(uint64_t word);

// Fixed widths (4 or 8 limbs).
void BnAdd256(uint64_t out[4], const uint64_t a[4], const uint64_t b[4], uint64_t* carry);
void BnSub256(uint64_t out[4], const uint64_t a[4], const uint64_t b[4], uint64_t* borrow);
void BnAdd512(uint64_t out[8], const uint64_t a[8], const uint64_t b[8], uint64_t* carry);
void BnAdd512Carry(uint64_t out[8], const uint64_t a[8], const uint64_t b[8], uint64_t* carry);
void BnSub512(uint64_t out[8], const uint64_t a[8], const uint64_t b[8], uint64_t* borrow);
void BnAddWord256(uint64_t a[4], uint64_t word, uint64_t* carry);
void BnAddWord512(uint64_t a[8], uint64_t word, uint64_t* carry);
// out (8 limbs, must not alias the inputs) = a * b.
void BnMul256(uint64_t out[8], const uint64_t a[4], const uint64_t b[4]);
// out (5 limbs, must not alias b) = word * b.
void BnMulWord256(uint64_t out[5], uint64_t word, const uint64_t b[4]);
// out[0..4] += word * b; the carry out of limb 4 goes to *carry.
void BnMulWordAdd256(uint64_t out[5], uint64_t word, const uint64_t b[4], uint64_t* carry);
// out (9 limbs, must not alias b) = word * b.
void BnMulWord512(uint64_t out[9], uint64_t word, const uint64_t b[8]);

// Generic widths.
uint64_t BnAddN(uint64_t* a, const uint64_t* b, size_t n);
uint64_t BnSubN(uint64_t* a, const uint64_t* b, size_t n);
// out[0..n] = word * b[0..n-1].
void BnMulWordN(uint64_t* out, uint64_t word, const uint64_t* b, size_t n);
int BnCompare(const uint64_t* a, const uint64_t* b, size_t n);
int BnIsZero(const uint64_t* a, size_t n);
// out[0..n] = a << s, 0 <= s < 64.
void BnShiftLeft(uint64_t* out, const uint64_t* a, unsigned s, size_t n);
int BnCompareBytes(const uint8_t* a, const uint8_t* b, size_t length);
// quotient (quotientLimbs) and remainder (limbsM) of a by m; either output may
// be null. scratch holds kBnDivScratchLimbs limbs.
int BnDivMod(uint64_t* quotient, uint64_t* remainder, const uint64_t* a, const uint64_t* m,
             size_t quotientLimbs, size_t limbsA, size_t limbsM, uint64_t* scratch);
// out = a^-1 mod m (m prime); scratch holds kBnInverseScratchLimbs limbs.
int BnModInverse(uint64_t* out, const uint64_t* a, const uint64_t* m, size_t limbs, uint32_t mode,
                 uint64_t* scratch);

// Modular routines; width in bytes is 32 or 64 (anything else takes the
// 64-byte path). Results lie in [0, p) when the inputs do.
int BnModAdd(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* p, size_t width);
int BnModSub(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* p, size_t width);
int BnModMul(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* p, size_t width,
             uint32_t mode, uint64_t* divScratch, uint64_t* productScratch);
int BnModMul256(uint64_t out[4], const uint64_t a[4], const uint64_t b[4], const uint64_t p[4],
                uint32_t mode, uint64_t* divScratch, uint64_t* productScratch);
int BnModMul512(uint64_t out[8], const uint64_t a[8], const uint64_t b[8], const uint64_t p[8],
                uint32_t mode, uint64_t* divScratch, uint64_t* productScratch);

// Little-endian byte strings to and from limbs (length a multiple of 8).
void BnFromBytes(uint64_t* out, const uint8_t* bytes, size_t length);
void BnToBytes(uint8_t* out, const uint64_t* a, size_t length);

}  // namespace tavsen
