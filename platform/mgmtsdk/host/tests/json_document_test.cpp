// The control socket's document reader: every line is outside input.
#include "platform/mgmtsdk/host/json_document.h"

#include <gtest/gtest.h>

#include <string>

namespace nodrel::host {
namespace {

struct Case {
  const char* text;
  const char* written;  // null: refused
};

TEST(JsonDocumentTest, ReadsValidDocumentsAndRefusesEveryMalformedOne) {
  const Case cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":"x"})", R"({"a":1,"b":[true,false,null],"c":"x"})"},
      {" \t\r\n[] ", "[]"},
      {"{}", "{}"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      // Beyond 64 bits an integer is a double.
      {"9223372036854775808", "9.2233720368547758e+18"},
      {"-0", "0"},
      // A double's negative zero stays one when it is read back.
      {"-0E0", "-0.0"},
      {"-0.0", "-0.0"},
      {"1.5e3", "1500"},
      {R"("\u00e9\ud83d\ude00\n\"\\\/")", "\"\xC3\xA9\xF0\x9F\x98\x80\\n\\\"\\\\/\""},
      {"\"\xC3\xA9\"", "\"\xC3\xA9\""},
      {R"("\u0001")", R"("\u0001")"},
      // Refused.
      {"", nullptr},
      {"{", nullptr},
      {"[1,]", nullptr},
      {"{\"a\":1,}", nullptr},
      {"{\"a\" 1}", nullptr},
      {"{a:1}", nullptr},
      {R"({"a":1,"a":2})", nullptr},
      {"01", nullptr},
      {"1.", nullptr},
      {"1e", nullptr},
      {"+1", nullptr},
      {"1e400", nullptr},
      {"tru", nullptr},
      {"nulll", nullptr},
      {"[] []", nullptr},
      {"\"a", nullptr},
      {"\"\x01\"", nullptr},
      {R"("\x")", nullptr},
      {R"("\u12")", nullptr},
      {R"("\ud800")", nullptr},
      {R"("\udc00")", nullptr},
      {R"("\ud800\u0041")", nullptr},
      {"\"\xC0\xAF\"", nullptr},          // overlong
      {"\"\xED\xA0\x80\"", nullptr},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", nullptr},  // above U+10FFFF
      {"\"\xE2\x82\"", nullptr},          // cut sequence
      {"\"\xFF\"", nullptr},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto document = ParseDocument(c.text, DocumentLimits{}, &error);
    if (c.written == nullptr) {
      EXPECT_FALSE(document.has_value()) << c.text;
      EXPECT_FALSE(error.empty()) << c.text;
    } else {
      ASSERT_TRUE(document.has_value()) << c.text << ": " << error;
      EXPECT_EQ(WriteDocument(*document), c.written) << c.text;
    }
  }
}

TEST(JsonDocumentTest, LimitsBoundNestingValuesStringsAndText) {
  DocumentLimits limits;
  limits.max_depth = 4;
  limits.max_values = 10;
  limits.max_string = 8;
  limits.max_text = 64;
  std::string error;
  EXPECT_TRUE(ParseDocument("[[[[1]]]]", limits, &error)) << error;
  EXPECT_FALSE(ParseDocument("[[[[[1]]]]]", limits, &error));
  EXPECT_NE(error.find("nesting too deep"), std::string::npos) << error;
  EXPECT_FALSE(ParseDocument(R"({"a":{"b":{"c":{"d":{}}}}})", limits, &error));
  EXPECT_TRUE(ParseDocument("[1,2,3,4,5,6,7,8,9]", limits, &error)) << error;
  EXPECT_FALSE(ParseDocument("[1,2,3,4,5,6,7,8,9,10]", limits, &error));
  EXPECT_NE(error.find("too many values"), std::string::npos) << error;
  EXPECT_TRUE(ParseDocument(R"("12345678")", limits, &error)) << error;
  EXPECT_FALSE(ParseDocument(R"("123456789")", limits, &error));
  EXPECT_FALSE(ParseDocument(std::string(65, ' ') + "1", limits, &error));
  EXPECT_NE(error.find("document too long"), std::string::npos) << error;

  // The default depth holds against a line of a million brackets without
  // recursing into each.
  const std::string deep(1'000'000, '[');
  EXPECT_FALSE(ParseDocument(deep, DocumentLimits{}, &error));
}

TEST(JsonDocumentTest, MembersKeepTheirOrderAndAreFoundByName) {
  std::string error;
  const auto document = ParseDocument(R"({"z":1,"a":{"k":"v"},"m":[1]})", DocumentLimits{}, &error);
  ASSERT_TRUE(document);
  ASSERT_EQ(document->members().size(), 3u);
  EXPECT_EQ(document->members()[0].first, "z");
  EXPECT_EQ(document->members()[2].first, "m");
  ASSERT_NE(document->Find("a"), nullptr);
  EXPECT_EQ(document->Find("a")->Find("k")->string(), "v");
  EXPECT_EQ(document->Find("nope"), nullptr);
}

}  // namespace
}  // namespace nodrel::host
