// The event template reader over the libxml2-based reader: document order,
// missing attributes, wrong roots, unknown elements and refused DTDs.
#include "tool/xml_reader/xml_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "tool/system/error.h"

namespace {

using winapi::eventlog::evt_template;

evt_template Parse(const std::string& text) {
  Xml::EventTemplateReader reader(GetMemoryBufferStream(text.data(), text.size()));
  evt_template t;
  reader.parse(t);
  return t;
}

HRESULT FailureOf(const std::string& text, std::string* message) {
  try {
    Parse(text);
  } catch (const error::HresultException& e) {
    *message = e.what();
    return e.hresult();
  }
  return S_OK;
}

TEST(EventTemplateReaderTest, DataItemsInDocumentOrderWithStructMembers) {
  const auto t = Parse(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<template xmlns=\"http://schemas.microsoft.com/win/2004/08/events\">"
      "<data name=\"First\" inType=\"win:UnicodeString\" outType=\"xs:string\"/>"
      "<data inType=\"win:UInt32\" name=\"Second\" extra=\"ignored\"/>"
      "<struct name=\"Pair\"><data name=\"Member\" inType=\"win:Pointer\" "
      "outType=\"win:HexInt64\"/>"
      "</struct></template>");
  ASSERT_EQ(t.items.size(), 3u);
  EXPECT_EQ(t.items[0].name, L"First");
  EXPECT_EQ(t.items[0].inType, L"win:UnicodeString");
  EXPECT_EQ(t.items[0].outType, L"xs:string");
  EXPECT_EQ(t.items[1].name, L"Second");
  EXPECT_EQ(t.items[1].inType, L"win:UInt32");
  EXPECT_EQ(t.items[1].outType, L"") << "no outType attribute gives an empty one";
  EXPECT_EQ(t.items[2].name, L"Member");
  EXPECT_EQ(t.items[2].outType, L"win:HexInt64");
}

TEST(EventTemplateReaderTest, RefusedDocuments) {
  // Deep nesting: 100 struct levels.
  std::string deep = "<template>";
  for (int i = 0; i < 100; ++i) deep += "<struct>";
  for (int i = 0; i < 100; ++i) deep += "</struct>";
  deep += "</template>";
  struct Case {
    const char* what;
    std::string text;
    HRESULT hr;
    const char* message;
  } cases[] = {
      {"another root", "<events><data name=\"x\"/></events>", E_FAIL,
       "Incompatible event template format."},
      {"empty document", "", platform::xml::XML_E_INVALID, "MoveToNextElement() failed."},
      {"unknown element", "<template><data name=\"a\"/><binary/></template>", E_FAIL,
       "undefined node: binary"},
      {"document type", "<!DOCTYPE template [<!ENTITY e \"x\">]><template/>",
       platform::xml::XML_E_DTDPROHIBITED, "MoveToNextElement() failed."},
      {"external entity",
       "<!DOCTYPE t [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><template><data "
       "name=\"&e;\"/></template>",
       platform::xml::XML_E_DTDPROHIBITED, "MoveToNextElement() failed."},
      {"too deep", deep, platform::xml::XML_E_TOO_DEEP, "MoveToNextElement() failed."},
      {"malformed", "<template><data name=\"a\"></template>", platform::xml::XML_E_INVALID,
       "MoveToNextElement() failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string message;
    EXPECT_EQ(FailureOf(c.text, &message), c.hr);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

TEST(MemoryStreamTest, NullPointerIsRefusedAndZeroLengthIsEmpty) {
  try {
    GetMemoryBufferStream(nullptr, 4);
    FAIL();
  } catch (const error::HresultException& e) {
    EXPECT_EQ(e.hresult(), E_INVALIDARG);
    EXPECT_NE(std::string(e.what()).find("GetMemoryBufferStream() Invalid arguments."),
              std::string::npos);
  }
  const char byte = 'x';
  auto stream = GetMemoryBufferStream(&byte, 0);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->bytes().empty());
  // The stream keeps its own copy.
  std::string text = "<template/>";
  auto copy = GetMemoryBufferStream(text.data(), text.size());
  text[1] = 'X';
  EXPECT_EQ(copy->bytes().at(1), 't');
}

}  // namespace
