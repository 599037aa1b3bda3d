#include "tavsen/crypto/byte_view.h"

#include <cstring>

namespace tavsen {

void ByteViewInit(ByteView* view, const void* data, uint64_t length) {
  view->data = static_cast<const uint8_t*>(data);
  view->length = data ? length : 0;
}

void ByteViewClear(ByteView* view) {
  view->data = nullptr;
  view->length = 0;
}

int ByteViewGetU8(ByteView* cursor, uint8_t* value) {
  if (cursor->length == 0) return 0;
  *value = cursor->data[0];
  ++cursor->data;
  --cursor->length;
  return 1;
}

int ByteViewSkip(ByteView* cursor, uint64_t n) {
  if (cursor->length < n) return 0;
  if (n != 0) {
    cursor->data += n;
    cursor->length -= n;
  }
  return 1;
}

int ByteViewGetBytes(ByteView* cursor, ByteView* out, uint64_t n) {
  if (cursor->length < n) return 0;
  if (n == 0) {
    ByteViewClear(out);
    return 1;
  }
  out->data = cursor->data;
  out->length = n;
  cursor->data += n;
  cursor->length -= n;
  return 1;
}

int ByteViewGetBigEndian(ByteView* cursor, uint64_t* value, uint32_t n) {
  if (n > 8 || cursor->length < n) return 0;
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v = (v << 8) | cursor->data[i];
  *value = v;
  return ByteViewSkip(cursor, n);
}

int ByteViewEquals(const ByteView* view, const void* bytes, uint64_t length) {
  if (view->length != length) return 0;
  if (length == 0) return 1;
  return std::memcmp(view->data, bytes, length) == 0 ? 1 : 0;
}

int OidEquals(const ByteView* a, const ByteView* b) {
  return ByteViewEquals(a, b->data, b->length) ? 0 : 6;
}

}  // namespace tavsen
