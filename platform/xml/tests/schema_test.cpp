/*
 * Exercises schema collections, validating loads and source-line lookup against a host-backed test
 * drive. SetUp registers kSchema under the empty namespace, and Load then parses a fresh document
 * into doc_, so a test can look at both the returned error and whatever the document holds
 * afterwards. The remaining cases cover schemas that must be refused, references that point
 * outside the document, and loading by file name.
 */
#include "platform/xml/schema.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"

namespace platform::xml {
namespace {

// Accepts a rules root with one or more rule elements, each needing an unsigned integer id. It
// declares no target namespace, so it can be registered under L"" but not under another name.
const wchar_t kSchema[] =
    L"<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
    L"<xs:element name='rules'><xs:complexType><xs:sequence>"
    L"<xs:element name='rule' maxOccurs='unbounded'><xs:complexType>"
    L"<xs:attribute name='id' type='xs:unsignedInt' use='required'/>"
    L"</xs:complexType></xs:element>"
    L"</xs:sequence></xs:complexType></xs:element></xs:schema>";

class SchemaTest : public platform::testing::HostRootTest {
 protected:
  // The base class goes first because it prepares the drive that the file tests write to. The
  // schema is added here, which leaves the empty namespace already taken in schemas_ when a test
  // starts.
  void SetUp() override {
    HostRootTest::SetUp();
    schemas_ = SchemaCollection::Create();
    auto schema = Document::Create();
    ASSERT_TRUE(schema->LoadXml(kSchema));
    ASSERT_EQ(schemas_->Add(L"", *schema), S_OK);
  }
  // Replaces doc_ on each call, so a failed load cannot be mistaken for content left by an earlier
  // one.
  bool Load(const std::string& text, ValidationError* error, const SchemaCollection* schemas) {
    doc_ = Document::Create();
    return LoadValidatingBytes(*doc_, reinterpret_cast<const std::uint8_t*>(text.data()),
                               text.size(), schemas, false, error);
  }
  std::shared_ptr<SchemaCollection> schemas_;
  std::shared_ptr<Document> doc_;
};

TEST_F(SchemaTest, ValidDocumentLoads) {
  ValidationError error;
  ASSERT_TRUE(
      Load("<rules>\n  <rule id='1'/>\n  <rule id='2'/>\n</rules>\n", &error, schemas_.get()));
  EXPECT_EQ(error.errorCode, S_OK);
  ASSERT_TRUE(doc_->DocumentElement());
  EXPECT_EQ(doc_->DocumentElement()->SelectNodes(L"rule").size(), 2u);
}

TEST_F(SchemaTest, InvalidAndMalformedDocumentsGiveLineAndSource) {
  // Each case pairs an input with the exact line and text expected. In the first, id='x' is on the
  // third line, and srcText keeps its two leading spaces; in the CRLF case the carriage return is
  // not part of srcText.
  struct Case {
    const char* name;
    std::string text;
    HRESULT code;
    long line;
    const wchar_t* source;
  } cases[] = {
      {"attribute type", "<rules>\n  <rule id='1'/>\n  <rule id='x'/>\n</rules>",
       XML_E_SCHEMA_INVALID, 3, L"  <rule id='x'/>"},
      {"unknown element", "<rules>\r\n<other/>\r\n</rules>", XML_E_SCHEMA_INVALID, 2, L"<other/>"},
      {"not well-formed", "<rules>\n<rule id='1'>\n</rules>", XML_E_PARSE_FAILED, 3, L"</rules>"},
      {"empty", "", XML_E_PARSE_FAILED, 1, L""},
  };
  for (const auto& c : cases) {
    ValidationError error;
    EXPECT_FALSE(Load(c.text, &error, schemas_.get())) << c.name;
    EXPECT_EQ(error.errorCode, c.code) << c.name;
    EXPECT_EQ(error.line, c.line) << c.name;
    EXPECT_EQ(error.srcText, c.source) << c.name;
    EXPECT_FALSE(error.reason.empty()) << c.name;
    EXPECT_FALSE(doc_->DocumentElement()) << c.name;  // nothing half-loaded
  }
  // The same kind of unknown root that fails above passes here, because a null collection leaves
  // nothing to validate against.
  ValidationError error;
  EXPECT_TRUE(Load("<anything/>", &error, nullptr));  // without schemas: well-formedness only
}

TEST_F(SchemaTest, UnusableSchemasAreRefused) {
  auto not_xsd = Document::Create();
  ASSERT_TRUE(not_xsd->LoadXml(L"<schema/>"));
  auto collection = SchemaCollection::Create();
  ValidationError error;
  EXPECT_EQ(collection->Add(L"", *not_xsd, &error), XML_E_SCHEMA_UNUSABLE);
  EXPECT_FALSE(error.reason.empty());
  auto schema = Document::Create();
  ASSERT_TRUE(schema->LoadXml(kSchema));
  EXPECT_EQ(collection->Add(L"urn:other", *schema),
            XML_E_SCHEMA_UNUSABLE);  // its target namespace is ""
  // The schema itself is usable; it is refused because SetUp already added one for L"".
  EXPECT_EQ(schemas_->Add(L"", *schema), E_INVALIDARG);
}

TEST_F(SchemaTest, NothingOutsideTheDocumentIsLoaded) {
  // A secret beside the documents, named by an external entity and by a schema include.
  ASSERT_EQ(fs::WriteFileBytes(L"C:\\secret.txt", "TOPSECRET", 9), 0u);
  std::string secret_path = (drive_c() / "secret.txt").string();
  ValidationError error;
  std::string doc = "<!DOCTYPE r [<!ENTITY x SYSTEM 'file://" + secret_path + "'>]><r>&x;</r>";
  // The result is ignored on purpose: refusing the document and loading it without the entity's
  // content are both acceptable.
  Load(doc, &error, nullptr);
  if (doc_->DocumentElement()) {
    EXPECT_EQ(doc_->DocumentElement()->Text().find(L"TOPSECRET"), std::wstring::npos);
  }

  std::string included = (drive_c() / "included.xsd").string();
  std::string xsd =
      "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'><xs:element "
      "name='other'/></xs:schema>";
  ASSERT_EQ(fs::WriteFileBytes(L"C:\\included.xsd", xsd.data(), xsd.size()), 0u);
  auto schema = Document::Create();
  ASSERT_TRUE(schema->LoadXml(
      L"<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'><xs:include schemaLocation='" +
      std::wstring(included.begin(), included.end()) + L"'/></xs:schema>"));
  auto collection = SchemaCollection::Create();
  // Two outcomes pass: Add refuses the schema, or it accepts it without the declaration of other,
  // in which case <other/> must fail.
  if (collection->Add(L"", *schema) == S_OK) {
    // If the include was skipped, the included declaration must not be there.
    EXPECT_FALSE(Load("<other/>", &error, collection.get()));
  }
}

TEST_F(SchemaTest, FilesAndSourceLines) {
  // Ends in a newline and has a valid id, so the load by file name has to succeed with the schemas
  // applied.
  const std::string text = "<rules>\n<rule id='7'/>\n</rules>\n";
  ASSERT_EQ(fs::WriteFileBytes(L"C:\\rules.xml", text.data(), text.size()), 0u);
  auto doc = Document::Create();
  ValidationError error;
  EXPECT_TRUE(LoadValidating(*doc, L"C:\\rules.xml", schemas_.get(), true, &error));
  EXPECT_FALSE(LoadValidating(*doc, L"C:\\missing.xml", schemas_.get(), false, &error));
  EXPECT_EQ(error.errorCode, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  const std::string lines = "a\r\nbc\n\nd";
  auto data = reinterpret_cast<const std::uint8_t*>(lines.data());
  EXPECT_EQ(SourceLine(data, lines.size(), 1), L"a");
  EXPECT_EQ(SourceLine(data, lines.size(), 2), L"bc");
  EXPECT_EQ(SourceLine(data, lines.size(), 3), L"");
  EXPECT_EQ(SourceLine(data, lines.size(), 4), L"d");
  EXPECT_EQ(SourceLine(data, lines.size(), 5), L"");
}

}  // namespace
}  // namespace platform::xml
