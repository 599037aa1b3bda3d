#pragma once

#include <cstdint>

namespace tavsen::detail {

// LPS tables: table k indexed by one byte gives the combined substitution,
// transposition and linear transform of that byte position. Output word i of
// LPS(x) is T7[byte i of x0] ^ T6[byte i of x1] ^ ... ^ T0[byte i of x7].
extern const uint64_t kStreebogLps[8][256];
// Round constants C1..C12, as eight little-endian words each.
extern const uint64_t kStreebogC[12][8];

}  // namespace tavsen::detail
