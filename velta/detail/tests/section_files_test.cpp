#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "settings/store/default_holders.h"
#include "settings/store/section_table.h"
#include "tool/system/error.h"
#include "velta/detail/section_files.h"
#include "velta/detail/tests/store_fixture.h"

namespace VELTA::BL {
namespace {

using Settings::SelfDefenceSettings;
using Settings::SettingsHolder;

class SectionFiles : public testing::StoreTest {
 protected:
  static std::string Golden(const char* name) {
    std::ifstream in(std::string(std::getenv("VELTA_TEST_DATA")) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The document without the white space between elements.
  static std::string Compact(const std::string& xml) {
    std::string out;
    bool in_gap = false;
    for (std::size_t i = 0; i < xml.size(); ++i) {
      const char c = xml[i];
      if (c == '>') {
        out += c;
        in_gap = true;
        continue;
      }
      if (in_gap && (c == ' ' || c == '\n' || c == '\r' || c == '\t')) continue;
      in_gap = false;
      out += c;
    }
    return out;
  }
  template <class T>
  static T As(const std::shared_ptr<Settings::SettingsHolderBase>& holder) {
    const auto* typed = dynamic_cast<const SettingsHolder<T>*>(holder.get());
    if (!typed) throw std::logic_error("holder of another section");
    return typed->Get();
  }
};

TEST_F(SectionFiles, PathsAreNamedAfterTheSection) {
  EXPECT_EQ(detail::SectionFilePath(1), GetSettingsFolder() + L"Application.xml");
  EXPECT_EQ(detail::SectionFilePath(24), GetSettingsFolder() + L"CodeInjection.xml");
  EXPECT_EQ(detail::PolicyFilePath(23), GetPolicyFolder() + L"SelfDefence.xml");
}

TEST_F(SectionFiles, AMissingFileIsWrittenWithTheDefaults) {
  auto holder = detail::LoadSettingsFast(23);
  EXPECT_TRUE(As<SelfDefenceSettings>(holder).ProtectProcess.Local);
  const std::string text = ReadText(detail::SectionFilePath(23));
  EXPECT_NE(text.find("<SelfDefence xmlns=\"urn:lumetrica.com/products/velta/1.0/settings\">"),
            std::string::npos)
      << text;
  EXPECT_EQ(FolderEntries(GetSettingsFolder()), std::vector<std::string>{"SelfDefence.xml"});
  EXPECT_EQ(
      log()
          .Matching("VELTA::BL::detail::SaveSettings successfully finished: section = SelfDefence")
          .size(),
      1u);
}

TEST_F(SectionFiles, AHandWrittenSectionFileIsRead) {
  WriteText(detail::SectionFilePath(23), Golden("SelfDefence.xml"));
  const auto s = As<SelfDefenceSettings>(detail::LoadSettingsFast(23));
  EXPECT_FALSE(s.ProtectProcess.Local);
  EXPECT_TRUE(s.ProtectFolders.Local);
  EXPECT_FALSE(s.ProtectFolders.Locked);
  EXPECT_EQ(s.Base.Revision.Local, 5u);
}

TEST_F(SectionFiles, TheSavedSectionHasTheDocumentFormOfTheStore) {
  SettingsHolder<SelfDefenceSettings> holder;
  holder.Get().ProtectProcess.Local = false;
  holder.Get().ProtectFolders.Local = true;
  holder.Get().ProtectFolders.Enforced = false;  // never stored in a section file
  holder.Get().ProtectFolders.Locked = true;
  holder.Get().Base.Revision.Local = 5;
  EXPECT_EQ(detail::SaveSettingsFast(holder), detail::SectionFilePath(23));
  EXPECT_EQ(Compact(ReadText(detail::SectionFilePath(23))), Compact(Golden("SelfDefence.xml")));
}

TEST_F(SectionFiles, RootNameIsCheckedWithoutLetterCase) {
  WriteText(detail::SectionFilePath(1),
            "<?xml version=\"1.0\"?><application><__VersionInfo><element>1</element>"
            "<element>0</element></__VersionInfo><ImageCachePath>x</ImageCachePath>"
            "<UserDescription>d</UserDescription></application>");
  EXPECT_EQ(As<Settings::ApplicationSettings>(detail::LoadSettingsFast(1)).ImageCachePath.Local,
            L"x");

  WriteText(detail::SectionFilePath(1), "<?xml version=\"1.0\"?><Connection/>");
  try {
    detail::LoadSettingsFast(1);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid section name: Connection, expected: Application");
  }
  EXPECT_EQ(log().Matching("VELTA::BL::detail::LoadSettingsFast failed: section = 1").size(), 1u);
}

TEST_F(SectionFiles, DamagedFilesFailAndStayInPlace) {
  struct Case {
    const char* content;
  };
  for (const Case& c : {Case{""}, Case{"<Maintenance><__VersionInfo>"}, Case{"\xff\xfe garbage"}}) {
    WriteText(detail::SectionFilePath(12), c.content);
    try {
      detail::LoadSettingsFast(12);
      FAIL() << "no error for '" << c.content << "'";
    } catch (const error::win32exception& e) {
      EXPECT_EQ(e.code(), 0x80004003u);
      EXPECT_EQ(e.line(), 807);
    }
    EXPECT_EQ(ReadText(detail::SectionFilePath(12)), c.content);
  }
}

TEST_F(SectionFiles, AnUnreadableEntryIsReportedAndNotOverwritten) {
  // A folder that bears the file's name exists but cannot be read as a file.
  std::filesystem::create_directories(Host(detail::SectionFilePath(12)));
  try {
    detail::LoadSettingsFast(12);
    FAIL() << "no error";
  } catch (const error::win32exception& e) {
    EXPECT_NE(e.code(), 0x80004003u);
  }
  EXPECT_TRUE(std::filesystem::is_directory(Host(detail::SectionFilePath(12))));
}

TEST_F(SectionFiles, ASectionWithoutAHolderTouchesNoFile) {
  try {
    detail::LoadSettingsFast(9);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unable to create settings: unknown settings section");
  }
  EXPECT_EQ(log().Matching("VELTA::BL::detail::LoadSettingsFast failed: section = 9").size(), 1u);
  EXPECT_TRUE(FolderEntries(GetSettingsFolder()).empty());
}

TEST_F(SectionFiles, AHandWrittenPolicyFileIsReadAndMerged) {
  WriteText(detail::PolicyFilePath(23), Golden("SelfDefencePolicy.xml"));
  auto policy = detail::LoadPolicy(23);
  SettingsHolder<SelfDefenceSettings> section;
  section.ApplyPolicy(*policy);
  const auto& s = section.Get();
  EXPECT_TRUE(s.ProtectProcess.Locked);
  EXPECT_FALSE(s.ProtectProcess.Get());
  EXPECT_TRUE(s.ProtectFolders.Locked);
  EXPECT_EQ(s.ProtectFolders.Enforced, s.ProtectFolders.Local);  // keep local
  EXPECT_FALSE(s.ProtectRegistry.Locked);
  EXPECT_FALSE(s.Base.Revision.Locked);
}

TEST_F(SectionFiles, ThePolicyWriterProducesTheHandWrittenForm) {
  Settings::PolicyHolder<Settings::SelfDefencePolicy> holder;
  auto& p = holder.Get();
  p.ProtectProcess.Value = false;
  p.ProtectProcess.Mandatory = true;
  p.ProtectFolders.Value = false;
  p.ProtectFolders.KeepLocal = true;
  p.ProtectFolders.Mandatory = true;
  p.ProtectRegistry.Value = true;
  p.Base.Revision.Value = 3;
  detail::SavePolicyFast(holder);
  EXPECT_EQ(Compact(ReadText(detail::PolicyFilePath(23))),
            Compact(Golden("SelfDefencePolicy.xml")));
}

TEST_F(SectionFiles, AMissingPolicyIsFileNotFound) {
  try {
    detail::LoadPolicy(23);
    FAIL() << "no error";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(std::string(e.what()).find("Policy was not found: path=") != std::string::npos, true)
        << e.what();
  }
  bool existed = true;
  EXPECT_TRUE(detail::RemovePolicy(23, existed));
  EXPECT_FALSE(existed);
}

}  // namespace
}  // namespace VELTA::BL
