#include "tool/system/kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/object_namespace.h"
#include "platform/fs/path.h"
#include "platform/security/logon_session.h"
#include "platform/security/sid.h"
#include "tool/system/error.h"

namespace {

namespace fs = platform::fs;
namespace security = platform::security;

class ObjectDirectoryTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    fs::ResetVolumesForTesting();
    fs::object_namespace_testing::ResetLogonDrives();
    security::testing::ResetLogonSessions();
  }
  void TearDown() override {
    fs::object_namespace_testing::ResetLogonDrives();
    security::testing::ResetLogonSessions();
    fs::ResetVolumesForTesting();
    HostRootTest::TearDown();
  }

  static security::LUID Logon(DWORD session) {
    security::LogonSession logon;
    logon.logonType = security::kLogonTypeInteractive;
    logon.userName = L"alice";
    logon.sid = security::SidFromUid(1234);
    logon.session = session;
    return security::testing::AddLogonSession(logon);
  }
};

TEST(DriveName, OnlyALetterAndAColonIsADriveName) {
  const struct {
    const wchar_t* name;
    bool drive;
  } cases[] = {
      {L"C:", true},   {L"z:", true},     {L"C", false},   {L"C:\\", false},
      {L"COM1", false}, {L"PhysicalDrive0", false}, {L"HarddiskVolume1", false},
      {L"", false},    {L"::", true},
  };
  for (const auto& c : cases) EXPECT_EQ(winapi::is_drive_name(c.name), c.drive) << c.name;
}

TEST_F(ObjectDirectoryTest, ListsTheObjectsOfOneTypeAcrossSeveralQueries) {
  for (int i = 0; i < 80; ++i)
    fs::MapVolume(L"\\Device\\HarddiskVolume" + std::to_wstring(300 + i), L'\0');
  const auto links = winapi::list_object_directory(L"\\GLOBAL??", L"SymbolicLink");
  // Two links per volume besides the fixed devices and the drive: far beyond
  // one 8192-byte answer.
  EXPECT_EQ(links.size(), 6 + 2 * fs::ListVolumes().size() + 1);
  EXPECT_NE(std::find(links.begin(), links.end(), L"HarddiskVolume379"), links.end());
  EXPECT_TRUE(winapi::list_object_directory(L"\\GLOBAL??", L"Directory").empty());
  EXPECT_EQ(winapi::list_object_directory(L"\\", L"Directory"),
            (std::vector<std::wstring>{L"GLOBAL??", L"Sessions"}));
  // The type name compares exactly.
  EXPECT_TRUE(winapi::list_object_directory(L"\\GLOBAL??", L"symboliclink").empty());
}

TEST_F(ObjectDirectoryTest, AMissingDirectoryIsEmptyAndABadPathRaisesItsStatus) {
  EXPECT_TRUE(winapi::list_object_directory(L"\\Sessions\\77", L"Directory").empty());
  try {
    winapi::list_object_directory(L"GLOBAL??", L"SymbolicLink");
    FAIL() << "no error";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), static_cast<DWORD>(fs::STATUS_OBJECT_PATH_SYNTAX_BAD));
    EXPECT_EQ(e.line(), 52);
    EXPECT_STREQ(e.file(), "tool/system/kernel");
  }
}

TEST_F(ObjectDirectoryTest, SessionDrivesComeBeforeTheGlobalOnesAndRepeatsStay) {
  const struct {
    const char* what;
    std::vector<wchar_t> session_drives;  // mapped in a logon of session 1
    std::vector<std::wstring> expected;
  } cases[] = {
      {"no session drive", {}, {L"C:"}},
      {"a drive of its own", {L'Z'}, {L"Z:", L"C:"}},
      {"the global drive again", {L'C'}, {L"C:", L"C:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::object_namespace_testing::ResetLogonDrives();
    security::testing::ResetLogonSessions();
    const auto luid = Logon(1);
    for (const wchar_t d : c.session_drives) fs::object_namespace_testing::MapLogonDrive(luid, d);
    EXPECT_EQ(winapi::get_dos_drives(), c.expected);
    EXPECT_EQ(VELTA::BL::EnumerateDriveNames(), c.expected);
  }
}

TEST_F(ObjectDirectoryTest, TheDriveSearchFindsTheLetterOfAVolumeIgnoringCase) {
  fs::MapVolume(L"\\Device\\HarddiskVolume3", L'E');
  fs::MapVolume(L"\\Device\\HarddiskVolume4", L'\0');
  const struct {
    const wchar_t* volume;
    const wchar_t* drive;
  } cases[] = {
      {L"\\Device\\HarddiskVolume1", L"C:"},
      {L"\\Device\\HarddiskVolume3", L"E:"},
      {L"\\device\\harddiskvolume3", L"E:"},
      {L"\\Device\\HarddiskVolume4", L""},
      {L"\\Device\\HarddiskVolume3\\x", L""},
      {L"", L""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(device_path_resolver::find_drive_letter(c.volume), c.drive) << c.volume;
}

}  // namespace
