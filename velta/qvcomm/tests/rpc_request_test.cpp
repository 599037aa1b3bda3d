#include "velta/qvcomm/rpc_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "velta/qvcomm/tests/golden_request.h"

namespace qvcomm {
namespace {

using testing::GoldenRequest;
GoldenRequest LoadGolden(int kind) {
  return testing::LoadGoldenRequest(kind);
}

void Put32(std::vector<std::uint8_t>* bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes->data() + at, &value, 4);
}

class RequestFormTest : public ::testing::TestWithParam<int> {};

TEST_P(RequestFormTest, SixtyFourBitPayloadConvertsToTheThirtyTwoBitFormWithTheTailZeroed) {
  const int kind = GetParam();
  GoldenRequest golden = LoadGolden(kind);
  std::vector<std::uint8_t> payload = golden.form64;
  ASSERT_TRUE(ConvertRequestPayloadTo32(kind, payload.data(), payload.size()));
  EXPECT_EQ(payload, golden.form32);
  EXPECT_TRUE(RequestReferencesInside(kind, payload.data(), payload.size()));
  // One byte less and the last part no longer fits.
  EXPECT_FALSE(RequestReferencesInside(kind, payload.data(), payload.size() - 1));
}

TEST_P(RequestFormTest, ConversionRefusesShortPayloadsAndOffsetsBeyondThirtyTwoBits) {
  const int kind = GetParam();
  GoldenRequest golden = LoadGolden(kind);
  std::vector<std::uint8_t> payload = golden.form64;
  EXPECT_FALSE(ConvertRequestPayloadTo32(kind, payload.data(), kRequestFixed64[kind] - 1));
  Put32(&payload, 44, 1);  // high half of the first reference's offset
  EXPECT_FALSE(ConvertRequestPayloadTo32(kind, payload.data(), payload.size()));
  EXPECT_EQ(std::memcmp(payload.data() + 48, golden.form64.data() + 48, payload.size() - 48), 0)
      << "a refused conversion changes nothing";
  EXPECT_FALSE(ConvertRequestPayloadTo32(3, payload.data(), payload.size()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RequestFormTest, ::testing::Values(0, 1, 2));

// Every reference of each kind pointed past the end, one at a time, is caught.
TEST(RequestReferences, EachReferenceIsCheckedAgainstThePayloadEnd) {
  struct Case {
    int kind;
    std::vector<int> offset_slots;
  } cases[] = {
      {0, {36, 44, 52, 60, 68, 76, 108, 148, 160, 180, 188, 196, 204, 212, 220, 228, 236, 244}},
      {1, {36, 44, 52, 60, 68, 76, 84, 92, 124, 148}},
      {2, {36, 44, 52, 60, 68, 80}},
  };
  for (const Case& c : cases) {
    const GoldenRequest golden = LoadGolden(c.kind);
    for (int slot : c.offset_slots) {
      std::vector<std::uint8_t> payload = golden.form32;
      // An offset right at the end is fine only for an empty part; give every
      // part a count first so the end offset overflows.
      Put32(&payload, slot, static_cast<std::uint32_t>(payload.size()));
      if (slot == 108 || slot == 160) {
        Put32(&payload, slot - 4, 1);  // a u32 length beside a bare offset
      } else {
        payload[slot - 4] = 1;
      }
      EXPECT_FALSE(RequestReferencesInside(c.kind, payload.data(), payload.size()))
          << "kind " << c.kind << " slot " << slot;
      Put32(&payload, slot, 0xFFFFFFF0u);  // wraps if added carelessly
      EXPECT_FALSE(RequestReferencesInside(c.kind, payload.data(), payload.size()))
          << "kind " << c.kind << " slot " << slot;
    }
  }
}

}  // namespace
}  // namespace qvcomm
