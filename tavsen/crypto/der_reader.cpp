/*
 * Splits DER into elements and decodes integers and times, refusing encodings that are not the
 * shortest form. DerGetAnyElement does the header work and the typed readers narrow its result by
 * tag. They work on a copy of the cursor and store it back at the end, so after a failure the
 * caller can still try another reading at the same place. Contents come back as views into the
 * input, not as copies.
 */
#include "tavsen/crypto/der_reader.h"

namespace tavsen {
namespace {

// Reads the identifier octets; fills the tag and advances a local copy.
int ReadIdentifier(ByteView* cursor, uint32_t* tag) {
  uint8_t first = 0;
  if (!ByteViewGetU8(cursor, &first)) return 0;
  // The low five bits hold the number, and 31 announces that it follows in further octets. The top
  // three bits move to bits 29-31: 0x30 gives number 16 and 1 << 29, which is kDerSequence.
  uint64_t number = first & 31u;
  if (number == 31) {
    number = 0;
    bool firstOctet = true;
    for (;;) {
      uint8_t b = 0;
      if (!ByteViewGetU8(cursor, &b)) return 0;
      // A leading 0x80 would pad the number with zero bits.
      if (firstOctet && b == 0x80) return 0;
      firstOctet = false;
      // Tested before the shift, so the seven new bits cannot push set bits out of the 64-bit
      // number and let a huge tag pass the range check below.
      if (number >> 57) return 0;
      number = (number << 7) | (b & 0x7Fu);
      if ((b & 0x80) == 0) break;
    }
    // Numbers below 31 must use the one-octet form.
    if (number < 31 || number > 0x1FFFFFFF) return 0;
  }
  *tag = static_cast<uint32_t>(number) | (static_cast<uint32_t>(first >> 5) << 29);
  return 1;
}

// Octets 82 01 00 give 256. 81 7F is refused because 127 fits the short form, and 82 00 80 because
// of its leading zero.
int ReadLength(ByteView* cursor, uint64_t* length) {
  uint8_t l = 0;
  if (!ByteViewGetU8(cursor, &l)) return 0;
  if (l < 128) {
    *length = l;
    return 1;
  }
  const uint32_t n = l & 127u;
  if (n == 0 || n > 4) return 0;  // indefinite or beyond what a driver parses
  // n is at least 1 here, so the length test also guards the read of data[0].
  if (cursor->length < n || cursor->data[0] == 0) return 0;
  uint64_t value = 0;
  if (!ByteViewGetBigEndian(cursor, &value, n)) return 0;
  if (value < 128) return 0;  // must have used the short form
  *length = value;
  return 1;
}

bool IsDigit(uint8_t c) {
  return c >= '0' && c <= '9';
}

// The caller must have checked that these are digits; another character would give a meaningless
// number, not a failure.
uint32_t Digits(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
  return v;
}

bool IsLeapYear(uint64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int ToTicks(uint64_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
            uint32_t second, uint64_t fraction, uint64_t* value) {
  static const uint8_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Years before 1601 would make the subtraction at the end wrap around.
  if (year < 1601 || month < 1 || month > 12) return 0;
  uint32_t monthDays = kMonthDays[month - 1];
  if (month == 2 && IsLeapYear(year)) monthDays = 29;
  // Second 60 is accepted for leap seconds and gets the same ticks as the first second of the next
  // minute.
  if (day < 1 || day > monthDays || hour > 23 || minute > 59 || second > 60 || fraction > 9999999) {
    return 0;
  }
  // Day count with the year starting on March 1 so that leap days fall last.
  const uint64_t y = year - (month < 3 ? 1 : 0);
  // Months count from March as 0, and (153 * m + 2) / 5 is the number of days before month m: 31
  // for April, 61 for May. January and February become months 10 and 11 of the previous year.
  const uint64_t m = month < 3 ? month + 9 : month - 3;
  const uint64_t yr = y % 400;
  const uint64_t days =
      (153 * m + 2) / 5 + (day - 1) + 365 * yr + yr / 4 - yr / 100 + (y / 400) * 146097;
  // For 1601-01-01, y is 1600 and m is 10, so days is 306 + 4 * 146097 = 584694. That is
  // 505175616000000000 ticks, the constant subtracted next, and the result is 0.
  const uint64_t ticks = (((days * 24 + hour) * 60 + minute) * 60 + second) * 10000000ull;
  *value = ticks - 505175616000000000ull + fraction;
  return 1;
}

int DecodeUtcTime(const ByteView* c, uint64_t* value) {
  if (c->length != 13 || c->data[12] != 'Z') return 0;
  for (int i = 0; i < 12; ++i) {
    if (!IsDigit(c->data[i])) return 0;
  }
  const uint32_t yy = Digits(c->data, 2);
  // Two-digit years pivot at 50: 49 means 2049 and 50 means 1950.
  const uint64_t year = yy < 50 ? 2000 + yy : 1900 + yy;
  return ToTicks(year, Digits(c->data + 2, 2), Digits(c->data + 4, 2), Digits(c->data + 6, 2),
                 Digits(c->data + 8, 2), Digits(c->data + 10, 2), 0, value);
}

int DecodeGeneralizedTime(const ByteView* c, uint64_t* value, int fractionsAllowed) {
  const uint64_t n = c->length;
  if (n < 15 || c->data[n - 1] != 'Z') return 0;
  for (int i = 0; i < 14; ++i) {
    if (!IsDigit(c->data[i])) return 0;
  }
  uint64_t fraction = 0;
  if (n != 15) {
    if (!fractionsAllowed) return 0;
    // "." then at least one digit, no trailing zero before the Z.
    if (c->data[14] != '.' || n < 17 || c->data[n - 2] == '0') return 0;
    // The first fraction digit is worth 1000000 ticks and the seventh one tick, so ".5" adds
    // 5000000. Later digits must still be digits but are dropped, which rounds down.
    uint64_t scale = 1000000;
    for (uint64_t i = 15; i < n - 1; ++i) {
      if (!IsDigit(c->data[i])) return 0;
      if (i < 22) {
        fraction += (c->data[i] - '0') * scale;
        scale /= 10;
      }
    }
  }
  return ToTicks(Digits(c->data, 4), Digits(c->data + 4, 2), Digits(c->data + 6, 2),
                 Digits(c->data + 8, 2), Digits(c->data + 10, 2), Digits(c->data + 12, 2), fraction,
                 value);
}

}  // namespace

int DerGetAnyElement(ByteView* cursor, ByteView* element, uint32_t* tag, uint32_t* headerLength) {
  ByteView c = *cursor;
  uint32_t t = 0;
  uint64_t length = 0;
  if (!ReadIdentifier(&c, &t) || !ReadLength(&c, &length)) return 0;
  // Checked before the sum below, which thus stays within the cursor's length and cannot overflow.
  if (c.length < length) return 0;
  const uint64_t header = cursor->length - c.length;
  ByteView whole;
  ByteView rest = *cursor;
  if (!ByteViewGetBytes(&rest, &whole, header + length)) return 0;
  if (element) *element = whole;
  if (tag) *tag = t;
  // The cast loses nothing: a tag takes at most 6 octets and a length at most 5.
  if (headerLength) *headerLength = static_cast<uint32_t>(header);
  *cursor = rest;
  return 1;
}

int DerGetElement(ByteView* cursor, ByteView* contents, uint32_t tag) {
  ByteView c = *cursor;
  ByteView whole;
  uint32_t t = 0;
  uint32_t header = 0;
  if (!DerGetAnyElement(&c, &whole, &t, &header) || t != tag) return 0;
  if (contents) {
    // Empty contents give a cleared view instead of a pointer past the header, which could be the
    // end of the buffer.
    if (whole.length == header) {
      ByteViewClear(contents);
    } else {
      contents->data = whole.data + header;
      contents->length = whole.length - header;
    }
  }
  *cursor = c;
  return 1;
}

int DerGetElementWithHeader(ByteView* cursor, ByteView* element, uint32_t tag) {
  ByteView c = *cursor;
  ByteView whole;
  uint32_t t = 0;
  if (!DerGetAnyElement(&c, &whole, &t, nullptr) || t != tag) return 0;
  if (element) *element = whole;
  *cursor = c;
  return 1;
}

int DerGetConstructed(ByteView* cursor, ByteView* contents, uint32_t tag) {
  if ((tag & kDerConstructed) == 0) return 2;
  return DerGetElement(cursor, contents, tag) ? 0 : 2;
}

// Looks at the identifier alone, so a match does not promise a valid length. An exhausted cursor
// gives 0, which lets optional fields at the end count as absent.
int DerPeekTag(const ByteView* cursor, uint32_t tag) {
  ByteView c = *cursor;
  uint32_t t = 0;
  return ReadIdentifier(&c, &t) && t == tag ? 1 : 0;
}

// Absence is a success that leaves contents untouched, so callers must test present first. A
// matching tag with a broken length is a failure and leaves present unset.
int DerGetOptional(ByteView* cursor, ByteView* contents, int* present, uint32_t tag) {
  if (!DerPeekTag(cursor, tag)) {
    *present = 0;
    return 1;
  }
  if (!DerGetElement(cursor, contents, tag)) return 0;
  *present = 1;
  return 1;
}

int DerDecodeUint64(const ByteView* contents, uint64_t* value) {
  const uint8_t* p = contents->data;
  uint64_t n = contents->length;
  if (n == 0 || (p[0] & 0x80)) return 0;                   // empty or negative
  // 00 7F is refused, while 00 80 is the proper form of 128, since its zero keeps the sign bit
  // clear.
  if (n > 1 && p[0] == 0 && (p[1] & 0x80) == 0) return 0;  // non-minimal
  uint64_t v = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // Nine octets still pass when the first is zero: 00 followed by eight FF gives the largest
    // 64-bit value.
    if (v >> 56) return 0;  // a ninth significant octet
    v = (v << 8) | p[i];
  }
  *value = v;
  return 1;
}

// For implicit tagging, where the given tag replaces INTEGER's own. DerGetOptionalUint64 instead
// expects a whole INTEGER inside the tag.
int DerGetUint64Tagged(ByteView* cursor, uint64_t* value, uint32_t tag) {
  ByteView c = *cursor;
  ByteView contents;
  uint64_t v = 0;
  if (!DerGetElement(&c, &contents, tag) || !DerDecodeUint64(&contents, &v)) return 0;
  *value = v;
  *cursor = c;
  return 1;
}

int DerGetUint64(ByteView* cursor, uint64_t* value) {
  return DerGetUint64Tagged(cursor, value, kDerInteger);
}

int DerGetOptionalUint64(ByteView* cursor, uint64_t* value, uint32_t tag, uint64_t defaultValue) {
  if (!DerPeekTag(cursor, tag)) {
    *value = defaultValue;
    return 1;
  }
  ByteView c = *cursor;
  ByteView inner;
  uint64_t v = 0;
  // With tag [0], A0 03 02 01 02 gives 2. Bytes left in the wrapper after the INTEGER make it
  // fail.
  if (!DerGetElement(&c, &inner, tag) || !DerGetUint64(&inner, &v) || inner.length != 0) return 0;
  *value = v;
  *cursor = c;
  return 1;
}

int DerGetUtcTime(ByteView* cursor, uint64_t* value) {
  ByteView c = *cursor;
  ByteView contents;
  uint64_t v = 0;
  if (!DerGetElement(&c, &contents, kDerUtcTime) || !DecodeUtcTime(&contents, &v)) return 0;
  *value = v;
  *cursor = c;
  return 1;
}

int DerGetGeneralizedTime(ByteView* cursor, uint64_t* value, int fractionsAllowed) {
  ByteView c = *cursor;
  ByteView contents;
  uint64_t v = 0;
  if (!DerGetElement(&c, &contents, kDerGeneralizedTime) ||
      !DecodeGeneralizedTime(&contents, &v, fractionsAllowed)) {
    return 0;
  }
  *value = v;
  *cursor = c;
  return 1;
}

// The tag picks the format, and fractions are refused here; a caller that accepts them calls
// DerGetGeneralizedTime itself.
int DerGetTime(ByteView* cursor, uint64_t* value) {
  if (DerPeekTag(cursor, kDerUtcTime)) return DerGetUtcTime(cursor, value);
  if (DerPeekTag(cursor, kDerGeneralizedTime)) return DerGetGeneralizedTime(cursor, value, 0);
  return 0;
}

}  // namespace tavsen
