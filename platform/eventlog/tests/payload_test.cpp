// Payloads in the template's layout: written from the documented in-type
// sizes, decoded back, and every truncation decoded safely.
#include "platform/eventlog/payload.h"

#include <gtest/gtest.h>

#include "platform/etw/tdh.h"

namespace platform::eventlog {
namespace {

etw::ManifestEvent Template() {
  etw::ManifestEvent e;
  auto prop = [](const char16_t* name, std::uint16_t in_type) {
    etw::ManifestProperty p;
    p.name = name;
    p.in_type = in_type;
    return p;
  };
  e.properties = {prop(u"Name", TDH_INTYPE_UNICODESTRING), prop(u"Size", TDH_INTYPE_UINT32),
                  prop(u"Blob", TDH_INTYPE_BINARY), prop(u"User", TDH_INTYPE_SID),
                  prop(u"Address", TDH_INTYPE_POINTER)};
  e.properties[2].flags = PropertyParamLength;
  e.properties[2].length = 1;  // the Size property
  e.top_level = 5;
  return e;
}

// Written by hand from the in-type sizes: "ab\0" UTF-16, u32 3, 3 bytes,
// S-1-5-18, an 8-byte pointer.
const std::vector<std::uint8_t> kPayload = {'a',  0,    'b', 0, 0, 0,                     // Name
                                            3,    0,    0,   0,                           // Size
                                            7,    8,    9,                                // Blob
                                            1,    1,    0,   0, 0, 0, 0, 5, 18, 0, 0, 0,  // User
                                            0x10, 0x20, 0,   0, 0, 0, 0, 0};              // Address

TEST(Payload, DecodesTheTemplateLayoutAndEncodesItBack) {
  const auto values = DecodePayload(Template(), kPayload);
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(ValueText(values[0]), u"ab");
  EXPECT_EQ(values[0].name, u"Name");
  EXPECT_EQ(ValueText(values[1]), u"3");
  EXPECT_EQ(values[2].bytes, (std::vector<std::uint8_t>{7, 8, 9}));
  EXPECT_EQ(ValueText(values[3]), u"S-1-5-18");
  EXPECT_EQ(values[4].type, static_cast<std::uint32_t>(EvtVarTypeSizeT));
  EXPECT_EQ(ValueText(values[4]), u"8208");
  EXPECT_EQ(EncodePayload(Template(), values), kPayload);
}

TEST(Payload, TruncatedPayloadsStopAtTheLastWholeValue) {
  // Whole values end at these sizes; a string without terminator still counts.
  for (std::size_t n = 0; n < kPayload.size(); ++n) {
    const std::vector<std::uint8_t> cut(kPayload.begin(), kPayload.begin() + n);
    const auto values = DecodePayload(Template(), cut);
    std::size_t expected = n == 0 ? 1 : n < 10 ? 1 : n < 13 ? 2 : n < 25 ? 3 : 4;
    EXPECT_EQ(values.size(), expected) << n;
  }
}

TEST(Payload, ALengthBeyondThePayloadEndsTheWalk) {
  auto bad = kPayload;
  bad[6] = 0xFF;  // Size far beyond what follows
  EXPECT_EQ(DecodePayload(Template(), bad).size(), 2u);
  // A 32-bit writer's pointer is 4 bytes.
  std::vector<std::uint8_t> narrow(kPayload.begin(), kPayload.end() - 4);
  const auto values = DecodePayload(Template(), narrow, 4);
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[4].bytes.size(), 8u);
  EXPECT_EQ(ValueText(values[4]), u"8208");
}

}  // namespace
}  // namespace platform::eventlog
