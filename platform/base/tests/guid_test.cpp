/*
 * Checks the GUID helpers against one fixed sample, kSample, whose text and byte forms are written
 * out by hand. Parsing, formatting and byte conversion are each compared with those literals
 * rather than only with one another, so a mistake shared by two directions still shows. Random
 * GUIDs can be checked only for their fixed bits and for being distinct, and name-based ones are
 * compared with known results.
 */
#include "platform/base/guid.h"

#include <gtest/gtest.h>

#include <set>

namespace platform {
namespace {

const GUID kSample{0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};

TEST(Guid, ParsesWithAndWithoutBracesInAnyCase) {
  const wchar_t* forms[] = {
      L"{6B29FC40-CA47-1067-B31D-00DD010662DA}",
      L"6B29FC40-CA47-1067-B31D-00DD010662DA",
      L"{6b29fc40-ca47-1067-b31d-00dd010662da}",
      L"6b29FC40-ca47-1067-B31D-00dd010662DA",
  };
  for (const wchar_t* form : forms) {
    auto parsed = ParseGuid(std::wstring_view(form));
    ASSERT_TRUE(parsed.has_value()) << form;
    EXPECT_EQ(*parsed, kSample) << form;
  }
  EXPECT_EQ(ParseGuid(std::string_view("6b29fc40-ca47-1067-b31d-00dd010662da")), kSample);
}

TEST(Guid, RejectsMalformedText) {
  const wchar_t* bad[] = {
      L"",
      L"{6B29FC40-CA47-1067-B31D-00DD010662DA",   // missing closing brace
      L"6B29FC40-CA47-1067-B31D-00DD010662DA}",   // missing opening brace
      L"6B29FC40CA47-1067-B31D-00DD010662DA0",    // dash moved
      L"6B29FC40-CA47-1067-B31D-00DD010662DG",    // not hex
      L"(6B29FC40-CA47-1067-B31D-00DD010662DA)",  // wrong brackets
      L"6B29FC40-CA47-1067-B31D-00DD010662D",     // short
  };
  for (const wchar_t* text : bad)
    EXPECT_FALSE(ParseGuid(std::wstring_view(text)).has_value()) << text;
  // The narrow overload gets text of the right length whose last digit is a byte beyond ASCII,
  // which is negative where char is signed, so a digit lookup must not use it as an index
  // unchanged.
  EXPECT_FALSE(ParseGuid(std::string_view("6b29fc40-ca47-1067-b31d-00dd010662d\xC3")).has_value());
}

TEST(Guid, FormatsEveryForm) {
  EXPECT_EQ(FormatGuid(kSample), L"{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  EXPECT_EQ(FormatGuid(kSample, GuidFormat::kBracesLower),
            L"{6b29fc40-ca47-1067-b31d-00dd010662da}");
  EXPECT_EQ(FormatGuid(kSample, GuidFormat::kPlainUpper), L"6B29FC40-CA47-1067-B31D-00DD010662DA");
  EXPECT_EQ(FormatGuidA(kSample, GuidFormat::kPlainLower), "6b29fc40-ca47-1067-b31d-00dd010662da");
  EXPECT_EQ(FormatGuid(GUID_NULL), L"{00000000-0000-0000-0000-000000000000}");
}

TEST(Guid, ByteFormIsMixedEndian) {
  // The first three fields are stored least significant byte first and Data4 in written order:
  // 0x6B29FC40 becomes 40 FC 29 6B, 0xCA47 becomes 47 CA, and B3 1D stays as it is.
  const auto bytes = GuidToBytes(kSample);
  const std::array<std::uint8_t, 16> expected = {0x40, 0xFC, 0x29, 0x6B, 0x47, 0xCA, 0x67, 0x10,
                                                 0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(GuidFromBytes(bytes.data()), kSample);
}

TEST(Guid, NewGuidsAreVersion4AndDistinct) {
  std::set<GUID> seen;
  for (int i = 0; i < 64; ++i) {
    const GUID g = NewGuid();
    // The top four bits of Data3 hold the version, and the top two bits of Data4[0] must be binary
    // 10, so that byte lies between 0x80 and 0xBF.
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace platform

// Reference values from Python's uuid.uuid5, an independent implementation of
// the same RFC 4122 algorithm.
TEST(Guid, NameBasedGuidsMatchTheVersionFiveAlgorithm) {
  const GUID dns = *platform::ParseGuid(std::string_view("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
  EXPECT_EQ(platform::FormatGuidA(platform::NameBasedGuid(dns, "www.example.com"),
                                  platform::GuidFormat::kPlainLower),
            "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  EXPECT_EQ(
      platform::FormatGuidA(platform::NameBasedGuid(dns, ""), platform::GuidFormat::kPlainLower),
      "4ebd0208-8328-5d69-8c44-ec50939c0967");
}
