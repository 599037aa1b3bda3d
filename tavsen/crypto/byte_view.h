#pragma once

#include <cstddef>
#include <cstdint>

namespace tavsen {

// A non-owning window on caller bytes. Used both as a value (a field of a parsed
// record, an OID constant) and as a cursor that reading consumes from the front.
struct ByteView {
  const uint8_t* data;
  uint64_t length;
};

void ByteViewInit(ByteView* view, const void* data, uint64_t length);
void ByteViewClear(ByteView* view);
// Each returns 1 on success and 0 when the view holds too few bytes; the cursor
// moves only on success.
int ByteViewGetU8(ByteView* cursor, uint8_t* value);
int ByteViewSkip(ByteView* cursor, uint64_t n);
int ByteViewGetBytes(ByteView* cursor, ByteView* out, uint64_t n);
int ByteViewGetBigEndian(ByteView* cursor, uint64_t* value, uint32_t n);
// 1 when the view holds exactly these bytes.
int ByteViewEquals(const ByteView* view, const void* bytes, uint64_t length);
// 0 when both views hold the same bytes, 6 otherwise.
int OidEquals(const ByteView* a, const ByteView* b);

}  // namespace tavsen
