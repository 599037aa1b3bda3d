#include "component/ozu/json/document.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ozu::json {
namespace {

std::string ReadData(const char* name) {
  const char* dir = std::getenv("VELTA_TEST_DATA");
  std::ifstream in(std::string(dir ? dir : "tests/data") + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class JsonDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateJsonDocument(nullptr, &doc_), 0u); }
  void TearDown() override { doc_->Release(); }

  result_t Parse(std::string_view text) { return doc_->Parse(text.data(), text.size()); }

  std::string Written() {
    std::string out;
    json::Write(Root(), options_, out);
    return out;
  }

  Node* Root() {
    Node* root = nullptr;
    doc_->GetRoot(&root);
    return root;
  }

  std::string Text(const Node* node) {
    std::size_t size = 0;
    EXPECT_EQ(doc_->GetText(node, nullptr, &size), 0u);
    std::string buffer(size, '\0');
    EXPECT_EQ(doc_->GetText(node, buffer.data(), &size), 0u);
    buffer.resize(size - 1);
    return buffer;
  }

  IJsonDocument* doc_ = nullptr;
  WriteOptions options_;
};

TEST_F(JsonDocumentTest, GoldenDocumentRoundTripsByteForByte) {
  const std::string golden = ReadData("document.json");
  ASSERT_FALSE(golden.empty());
  ASSERT_EQ(Parse(golden), 0u);
  std::size_t size = 0;
  std::string buffer(golden.size() + 1, '\0');
  size = buffer.size();
  ASSERT_EQ(doc_->AttachBuffer(buffer.data(), buffer.size()), 0u);
  ASSERT_EQ(doc_->Write(&size), 0u);
  EXPECT_EQ(size, golden.size() + 1);
  EXPECT_EQ(std::string(buffer.c_str()), golden);
}

TEST_F(JsonDocumentTest, WriteProtocolReportsNeededSize) {
  ASSERT_EQ(Parse("[1,2]"), 0u);
  std::size_t size = 0;
  EXPECT_EQ(doc_->Write(&size), 0x8000006Au);  // no target attached
  char small[4];
  ASSERT_EQ(doc_->AttachBuffer(small, sizeof(small)), 0u);
  EXPECT_EQ(doc_->Write(&size), 0x80000044u);
  EXPECT_EQ(size, std::string("[\n    1,\n    2\n]").size() + 1);
}

TEST_F(JsonDocumentTest, WritesIntoStreamReplacingItsContents) {
  detail::MemoryIO* stream = nullptr;
  ASSERT_EQ(CreateMemoryIO(nullptr, &stream), 0u);
  std::uint32_t n = 0;
  stream->Write("old content that is longer", 26, &n);
  ASSERT_EQ(Parse("{\"a\":[true,false]}"), 0u);
  doc_->SetOptions(WriteOptions{-1, 2, false});
  ASSERT_EQ(doc_->AttachStream(stream), 0u);
  ASSERT_EQ(doc_->Write(nullptr), 0u);
  EXPECT_EQ(stream->View(), "{ \"a\": [ true, false ] }");
  doc_->SetOptions(WriteOptions{-1, -1, true});
  ASSERT_EQ(doc_->Write(nullptr), 0u);
  EXPECT_EQ(stream->View(), "{\"a\"=>[true,false]}");
  stream->Release();
}

struct ParseCase {
  const char* text;
  result_t code;
};

TEST_F(JsonDocumentTest, ParseResults) {
  const ParseCase cases[] = {
      {"[1,2,]", 0},
      {"{\"a\":1,}", 0},
      {" \t\r\n{ \"a\" : nul }\n", 0},
      {"\"\\u00e9\\uD83D\"", 0},
      {"", 0x80000059},
      {"[1 2]", 0x80000059},
      {"{\"a\" 1}", 0x80000059},
      {"{a:1}", 0x80000059},
      {"[,1]", 0x80000059},
      {"{\"a\":}", 0x80000059},
      {"[1,,2]", 0x80000059},
      {"\"open", 0x80000059},
      {"\"bad \\x escape\"", 0x80000059},
      {"\"raw \x01 control\"", 0x80000059},
      {"[to\x02ken]", 0x80000059},
      {"\"\\u12\"", 0x80000040},
      {"\"\\u12g4\"", 0x80000040},
      {"[1] trailing", 0x80000059},
      {"[1", 0x80000059},
      {"=", 0x80000059},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.text), c.code) << c.text;
}

TEST_F(JsonDocumentTest, ParsedValuesAndLookups) {
  ASSERT_EQ(Parse("{\"k\":1,\"k\":2,\"arr\":[1,2,],\"t\":nul,\"s\":\"\\u00e9\\/\"}"), 0u);
  Node* node = nullptr;
  ASSERT_EQ(doc_->GetChildByName(nullptr, "k", &node), 0u);
  EXPECT_EQ(Text(node), "1");  // the first of two equal keys
  EXPECT_EQ(Root()->members.size(), 5u);
  ASSERT_EQ(doc_->GetChildByName(nullptr, "t", &node), 0u);
  EXPECT_FALSE(node->quoted);
  EXPECT_EQ(Text(node), "nul");
  ASSERT_EQ(doc_->GetChildByName(nullptr, "s", &node), 0u);
  EXPECT_EQ(node->text, "\xC3\xA9/");
  Node* arr = nullptr;
  ASSERT_EQ(doc_->GetChildByName(nullptr, "arr", &arr), 0u);
  EXPECT_EQ(arr->elements.size(), 2u);
  EXPECT_EQ(doc_->GetChildByIndex(arr, "2", &node), 0x8000004Cu);
  EXPECT_EQ(doc_->GetChildByName(nullptr, "nope", &node), 0x8000004Cu);
  EXPECT_EQ(doc_->Remove(arr, "5"), 0x8000004Cu);
  EXPECT_EQ(doc_->Remove(nullptr, "k"), 0u);
  ASSERT_EQ(doc_->GetChildByName(nullptr, "k", &node), 0u);
  EXPECT_EQ(Text(node), "2");
}

TEST_F(JsonDocumentTest, NestingLimit) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(Parse(nested(3000)), 0u);  // the innermost array is at depth 3000
  EXPECT_EQ(Parse(nested(3001)), 0x80000059u);
  EXPECT_EQ(Parse(std::string(3000, '[') + "1" + std::string(3000, ']')), 0x80000059u);
  EXPECT_EQ(Parse(std::string(200000, '[')), 0x80000059u);
  std::string objects;
  for (int i = 0; i < 5000; ++i) objects += "{\"a\":";
  EXPECT_EQ(Parse(objects), 0x80000059u);
}

TEST_F(JsonDocumentTest, ArraySlots) {
  Node* arr = nullptr;
  ASSERT_EQ(doc_->AddContainer(nullptr, nullptr, NodeKind::kArray, &arr), 0u);
  ASSERT_EQ(doc_->SetValue(arr, "2", "x", true, nullptr), 0u);
  EXPECT_EQ(arr->elements.size(), 3u);
  EXPECT_EQ(doc_->SetValue(arr, "2", "y", true, nullptr), 0x80000067u);
  ASSERT_EQ(doc_->SetValue(arr, "0", "5", false, nullptr), 0u);
  options_.indent = -1;
  EXPECT_EQ(Written(), "[ 5, null, \"x\" ]");
}

TEST_F(JsonDocumentTest, EscapesOnOutput) {
  ASSERT_EQ(doc_->SetValue(nullptr, nullptr, "a\"b\\c/\b\f\n\r\t\x01\x1f\x7f", true, nullptr), 0u);
  EXPECT_EQ(Written(), "\"a\\\"b\\\\c\\/\\b\\f\\n\\r\\t\\u0001\\u001F\x7f\"");
}

TEST_F(JsonDocumentTest, IgnoresUniqueIdWhenAsked) {
  Node* obj = nullptr;
  doc_->AddContainer(nullptr, nullptr, NodeKind::kObject, &obj);
  doc_->SetIgnoreUniqueId(true);
  EXPECT_EQ(doc_->SetValue(obj, "unique_id", "1", false, nullptr), 0u);
  doc_->SetIgnoreUniqueId(false);
  doc_->SetValue(obj, "other", "1", false, nullptr);
  EXPECT_EQ(obj->members.size(), 1u);
}

TEST_F(JsonDocumentTest, TypedValuesRoundTrip) {
  Node* obj = nullptr;
  doc_->AddContainer(nullptr, nullptr, NodeKind::kObject, &obj);
  doc_->SetBool(obj, "b", true);
  doc_->SetInt32(obj, "i", -7);
  doc_->SetUInt64(obj, "u", 18446744073709551615ull);
  doc_->SetDouble(obj, "d", 1.25);
  std::uint64_t when = 0;
  ASSERT_EQ(ParseDateTime("2020-02-29 00:00:00.123456", &when), 0u);
  doc_->SetDateTime(obj, "t", when);
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x10};
  doc_->SetBytes(obj, "x", bytes, sizeof(bytes));
  options_.indent = -1;
  EXPECT_EQ(Written(),
            "{ \"b\": true, \"i\": -7, \"u\": 18446744073709551615, \"d\": 1.2500000000000000e+00, "
            "\"t\": \"2020-02-29 00:00:00.123456\", \"x\": \"00 ab 10\" }");
  Node* n = nullptr;
  bool b = false;
  doc_->GetChildByName(obj, "b", &n);
  EXPECT_EQ(doc_->GetBool(n, &b), 0u);
  EXPECT_TRUE(b);
  std::int32_t i = 0;
  doc_->GetChildByName(obj, "i", &n);
  EXPECT_EQ(doc_->GetInt32(n, &i), 0u);
  EXPECT_EQ(i, -7);
  std::uint32_t u32 = 0;
  EXPECT_EQ(doc_->GetUInt32(n, &u32), 0x80000077u);
  double d = 0;
  doc_->GetChildByName(obj, "d", &n);
  EXPECT_EQ(doc_->GetDouble(n, &d), 0u);
  EXPECT_EQ(d, 1.25);
  std::uint64_t t = 0;
  doc_->GetChildByName(obj, "t", &n);
  EXPECT_EQ(doc_->GetDateTime(n, &t), 0u);
  EXPECT_EQ(t, when);
  std::uint8_t out[3];
  std::size_t size = 0;
  doc_->GetChildByName(obj, "x", &n);
  EXPECT_EQ(doc_->GetBytes(n, nullptr, &size), 0u);
  EXPECT_EQ(size, 3u);
  size = 2;
  EXPECT_EQ(doc_->GetBytes(n, out, &size), 0x80000044u);
  size = 3;
  EXPECT_EQ(doc_->GetBytes(n, out, &size), 0u);
  EXPECT_EQ(out[1], 0xAB);
  doc_->GetChildByName(obj, "b", &n);
  EXPECT_EQ(doc_->GetInt32(n, &i), 0x80000040u);
}

TEST(JsonValues, DateTimeInputForms) {
  std::uint64_t utc = 0, expected = 0;
  ASSERT_EQ(ParseDateTime("2020-02-29 09:00:00", &expected), 0u);
  struct Case {
    const char* text;
    result_t code;
  };
  const Case same[] = {{"2020-02-29T10:00:00+01:00", 0},
                       {"2020-02-29T08:30:00-00:30", 0},
                       {"2020-02-29T09:00:00Z", 0},
                       {"2020-02-29 09:00:00.000000", 0}};
  for (const auto& c : same) {
    ASSERT_EQ(ParseDateTime(c.text, &utc), c.code) << c.text;
    EXPECT_EQ(utc, expected) << c.text;
  }
  EXPECT_EQ(FormatDateTime(expected), "2020-02-29 09:00:00.000000");
  for (const char* bad : {"2020-02-30 00:00:00", "2020-02-29", "2020-02-29 09:00:00+1:00",
                          "2020-02-29 09:00:00X", "2020-02-29 09:00:00."}) {
    EXPECT_EQ(ParseDateTime(bad, &utc), 0x80000040u) << bad;
  }
}

TEST(JsonValues, BytesInputAcceptsOneOrTwoDigitsAnyCase) {
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(ParseBytes("a  0B ff 1", &bytes), 0u);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x0A, 0x0B, 0xFF, 0x01}));
  EXPECT_EQ(ParseBytes("abc", &bytes), 0x80000040u);
  EXPECT_EQ(ParseBytes("zz", &bytes), 0x80000040u);
}

TEST(JsonValues, IntegerClassification) {
  struct Case {
    const char* token;
    IntegerKind kind;
  };
  const Case cases[] = {
      {"-2147483647", IntegerKind::kInt32},
      {"-2147483648", IntegerKind::kInt64},
      {"-1", IntegerKind::kInt32},
      {"-9223372036854775807", IntegerKind::kInt64},
      {"-9223372036854775808", IntegerKind::kNone},
      {"4294967295", IntegerKind::kUInt32},
      {"4294967296", IntegerKind::kUInt64},
      {"18446744073709551615", IntegerKind::kUInt64},
      {"18446744073709551616", IntegerKind::kNone},
      {"1.5", IntegerKind::kNone},
      {"1e3", IntegerKind::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyInteger(c.token), c.kind) << c.token;
}

}  // namespace
}  // namespace ozu::json
