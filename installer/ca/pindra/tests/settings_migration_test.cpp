// MigrateSettingsStorage over an older version's data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "installer/ca/pindra/tests/pindra_fixture.h"
#include "platform/fs/attributes.h"
#include "platform/fs/path.h"

namespace installer::testing {
namespace {

// The helpers work on host paths: ToHostPath turns the Windows path that the action uses into the
// place where the test can create and inspect the file.
class SettingsMigration : public PindraTest {
 protected:
  std::filesystem::path Product(const std::wstring& relative) {
    return platform::fs::ToHostPath(L"C:\\ProgramData\\Lumetrica Lab\\Ostrel Agent\\4.0\\" +
                                    relative);
  }
  // A file that cannot be opened reads as empty text, so a missing file shows up as a failed
  // comparison and not as an error.
  std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(SettingsMigration, RewritesTheCloudSectionAndPacksKillChains) {
  const auto settings = Product(L"Settings");
  std::filesystem::create_directories(settings);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the action reads it.
  std::ofstream(settings / "QelService.xml") << "not xml";
  const auto detects = Product(L"Data\\killchain\\detects");
  std::filesystem::create_directories(detects);
  std::ofstream(detects / "x.json") << "{\"chain\": 1}";
  // An archive that is there already must be neither packed again nor rewritten; its content is
  // compared at the end.
  std::ofstream(detects / "old.zip") << "kept";
  std::ofstream(Product(L"Data\\nelmor.dat")) << "not a store";

  // Neither the unreadable section nor the unreadable store makes the action fail: the section is
  // reported and created again.
  EXPECT_EQ(host_->Call("MigrateSettingsStorage"), 0u);
  EXPECT_TRUE(Logged(L"Warning: Failed to load settings section QelService."));
  EXPECT_TRUE(Logged(L"Trying to recreate section QelService..."));
  const std::string qel = Read(settings / "QelService.xml");
  EXPECT_NE(qel.find("QelService"), std::string::npos) << qel;
  EXPECT_TRUE(std::filesystem::exists(detects / "x.zip"));
  EXPECT_FALSE(std::filesystem::exists(detects / "x.json"));
  EXPECT_EQ(Read(detects / "old.zip"), "kept");
  EXPECT_TRUE(std::filesystem::exists(settings / "Maintenance.xml"));
}

// Two chains whose names differ only in their extension share one archive
// name: the first is archived, the second kept, and neither is lost.
TEST_F(SettingsMigration, ChainsOfOneNameNeverReplaceEachOthersArchive) {
  const auto detects = Product(L"Data\\killchain\\detects");
  std::filesystem::create_directories(detects);
  // The archive takes the name without its extension, so x.json and x.txt both lead to x.zip.
  std::ofstream(detects / "x.json") << "{\"chain\": 1}";
  std::ofstream(detects / "x.txt") << "second";
  EXPECT_EQ(host_->Call("MigrateSettingsStorage"), 0u);
  EXPECT_TRUE(std::filesystem::exists(detects / "x.zip"));
  EXPECT_FALSE(std::filesystem::exists(detects / "x.json"));
  EXPECT_EQ(Read(detects / "x.txt"), "second");
  EXPECT_TRUE(Logged(L"exists already; "));
  // The archive holds the first chain.
  const std::string archive = Read(detects / "x.zip");
  // A zip file keeps its entry names as plain bytes, so a search of the raw file finds them
  // without unpacking.
  EXPECT_NE(archive.find("x.json"), std::string::npos);
  EXPECT_EQ(archive.find("x.txt"), std::string::npos);
}

// A section that cannot be saved fails the migration.
TEST_F(SettingsMigration, ASectionThatIsNotSavedFailsTheAction) {
  // The first run creates the section file, which the test then marks read-only so that the second
  // run cannot save it.
  EXPECT_EQ(host_->Call("MigrateSettingsStorage"), 0u);
  const auto qel = Product(L"Settings\\QelService.xml");
  ASSERT_TRUE(std::filesystem::exists(qel));
  ASSERT_EQ(platform::fs::SetFileAttributes(
                L"C:\\ProgramData\\Lumetrica Lab\\Ostrel Agent\\4.0\\Settings\\QelService.xml",
                platform::fs::FILE_ATTRIBUTE_READONLY),
            ERROR_SUCCESS);
  // 1603 is the value of ERROR_INSTALL_FAILURE. A section that cannot be read is only a warning,
  // one that cannot be written is not.
  EXPECT_EQ(host_->Call("MigrateSettingsStorage"), 1603u);
  EXPECT_TRUE(Logged(L"Error: Failed to save settings section QelService! code=0x800703f5"));
}

}  // namespace
}  // namespace installer::testing
