// Containers as the console writes them: decoded into SDK containers read
// back through the SDK's own interfaces, encoded to the same text, and every
// document of another form refused.
#include "platform/mgmtsdk/host/params_document.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/mgmtsdk/qvpar.h"

namespace nodrel::host {
namespace {

Json Read(const std::string& text) {
  std::string error;
  auto document = ParseDocument(text, DocumentLimits{}, &error);
  EXPECT_TRUE(document) << error;
  return document ? *document : Json();
}

// Every type once, nested, in the form the console's codec writes.
constexpr char kEveryType[] =
    R"({"Name":{"str":"caf\u00e9"},"On":{"bool":true},"Count":{"int":-7},)"
    R"("Flags":{"int":4294967295},"Size":{"long":70000000000},"When":{"time":1700000000},)"
    R"("Day":{"date":"2024-01-02"},"Blob":{"bin":"00ff7a"},"Ratio":{"float":0.5},)"
    R"("Exact":{"double":0.1},"Child":{"params":{"Inner":{"str":"x"}}},"None":{"params":null},)"
    R"("List":{"array":[{"int":1},{"empty":null},{"params":{}}]}})";

TEST(ParamsDocumentTest, DecodesEveryValueTypeAsTheSdkReadsIt) {
  auto params = DecodeParams(Read(kEveryType));
  ASSERT_TRUE(params);
  QVSTD::AutoPtr<QVPAR::StringValue> name;
  QVPAR::GetValue(params.get(), L"Name", name.out());
  EXPECT_EQ(std::wstring(name->GetValue()), L"caf\u00e9");
  QVSTD::AutoPtr<QVPAR::IntValue> flags;
  QVPAR::GetValue(params.get(), L"Flags", flags.out());
  EXPECT_EQ(flags->GetValue(), -1);
  QVSTD::AutoPtr<QVPAR::LongValue> size;
  QVPAR::GetValue(params.get(), L"Size", size.out());
  EXPECT_EQ(size->GetValue(), 70000000000);
  QVSTD::AutoPtr<QVPAR::BinaryValue> blob;
  QVPAR::GetValue(params.get(), L"Blob", blob.out());
  ASSERT_EQ(blob->GetSize(), 3u);
  EXPECT_EQ(static_cast<const unsigned char*>(blob->GetValue())[1], 0xFF);
  QVSTD::AutoPtr<QVPAR::ParamsValue> child;
  QVPAR::GetValue(params.get(), L"Child", child.out());
  QVSTD::AutoPtr<QVPAR::Params> inner(child->GetValue());
  EXPECT_TRUE(inner->HasValue(L"Inner"));
  QVSTD::AutoPtr<QVPAR::ArrayValue> list;
  QVPAR::GetValue(params.get(), L"List", list.out());
  ASSERT_EQ(list->GetSize(), 3u);
  QVSTD::AutoPtr<QVPAR::Value> second;
  list->GetAt(1, second.out());
  EXPECT_EQ(second->GetType(), QVPAR::EMPTY_T);

  // Encoded back: the same document, member for member. (The unsigned flag
  // reads back as the SDK's signed 32-bit value.)
  std::string expected = kEveryType;
  expected.replace(expected.find("4294967295"), 10, "-1");
  expected.replace(expected.find("caf\\u00e9"), 9, "caf\xC3\xA9");
  expected.replace(expected.find("0.1}"), 3, "0.10000000000000001");
  EXPECT_EQ(WriteDocument(EncodeParams(params.get())), expected);
}

TEST(ParamsDocumentTest, RefusesEveryOtherForm) {
  const char* refused[] = {
      R"([])",
      R"({"A":1})",
      R"({"A":{}})",
      R"({"A":{"str":"x","int":1}})",
      R"({"A":{"text":"x"}})",
      R"({"A":{"str":1}})",
      R"({"A":{"str":"a\u0000b"}})",
      R"({"A":{"bool":1}})",
      R"({"A":{"int":2147483648.5}})",
      R"({"A":{"int":4294967296}})",
      R"({"A":{"int":-2147483649}})",
      R"({"A":{"time":4294967295}})",
      R"({"A":{"bin":"abc"}})",
      R"({"A":{"bin":"zz"}})",
      R"({"A":{"float":1e300}})",
      R"({"A":{"empty":0}})",
      R"({"A":{"array":{}}})",
      R"({"A":{"array":[1]}})",
      R"({"A":{"params":[]}})",
      R"({"":{"int":1}})",
  };
  for (const char* text : refused) {
    EXPECT_THROW(DecodeParams(Read(text)), DocumentError) << text;
  }
  const std::string long_name = "{\"" + std::string(kMaxNameBytes + 1, 'n') + "\":{\"int\":1}}";
  EXPECT_THROW(DecodeParams(Read(long_name)), DocumentError);
  const std::string longest = "{\"" + std::string(kMaxNameBytes, 'n') + "\":{\"int\":1}}";
  EXPECT_NO_THROW(DecodeParams(Read(longest)));
  EXPECT_FALSE(DecodeParams(Json()));
}

}  // namespace
}  // namespace nodrel::host
