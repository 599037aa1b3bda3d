#pragma once

#include <cstddef>
#include <cstdint>

namespace tavsen {

// Decoding stops at the first byte outside the RFC 4648 alphabet (the
// terminating zero, padding, white space or anything else); it never fails.

// Bytes needed for the decoded output including its terminating zero byte.
size_t Base64DecodedSize(const char* text);
// Writes the decoded bytes and a zero byte; out must hold Base64DecodedSize bytes.
// Returns the number of decoded bytes.
size_t Base64Decode(uint8_t* out, const char* text);
// Size of an encoding of n bytes with its terminating zero.
size_t Base64EncodedSize(size_t n);

}  // namespace tavsen
