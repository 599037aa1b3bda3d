// The schema of the predefined documents, checked by a second reader: every
// fixture must pass libxml2's own xmllint against filters.xsd, and our
// validating loader must agree with it on valid and invalid documents.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/base/testing/command_output.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "tool/xmldom/xmldom.h"
#include "velta/filters/tests/filters_test_support.h"

namespace VELTA::BL {
namespace {

std::vector<std::filesystem::path> Fixtures() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(FILTERS_TEST_DATA)) {
    if (entry.path().extension() == ".xml") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool XmllintAccepts(const std::filesystem::path& document) {
  const std::string command = "xmllint --noout --nonet --schema '" + std::string(FILTERS_SCHEMA) +
                              "' '" + document.string() + "' 2>&1";
  return platform::testing::CommandOutput(command.c_str()).has_value();
}

TEST(FiltersSchemaTest, XmllintAcceptsEveryFixtureOfEveryKind) {
  ASSERT_TRUE(platform::testing::CommandOutput("xmllint --version 2>&1"))
      << "xmllint (libxml2-utils) is missing";
  const auto files = Fixtures();
  std::set<std::string> kinds;
  for (const auto& file : files) {
    EXPECT_TRUE(XmllintAccepts(file)) << file;
    kinds.insert(file.filename().string().substr(0, file.filename().string().find('.')));
  }
  const std::set<std::string> expected = {"consoleinput", "detects", "dll",
                                          "file",         "logonsession", "network",
                                          "process",      "registry"};
  EXPECT_EQ(kinds, expected);
}

class FiltersSchemaLoaderTest : public platform::testing::HostRootTest {};

TEST_F(FiltersSchemaLoaderTest, OurLoaderAndXmllintAgree) {
  testing::WriteText(L"C:\\filters.xsd", testing::ReadSourceFile(FILTERS_SCHEMA));
  for (const auto& file : Fixtures()) {
    testing::WriteText(L"C:\\doc.xml", testing::ReadSourceFile(file.string()));
    EXPECT_NO_THROW(VELTA::xmldom::LoadValidated(L"C:\\doc.xml", L"C:\\filters.xsd", false))
        << file;
  }
  // Documents both must refuse: an unknown attribute, a number that is none,
  // an unknown rule element, another root.
  const char* invalid[] = {
      "<Filters><Image Id='a' Bogus='1'/></Filters>",
      "<Filters><Registry Id='a' Type='x1'/></Filters>",
      "<Filters><File OpenFlagsMask='12a'/></Filters>",
      "<Filters><Unknown/></Filters>",
      "<Rules><Image Id='a'/></Rules>",
      "<Filters><LogonSession Id='a' LogonName='x'/></Filters>",
      "<Filters><LogonSession Id='a'><Hash MD5='x'/></LogonSession></Filters>",
  };
  const auto temp = std::filesystem::temp_directory_path() /
                    ("filters-invalid-" + std::to_string(::getpid()) + ".xml");
  for (const char* text : invalid) {
    testing::WriteText(L"C:\\doc.xml", text);
    EXPECT_ANY_THROW(VELTA::xmldom::LoadValidated(L"C:\\doc.xml", L"C:\\filters.xsd", false))
        << text;
    std::ofstream(temp) << text;
    EXPECT_FALSE(XmllintAccepts(temp)) << text;
  }
  std::filesystem::remove(temp);
}

}  // namespace
}  // namespace VELTA::BL
