// The module-information record of real PE images built here with the mingw
// binutils, its texts checked against what pefile reads from the same images.
#include "tool/system/module_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "tool/system/error.h"

namespace winapi {
namespace {

bool HaveTool(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string VersionScript(bool with_translation) {
  std::string rc =
      "1 VERSIONINFO\nFILEVERSION 5,6,7,8\nPRODUCTVERSION 1,2,3,4\nBEGIN\n"
      "  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"041904e3\"\n    BEGIN\n"
      "      VALUE \"CompanyName\", \"Lumetrica Test\"\n"
      "      VALUE \"FileDescription\", L\"Probe \\x00e9 module\"\n"
      "      VALUE \"FileVersion\", \"5.6.7.8\"\n"
      "      VALUE \"OriginalFilename\", \"probe.dll\"\n"
      "      VALUE \"ProductVersion\", \"1.2\"\n"
      "    END\n  END\n";
  if (with_translation)
    rc += "  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", 0x419, 1251\n  END\n";
  return rc + "END\n";
}

class ModuleInfoTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    if (!HaveTool("x86_64-w64-mingw32-windres") || !HaveTool("x86_64-w64-mingw32-ld") ||
        !HaveTool("cpp"))
      GTEST_SKIP() << "binutils-mingw-w64 is not installed";
  }

  // C:\<name> linked from the resource script, as a resource-only image.
  std::wstring BuildImage(const std::string& name, const std::string& rc) {
    const auto dir = host_root() / "build";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "image.rc") << rc;
    const std::string command =
        "x86_64-w64-mingw32-windres --preprocessor=cpp " + (dir / "image.rc").string() +
        " -O coff -o " + (dir / "image.o").string() + " && x86_64-w64-mingw32-ld --entry=0 -o " +
        (drive_c() / name).string() + " " + (dir / "image.o").string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return L"C:\\" + platform::Utf8ToWide(name);
  }

  // "key=value" lines of the image's strings as pefile reads them.
  std::map<std::string, std::string> PefileStrings(const std::string& name) {
    std::map<std::string, std::string> values;
    if (std::system("/usr/bin/python3 -c 'import pefile' >/dev/null 2>&1") != 0) return values;
    std::ofstream(host_root() / "read.py")
        << "import pefile,sys\n"
           "p=pefile.PE(sys.argv[1])\n"
           "for fi in p.FileInfo[0]:\n"
           "  for st in getattr(fi,'StringTable',[]):\n"
           "    for k,v in st.entries.items():\n"
           "      print(k.decode()+'='+v.decode())\n";
    const auto out = host_root() / "pefile.txt";
    EXPECT_EQ(std::system(("/usr/bin/python3 " + (host_root() / "read.py").string() + " " +
                           (drive_c() / name).string() + " > " + out.string())
                              .c_str()),
              0);
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
  }
};

TEST_F(ModuleInfoTest, AVersionResourceWithATranslationGivesItsTextsAsPefileReadsThem) {
  const auto path = BuildImage("probe.dll", VersionScript(true));
  const auto info = module_info_provider::get_module_info(path);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->no_version_information);
  EXPECT_EQ(info->file_version, 0x0005000600070008u);
  EXPECT_EQ(info->product_version, 0x0001000200030004u);
  EXPECT_EQ(info->file_name, L"probe.dll");
  EXPECT_EQ(info->folder, L"C:\\");
  // ProductName is absent: the file name stands in for it.
  EXPECT_EQ(info->product_name, L"probe.dll");
  const auto expected = PefileStrings("probe.dll");
  if (expected.empty()) GTEST_SKIP() << "python3-pefile is not installed";
  EXPECT_EQ(platform::WideToUtf8(info->company_name), expected.at("CompanyName"));
  EXPECT_EQ(platform::WideToUtf8(info->file_description), expected.at("FileDescription"));
  EXPECT_EQ(platform::WideToUtf8(info->file_version_string), expected.at("FileVersion"));
  EXPECT_EQ(platform::WideToUtf8(info->product_version_string), expected.at("ProductVersion"));
  EXPECT_EQ(platform::WideToUtf8(info->original_filename), expected.at("OriginalFilename"));
}

TEST_F(ModuleInfoTest, AVersionResourceWithoutTranslationNamesTheFileAndNoVersion) {
  const auto path = BuildImage("bare.exe", VersionScript(false));
  const auto info = module_info_provider::get_module_info(path);
  EXPECT_FALSE(info->no_version_information);
  EXPECT_EQ(info->file_version, 0x0005000600070008u);
  EXPECT_EQ(info->product_name, L"bare.exe");
  EXPECT_EQ(info->file_version_string, L"0.0.0.0");
  EXPECT_EQ(info->product_version_string, L"0.0.0.0");
  EXPECT_EQ(info->company_name, L"");
  EXPECT_EQ(info->file_description, L"");
  EXPECT_EQ(info->original_filename, L"");
}

// No version resource is no failure: the flag, the names and empty texts.
TEST_F(ModuleInfoTest, FilesWithoutAVersionResourceGiveTheFlagTheirNamesAndEmptyTexts) {
  const auto strings = BuildImage("strings.exe", "STRINGTABLE\nBEGIN\n  1 \"text\"\nEND\n");
  std::filesystem::create_directories(drive_c() / "docs");
  std::ofstream(drive_c() / "docs" / "notes.txt") << "plain text";
  const struct {
    std::wstring path;
    std::wstring file_name;
    std::wstring folder;
  } cases[] = {
      {strings, L"strings.exe", L"C:\\"},
      {L"C:/docs/notes.txt", L"notes.txt", L"C:/docs/"},
      {L"C:\\missing\\gone.dll", L"gone.dll", L"C:\\missing\\"},
      {L"C:relative.exe", L"relative.exe", L""},
      // A component longer than any file system makes is kept whole.
      {L"C:\\" + std::wstring(300, L'n') + L".dll", std::wstring(300, L'n') + L".dll", L"C:\\"},
  };
  for (const auto& c : cases) {
    const auto info = module_info_provider::get_module_info(c.path);
    const std::string what = platform::WideToUtf8(c.path);
    EXPECT_TRUE(info->no_version_information) << what;
    EXPECT_EQ(info->file_name, c.file_name) << what;
    EXPECT_EQ(info->folder, c.folder) << what;
    EXPECT_EQ(info->file_version, 0u) << what;
    for (const std::wstring* text :
         {&info->product_name, &info->company_name, &info->file_version_string,
          &info->product_version_string, &info->file_description, &info->original_filename})
      EXPECT_EQ(*text, L"") << what;
  }
}

TEST(ModuleInfoBlock, AnEmptyBlockKeepsTheTextsOfABlockWithoutTranslation) {
  const module_info info = module_info_provider::from_block({}, L"C:\\bin\\tool.exe");
  EXPECT_TRUE(info.no_version_information);
  EXPECT_EQ(info.product_name, L"tool.exe");
  EXPECT_EQ(info.file_version_string, L"0.0.0.0");
  EXPECT_EQ(info.product_version_string, L"0.0.0.0");
}

}  // namespace
}  // namespace winapi
