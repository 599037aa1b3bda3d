/*
 * Checks the text codecs with fixed pairs of input and output: numbers in decimal and hexadecimal,
 * hex pairs and Base64. Failures show in two ways: hex2byte throws an Error, whose description
 * ErrorDescription fetches for comparison, while Base64Decode returns false and must leave its
 * output alone.
 */
#include "extlib/cctool/include/cctool/text/codecs.h"

#include <gtest/gtest.h>

#include <limits>

#include "extlib/cctool/include/cctool/error.h"
#include "extlib/cctool/include/cctool/text/strconv.h"

namespace cctool::text {
namespace {

// Only cctool's Error is caught; another exception type escapes and fails the test. A call that
// does not throw yields a text that no expected description equals.
std::string ErrorDescription(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.context()->description();
  }
  return "(no error)";
}

TEST(Codecs, NumberText) {
  // The minimum has no positive counterpart in 64 bits, so a conversion that negates first would
  // go wrong here.
  EXPECT_EQ(ntos(std::numeric_limits<std::int64_t>::min()), L"-9223372036854775808");
  EXPECT_EQ(ntos(std::int64_t{0}), L"0");
  EXPECT_EQ(ntos(std::numeric_limits<std::uint64_t>::max()), L"18446744073709551615");
}

TEST(Codecs, NarrowDecimalAndHexadecimalText) {
  const struct {
    std::uint64_t value;
    const char* decimal;
    const char* hex;
  } cases[] = {{0, "0", "0"},
               {10, "10", "a"},
               {0x1f00, "7936", "1f00"},
               {~0ULL, "18446744073709551615", "ffffffffffffffff"}};
  for (const auto& c : cases) {
    EXPECT_EQ(strconv::ntos(c.value), c.decimal);
    EXPECT_EQ(strconv::ntos_h(c.value), c.hex);
  }
}

TEST(Codecs, HexPairs) {
  EXPECT_EQ(byte2hex({0x0A, 0xFF, 0x10}), "0aff10");
  EXPECT_EQ(byte2hex({}), "");
  const std::vector<std::uint8_t> expected{0x0A, 0xFF, 0x10};
  EXPECT_EQ(hex2byte("0AFF10"), expected);
  EXPECT_EQ(hex2byte("0aff10"), expected);
  EXPECT_TRUE(hex2byte("").empty());
}

TEST(Codecs, HexPairFailures) {
  // A space after the digit is reported by the number conversion, but a space or plus before it by
  // hex2byte itself, so the texts tell which check refused the pair.
  struct Case {
    const char* text;
    const char* description;
  } cases[] = {
      {"0af", "hex2byte(): invalid length"}, {"zz", "ston_h(): conversion failed"},
      {"1 ", "ston_h(): conversion failed"}, {"-1", "hex2byte(): negative"},
      {" 1", "hex2byte(): invalid symbols"}, {"+1", "hex2byte(): invalid symbols"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorDescription([&] { hex2byte(c.text); }), c.description) << c.text;
  }
}

TEST(Codecs, Base64MatchesRfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(Base64Encode(bytes), encoded);
    // Starts with a stale byte, so a decoder that appends instead of replacing fails even for the
    // empty vector.
    std::vector<std::uint8_t> decoded{9};
    ASSERT_TRUE(Base64Decode(encoded, decoded)) << encoded;
    EXPECT_EQ(decoded, bytes);
  }
}

TEST(Codecs, Base64DecoderRefusals) {
  for (const char* bad : {"Zg", "Zm8", "Z", "Zg===", "Zg=a", "Zm9v\nYg=="}) {
    std::vector<std::uint8_t> out{1, 2};
    EXPECT_FALSE(Base64Decode(bad, out)) << bad;
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2}));
  }
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(Base64Decode("Zm9v==", out));  // trailing padding after a full group
  // With true the decoder accepts the very text with a line feed that the strict call refused
  // above.
  base64_decoder lenient(true);
  EXPECT_TRUE(lenient.feed("Zm9v\nYg==", true));
  lenient.take(out);
  EXPECT_EQ(std::string(out.begin(), out.end()), "foob");
}

}  // namespace
}  // namespace cctool::text
