// RemoveFolderEx over folders of the host's drive C:.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "installer/ca/pindra/tests/pindra_fixture.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"

namespace installer::testing {
namespace {

namespace msi = platform::msi;

class FolderRemoval : public PindraTest {
 protected:
  UINT Remove(const std::wstring& data) {
    log_.clear();
    return host_->CallDeferred("RemoveFolderEx", data, &log_);
  }
  bool Logged(const std::wstring& text) const {
    for (const auto& line : log_)
      if (line.find(text) != std::wstring::npos) return true;
    return false;
  }
  std::vector<std::wstring> log_;
};

TEST_F(FolderRemoval, RemovesTreesAndKeepsFoldersThatAreNotEmpty) {
  const auto tree = drive_c() / "Velta" / "Data";
  std::filesystem::create_directories(tree / "a" / "b");
  std::ofstream(tree / "a" / "b" / "leaf.txt") << "x";
  std::ofstream(tree / "top.txt") << "x";
  platform::fs::SetFileAttributes(L"C:\\Velta\\Data\\top.txt",
                                  platform::fs::FILE_ATTRIBUTE_READONLY);

  EXPECT_EQ(Remove(L"Folder=C:\\Velta\\Data;IfEmpty=1"), 0u);
  EXPECT_TRUE(Logged(L"Folder \"C:\\Velta\\Data\" wasn't removed. Error code=0x91"));
  EXPECT_TRUE(std::filesystem::exists(tree));

  EXPECT_EQ(Remove(L"Folder=\"%SystemDrive%\\Velta\\Data\""), 0u);
  EXPECT_FALSE(std::filesystem::exists(tree));
  EXPECT_TRUE(Logged(L"Folder \"C:\\Velta\\Data\" removed."));

  EXPECT_EQ(Remove(L"Folder=C:\\Velta\\Data"), 0u);
  EXPECT_TRUE(Logged(L"Folder \"C:\\Velta\\Data\" doesn't exist. Nothing to do."));

  EXPECT_EQ(Remove(L"IfEmpty=1"), msi::ERROR_INSTALL_FAILURE);
  EXPECT_TRUE(Logged(L"Error: The 'Folder' section is empty!"));
  EXPECT_TRUE(Logged(L"SetFailCode: code=901"));
}

// A user who may write in the removed folder plants links in it: the links
// go, their targets keep every file.
TEST_F(FolderRemoval, AJunctionInsideARemovedFolderLeavesItsTargetsFiles) {
  const auto target = drive_c() / "Target";
  std::filesystem::create_directories(target / "inner");
  std::ofstream(target / "kept.txt") << "x";
  std::ofstream(target / "inner" / "deep.txt") << "x";
  const auto tree = drive_c() / "Velta" / "Data";
  std::filesystem::create_directories(tree / "sub");
  std::ofstream(tree / "sub" / "own.txt") << "x";
  std::filesystem::create_directory_symlink(target, tree / "junction");
  std::filesystem::create_directory_symlink(target, tree / "sub" / "deeper");
  std::filesystem::create_symlink(target / "kept.txt", tree / "file-link.txt");
  std::filesystem::create_symlink(drive_c() / "Nowhere", tree / "dangling");

  EXPECT_EQ(Remove(L"Folder=C:\\Velta\\Data"), 0u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree)));
  EXPECT_TRUE(std::filesystem::exists(target / "kept.txt"));
  EXPECT_TRUE(std::filesystem::exists(target / "inner" / "deep.txt"));
  EXPECT_TRUE(Logged(L"Removed the link 'C:\\Velta\\Data\\junction'."));
}

TEST_F(FolderRemoval, RefusedFoldersAndTooDeepTreesAreLeftAlone) {
  std::filesystem::create_directories(drive_c() / "Target");
  std::ofstream(drive_c() / "Target" / "kept.txt") << "x";
  std::filesystem::create_directories(drive_c() / "Velta");
  std::filesystem::create_directory_symlink(drive_c() / "Target", drive_c() / "Velta" / "Link");
  std::filesystem::create_directories(drive_c() / "Windows" / "Temp" / "x");
  for (const wchar_t* data :
       {L"Folder=C:\\Velta\\Link", L"Folder=C:\\Velta\\Link\\", L"Folder=C:\\Windows",
        L"Folder=C:\\Windows\\Temp\\x", L"Folder=C:\\", L"Folder=%SystemDrive%\\",
        L"Folder=C:\\Velta\\..\\Target", L"Folder=\\\\?\\C:\\Target"}) {
    EXPECT_EQ(Remove(data), msi::ERROR_INSTALL_FAILURE) << platform::WideToUtf8(data);
    EXPECT_TRUE(Logged(L"Error: Refused folder to remove '")) << platform::WideToUtf8(data);
  }
  EXPECT_TRUE(std::filesystem::exists(drive_c() / "Target" / "kept.txt"));
  EXPECT_TRUE(std::filesystem::exists(drive_c() / "Windows" / "Temp" / "x"));

  // A tree deeper than the removal takes on is left whole.
  auto deep = drive_c() / "Deep";
  for (int i = 0; i < 260; ++i) deep /= "d";
  std::filesystem::create_directories(deep);
  std::ofstream(deep / "leaf.txt") << "x";
  EXPECT_EQ(Remove(L"Folder=C:\\Deep"), msi::ERROR_INSTALL_FAILURE);
  EXPECT_TRUE(Logged(L"The folder \"C:\\Deep\" is more than 256 levels deep!"));
  EXPECT_TRUE(std::filesystem::exists(deep / "leaf.txt"));
}

// RemoveFileEx rows come from properties: a folder reached through a link,
// or a name that is more than one file name, removes nothing.
TEST_F(FolderRemoval, RemoveFileExRowsThroughALinkRemoveNothing) {
  std::filesystem::create_directories(drive_c() / "Target");
  std::ofstream(drive_c() / "Target" / "kept.txt") << "x";
  std::ofstream(drive_c() / "Target" / "other.tmp") << "x";
  std::filesystem::create_directory_symlink(drive_c() / "Target", drive_c() / "Link");
  std::filesystem::create_directories(drive_c() / "Logs");
  std::ofstream(drive_c() / "Logs" / "own.txt") << "x";
  for (const wchar_t* data :
       {L"File0*DirProperty=C:\\Logs\\;FileName=own.txt;X64=0|"
        L"File1*DirProperty=C:\\Link\\;FileName=kept.txt;X64=0",
        L"File0*DirProperty=C:\\Link\\;FileName=*.tmp;X64=0",
        L"File0*DirProperty=C:\\Logs\\;FileName=..\\Target\\kept.txt;X64=0"}) {
    log_.clear();
    EXPECT_EQ(host_->CallDeferred("RemoveFilesExDeferred", data, &log_), msi::ERROR_INSTALL_FAILURE)
        << platform::WideToUtf8(data);
    EXPECT_TRUE(Logged(L"Refused ")) << platform::WideToUtf8(data);
  }
  EXPECT_TRUE(std::filesystem::exists(drive_c() / "Target" / "kept.txt"));
  EXPECT_TRUE(std::filesystem::exists(drive_c() / "Target" / "other.tmp"));
  // Nothing of a refused list goes, not even its good rows.
  EXPECT_TRUE(std::filesystem::exists(drive_c() / "Logs" / "own.txt"));
}

}  // namespace
}  // namespace installer::testing

namespace installer::testing {
namespace {

TEST_F(FolderRemoval, RemoveFileExRowsAreScheduledAndRemoved) {
  platform::msi::host::CreateDatabase(
      host_root() / "files.msi",
      {"CREATE TABLE RemoveFileEx (FileKey TEXT PRIMARY KEY, FileName TEXT, DirProperty TEXT, "
       "X64 TEXT, Condition TEXT, Rollback TEXT)",
       "INSERT INTO RemoveFileEx VALUES "
       "('f1', 'VELTA~1.LOG|velta.log', 'LOGDIR', '0', NULL, NULL),"
       "('f2', '*.tmp', 'LOGDIR', '1', 'VersionNT >= 601', NULL),"
       "('f3', 'kept.txt', 'LOGDIR', '0', 'NOT LOGDIR', NULL),"
       "('f4', 'x.txt', 'UNSET', '0', NULL, NULL),"
       "('f5', NULL, 'LOGDIR', '0', NULL, NULL),"
       "('f6', 'new.txt', 'LOGDIR', '0', NULL, '1')"});
  InstallerHost files(host_root() / "files.msi");
  files.SetProperty(L"LOGDIR", L"C:\\Logs");
  files.SetProperty(L"VersionNT", L"603");
  const auto logs = drive_c() / "Logs";
  std::filesystem::create_directories(logs / "sub");
  for (const char* name : {"velta.log", "a.tmp", "b.tmp", "kept.txt", "new.txt"})
    std::ofstream(logs / name) << "x";
  std::ofstream(logs / "sub" / "c.tmp") << "x";

  EXPECT_EQ(files.Call("RemoveFilesEx"), 0u);
  ASSERT_EQ(files.deferred().size(), 1u);
  EXPECT_EQ(files.deferred()[0].action, L"RemoveFilesExDeferred");
  EXPECT_EQ(files.deferred()[0].result, 0u);
  EXPECT_FALSE(std::filesystem::exists(logs / "velta.log"));
  EXPECT_FALSE(std::filesystem::exists(logs / "a.tmp"));
  EXPECT_FALSE(std::filesystem::exists(logs / "b.tmp"));
  EXPECT_TRUE(std::filesystem::exists(logs / "sub" / "c.tmp"));
  EXPECT_TRUE(std::filesystem::exists(logs / "kept.txt"));
  EXPECT_TRUE(std::filesystem::exists(logs / "new.txt"));

  EXPECT_EQ(files.Call("ScheduleRemoveFilesOnRollbackEx"), 0u);
  ASSERT_EQ(files.deferred().size(), 2u);
  EXPECT_EQ(files.deferred()[1].action, L"RemoveFilesExRollback");
  EXPECT_NE(files.deferred()[1].data.find(L"new.txt"), std::wstring::npos);
  const auto log = files.Log();
  EXPECT_NE(
      std::find(log.begin(), log.end(),
                L"ScheduleRemoveFilesOnRollbackEx: No extra directories to remove on rollback."),
      log.end());

  platform::msi::MsiSetPropertyW(files.session(), L"VersionNT", L"");
  files.SetProperty(L"LOGDIR", L"C:\\Logs");
  platform::msi::host::CreateDatabase(
      host_root() / "bad.msi",
      {"CREATE TABLE RemoveFileEx (FileKey TEXT PRIMARY KEY, FileName TEXT, DirProperty TEXT, "
       "X64 TEXT, Condition TEXT, Rollback TEXT)",
       "INSERT INTO RemoveFileEx VALUES ('f1', 'a', 'LOGDIR', '0', 'LOGDIR =', NULL)"});
  InstallerHost bad(host_root() / "bad.msi");
  bad.SetProperty(L"LOGDIR", L"C:\\Logs");
  EXPECT_EQ(bad.Call("RemoveFilesEx"), platform::msi::ERROR_INSTALL_FAILURE);
  EXPECT_TRUE(bad.deferred().empty());
}

}  // namespace
}  // namespace installer::testing
