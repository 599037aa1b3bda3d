// The payloads of the driver's verdict requests: the 64-bit form the driver
// writes, the 32-bit form the prevention interface carries, and the checks a
// payload passes before anyone reads what its references point at. Every
// reference holds an offset from the payload start.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvcomm {

inline constexpr std::uint32_t kRequestKindCount = 3;
// Fixed parts of kinds 0 (process start), 1 (section) and 2 (file open).
inline constexpr std::uint32_t kRequestFixed64[kRequestKindCount] = {408, 232, 144};
inline constexpr std::uint32_t kRequestFixed32[kRequestKindCount] = {264, 152, 96};

// Rewrites a 64-bit payload into the 32-bit form in place: each member moves to
// its 32-bit position (offsets keep their low half), paddings and the bytes
// between the two fixed parts become zero, the variable data stays where it
// is. False, with nothing changed, for an unknown kind, a payload shorter than
// the 64-bit fixed part or an offset that does not fit 32 bits.
bool ConvertRequestPayloadTo32(std::uint32_t kind, std::uint8_t* payload, std::size_t size);

// True when every counted reference of a 32-bit payload (count in characters
// for text, bytes for binary data) lies inside its `size` bytes; an absent part
// (count 0) may have any offset up to `size`.
bool RequestReferencesInside(std::uint32_t kind, const std::uint8_t* payload, std::size_t size);

}  // namespace qvcomm
