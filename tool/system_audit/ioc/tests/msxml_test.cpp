/*
 * Checks the path from schema files to a validated document: create_schema_cache loads and
 * registers the schemas, and attach_schema_collection or load_document loads a document against
 * them. Failures are told apart by the line number and text carried in win32exception, while a
 * null cache or a null DOM pointer gives a different error. The last test covers load_ioc_file,
 * which turns these exceptions into a false result and one log line.
 */
#include "tool/system_audit/ioc/msxml.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tool/system/error.h"
#include "tool/system_audit/ioc/ioc_file.h"
#include "tool/system_audit/ioc/tests/ioc_files.h"
#include "logging/testing/capture_sink.h"
#include "tool/system_audit/logger.h"

namespace system_audit::msxml {
namespace {

// Three names over one fixture, so that the tests are grouped and can be filtered by the function
// they cover.
class MsxmlSchemaCache : public ioc::testing::IocFilesTest {};
class MsxmlLoad : public ioc::testing::IocFilesTest {};
class IocFileCheck : public ioc::testing::IocFilesTest {};

// Returns the line stored in the exception, or 0 when the call does not throw. An exception of
// another type passes through and fails the test.
int LineOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const error::win32exception& e) {
    return e.line();
  }
  return 0;
}

TEST_F(MsxmlSchemaCache, HoldsEverySchemaOfTheListAndSkipsEmptyPaths) {
  auto list = Schemas();
  // The empty path goes in the middle of the list, so the entries after it must still be added for
  // the length to reach four.
  list.insert(list.begin() + 1, schema_location{L"", L"urn:skipped"});
  EXPECT_EQ(create_schema_cache(list)->length(), 4u);
  EXPECT_EQ(create_schema_cache({{L"", L"urn:a"}, {L"", L""}})->length(), 0u);
}

// The numbers are literals carried by the exception and not positions in this test. 35 is for a
// schema file that cannot be loaded, 57 for one that loads but is refused by the collection.
TEST_F(MsxmlSchemaCache, FailuresNameTheirLine) {
  const std::wstring missing = L"C:\\Program\\none.xsd";
  const auto not_a_schema = Document(L"v11.xml");
  // A schema file that does not load, a document that is no schema, a schema
  // registered under a namespace it does not declare.
  EXPECT_EQ(LineOf([&] { create_schema_cache({{missing, L"urn:x"}}); }), 35);
  EXPECT_EQ(LineOf([&] { create_schema_cache({{not_a_schema, L"urn:x"}}); }), 57);
  EXPECT_EQ(LineOf([&] { create_schema_cache({{L"C:\\Program\\hunt.xsd", L"urn:other"}}); }), 57);
  // A null cache is a DomError and not a win32exception, so LineOf could not report it.
  EXPECT_THROW(add_schema_to_cache(nullptr, Schemas()[0]), platform::xml::DomError);
}

TEST_F(MsxmlLoad, ValidDocumentsOfEachKindLoad) {
  const auto cache = create_schema_cache(Schemas());
  for (const wchar_t* name : {L"v10.ioc", L"v11.xml", L"hunt.xml"}) {
    SCOPED_TRACE(std::wstring(name));
    const auto doc = attach_schema_collection(Document(name), cache);
    ASSERT_TRUE(doc->DocumentElement());
  }
  // Index 3 is the hunt schema, so this line depends on the order of Schemas().
  const auto one = load_document(Document(L"hunt.xml"), Schemas()[3]);
  EXPECT_EQ(one->DocumentElement()->TagName(), L"Hunt");
}

// These failures share one line number, whether the document breaks the schema or cannot be read
// as XML, so only the reason text distinguishes them.
TEST_F(MsxmlLoad, InvalidMalformedAndEntityDocumentsFailAtLine89) {
  const auto cache = create_schema_cache(Schemas());
  for (const wchar_t* name : {L"invalid.xml", L"notxml.ioc", L"entity.xml", L"doctype.xml", L"none.xml"}) {
    SCOPED_TRACE(std::wstring(name));
    try {
      attach_schema_collection(Document(name), cache);
      ADD_FAILURE() << "loaded";
    } catch (const error::win32exception& e) {
      EXPECT_EQ(e.line(), 89);
      EXPECT_STREQ(e.file(), "tool\\system_audit\\msxml");
      EXPECT_NE(std::string(e.what()).find(", validation failed:\r\nreason: "), std::string::npos)
          << e.what();
    }
  }
}

TEST_F(MsxmlLoad, AnExternalEntityIsNeverRead) {
  // The entity names a file of ours: were it expanded, its text would be the
  // description.
  const auto secret = std::filesystem::temp_directory_path() / "ioc-entity-secret.txt";
  // The entity needs a real, readable target; with a missing file the test would pass without
  // showing anything.
  std::ofstream(secret) << "SECRET-TEXT";
  const std::string doc_text =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE OpenIOC [ <!ENTITY s SYSTEM \"file://" +
      secret.string() +
      "\"> ]>\n<OpenIOC xmlns=\"http://openioc.org/schemas/OpenIOC_1.1\" id=\"e\">"
      "<metadata><description>&s;</description></metadata><criteria><Indicator operator=\"OR\">"
      "<IndicatorItem id=\"x\" condition=\"is\"><Context document=\"FileItem\" "
      "search=\"FileItem/FileName\"/><Content type=\"string\">a</Content></IndicatorItem>"
      "</Indicator></criteria></OpenIOC>\n";
  std::ofstream(HostDocument("entity-file.xml")) << doc_text;
  try {
    // No schemas are given, so validation cannot be what stops the entity. Two outcomes are
    // accepted: the document loads with the text absent from the description, or it is refused
    // with the text absent from the message.
    const auto doc = attach_schema_collection(Document(L"entity-file.xml"), nullptr);
    // The element is in the document's default namespace, which a bare name in XPath would not
    // match, hence local-name().
    const auto description = doc->SelectNodesXPath(L"//*[local-name()='description']");
    for (const auto& e : description) EXPECT_EQ(e.Text().find(L"SECRET"), std::wstring::npos);
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.line(), 89);
    EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos);
  }
  std::filesystem::remove(secret);
}

TEST(MsxmlParseError, TextHasTheFourPiecesAndStandsInForEmptyOnes) {
  // The reason brings its own line end and the source has none. Nothing is added to either, so
  // "line" follows "<x/>" directly. Only an empty piece is replaced by a line end, as the default
  // error shows.
  platform::xml::ValidationError e;
  e.reason = L"bad element\r\n";
  e.srcText = L"<x/>";
  e.line = 7;
  EXPECT_EQ(format_parse_error(e), "validation failed:\r\nreason: bad element\r\nsource: <x/>line  : 7");
  EXPECT_EQ(format_parse_error(platform::xml::ValidationError{}),
            "validation failed:\r\nreason: \r\nsource: \r\nline  : 0");
}

// A caller cannot tell an empty attribute from an absent one by the returned value.
TEST(MsxmlAttribute, EmptyAndAbsentAttributesReadEmpty) {
  auto doc = platform::xml::Document::Create();
  ASSERT_TRUE(doc->LoadXml(L"<a x='1' y=''/>"));
  const auto root = *doc->DocumentElement();
  EXPECT_EQ(get_attribute(root, L"x"), L"1");
  EXPECT_EQ(get_attribute(root, L"y"), L"");
  EXPECT_EQ(get_attribute(root, L"z"), L"");
}

// One capture serves all three files, so the counts add up over the test. The second and third
// messages differ in wording, "from file" against "file", which keeps their counts apart.
TEST_F(IocFileCheck, AnswersForValidBrokenAndUncheckableFiles) {
  system_audit::logger();
  logging::testing::ScopedCapture capture("saudit");
  const auto cache = create_schema_cache(Schemas());
  EXPECT_TRUE(ioc::load_ioc_file(cache, Document(L"v11.xml")));
  EXPECT_EQ(capture->lines().size(), 0u);

  EXPECT_FALSE(ioc::load_ioc_file(cache, Document(L"notxml.ioc")));
  ASSERT_EQ(capture->Count("200 invalid ioc from file: 'C:\\Documents\\notxml.ioc', e: "),
            1u);
  EXPECT_EQ(capture->Count("validation failed:"), 1u);

  // Without the schemas nothing can be checked: the DOM's null-pointer error,
  // whose description is empty.
  EXPECT_FALSE(ioc::load_ioc_file(nullptr, Document(L"v11.xml")));
  EXPECT_EQ(capture->Count("200 invalid ioc file: 'C:\\Documents\\v11.xml', hr=0x80004003, msg=NULL"),
            1u);
}

}  // namespace
}  // namespace system_audit::msxml
