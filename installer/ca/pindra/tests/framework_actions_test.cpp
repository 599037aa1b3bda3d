// Exports and the actions that only read and set properties and tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "installer/ca/pindra/tests/pindra_fixture.h"
#include "platform/base/text.h"
#include "platform/msi/install.h"
#include "platform/registry/registry.h"

namespace installer::testing {
namespace {

namespace msi = platform::msi;
namespace reg = platform::registry;

class PindraActions : public PindraTest {
 protected:
  void WriteFile(const std::string& relative, const std::string& text) {
    const auto path = drive_c() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
};

TEST_F(PindraActions, FeatureSelectionIsFixedToTheTree) {
  struct Case {
    const wchar_t* add_local;
    const wchar_t* remove;
    bool maintenance;
    const wchar_t* add_local_after;
    const wchar_t* remove_after;
    const wchar_t* preselected;
  } cases[] = {
      {L"ORSA", L"", false, L"Core,EDR,ORSA", L"", L"1"},
      {L"EDR,Unknown", L"", false, L"Core,EDR", L"", L"1"},
      {L"all", L"", false, L"all", L"", L"1"},
      {L"", L"Core,EDR", true, L"", L"EDR", L"1"},
      {L"", L"Core", true, L"", L"", L""},
      {L"", L"EDR", false, L"", L"", L""},
      {L"", L"", false, L"", L"", L""},
      {L"edr", L"", false, L"Core", L"", L"1"},
  };
  for (const Case& c : cases) {
    host_->SetProperty(L"ADDLOCAL", c.add_local);
    host_->SetProperty(L"REMOVE", c.remove);
    msi::host::SetMode(host_->session(), msi::MSIRUNMODE_MAINTENANCE, c.maintenance);
    EXPECT_EQ(host_->Call("FixAddLocalRemove"), 0u);
    EXPECT_EQ(host_->Property(L"ADDLOCAL"), c.add_local_after) << c.add_local << "/" << c.remove;
    EXPECT_EQ(host_->Property(L"REMOVE"), c.remove_after) << c.add_local << "/" << c.remove;
    EXPECT_EQ(host_->Property(L"Preselected"), c.preselected) << c.add_local << "/" << c.remove;
  }
}

TEST_F(PindraActions, PatchRunsInstallNoNewFeatures) {
  msi::host::SetFeatureState(host_->session(), L"Core", msi::INSTALLSTATE_LOCAL,
                             msi::INSTALLSTATE_LOCAL);
  msi::host::SetFeatureState(host_->session(), L"EDR", msi::INSTALLSTATE_LOCAL,
                             msi::INSTALLSTATE_UNKNOWN);
  msi::host::SetFeatureState(host_->session(), L"ORSA", msi::INSTALLSTATE_ABSENT,
                             msi::INSTALLSTATE_LOCAL);
  host_->SetProperty(L"ADDLOCAL", L"ORSA");
  EXPECT_EQ(host_->Call("PreventAddLocalOnPatch"), 0u);
  int installed = 0, action = 0;
  msi::MsiGetFeatureStateW(host_->session(), L"ORSA", &installed, &action);
  EXPECT_EQ(action, msi::INSTALLSTATE_ABSENT);
  msi::MsiGetFeatureStateW(host_->session(), L"Core", &installed, &action);
  EXPECT_EQ(action, msi::INSTALLSTATE_LOCAL);
  EXPECT_EQ(host_->Property(L"ADDLOCAL"), L"");
  EXPECT_TRUE(Logged(L"PreventAddLocalOnPatch: Set feature 'ORSA' to absent state."));

  // A feature the installer does not know fails the action.
  auto other = std::make_unique<InstallerHost>(host_root() / "package.msi");
  EXPECT_EQ(other->Call("PreventAddLocalOnPatch"), msi::ERROR_INSTALL_FAILURE);
}

TEST_F(PindraActions, PredefinedPropertiesFromJson) {
  WriteFile("Setup/props.json",
            R"({"INSTALLDIR": "C:\\Velta", "UNLOCK_PASSWORD": "secret", "EULA": 1,
                "PPL": {"a": "b"}, "installdir": "x", "REBOOT": "", "Other": "hidden"})");
  host_->SetProperty(L"INSTALLPROPS", L"C:\\Setup\\props.json");
  host_->SetProperty(L"MsiHiddenProperties", L"UNLOCK_PASSWORD;Other");
  EXPECT_EQ(host_->Call("GetPredefinedProperties"), 0u);
  EXPECT_EQ(host_->Property(L"INSTALLDIR"), L"C:\\Velta");
  EXPECT_EQ(host_->Property(L"UNLOCK_PASSWORD"), L"secret");
  EXPECT_EQ(host_->Property(L"EULA"), L"1");
  EXPECT_EQ(host_->Property(L"installdir"), L"");
  EXPECT_TRUE(Logged(L"A line that is not a property that may be preset is skipped."));
  EXPECT_FALSE(Logged(L"installdir"));
  EXPECT_FALSE(Logged(L"Other"));
  EXPECT_FALSE(Logged(L"hidden"));
  EXPECT_TRUE(Logged(L"Property 'PPL' is bad formatted or not set. It will be skipped."));
  EXPECT_TRUE(Logged(L"Property 'UNLOCK_PASSWORD' value is '**********'."));
  EXPECT_FALSE(Logged(L"secret"));
}

TEST_F(PindraActions, PredefinedPropertiesFromALongIniSection) {
  std::string ini = "[Setup]\nINSTALLDIR=C:\\First\nINSTALLDIR=C:\\Second\nbroken\nEULA=\n";
  for (int i = 0; i < 60; ++i)
    ini += "Filler" + std::to_string(i) + "=" + std::string(20, 'f') + "\n";
  ini += "TRACE_FOLDER=C:\\Trace\n";
  WriteFile("Setup/props.ini", ini);
  host_->SetProperty(L"INSTALLPROPS", L"C:\\Setup\\props.ini");
  EXPECT_EQ(host_->Call("GetPredefinedProperties"), 0u);
  EXPECT_TRUE(Logged(L"Failed to parse config as json, trying as ini..."));
  EXPECT_EQ(host_->Property(L"INSTALLDIR"), L"C:\\First");
  EXPECT_EQ(host_->Property(L"TRACE_FOLDER"), L"C:\\Trace");
  EXPECT_EQ(host_->Property(L"EULA"), L"");
  EXPECT_TRUE(Logged(L"There property 'INSTALLDIR' is already initialized to 'C:\\First'!"));
  EXPECT_TRUE(Logged(L"A line that is not a property that may be preset is skipped."));
  EXPECT_FALSE(Logged(L"broken"));
  EXPECT_FALSE(Logged(L"Filler"));

  host_->SetProperty(L"INSTALLPROPS", L"C:\\Setup\\missing.ini");
  EXPECT_EQ(host_->Call("GetPredefinedProperties"), 0u);
  EXPECT_TRUE(Logged(L"Properties file \"C:\\Setup\\missing.ini\" is not found."));
}

// The properties file must be a regular local file of at most 1 MiB.
TEST_F(PindraActions, PropertiesFilesThatAreNotSmallRegularLocalFilesAreRefused) {
  WriteFile("Setup/big.ini", "[Setup]\nINSTALLDIR=C:\\Velta\n" + std::string(1024 * 1024, ';'));
  WriteFile("Setup/real.ini", "[Setup]\nINSTALLDIR=C:\\Velta\n");
  std::filesystem::create_symlink(drive_c() / "Setup" / "real.ini",
                                  drive_c() / "Setup" / "link.ini");
  std::filesystem::create_directories(drive_c() / "Setup" / "folder.ini");
  const struct {
    const wchar_t* path;
    const wchar_t* logged;
  } kCases[] = {
      {L"C:\\Setup\\big.ini", L"it is larger than 1 MiB"},
      {L"C:\\Setup\\link.ini", L"a link or reparse point is on its way"},
      {L"C:\\Setup\\folder.ini", L"it is not a regular file"},
      {L"C:\\Setup\\..\\Setup\\real.ini", L"it holds a '..' component"},
  };
  for (const auto& c : kCases) {
    host_->SetProperty(L"INSTALLPROPS", c.path);
    EXPECT_EQ(host_->Call("GetPredefinedProperties"), msi::ERROR_INSTALL_FAILURE);
    EXPECT_TRUE(Logged(std::wstring(L"Refused properties file '") + c.path + L"': " + c.logged));
    EXPECT_EQ(host_->Property(L"INSTALLDIR"), L"");
  }
}

// The password comes in a properties file, in hexadecimal form and on the
// way to the result of a remote installation: the installer's log, the
// result file and the event log never hold it, listed as hidden or not.
TEST_F(PindraActions, ThePasswordIsFoundInNoLogResultFileOrEventLog) {
  const std::string password = "Pa55-w0rd-Xyzzy";
  const std::string other = "Qq-0ther-Secret";
  WriteFile("Setup/props.ini", "[Setup]\nUNLOCK_PASSWORD=" + password + "\n" + password +
                                   "\nPassword=" + password + "\nUNLOCK_PASSWORD_HEX=" + password +
                                   "\n" + password + "=x\nREBOOT=ReallySuppress\n");
  host_->SetProperty(L"INSTALLPROPS", L"C:\\Setup\\props.ini");
  EXPECT_EQ(host_->Call("GetPredefinedProperties"), 0u);
  EXPECT_EQ(host_->Property(L"UNLOCK_PASSWORD"), platform::Utf8ToWide(password));
  EXPECT_TRUE(Logged(L"Property 'UNLOCK_PASSWORD' value is '**********'."));

  // The hexadecimal form: UTF-16LE bytes, each as two upper-case digits.
  std::wstring hex;
  for (char c : other) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%02X00", static_cast<unsigned char>(c));
    hex += platform::Utf8ToWide(digits);
  }
  host_->SetProperty(L"UNLOCK_PASSWORD_HEX", hex);
  EXPECT_EQ(host_->Call("UnHexPassword"), 0u);
  EXPECT_EQ(host_->Property(L"UNLOCK_PASSWORD"), platform::Utf8ToWide(other));

  // A remote installation's result and the end-of-installation reports.
  std::filesystem::create_directories(drive_c() / "RZ");
  host_->SetProperty(L"RZ_REMOTE_INSTALL", L"1");
  host_->SetProperty(L"RZ_REMOTE_INSTALL_DIR", L"C:\\RZ");
  host_->SetProperty(L"CVE_2020_0601Warning", L"The update is missing.");
  EXPECT_EQ(host_->Call("ReportErrorExit"), 0u);
  EXPECT_EQ(host_->Call("ReportWarningsOnSuccess"), 0u);
  ASSERT_TRUE(std::filesystem::exists(drive_c() / "RZ" / "setup_rz.log"));
  ASSERT_TRUE(std::filesystem::exists(host_root() / "eventlog" / "eventlog.db"));

  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  };
  auto utf16 = [](const std::string& text) {
    std::string bytes;
    for (char c : text) bytes += std::string{c, '\0'};
    return bytes;
  };
  // The event log's store with its journal.
  std::string events;
  for (const auto& entry : std::filesystem::directory_iterator(host_root() / "eventlog"))
    events += read(entry.path());
  // What the reports wrote is there to search.
  EXPECT_TRUE(events.find("The update is missing.") != std::string::npos ||
              events.find(utf16("The update is missing.")) != std::string::npos);
  EXPECT_NE(read(drive_c() / "RZ" / "setup_rz.log").find("ResultCode"), std::string::npos);
  std::string log;
  for (const auto& line : host_->Log()) log += platform::WideToUtf8(line) + "\n";
  for (const std::string& secret : {password, other}) {
    for (const auto& [what, bytes] :
         {std::pair<std::string, std::string>{"the installer's log", log},
          {"the result file", read(drive_c() / "RZ" / "setup_rz.log")},
          {"the event log", events}}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << what;
      EXPECT_EQ(bytes.find(utf16(secret)), std::string::npos) << secret << " in " << what;
    }
  }
}

TEST_F(PindraActions, InstalledUpdatesAreFoundInEitherView) {
  const std::wstring packages =
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\Packages\\";
  HKEY key = nullptr;
  reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, packages + L"Package_for_KB4490628~31bf3856ad364e35", 0,
                      reg::KEY_WRITE | reg::KEY_WOW64_32KEY, &key);
  reg::RegCloseKey(key);
  struct Case {
    const wchar_t* data;
    const wchar_t* x64;
    const wchar_t* result;
  } cases[] = {
      {L"Return=KB_FOUND;KBs=KB0000001|KB4490628", L"", L"1"},
      {L"Return=KB_FOUND;KBs=KB449", L"1", L"1"},
      {L"Return=KB_FOUND;KBs=kb4490628", L"1", L""},
      // An empty identifier names no update: it matches nothing.
      {L"Return=KB_FOUND;KBs=", L"", L""},
      {L"Return=KB_FOUND;KBs=|KB0000001||", L"1", L""},
      {L"Return=KB_FOUND;KBs=|KB4490628", L"", L"1"},
  };
  for (const Case& c : cases) {
    host_->SetProperty(L"KB_FOUND", L"old");
    host_->SetProperty(L"FindInstalledKBs", c.data);
    host_->SetProperty(L"VersionNT64", c.x64);
    EXPECT_EQ(host_->Call("FindInstalledKBs"), 0u);
    EXPECT_EQ(host_->Property(L"KB_FOUND"), c.result) << c.data;
  }
  host_->SetProperty(L"FindInstalledKBs", L"KBs=KB1");
  EXPECT_EQ(host_->Call("FindInstalledKBs"), msi::ERROR_INSTALL_FAILURE);
  // The result goes to a property: "Return" must be a property name.
  for (const wchar_t* data : {L"Return=A B;KBs=KB4490628", L"Return=1A;KBs=KB4490628",
                              L"Return=[INSTALLDIR];KBs=KB4490628"}) {
    host_->SetProperty(L"FindInstalledKBs", data);
    EXPECT_EQ(host_->Call("FindInstalledKBs"), msi::ERROR_INSTALL_FAILURE);
    EXPECT_TRUE(Logged(L"Refused result property '")) << platform::WideToUtf8(data);
  }
  host_->SetProperty(L"FindInstalledKBs", L"Return=_Found.X1;KBs=KB4490628");
  EXPECT_EQ(host_->Call("FindInstalledKBs"), 0u);
  EXPECT_EQ(host_->Property(L"_Found.X1"), L"1");
}

TEST_F(PindraActions, PackageIsCachedThroughTemporaryRows) {
  host_->SetProperty(L"OriginalDatabase", L"C:\\Downloads\\velta.msi");
  host_->SetProperty(L"WindowsFolder", L"C:\\Windows\\");
  host_->SetProperty(L"CachePackageFolder", L"C:\\ProgramData\\Velta\\Cache\\");
  msi::host::SetComponentState(host_->session(), L"CacheMsiPackage", msi::INSTALLSTATE_ABSENT,
                               msi::INSTALLSTATE_LOCAL);
  EXPECT_EQ(host_->Call("CacheMsiPackage"), 0u);
  const auto moves = Rows(
      L"select `Component_`, `SourceName`, `DestName`, `SourceFolder`, "
      L"`DestFolder`, `Options` from `MoveFile`");
  EXPECT_EQ(moves, std::vector<std::wstring>{
                       L"CacheMsiPackage|velta.msi|velta.msi|SourceFolder|CachePackageFolder|0"});
  EXPECT_EQ(host_->Property(L"SOURCELIST"), L"C:\\ProgramData\\Velta\\Cache\\");
  EXPECT_EQ(host_->Property(L"SourceFolder"), L"C:\\Downloads\\");
  EXPECT_EQ(host_->Property(L"CachePackageName"), L"velta.msi");

  // From the installer's own cache: nothing more.
  host_->SetProperty(L"OriginalDatabase", L"c:\\windows\\installer\\1a2b.msi");
  EXPECT_EQ(host_->Call("CacheMsiPackage"), 0u);
  EXPECT_EQ(Rows(L"select `FileKey` from `MoveFile`").size(), 1u);

  msi::host::SetComponentState(host_->session(), L"CacheMsiPackage", msi::INSTALLSTATE_LOCAL,
                               msi::INSTALLSTATE_ABSENT);
  EXPECT_EQ(host_->Call("CacheMsiPackage"), 0u);
  EXPECT_EQ(Rows(L"select `Component_`, `FileName`, `DirProperty`, `InstallMode` from "
                 L"`RemoveFile`"),
            std::vector<std::wstring>{L"CacheMsiPackage|*.*|CachePackageFolder|2"});

  msi::host::SetComponentState(host_->session(), L"CacheMsiPackage", msi::INSTALLSTATE_LOCAL,
                               msi::INSTALLSTATE_UNKNOWN);
  EXPECT_EQ(host_->Call("CacheMsiPackage"), 0u);
  EXPECT_TRUE(Logged(L"The component 'CacheMsiPackage' has unknown state."));

  host_->SetProperty(L"IsAdminPackage", L"1");
  host_->SetProperty(L"OriginalDatabase", L"\\\\server\\share\\velta.msi");
  EXPECT_EQ(host_->Call("CacheMsiPackage"), 0u);
  EXPECT_EQ(host_->Property(L"CachePackageFolder"), L"\\\\server\\share\\");
}

// The cache folder is where the package is copied, and whose every file its
// removal deletes: a system folder or a link on its way is refused.
TEST_F(PindraActions, ACacheFolderThatIsNotTheProductsIsRefused) {
  std::filesystem::create_directories(drive_c() / "Target");
  std::filesystem::create_directory_symlink(drive_c() / "Target", drive_c() / "Cache");
  host_->SetProperty(L"OriginalDatabase", L"C:\\Downloads\\velta.msi");
  host_->SetProperty(L"WindowsFolder", L"C:\\Windows\\");
  for (const auto& [installed, action] :
       {std::pair{msi::INSTALLSTATE_ABSENT, msi::INSTALLSTATE_LOCAL},
        std::pair{msi::INSTALLSTATE_LOCAL, msi::INSTALLSTATE_ABSENT}}) {
    msi::host::SetComponentState(host_->session(), L"CacheMsiPackage", installed, action);
    for (const wchar_t* folder : {L"C:\\Windows\\System32\\", L"C:\\Cache\\Velta\\"}) {
      host_->SetProperty(L"CachePackageFolder", folder);
      EXPECT_EQ(host_->Call("CacheMsiPackage"), msi::ERROR_INSTALL_FAILURE)
          << platform::WideToUtf8(folder);
      EXPECT_TRUE(Logged(std::wstring(L"Error: Refused package cache folder '") + folder));
    }
  }
  EXPECT_TRUE(Rows(L"select `FileKey` from `MoveFile`").empty());
  EXPECT_TRUE(Rows(L"select `FileKey` from `RemoveFile`").empty());
}

TEST_F(PindraActions, CachingFailsWithoutTheMoveFileTable) {
  platform::msi::host::CreateDatabase(host_root() / "bare.msi",
                                      {"CREATE TABLE Feature (Feature TEXT PRIMARY KEY)"});
  InstallerHost bare(host_root() / "bare.msi");
  bare.SetProperty(L"OriginalDatabase", L"C:\\Downloads\\velta.msi");
  msi::host::SetComponentState(bare.session(), L"CacheMsiPackage", msi::INSTALLSTATE_ABSENT,
                               msi::INSTALLSTATE_LOCAL);
  EXPECT_EQ(bare.Call("CacheMsiPackage"), msi::ERROR_INSTALL_FAILURE);
}

TEST_F(PindraActions, Sha2SupportFollowsTheCatalogExport) {
  EXPECT_EQ(host_->Call("CheckSha2Support"), 0u);
  EXPECT_EQ(host_->Property(L"Sha2Absent"), L"");
}

}  // namespace
}  // namespace installer::testing

namespace installer::testing {
namespace {

TEST_F(PindraActions, AdministratorMembershipOfTheInstallingProcess) {
  host_->SetProperty(L"ISREALADMINUSER", L"stale");
  EXPECT_EQ(host_->Call("IsRealAdminUser"), 0u);
  const std::wstring admin = host_->Property(L"ISREALADMINUSER");
  EXPECT_TRUE(admin == L"0" || admin == L"1") << admin;
  EXPECT_EQ(host_->Property(L"ISELEVATED"), L"");
}

}  // namespace
}  // namespace installer::testing

namespace installer::testing {
namespace {

// The library exports its custom actions by their plain names and nothing
// of the code it is built from.
TEST(PindraExports, OnlyTheCustomActions) {
  const std::string command = std::string("nm -D --defined-only ") + PINDRA_DLL_PATH;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    if (!name.empty()) names.push_back(name);
  }
  ASSERT_EQ(::pclose(pipe), 0);
  EXPECT_GE(names.size(), 50u);
  for (const std::string& name : names) {
    EXPECT_NE(name.rfind("_Z", 0), 0u) << name;
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(name[0]))) << name;
  }
  for (const char* action : {"CheckInstallDir", "LoadConnectorAndWait", "StopVelta",
                             "WriteX64RegistryValuesDeferred", "GetPredefinedProperties"})
    EXPECT_NE(std::find(names.begin(), names.end(), action), names.end()) << action;
}

}  // namespace
}  // namespace installer::testing
