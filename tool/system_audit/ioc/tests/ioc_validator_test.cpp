// The check of indicator documents before they are packed into a scan task:
// the vocabulary their contexts use, the formats by root name, the failures,
// and xmllint's verdict on the same documents with the shipped schemas.
#include "tool/system_audit/ioc/ioc_validator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "logging/testing/capture_sink.h"
#include "platform/base/text.h"
#include "platform/xml/schema.h"
#include "tool/system/error.h"
#include "tool/system_audit/ioc/tests/ioc_files.h"
#include "tool/system_audit/logger.h"

namespace system_audit::ioc_validator {
namespace {

using Words = std::vector<std::wstring>;

class IocValidator : public ioc::testing::IocFilesTest {
 protected:
  void SetUp() override {
    IocFilesTest::SetUp();
    std::filesystem::copy(std::string(TEST_DATA_DIR) + "/validator", drive_c() / "Validator",
                          std::filesystem::copy_options::recursive);
    cache_ = msxml::create_schema_cache(Schemas());
  }
  static std::wstring Fixture(const std::string& name) {
    return L"C:\\Validator\\" + platform::Utf8ToWide(name);
  }
  // A cache without schemas: documents load unvalidated, which reaches the
  // shapes the schemas refuse.
  static msxml::schema_cache NoSchemas() { return platform::xml::SchemaCollection::Create(); }

  msxml::schema_cache cache_;
};

TEST_F(IocValidator, CollectsEachContextsSearchAndDocumentOnce) {
  const struct {
    const char* name;
    Words searches;
    Words documents;
  } cases[] = {
      // Both indicators are read, not only the first; repeated values come once.
      {"two_indicators.ioc", {L"FileItem/FullPath", L"FileItem/Md5sum"}, {L"FileItem"}},
      // An empty attribute adds nothing to its list and the other one still counts.
      {"empty_search.xml", {L"ServiceItem/name"}, {L"RegistryItem"}},
      {"hunt_process.xml", {L"ProcessItem/arguments", L"ProcessItem/path"}, {L"ProcessItem"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = Validate(cache_, Fixture(c.name));
    EXPECT_EQ(result.searches, c.searches);
    EXPECT_EQ(result.documents, c.documents);
  }
}

TEST_F(IocValidator, ARootOfNoKnownFormatIsAnUnknownVersion) {
  system_audit::logger();
  logging::testing::ScopedCapture capture("saudit");
  const struct {
    const char* name;
    bool validated;  // against the indicator schemas, or loaded without them
    const char* root;
  } cases[] = {
      // A prefixed root is none of the rows, though its schema accepts it.
      {"prefixed.ioc", true, "x:ioc"},
      {"extension_param.xml", true, "param"},
      {"indicators.xml", false, "indicators"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Validate(c.validated ? cache_ : NoSchemas(), Fixture(c.name));
      ADD_FAILURE() << "validated";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unknown IoC version: ") + c.root);
    }
    EXPECT_EQ(capture->Count(std::string("200 unknown IoC version: ") + c.root +
                             ", file = C:\\Validator\\" + c.name),
              1u);
  }
}

TEST_F(IocValidator, ADocumentWithoutAnIndicatorFailsToParseAfterItsLine) {
  system_audit::logger();
  logging::testing::ScopedCapture capture("saudit");
  // The schemas refuse it at the load ...
  EXPECT_THROW(Validate(cache_, Fixture("no_indicator.ioc")), error::win32exception);
  // ... and without them the missing indicator is the DOM's null pointer.
  try {
    Validate(NoSchemas(), Fixture("no_indicator.ioc"));
    ADD_FAILURE() << "validated";
  } catch (const error::HresultException& e) {
    EXPECT_EQ(e.message(), "failed to parse IoC file");
    EXPECT_EQ(static_cast<std::uint32_t>(e.hresult()), 0x80004003u);
  }
  EXPECT_EQ(capture->lines(), std::vector<std::string>{
                                  "200 query: invalid ioc file: 'C:\\Validator\\no_indicator.ioc', "
                                  "hr=0x80004003, msg=NULL"});
}

TEST_F(IocValidator, LoadFailuresPassOnAsTheLoaderRaisesThem) {
  for (const char* name : {"entity.xml", "missing.ioc"}) {
    SCOPED_TRACE(name);
    try {
      Validate(cache_, Fixture(name));
      ADD_FAILURE() << "validated";
    } catch (const error::win32exception& e) {
      EXPECT_EQ(e.line(), 89);
      EXPECT_STREQ(e.file(), "tool\\system_audit\\msxml");
    }
  }
  EXPECT_THROW(Validate(nullptr, Fixture("two_indicators.ioc")), platform::xml::DomError);
}

// xmllint with the schema of the document's namespace says valid exactly when
// the validator gets past the validating load.
TEST_F(IocValidator, XmllintAgreesOnWhichFixturesAreValid) {
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "xmllint is not installed";
  const struct {
    const char* name;
    const char* schema;
  } cases[] = {
      {"two_indicators.ioc", "openioc/1.0/ioc.xsd"},
      {"empty_search.xml", "openioc/1.1/ioc.xsd"},
      {"hunt_process.xml", "hunt.xsd"},
      {"prefixed.ioc", "openioc/1.0/ioc.xsd"},
      {"extension_param.xml", "openioc/1.0/ioc-TR.xsd"},
      {"indicators.xml", "openioc/1.1/ioc.xsd"},
      {"no_indicator.ioc", "openioc/1.0/ioc.xsd"},
      {"entity.xml", "openioc/1.1/ioc.xsd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string command = "xmllint --noout --nonet --schema '" +
                                (drive_c() / "Program" / c.schema).string() + "' '" +
                                (drive_c() / "Validator" / c.name).string() + "' >/dev/null 2>&1";
    const bool xmllint_valid = std::system(command.c_str()) == 0;
    bool loaded = true;
    try {
      Validate(cache_, Fixture(c.name));
    } catch (const error::win32exception&) {
      loaded = false;
    } catch (const std::exception&) {
      // Refused after the load: the schemas accepted it.
    }
    EXPECT_EQ(loaded, xmllint_valid);
  }
}

}  // namespace
}  // namespace system_audit::ioc_validator
