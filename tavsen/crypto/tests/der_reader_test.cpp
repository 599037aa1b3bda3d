/*
 * Feeds small hand-written inputs to the DER reader, the ByteView cursor beneath it and the Base64
 * routines, and compares the results with values worked out beforehand. Most tests walk a table: a
 * case becomes a byte vector, View turns the vector into a cursor, and a reader call takes an
 * element from its front. A view is built from the vector's own data pointer, so the vectors stay
 * in named variables for as long as the cursor is read.
 */
#include "tavsen/crypto/der_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavsen/crypto/base64.h"
#include "tavsen/crypto/tests/test_support.h"

namespace tavsen {
namespace {

using testing::FromHex;

ByteView View(const std::vector<uint8_t>& v) {
  ByteView b;
  ByteViewInit(&b, v.data(), v.size());
  return b;
}

// Fills the contents with 0x55 so that the actual size can agree with the declared length or miss
// it: 048180 declares 128 bytes, and with 127 appended the element ends one byte short.
std::vector<uint8_t> WithContents(const std::string& headerHex, size_t contentLength) {
  auto v = FromHex(headerHex);
  v.resize(v.size() + contentLength, 0x55);
  return v;
}

// Malformed elements: each must be refused and leave the cursor where it was.
struct Malformed {
  const char* name;
  std::vector<uint8_t> bytes;
};

TEST(DerReader, RejectsEveryMalformedElement) {
  // The first two long form cases supply exactly the 127 bytes they declare, so the length form
  // itself is the reason for refusal. In 1f8280808000 the tag number is 2 * 2^28 = 0x20000000, one
  // above the limit.
  const Malformed cases[] = {
      {"empty input", {}},
      {"identifier only", FromHex("04")},
      {"long form length below 128", WithContents("04817f", 127)},
      {"long form length with leading zero", WithContents("0482007f", 127)},
      {"indefinite length", FromHex("30800000")},
      {"five length octets", WithContents("04850000000100", 1)},
      {"length beyond the input", FromHex("040301")},
      {"long length beyond the input", WithContents("048180", 127)},
      {"length octets missing", FromHex("0482")},
      {"high tag number 30 in long form", FromHex("9f1e00")},
      {"high tag number with leading 0x80", FromHex("1f800100")},
      {"high tag number unterminated", FromHex("1f81")},
      {"high tag number above 0x1FFFFFFF", FromHex("1f82808080000100")},
      {"high tag number beyond 64 bits", FromHex("1f8181818181818181818100")},
  };
  for (const auto& c : cases) {
    ByteView cursor = View(c.bytes);
    const ByteView before = cursor;
    ByteView element{};
    uint32_t tag = 0;
    EXPECT_EQ(DerGetAnyElement(&cursor, &element, &tag, nullptr), 0) << c.name;
    EXPECT_EQ(cursor.data, before.data) << c.name;
    EXPECT_EQ(cursor.length, before.length) << c.name;
    EXPECT_EQ(DerGetElement(&cursor, &element, 4), 0) << c.name;
  }
}

TEST(DerReader, ReadsWellFormedHeaders) {
  struct Good {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t tag;
    uint64_t contentLength;
    uint32_t header;
  };
  // The element spans header and contents: long 128 has a 3-byte header and 131 bytes in all. The
  // top three bits of the identifier become the top three bits of the tag, so bf gives 0xA0000000,
  // and 81 48 adds the number 1 * 128 + 72 = 200.
  const Good cases[] = {
      {"short", FromHex("0401aa"), 4, 1, 2},
      {"empty contents", FromHex("0500"), 5, 0, 2},
      {"long 128", WithContents("048180", 128), 4, 128, 3},
      {"long 256", WithContents("04820100", 256), 4, 256, 4},
      {"sequence", FromHex("3000"), kDerSequence, 0, 2},
      {"context constructed 3", FromHex("a300"), DerContextTag(3), 0, 2},
      {"context primitive 0", FromHex("8000"), DerContextPrimitiveTag(0), 0, 2},
      {"application 1", FromHex("4100"), kDerApplication | 1, 0, 2},
      {"private constructed", FromHex("e200"), kDerPrivate | kDerConstructed | 2, 0, 2},
      {"high tag 31", FromHex("9f1f00"), kDerContextSpecific | 31, 0, 3},
      {"high tag 200", FromHex("bf814800"), 0xA0000000u | 200, 0, 4},
  };
  for (const auto& c : cases) {
    auto bytes = c.bytes;
    bytes.push_back(0x99);  // trailing byte stays in the cursor
    ByteView cursor = View(bytes);
    ByteView element{};
    uint32_t tag = 0;
    uint32_t header = 0;
    ASSERT_EQ(DerGetAnyElement(&cursor, &element, &tag, &header), 1) << c.name;
    EXPECT_EQ(tag, c.tag) << c.name;
    EXPECT_EQ(header, c.header) << c.name;
    EXPECT_EQ(element.length, c.header + c.contentLength) << c.name;
    EXPECT_EQ(cursor.length, 1u) << c.name;
  }
}

TEST(DerReader, ElementTagsOptionalsAndConstructed) {
  // A SEQUENCE of 8 bytes holds INTEGER 5 and then INTEGER 7 inside context tag 1; an empty
  // element with context tag 31 follows it.
  const auto bytes = FromHex("3008020105a1030201079f1f00");
  ByteView cursor = View(bytes);
  ByteView seq{};
  EXPECT_EQ(DerGetElement(&cursor, &seq, kDerSet), 0);
  EXPECT_EQ(DerPeekTag(&cursor, kDerSequence), 1);
  EXPECT_EQ(DerGetConstructed(&cursor, &seq, kDerInteger), 2);  // primitive tag refused
  // DerGetConstructed reports success as 0, unlike the neighbouring readers that return 1, and
  // hands back the contents without the header.
  ASSERT_EQ(DerGetConstructed(&cursor, &seq, kDerSequence), 0);
  EXPECT_EQ(seq.length, 8u);
  uint64_t v = 0;
  ASSERT_EQ(DerGetUint64(&seq, &v), 1);
  EXPECT_EQ(v, 5u);
  uint64_t version = 0;
  // Tag 0 is not next, so the default is stored and the cursor stays in front of tag 1 for the
  // following call.
  ASSERT_EQ(DerGetOptionalUint64(&seq, &version, DerContextTag(0), 42), 1);
  EXPECT_EQ(version, 42u);  // absent: default
  ASSERT_EQ(DerGetOptionalUint64(&seq, &version, DerContextTag(1), 42), 1);
  EXPECT_EQ(version, 7u);
  EXPECT_EQ(seq.length, 0u);
  ByteView opt{};
  int present = 1;
  ASSERT_EQ(DerGetOptional(&cursor, &opt, &present, DerContextTag(2)), 1);
  EXPECT_EQ(present, 0);
  ByteView whole{};
  ASSERT_EQ(DerGetElementWithHeader(&cursor, &whole, kDerContextSpecific | 31), 1);
  EXPECT_EQ(whole.length, 3u);
  EXPECT_EQ(cursor.length, 0u);
  // An optional element of the asked tag that is malformed fails.
  const auto broken = FromHex("a105020101");
  ByteView c2 = View(broken);
  EXPECT_EQ(DerGetOptional(&c2, &opt, &present, DerContextTag(1)), 0);
  // Explicit tagging must hold exactly one INTEGER.
  const auto twoInts = FromHex("a106020101020102");
  ByteView c3 = View(twoInts);
  EXPECT_EQ(DerGetOptionalUint64(&c3, &version, DerContextTag(1), 0), 0);
}

TEST(DerReader, IntegersMustBeMinimalNonNegativeAnd64Bit) {
  struct Case {
    const char* hex;
    int ok;
    uint64_t value;
  };
  // The top bit of the first octet is the sign, so 128 needs a leading 00 while 127 must not have
  // one. The largest 64-bit value therefore takes nine octets, 00 and eight ff; nine octets
  // starting with 01 would be 2^64 and are refused.
  const Case cases[] = {
      {"020100", 1, 0},
      {"02017f", 1, 127},
      {"02020080", 1, 128},
      {"0202007f", 0, 0},  // non-minimal
      {"020180", 0, 0},    // negative
      {"0200", 0, 0},      // empty
      {"020900ffffffffffffffff", 1, ~0ull},
      {"0209010000000000000000", 0, 0},  // nine significant octets
      {"0208ffffffffffffffff", 0, 0},    // negative
      {"040101", 0, 0},                  // not an INTEGER
  };
  for (const auto& c : cases) {
    const auto bytes = FromHex(c.hex);
    ByteView cursor = View(bytes);
    uint64_t v = 99;
    EXPECT_EQ(DerGetUint64(&cursor, &v), c.ok) << c.hex;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.hex;
    } else {
      EXPECT_EQ(cursor.length, bytes.size()) << c.hex;
    }
  }
  // With implicit tagging 82 replaces the INTEGER tag, so the contents 05 follow directly with no
  // inner element.
  const auto implicit = FromHex("820105");
  ByteView cursor = View(implicit);
  uint64_t v = 0;
  ASSERT_EQ(DerGetUint64Tagged(&cursor, &v, DerContextPrimitiveTag(2)), 1);
  EXPECT_EQ(v, 5u);
}

std::vector<uint8_t> TimeElement(uint8_t tag, const std::string& text) {
  std::vector<uint8_t> v = {tag, static_cast<uint8_t>(text.size())};
  v.insert(v.end(), text.begin(), text.end());
  return v;
}

// Times are counted in 100 ns ticks: 86400 seconds * 10^7.
constexpr uint64_t kTicksPerDay = 864000000000ull;
// The count starts at 1601-01-01, and 1970-01-01 lies 134774 days later: 134774 * 864000000000.
constexpr uint64_t kUnixEpoch = 116444736000000000ull;

TEST(DerReader, DecodesTimes) {
  struct Case {
    const char* name;
    uint8_t tag;
    std::string text;
    int fractions;
    int ok;
    uint64_t value;
  };
  const uint64_t y2000 = kUnixEpoch + 10957ull * kTicksPerDay;
  // Two-digit years up to 49 mean 20xx and from 50 on 19xx, which puts 490101 28855 days after the
  // Unix epoch and 500101 7305 days before it. Second 60 runs on into the next minute, so 23:59:60
  // equals the following midnight. One tick is the seventh decimal place, so .5 adds 5000000 and
  // the eighth digit of .12345678 is dropped.
  const Case cases[] = {
      {"epoch generalized", 24, "19700101000000Z", 0, 1, kUnixEpoch},
      {"epoch utc", 23, "700101000000Z", 0, 1, kUnixEpoch},
      {"utc 49 is 2049", 23, "490101000000Z", 0, 1, kUnixEpoch + 28855ull * kTicksPerDay},
      {"utc 50 is 1950", 23, "500101000000Z", 0, 1, kUnixEpoch - 7305ull * kTicksPerDay},
      {"leap day 2000", 24, "20000229000000Z", 0, 1, y2000 + 59 * kTicksPerDay},
      {"no leap day 1900", 24, "19000229000000Z", 0, 0, 0},
      {"first tick", 24, "16010101000000Z", 0, 1, 0},
      {"before 1601", 24, "16001231235959Z", 0, 0, 0},
      {"leap second", 24, "20000101235960Z", 0, 1, y2000 + kTicksPerDay},
      {"second 61", 24, "20000101235961Z", 0, 0, 0},
      {"hour 24", 24, "20000101240000Z", 0, 0, 0},
      {"minute 60", 24, "20000101006000Z", 0, 0, 0},
      {"month 13", 24, "20001301000000Z", 0, 0, 0},
      {"day 0", 24, "20000100000000Z", 0, 0, 0},
      {"april 31", 24, "20000431000000Z", 0, 0, 0},
      {"fraction 5", 24, "19700101000000.5Z", 1, 1, kUnixEpoch + 5000000},
      {"fraction not allowed", 24, "19700101000000.5Z", 0, 0, 0},
      {"fraction trailing zero", 24, "19700101000000.50Z", 1, 0, 0},
      {"fraction eight digits", 24, "19700101000000.12345678Z", 1, 1, kUnixEpoch + 1234567},
      {"fraction empty", 24, "19700101000000.Z", 1, 0, 0},
      {"fraction comma", 24, "19700101000000,5Z", 1, 0, 0},
      {"no Z", 24, "19700101000000+", 0, 0, 0},
      {"utc too short", 23, "7001010000Z", 0, 0, 0},
      {"utc letter", 23, "70010100000aZ", 0, 0, 0},
      {"generalized local", 24, "19700101000000", 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto bytes = TimeElement(c.tag, c.text);
    ByteView cursor = View(bytes);
    uint64_t v = 0;
    int rc =
        c.tag == 23 ? DerGetUtcTime(&cursor, &v) : DerGetGeneralizedTime(&cursor, &v, c.fractions);
    EXPECT_EQ(rc, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.name;
    }
    // DerGetTime has no argument to permit fractions, so cases that permit them are left out. It
    // gets a fresh cursor because the first call may have consumed the element.
    if (!c.fractions) {
      ByteView again = View(bytes);
      EXPECT_EQ(DerGetTime(&again, &v), c.ok) << c.name;
    }
  }
  const auto octets = FromHex("0400");
  ByteView cursor = View(octets);
  uint64_t v = 0;
  EXPECT_EQ(DerGetTime(&cursor, &v), 0);
}

TEST(ByteView, PrimitivesAndEquality) {
  const auto bytes = FromHex("0102030405");
  ByteView cursor = View(bytes);
  uint8_t b = 0;
  ASSERT_EQ(ByteViewGetU8(&cursor, &b), 1);
  EXPECT_EQ(b, 1);
  uint64_t v = 0;
  ASSERT_EQ(ByteViewGetBigEndian(&cursor, &v, 2), 1);
  EXPECT_EQ(v, 0x0203u);
  // Three of five bytes are read, so skipping 3 overruns the remaining two; the skip must fail
  // without moving, or the next read would not find 04 05.
  EXPECT_EQ(ByteViewSkip(&cursor, 3), 0);
  ByteView out{};
  ASSERT_EQ(ByteViewGetBytes(&cursor, &out, 2), 1);
  EXPECT_EQ(ByteViewEquals(&out, "\x04\x05", 2), 1);
  EXPECT_EQ(ByteViewGetU8(&cursor, &b), 0);
  ByteView a = View(bytes);
  ByteView same = View(bytes);
  ByteView shorter{};
  ByteViewInit(&shorter, bytes.data(), 4);
  // OidEquals returns 0 for a match and 6 for a mismatch, the reverse sense of ByteViewEquals. The
  // shorter view is a prefix of the other, so the length alone tells them apart.
  EXPECT_EQ(OidEquals(&a, &same), 0);
  EXPECT_EQ(OidEquals(&a, &shorter), 6);
  ByteViewClear(&a);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.length, 0u);
}

TEST(Base64, DecodesUpToTheFirstNonAlphabetByte) {
  struct Case {
    const char* text;
    std::string decoded;
    size_t size;
  };
  // The size is an upper bound with room for a terminating zero: started groups of four alphabet
  // characters count three bytes each, plus one. QQ yields one byte but reports 4, and the 18
  // characters before == make 5 * 3 + 1 = 16. A lone Q carries six bits, too few for a byte.
  const Case cases[] = {
      {"QUJD", "ABC", 4},
      {"QUI=", "AB", 4},
      {"QQ", "A", 4},
      {"Q", "", 4},
      {"", "", 1},
      {"QUJDREVG", "ABCDEF", 7},
      {"QUJD REVG", "ABC", 4},
      {"SGVsbG8sIHdvcmxkIQ==", "Hello, world!", 16},
      {"+/+/", "\xfb\xff\xbf", 4},
  };
  for (const auto& c : cases) {
    const size_t size = Base64DecodedSize(c.text);
    EXPECT_EQ(size, c.size) << c.text;
    // Filled with 0xEE so that the zero found at out[n] must have been written by the decoder.
    std::vector<uint8_t> out(size + 4, 0xEE);
    const size_t n = Base64Decode(out.data(), c.text);
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(n)), c.decoded) << c.text;
    EXPECT_EQ(out[n], 0) << c.text;
    EXPECT_LE(n + 1, size) << c.text;
  }
  EXPECT_EQ(Base64EncodedSize(0), 1u);
  EXPECT_EQ(Base64EncodedSize(1), 5u);
  EXPECT_EQ(Base64EncodedSize(3), 5u);
  EXPECT_EQ(Base64EncodedSize(4), 9u);
}

}  // namespace
}  // namespace tavsen
