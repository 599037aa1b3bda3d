/*
 * Runs the functions that load, save and remove section and policy files against real files in the
 * fixture's folders. A load turns an id into a path, reads and checks the document and returns a
 * holder; a missing section file is first written with the defaults, whereas a missing policy
 * raises file-not-found. Entries that exist but cannot be read or parsed fail the load and stay as
 * they were. Sections 22 and 23 stand for the two readers and go through the same loops. The last
 * part checks that a secret appears in its section file in neither plain nor hex form.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/text.h"
#include "platform/fs/file.h"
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
    // in_gap is set by each '>' and cleared by the first character that is not white space, so
    // "<a>\n <b>x y</b>" becomes "<a><b>x y</b>". White space that leads a text goes as well, so
    // both sides of a comparison must pass through here.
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
  // Throws when the holder is null or belongs to another section, as the cast gives null for both.
  // The settings are returned by value, so callers may pass the temporary result of a load and
  // keep what they get.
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
  // Locked does not survive a save and load: the text must equal the same SelfDefence.xml that the
  // test above reads back with Locked false.
  holder.Get().ProtectFolders.Locked = true;
  holder.Get().Base.Revision.Local = 5;
  EXPECT_EQ(detail::SaveSettingsFast(holder), detail::SectionFilePath(23));
  EXPECT_EQ(Compact(ReadText(detail::SectionFilePath(23))), Compact(Golden("SelfDefence.xml")));
}

TEST_F(SectionFiles, RootNameIsCheckedWithoutLetterCase) {
  // Only the letter case of the root may differ: application is accepted for section 1, while
  // Connection below is refused with a message that gives the found name before the expected one.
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
  // An empty file, a document cut off inside an element and one with no markup must all end in the
  // same error. The comparison of the content after each round shows that no defaults were written
  // over them.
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
    // Section 9 has no holder type. The load must fail before it reaches the missing-file step,
    // which would otherwise create a file; the empty folder below proves it.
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
  // The policy is applied to a holder with default values, not to a loaded file, so what changes
  // comes from the policy alone.
  SettingsHolder<SelfDefenceSettings> section;
  section.ApplyPolicy(*policy);
  const auto& s = section.Get();
  // Mandatory values lock a setting and take effect through Get. ProtectRegistry and Base.Revision
  // carry a value without Mandatory in this policy, as the writer test below sets them, and stay
  // unlocked.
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
  // With KeepLocal set, the merge test above expects the enforced value to follow the local one.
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
  // Starts as true so that the false below can only have been set by the call. Removing an absent
  // policy still returns true; the flag tells whether there was one.
  bool existed = true;
  EXPECT_TRUE(detail::RemovePolicy(23, existed));
  EXPECT_FALSE(existed);
}

// Prevention is read through libxml2, SelfDefence through the DOM: each form
// learns of a missing file from its own open.
struct ReadForm {
  std::uint32_t id;
  bool libxml;
};
constexpr ReadForm kReadForms[] = {{22, true}, {23, false}};

TEST_F(SectionFiles, AMissingSectionIsSavedWithTheDefaultsInEitherForm) {
  for (const ReadForm form : kReadForms) {
    SCOPED_TRACE(form.id);
    // First without the settings folder (the open's path is not found), then
    // with the folder but without the file.
    for (const bool folder : {false, true}) {
      // A load that finds nothing saves the file, so each round has to clear the folder left by
      // the one before. The log is emptied too, because the counts below are exact.
      std::filesystem::remove_all(Host(GetSettingsFolder()));
      if (folder) std::filesystem::create_directories(Host(GetSettingsFolder()));
      log().clear();
      const auto holder = detail::LoadSettingsFast(form.id);
      ASSERT_NE(holder, nullptr);
      EXPECT_EQ(holder->GetSectionId(), form.id);
      EXPECT_NE(ReadText(detail::SectionFilePath(form.id)).find("xmlns="), std::string::npos);
      EXPECT_EQ(log().Matching("SaveSettings successfully finished").size(), 1u);
      EXPECT_TRUE(log().Matching("unable to open file").empty());
      EXPECT_TRUE(log().Matching("LoadSettingsFast failed").empty());
    }
  }
}

TEST_F(SectionFiles, AMissingPolicyIsPolicyNotFoundInEitherForm) {
  for (const ReadForm form : kReadForms) {
    SCOPED_TRACE(form.id);
    for (const bool folder : {false, true}) {
      std::filesystem::remove_all(Host(GetPolicyFolder()));
      if (folder) std::filesystem::create_directories(Host(GetPolicyFolder()));
      log().clear();
      try {
        detail::LoadPolicy(form.id);
        FAIL() << "no error";
      } catch (const error::win32exception& e) {
        EXPECT_EQ(e.code(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(e.line(), 886);
        const std::string path = platform::WideToAnsi(detail::PolicyFilePath(form.id));
        EXPECT_NE(std::string(e.what()).find("Policy was not found: path=" + path),
                  std::string::npos)
            << e.what();
      }
      // Having no policy is an ordinary answer, left to the caller: the load logs nothing and,
      // unlike for a missing section, puts no file in its place.
      EXPECT_TRUE(log().lines().empty());
      EXPECT_EQ(FolderEntries(GetPolicyFolder()).size(), 0u);
    }
  }
}

// An entry that exists but cannot be opened for reading fails the read as it
// always has, whichever form reads it, and stays as it is: no defaults are
// written over a section, no policy is taken as missing.
TEST_F(SectionFiles, AnEntryThatCannotBeOpenedFailsTheReadAndStays) {
  enum class Block { kFolder, kExclusiveOpen };
  struct Case {
    Block block;
    DWORD code;  // the open's error
  };
  for (const Case c : {Case{Block::kFolder, ERROR_ACCESS_DENIED},
                       Case{Block::kExclusiveOpen, ERROR_SHARING_VIOLATION}}) {
    for (const ReadForm form : kReadForms) {
      for (const bool policy : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "section " << form.id << (policy ? " policy" : "")
                                          << ", open error " << c.code);
        const std::wstring path =
            policy ? detail::PolicyFilePath(form.id) : detail::SectionFilePath(form.id);
        std::filesystem::remove_all(Host(GetSettingsFolder()));
        std::filesystem::remove_all(Host(GetPolicyFolder()));
        platform::fs::File holder_open;
        if (c.block == Block::kFolder) {
          std::filesystem::create_directories(Host(path));
        } else {
          WriteText(path, "kept");
          // Share mode 0 refuses every other open while this handle lives, so the load meets
          // ERROR_SHARING_VIOLATION although the file is there.
          holder_open = platform::fs::File::Open(path, platform::fs::GENERIC_READ, 0,
                                                 platform::fs::OPEN_EXISTING, 0);
          ASSERT_TRUE(holder_open);
        }
        log().clear();
        // A flag rather than FAIL inside the try, since either exception type counts as a failed
        // read and the checks after the catch blocks must still run.
        bool failed = false;
        try {
          if (policy) {
            detail::LoadPolicy(form.id);
          } else {
            detail::LoadSettingsFast(form.id);
          }
        } catch (const error::win32exception& e) {
          failed = true;
          // The DOM form reports the open's own error.
          if (!form.libxml) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_NE(std::string(e.what()).find("cannot read"), std::string::npos) << e.what();
          }
        } catch (const std::exception&) {
          failed = true;
        }
        EXPECT_TRUE(failed);
        if (form.libxml) {
          // The libxml2 form logs the failed open and fails on the document it
          // could not read.
          std::ostringstream line;
          // The code is printed in hex, so ERROR_ACCESS_DENIED (5) ends the line with error=0x5
          // and ERROR_SHARING_VIOLATION (32) with error=0x20. For this form the open's error is
          // looked for in the log, not in the exception.
          line << "ReadConfigurationFile unable to open file = " << platform::WideToAnsi(path)
               << " , error=0x" << std::hex << c.code;
          EXPECT_EQ(log().Matching(line.str()).size(), 1u);
        }
        EXPECT_TRUE(log().Matching("successfully finished").empty());
        holder_open.Close();
        if (c.block == Block::kFolder) {
          EXPECT_TRUE(std::filesystem::is_directory(Host(path)));
        } else {
          EXPECT_EQ(ReadText(path), "kept");
        }
        // The other folder was not made: nothing was saved anywhere.
        EXPECT_TRUE(FolderEntries(policy ? GetSettingsFolder() : GetPolicyFolder()).empty());
      }
    }
  }
}

// A folder that cannot be looked into (here a link to itself, which the open
// answers with "path not found") is reported as the failure to look at the
// entry, never taken for a missing file: no defaults, no "no policy".
TEST_F(SectionFiles, AFolderThatCannotBeLookedIntoIsNeverTakenForAMissingFile) {
  for (const ReadForm form : kReadForms) {
    for (const bool policy : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "section " << form.id << (policy ? " policy" : ""));
      const std::wstring folder = policy ? GetPolicyFolder() : GetSettingsFolder();
      const auto host_folder = Host(folder).parent_path();  // without the closing separator
      std::filesystem::remove_all(host_folder);
      std::filesystem::create_directories(host_folder.parent_path());
      // The target is the bare folder name, which is resolved beside the link, so the link leads
      // to itself and can never be followed to an end. The old folder is removed first because a
      // link cannot be created over an existing entry.
      std::filesystem::create_directory_symlink(host_folder.filename(), host_folder);
      try {
        if (policy) {
          detail::LoadPolicy(form.id);
        } else {
          detail::LoadSettingsFast(form.id);
        }
        FAIL() << "no error";
      } catch (const error::win32exception& e) {
        // Both readers must give this code for sections and policies alike; file-not-found here
        // would lead to defaults or to a policy taken as missing.
        EXPECT_EQ(e.code(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
        EXPECT_NE(std::string(e.what()).find("cannot read the attributes of"), std::string::npos)
            << e.what();
      }
      // Still a link, so the load did not put a real folder in its place. The removal then takes
      // the link itself, not what it points to.
      EXPECT_TRUE(std::filesystem::is_symlink(host_folder));
      std::filesystem::remove(host_folder);
    }
  }
}

}  // namespace
}  // namespace VELTA::BL

namespace VELTA::BL {
namespace {

std::string Hex(const std::string& bytes, bool upper) {
  static const char* kLower = "0123456789abcdef";
  static const char* kUpper = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  // The unsigned type matters: a plain char of 0x80 or more may be negative and would index before
  // the table. For 0xAB the high half gives digit 10 and the low half 11, hence ab or AB.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

class StoredSecrets : public testing::StoreTest {};

TEST_F(StoredSecrets, SectionFilesNeverHoldSecretsInClear) {
  const std::string secret = "managed-detection-secret";
  Settings::SettingsHolder<Settings::MdrServiceSettings> holder;
  holder.Get().PrimarySecret.Local.assign(secret.begin(), secret.end());
  detail::SaveSettingsFast(holder);

  const std::string text = ReadText(detail::SectionFilePath(28));
  for (const std::string& form : {secret, Hex(secret, false), Hex(secret, true)}) {
    EXPECT_EQ(text.find(form), std::string::npos) << text;
  }
  // The round trip shows that the secret was stored and can be recovered; without it, a writer
  // that dropped the value would pass the search above.
  auto loaded = detail::LoadSettingsFast(28);
  const auto* typed =
      dynamic_cast<const Settings::SettingsHolder<Settings::MdrServiceSettings>*>(loaded.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(
      std::string(typed->Get().PrimarySecret.Local.begin(), typed->Get().PrimarySecret.Local.end()),
      secret);
}

}  // namespace
}  // namespace VELTA::BL
