/*
 * Exercises LoadValidated and its helpers with valid, invalid, malformed and missing files, and
 * pins the line numbers and message text that tell the failing step. The fixture puts a schema at
 * C:\rules.xsd before each test, and Failure turns the expected exception into a value the tests
 * can inspect.
 */
#include "tool/xmldom/xmldom.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "tool/system/error.h"

namespace VELTA::xmldom {
namespace {

class XmlDomTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    // The base set-up runs first because Write needs the host root it prepares. VELTA_TEST_DATA
    // must be set to the directory that holds rules.xsd.
    HostRootTest::SetUp();
    std::ifstream in(std::string(std::getenv("VELTA_TEST_DATA")) + "/rules.xsd");
    std::string xsd((std::istreambuf_iterator<char>(in)), {});
    Write(L"C:\\rules.xsd", xsd);
  }
  static void Write(const std::wstring& path, const std::string& text) {
    ASSERT_EQ(platform::fs::WriteFileBytes(path, text.data(), text.size()), 0u);
  }
  // Runs the load and returns the exception it raised.
  static error::win32exception Failure(const std::wstring& path, const std::wstring& schema) {
    try {
      LoadValidated(path, schema, false);
    } catch (const error::win32exception& e) {
      return e;
    }
    // ADD_FAILURE records the failure without returning, which a function with a return value
    // needs; the placeholder exception then lets the caller finish its checks.
    ADD_FAILURE() << "no exception";
    return error::win32exception(0, "", 0);
  }
};

TEST_F(XmlDomTest, ValidFileLoadsWithAndWithoutSchema) {
  Write(L"C:\\rules.xml", "<rules>\n  <rule id=\"1\"/>\n</rules>\n");
  auto doc = LoadValidated(L"C:\\rules.xml", L"C:\\rules.xsd", false);
  ASSERT_TRUE(doc->DocumentElement());
  EXPECT_EQ(doc->DocumentElement()->TagName(), L"rules");
  // An empty schema path yields no collection, which is how the load below accepts a root element
  // the rules schema does not describe.
  EXPECT_EQ(CreateSchemaCache(L""), nullptr);
  Write(L"C:\\free.xml", "<anything/>");
  EXPECT_TRUE(LoadValidated(L"C:\\free.xml", L"", true)->DocumentElement());
}

TEST_F(XmlDomTest, InvalidDocumentFailsAtLine95WithTheSourceLine) {
  // The bad id stands on the third line of the text, hence the "line  : 3" expected below.
  Write(L"C:\\rules.xml", "<rules>\n  <rule id=\"1\"/>\n  <rule id=\"minus one\"/>\n</rules>\n");
  error::win32exception e = Failure(L"C:\\rules.xml", L"C:\\rules.xsd");
  EXPECT_EQ(e.line(), 95);
  EXPECT_STREQ(e.file(), "velta\\xmldom");
  EXPECT_EQ(e.code(), static_cast<DWORD>(platform::xml::XML_E_SCHEMA_INVALID));
  std::string what = e.what();
  EXPECT_NE(what.find(", validation failed:\r\nreason: "), std::string::npos) << what;
  EXPECT_NE(what.find("\r\nsource:   <rule id=\"minus one\"/>line  : 3"), std::string::npos)
      << what;
  // "line  : 3" is nine characters long, so this proves that nothing follows the number.
  EXPECT_EQ(what.substr(what.size() - 9), "line  : 3");
}

TEST_F(XmlDomTest, BrokenSchemaFailsAtLine48BeforeTheDocument) {
  Write(L"C:\\broken.xsd",
        "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n<xs:element>\n");
  error::win32exception e = Failure(L"C:\\does-not-exist.xml", L"C:\\broken.xsd");
  EXPECT_EQ(e.line(), 48);
  EXPECT_NE(std::string(e.what()).find("validation failed:\r\n"), std::string::npos);
  // This file is well-formed XML, so it passes the load at 48 and fails when added to the
  // collection, at 57.
  Write(L"C:\\not-a-schema.xsd", "<schema/>");
  EXPECT_EQ(Failure(L"C:\\x.xml", L"C:\\not-a-schema.xsd").line(), 57);
  EXPECT_NE(std::string(Failure(L"C:\\x.xml", L"C:\\not-a-schema.xsd").what())
                .find("Unable to add schema to cache"),
            std::string::npos);
}

TEST_F(XmlDomTest, MalformedOrMissingDocuments) {
  Write(L"C:\\bad.xml", "<rules>\n<rule id=\"1\">\n");
  EXPECT_EQ(Failure(L"C:\\bad.xml", L"C:\\rules.xsd").line(), 95);
  // Without a schema a missing file still reports 95, the same line as a malformed one.
  EXPECT_EQ(Failure(L"C:\\missing.xml", L"").line(), 95);
}

TEST(FormatParseError, EmptyReasonAndSourceBecomeLineBreaks) {
  platform::xml::ValidationError error;
  error.line = 12;
  EXPECT_EQ(FormatParseError(error), "validation failed:\r\nreason: \r\nsource: \r\nline  : 12");
  // The reason brings its own line break and the source text has none, so "line" follows "<a>"
  // directly. The accented letter becomes the single byte E9.
  error.reason = L"Caf\u00e9 broken\r\n";
  error.srcText = L"<a>";
  EXPECT_EQ(FormatParseError(error),
            "validation failed:\r\nreason: Caf\xe9 broken\r\nsource: <a>line  : 12");
}

}  // namespace
}  // namespace VELTA::xmldom
