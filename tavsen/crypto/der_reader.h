#pragma once

#include <cstdint>

#include "tavsen/crypto/byte_view.h"

namespace tavsen {

// Tags carry the identifier octet's class and constructed bits in bits 29-31 and
// the tag number in bits 0-28.
constexpr uint32_t kDerConstructed = 0x20000000;
constexpr uint32_t kDerApplication = 0x40000000;
constexpr uint32_t kDerContextSpecific = 0x80000000;
constexpr uint32_t kDerPrivate = 0xC0000000;

constexpr uint32_t kDerBoolean = 1;
constexpr uint32_t kDerInteger = 2;
constexpr uint32_t kDerBitString = 3;
constexpr uint32_t kDerOctetString = 4;
constexpr uint32_t kDerNull = 5;
constexpr uint32_t kDerObjectIdentifier = 6;
constexpr uint32_t kDerUtf8String = 12;
constexpr uint32_t kDerPrintableString = 19;
constexpr uint32_t kDerIa5String = 22;
constexpr uint32_t kDerUtcTime = 23;
constexpr uint32_t kDerGeneralizedTime = 24;
constexpr uint32_t kDerBmpString = 30;
constexpr uint32_t kDerSequence = 0x20000010;
constexpr uint32_t kDerSet = 0x20000011;

// Context-specific constructed [n] and context-specific primitive [n].
constexpr uint32_t DerContextTag(uint32_t n) {
  return 0xA0000000u | n;
}
constexpr uint32_t DerContextPrimitiveTag(uint32_t n) {
  return 0x80000000u | n;
}

// Every reader returns 1 on success and 0 on failure unless stated, and moves
// the cursor past what it read only on success.
int DerGetAnyElement(ByteView* cursor, ByteView* element, uint32_t* tag, uint32_t* headerLength);
int DerGetElement(ByteView* cursor, ByteView* contents, uint32_t tag);
int DerGetElementWithHeader(ByteView* cursor, ByteView* element, uint32_t tag);
// 0 on success, 2 on failure (including a primitive tag).
int DerGetConstructed(ByteView* cursor, ByteView* contents, uint32_t tag);
int DerPeekTag(const ByteView* cursor, uint32_t tag);
int DerGetOptional(ByteView* cursor, ByteView* contents, int* present, uint32_t tag);
int DerGetUint64(ByteView* cursor, uint64_t* value);
int DerGetUint64Tagged(ByteView* cursor, uint64_t* value, uint32_t tag);
int DerGetOptionalUint64(ByteView* cursor, uint64_t* value, uint32_t tag, uint64_t defaultValue);

// Times are 100-nanosecond ticks since 1601-01-01 00:00:00 UTC.
int DerGetTime(ByteView* cursor, uint64_t* value);
int DerGetGeneralizedTime(ByteView* cursor, uint64_t* value, int fractionsAllowed);
int DerGetUtcTime(ByteView* cursor, uint64_t* value);

// Decodes the contents of INTEGER-shaped bytes (no header) into 64 bits.
int DerDecodeUint64(const ByteView* contents, uint64_t* value);

}  // namespace tavsen
