// The settings storage actions and the trace and dump settings they keep in
// step with the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "installer/ca/pindra/tests/pindra_fixture.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/registry/registry.h"

namespace installer::testing {
namespace {

namespace reg = platform::registry;

// The trailing backslash lets a subkey name be appended directly.
const wchar_t kProductKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\";

class SettingsStorage : public PindraTest {
 protected:
  // A key that cannot be opened gives a marker text, so a test can tell it from a value that is
  // empty. The view flag is added to the access rights, and 0 means the default view.
  std::wstring ReadString(const std::wstring& key, const std::wstring& name, REGSAM view) {
    HKEY handle = nullptr;
    if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kProductKey + key, 0, reg::KEY_READ | view,
                          &handle) != ERROR_SUCCESS)
      return L"<missing>";
    std::wstring text;
    reg::QueryStringValue(handle, name, &text);
    reg::RegCloseKey(handle);
    return text;
  }
  // Writes to the 32-bit view, which is where the refresh looks first.
  void WriteString(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
    HKEY handle = nullptr;
    reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kProductKey + key, 0,
                        reg::KEY_WRITE | reg::KEY_WOW64_32KEY, &handle);
    reg::SetStringValue(handle, name, value);
    reg::RegCloseKey(handle);
  }
  // Returns empty text when the section file does not exist, so the searches in the tests then
  // find nothing.
  std::string MaintenanceFile() {
    const auto path = platform::fs::ToHostPath(
        L"C:\\ProgramData\\Lumetrica Lab\\Ostrel Agent\\4.0\\Settings\\Maintenance.xml");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(SettingsStorage, CreationWritesTheDefaultSectionAndTheRegistry) {
  EXPECT_EQ(host_->Call("CreateSettingsStorage"), 0u);
  EXPECT_NE(MaintenanceFile().find("Maintenance"), std::string::npos);
  // With no registry values to take over, the section keeps its defaults, and the text written
  // back from them says that logging is off.
  EXPECT_EQ(ReadString(L"Trace", L"Configuration", 0), L"logging=off");
  EXPECT_TRUE(
      Logged(L"CreateSettingsStorage: settings::tune_trace_dump::RefreshTraceDumpSettings: "
             L"TraceConfiguration: The trace configuration is empty."));
}

TEST_F(SettingsStorage, RegistryChoicesAreCarriedIntoTheSection) {
  // Of this text the action takes only logging and the folder in sink. The layout, sub-system and
  // level in the expected result come from the text built out of the section, as does the added
  // roll=51200, so the value is rebuilt and not copied.
  WriteString(L"Trace", L"Configuration",
              L"logging=on;layout=basic;sub-system=*;sink=folder(C:\\Trace\\);level=debug");
  WriteString(L"CrashDump", L"Folder", L"C:\\Dumps\\");
  EXPECT_EQ(host_->Call("ReinstallSettingsStorage"), 0u);
  EXPECT_NE(MaintenanceFile().find("C:\\Trace\\"), std::string::npos);
  EXPECT_EQ(
      ReadString(L"Trace", L"Configuration", 0),
      L"logging=on;layout=basic;sub-system=*;sink=folder(C:\\Trace\\);level=debug;roll=51200");
  // The folder was written to the 32-bit view only; finding it in the 64-bit one shows that the
  // values are written to both.
  EXPECT_EQ(ReadString(L"CrashDump", L"Folder", reg::KEY_WOW64_64KEY), L"C:\\Dumps\\");
}

TEST_F(SettingsStorage, ABadSinkIsOnlyAWarning) {
  // The closing parenthesis is missing, so parsing throws. The refresh turns that into a warning,
  // and the action still returns success.
  WriteString(L"Trace", L"Configuration", L"logging=on;sink=folder(C:\\Trace");
  EXPECT_EQ(host_->Call("CreateSettingsStorage"), 0u);
  EXPECT_TRUE(Logged(L"Warning: Bad sink configuration! code=0x8007000d"));
}

TEST_F(SettingsStorage, InstallerFoldersOverrideTheSection) {
  std::vector<std::wstring> log;
  EXPECT_EQ(
      host_->CallDeferred("TuneTraceDump", L"TraceFolder=\"%ProgramData%\\Velta Trace\"", &log),
      0u);
  EXPECT_TRUE(
      std::filesystem::is_directory(platform::fs::ToHostPath(L"C:\\ProgramData\\Velta Trace")));
  const std::wstring trace = ReadString(L"Trace", L"Configuration", 0);
  EXPECT_NE(trace.find(L"sink=folder(C:\\ProgramData\\Velta Trace\\)"), std::wstring::npos)
      << trace;

  std::filesystem::create_directories(drive_c() / "Setup");
  std::ofstream(drive_c() / "Setup" / "file") << "x";
  // The path passes the check for a local path, but a file already has that name, so the folder
  // cannot be made.
  EXPECT_EQ(host_->CallDeferred("TuneTraceDump", L"DumpFolder=C:\\Setup\\file", &log),
            platform::msi::ERROR_INSTALL_FAILURE);

  // The service writes its traces and dumps there as LocalSystem: a folder
  // reached through a link, a network folder or a system folder is refused.
  std::filesystem::create_directories(drive_c() / "Target");
  std::filesystem::create_directory_symlink(drive_c() / "Target", drive_c() / "Link");
  // One row for each kind of refusal: a link on the way, a network path and a system folder.
  for (const wchar_t* data : {L"TraceFolder=C:\\Link\\Trace", L"DumpFolder=\\\\server\\share",
                              L"TraceFolder=C:\\Windows"}) {
    EXPECT_EQ(host_->CallDeferred("TuneTraceDump", data, &log),
              platform::msi::ERROR_INSTALL_FAILURE);
    // Both fragments must be in the same line, so the refusal is tied to a message about a folder.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::wstring& line) {
      return line.find(L"folder '") != std::wstring::npos &&
             line.find(L"Refused ") != std::wstring::npos;
    })) << platform::WideToUtf8(data);
  }
  // The refusal has to come before the folder is made; otherwise Trace would appear behind the
  // link although the action failed.
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "Target" / "Trace"));
}

}  // namespace
}  // namespace installer::testing

namespace installer::testing {
namespace {

TEST_F(SettingsStorage, EnvironmentSwitchesNeedThePackagesKey) {
  // The action does not create the Environment key itself: without it the call fails and names the
  // key in the log.
  EXPECT_EQ(host_->Call("WriteServerProfile"), platform::msi::ERROR_INSTALL_FAILURE);
  EXPECT_TRUE(
      Logged(L"WriteServerProfile: Error: Key "
             L"'SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment' does not exists"));
  HKEY key = nullptr;
  // The constant is an array, so it has to become a wstring before a literal can be appended. No
  // view flag is given, so the key is made in the default view.
  reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, std::wstring(kProductKey) + L"Environment", 0,
                      reg::KEY_WRITE, &key);
  reg::RegCloseKey(key);
  // The second round shows that writing over an existing value succeeds as well.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(host_->Call("WriteServerProfile"), 0u);
  EXPECT_EQ(host_->Call("WriteDisableQelProxy"), 0u);
  reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, std::wstring(kProductKey) + L"Environment", 0,
                    reg::KEY_READ, &key);
  // Both start at 0, which differs from the expected 10 and 1, so a value that was not found fails
  // the checks below.
  DWORD profile = 0, proxy = 0;
  reg::QueryDwordValue(key, L"ServerProfile", &profile);
  reg::QueryDwordValue(key, L"DisableQelProxy", &proxy);
  reg::RegCloseKey(key);
  EXPECT_EQ(profile, 10u);
  EXPECT_EQ(proxy, 1u);
  // The 64-bit service reads its own view whichever view the installer runs in.
  for (const REGSAM view : {reg::KEY_WOW64_64KEY, reg::KEY_WOW64_32KEY}) {
    ASSERT_EQ(reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, std::wstring(kProductKey) + L"Environment", 0,
                                reg::KEY_READ | view, &key),
              ERROR_SUCCESS);
    // Cleared for each view, so that what was read from the previous one cannot pass for this one.
    profile = proxy = 0;
    reg::QueryDwordValue(key, L"ServerProfile", &profile);
    reg::QueryDwordValue(key, L"DisableQelProxy", &proxy);
    reg::RegCloseKey(key);
    EXPECT_EQ(profile, 10u) << view;
    EXPECT_EQ(proxy, 1u) << view;
  }
}

}  // namespace
}  // namespace installer::testing
