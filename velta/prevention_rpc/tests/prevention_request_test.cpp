// The request decoders against the golden payloads written from the layout
// tables (velta/qvcomm/tests/data), and every way a payload can lie about
// its counted parts.
#include "velta/prevention_rpc/prevention_request.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/base/text.h"
#include "velta/qvcomm/tests/golden_request.h"

namespace VELTA::BL::Prevention {
namespace {

// The golden payloads' variable data: byte i is i & 0xFF.
std::vector<std::uint8_t> Data(std::size_t offset, std::size_t count) {
  // The low byte of the running offset is the whole pattern, so it wraps at 256. Data(500, 28)
  // starts at 0xF4, reaches 0xFF after 12 bytes and goes on from 0x00 to 0x0F.
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(offset + i);
  return bytes;
}
// The count is in characters of two bytes each. Text(408, 5) covers bytes 408 to 417, and its
// first character is 0x9998.
std::wstring Text(std::size_t offset, std::size_t characters) {
  return platform::Utf16LeDecode(Data(offset, 2 * characters));
}

// Writes little-endian over bytes that already exist. The payload does not grow, so at + width
// must stay within it.
void Put(std::vector<std::uint8_t>& payload, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) payload[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The expected parts follow one another without a gap: 408 + 2 * 5 = 418, 418 + 2 * 6 = 430, and
// so on up to 564. A field read from its neighbour's place or with the wrong unit therefore shows
// different bytes.
TEST(RequestDecoderTest, AProcessStartRequestGivesEveryFieldInItsPlace) {
  const auto golden = qvcomm::testing::LoadGoldenRequest(0).form32;
  std::string why;
  const auto q = DecodeCheckCreateProcessRequest(golden, &why);
  ASSERT_TRUE(q) << why;
  EXPECT_EQ(q->header.ClientId, 3u);
  EXPECT_EQ(q->header.MessageId, 0x10u);
  EXPECT_EQ(q->header.ProcessId, 0x600u);
  EXPECT_EQ(q->header.UniqueProcessId, 0x601u);
  EXPECT_EQ(q->NativeImagePath, Text(408, 5));
  EXPECT_EQ(q->Arguments, Text(418, 6));
  EXPECT_EQ(q->CurrentDirectory, Text(430, 3));
  EXPECT_EQ(q->UserSid, Data(436, 16));
  EXPECT_EQ(q->MD5, Data(452, 16));
  EXPECT_EQ(q->SHA256, Data(468, 32));
  EXPECT_EQ(q->Flags, 0x400000u);
  EXPECT_EQ(q->carried_value, 0x12345u);
  EXPECT_EQ(q->carried_word1, 2u);
  EXPECT_EQ(q->carried_word2, 0u);
  EXPECT_EQ(q->carried_bytes, Data(500, 28));
  EXPECT_EQ(q->word_after_bytes, 0x700u);
  EXPECT_EQ(q->value_after_bytes, 0x701u);
  EXPECT_EQ(q->ParentProcessId, 0x800u);
  EXPECT_EQ(q->UniqueParentProcessId, 0x801u);
  EXPECT_EQ(q->ParentNativeImagePath, Text(528, 4));
  EXPECT_EQ(q->parent_word, 3u);
  EXPECT_EQ(q->parent_bytes, Data(536, 8));
  EXPECT_EQ(q->image_characteristics, 0x22u);
  EXPECT_EQ(q->image_dll_characteristics, 0x8160u);
  EXPECT_EQ(q->image_subsystem, 2u);
  EXPECT_EQ(q->image_type, 1u);
  const std::wstring versions[] = {q->CompanyName,      q->FileDescription, q->FileVersion,
                                   q->InternalName,     q->LegalCopyright,  q->LegalTrademarks,
                                   q->OriginalFilename, q->ProductName,     q->ProductVersion};
  // The golden request fills the first three and the last three.
  const std::wstring expected[] = {Text(544, 2), Text(548, 2), Text(552, 2), L"",         L"",
                                   L"",          Text(556, 2), Text(560, 2), Text(564, 2)};
  // The index in the message names the version string that differs, counted in the order of the
  // arrays above.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(versions[i], expected[i]) << i;
  EXPECT_EQ(q->FileVersionNumber, 0x0001000200030004u);
  EXPECT_EQ(q->ProductVersionNumber, 0x0005000600070008u);
}

// The variable parts start at 144 and are contiguous here too. MessageId, UniqueProcessId and
// carried_value use more than 32 bits, so a decoder that cut them short would fail.
TEST(RequestDecoderTest, AFileOpenRequestGivesEveryFieldInItsPlace) {
  const auto golden = qvcomm::testing::LoadGoldenRequest(2).form32;
  std::string why;
  const auto q = DecodeCheckCreateFileRequest(golden, &why);
  ASSERT_TRUE(q) << why;
  EXPECT_EQ(q->header.ClientId, 7u);
  EXPECT_EQ(q->header.MessageId, 0x1122334455667788u);
  EXPECT_EQ(q->header.ProcessId, 0x1234u);
  EXPECT_EQ(q->header.UniqueProcessId, 0xAABBCCDD00112233u);
  EXPECT_EQ(q->NativeImagePath, Text(144, 3));
  EXPECT_EQ(q->Arguments, Text(150, 2));
  EXPECT_EQ(q->MD5, Data(154, 16));
  EXPECT_EQ(q->SHA256, Data(170, 32));
  EXPECT_EQ(q->FilePath, Text(202, 4));
  EXPECT_EQ(q->prevention_carried_word, 5u);
  EXPECT_EQ(q->UserSid, Data(210, 12));
  EXPECT_EQ(q->carried_word, 0x41u);
  EXPECT_EQ(q->carried_value, 0x100000002u);
}

TEST(RequestDecoderTest, ASectionRequestDecodes) {
  std::string why;
  EXPECT_TRUE(DecodeCheckCreateSectionRequest(qvcomm::testing::LoadGoldenRequest(1).form32, &why))
      << why;
}

// The kind is the same index LoadGoldenRequest takes. A null why is passed on, since a caller may
// want no reason.
bool Decodes(int kind, const std::vector<std::uint8_t>& payload, std::string* why) {
  switch (kind) {
    case 0:
      return DecodeCheckCreateProcessRequest(payload, why).has_value();
    case 1:
      return DecodeCheckCreateSectionRequest(payload, why).has_value();
    default:
      return DecodeCheckCreateFileRequest(payload, why).has_value();
  }
}

// Every counted part of each kind: where its count stands, the count's
// width and the bytes per unit.
struct Part {
  int kind;
  // The part's offset is always four bytes wide and stands at at + 4, whether the count takes two
  // bytes or four.
  std::size_t at;
  int count_width;
  std::size_t unit;
};
// Unit 2 marks UTF-16 text counted in characters, unit 1 marks bytes. The two rows with a
// four-byte count are byte blocks of the process request.
const Part kParts[] = {
    {0, 32, 2, 2},  {0, 40, 2, 2},  {0, 48, 2, 2},  {0, 56, 2, 1},  {0, 64, 2, 1},  {0, 72, 2, 1},
    {0, 104, 4, 1}, {0, 144, 2, 2}, {0, 156, 4, 1}, {0, 176, 2, 2}, {0, 184, 2, 2}, {0, 192, 2, 2},
    {0, 200, 2, 2}, {0, 208, 2, 2}, {0, 216, 2, 2}, {0, 224, 2, 2}, {0, 232, 2, 2}, {0, 240, 2, 2},
    {1, 32, 2, 2},  {1, 40, 2, 2},  {1, 48, 2, 2},  {1, 56, 2, 1},  {1, 64, 2, 1},  {1, 72, 2, 1},
    {1, 80, 2, 1},  {1, 88, 2, 1},  {1, 120, 2, 1}, {1, 144, 2, 2}, {2, 32, 2, 2},  {2, 40, 2, 2},
    {2, 48, 2, 1},  {2, 56, 2, 1},  {2, 64, 2, 2},  {2, 76, 2, 1},
};

TEST(RequestDecoderTest, EveryPartThatReachesPastThePayloadIsRefused) {
  for (const Part& part : kParts) {
    const auto golden = qvcomm::testing::LoadGoldenRequest(part.kind).form32;
    SCOPED_TRACE(testing::Message() << "kind " << part.kind << " part at " << part.at);
    // One unit more than the payload holds after the offset.
    auto beyond = golden;
    // Two bytes are left after this offset. With unit 2 the count becomes 2, which needs four
    // bytes; with unit 1 it becomes 3.
    const std::size_t offset = golden.size() - 2;
    Put(beyond, part.at + 4, offset, 4);
    Put(beyond, part.at, 2 / part.unit + 1, part.count_width);
    std::string why;
    EXPECT_FALSE(Decodes(part.kind, beyond, &why));
    EXPECT_NE(why.find("outside the payload"), std::string::npos) << why;
    // An offset that wraps when the count is added.
    auto wraps = golden;
    // In 32 bits 0xFFFFFFF0 + 0x20 is 0x10, and with two-byte units 0xFFFFFFF0 + 0x40 is 0x30.
    // Both would look like an end inside the payload, so the sum has to be taken wider or the
    // offset checked first.
    Put(wraps, part.at + 4, 0xFFFFFFF0u, 4);
    Put(wraps, part.at, 0x20, part.count_width);
    EXPECT_FALSE(Decodes(part.kind, wraps, nullptr));
    // A count that the widest field allows.
    auto huge = golden;
    // Offset 0 leaves the count as the sole reason to refuse.
    Put(huge, part.at + 4, 0, 4);
    Put(huge, part.at, part.count_width == 4 ? 0xFFFFFFFFu : 0xFFFFu, part.count_width);
    EXPECT_FALSE(Decodes(part.kind, huge, nullptr));
    // Exactly up to the end is inside; an absent part may stand anywhere.
    auto to_end = golden;
    // The last unit ends exactly at golden.size(). A SID or digest of one byte passes as well, so
    // the decoder checks where a part lies and not what it means.
    Put(to_end, part.at + 4, golden.size() - part.unit, 4);
    Put(to_end, part.at, 1, part.count_width);
    EXPECT_TRUE(Decodes(part.kind, to_end, &why)) << why;
    auto absent = golden;
    // With a count of zero the offset is not looked at, even when it is the largest value.
    Put(absent, part.at + 4, 0xFFFFFFFFu, 4);
    Put(absent, part.at, 0, part.count_width);
    EXPECT_TRUE(Decodes(part.kind, absent, &why)) << why;
  }
}

TEST(RequestDecoderTest, AShortFixedPartIsRefused) {
  // Indexed by kind. The file request, for example, ends with an eight-byte value at 88, which
  // gives 96.
  const std::size_t fixed[] = {264, 152, 96};
  for (int kind = 0; kind < 3; ++kind) {
    auto golden = qvcomm::testing::LoadGoldenRequest(kind).form32;
    // This cuts off the variable data too, so the counts now point outside as well. The expected
    // reason shows that the fixed size is checked before a count is used.
    golden.resize(fixed[kind] - 1);
    std::string why;
    EXPECT_FALSE(Decodes(kind, golden, &why)) << kind;
    EXPECT_EQ(why, "the fixed part is short");
    EXPECT_FALSE(Decodes(kind, {}, nullptr));
  }
}

}  // namespace
}  // namespace VELTA::BL::Prevention
