// The shipped schemas and the loader against xmllint and documents written by
// a Python script: every fixture document validates with xmllint exactly when
// the loader's validation accepts it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tool/system_audit/ioc/openioc_loader.h"
#include "tool/system_audit/ioc/tests/ioc_files.h"

namespace system_audit::ioc {
namespace {

class IndicatorPeers : public testing::IocFilesTest {
 protected:
  // The shell's `command -v` exits with 0 only if it finds the program; its output is discarded so
  // that the test log stays readable.
  static bool Have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string Quote(const std::filesystem::path& p) const { return "'" + p.string() + "'"; }
  // xmllint's exit status is the verdict: 0 means the document fits the schema. `--nonet` keeps it
  // from fetching anything over the network.
  bool XmllintValidates(const std::string& name, const char* schema) const {
    const auto command = "xmllint --noout --nonet --schema " +
                         Quote(drive_c() / "Program" / schema) + " " + Quote(HostDocument(name)) +
                         " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
};

TEST_F(IndicatorPeers, XmllintAndTheLoaderAgreeOnEveryFixture) {
  if (!Have("xmllint")) GTEST_SKIP() << "xmllint is not installed";
  if (!Have("python3")) GTEST_SKIP() << "python3 is not installed";
  // The script has to run before the loop, because it writes documents into the directory that the
  // cases read from.
  const std::string script = std::string(TEST_DATA_DIR) + "/make_large_documents.py";
  ASSERT_EQ(std::system(("python3 " + Quote(script) + " " + Quote(drive_c() / "Documents")).c_str()), 0);

  // Validity and loading are separate verdicts. "product.xml" and "deep.xml" satisfy the schema,
  // yet the loader refuses them for too many productions and too deep nesting.
  struct Case {
    const char* name;
    const char* schema;
    bool valid;
    std::string loaded;  // empty: loads; otherwise a part of the failure text
  };
  const Case cases[] = {
      {"v10.ioc", "openioc/1.0/ioc.xsd", true, ""},
      {"v11.xml", "openioc/1.1/ioc.xsd", true, ""},
      {"hunt.xml", "hunt.xsd", true, ""},
      {"invalid.xml", "openioc/1.1/ioc.xsd", false, "validation failed:\r\nreason: "},
      {"notxml.ioc", "openioc/1.1/ioc.xsd", false, "validation failed:\r\nreason: "},
      {"long.xml", "openioc/1.1/ioc.xsd", true, ""},
      {"product.xml", "openioc/1.1/ioc.xsd", true, "too many productions: 8192"},
      {"deep.xml", "openioc/1.1/ioc.xsd", true, "indicator nesting too deep"},
  };
  openioc_loader loader(Schemas());
  const auto cache = msxml::create_schema_cache(Schemas());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring path = Document(std::wstring(c.name, c.name + std::strlen(c.name)));
    EXPECT_EQ(XmllintValidates(c.name, c.schema), c.valid);
    // Attaching the schema cache reports an invalid document by throwing, so the exception is
    // turned into a flag to compare with xmllint's verdict.
    bool ours = true;
    try {
      msxml::attach_schema_collection(path, cache);
    } catch (const std::exception&) {
      ours = false;
    }
    EXPECT_EQ(ours, c.valid);
    try {
      loader.load_file(path);
      EXPECT_TRUE(c.loaded.empty());
    } catch (const std::exception& e) {
      // `find` with an empty text succeeds at position 0, so this check alone would pass for a
      // document expected to load. The next one catches that case.
      EXPECT_NE(std::string(e.what()).find(c.loaded), std::string::npos) << e.what();
      EXPECT_FALSE(c.loaded.empty()) << e.what();
    }
  }
}

}  // namespace
}  // namespace system_audit::ioc
