// PrepareDriverProcessing: the DIFxApp actions as temporary CustomAction rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/ca/pindra/tests/pindra_fixture.h"

namespace installer::testing {
namespace {

namespace msi = platform::msi;

TEST_F(PindraTest, DriverProcessingRowsNameTheLibraryOfTheMachine) {
  const struct {
    const wchar_t* version_nt64;
    std::wstring library;
  } cases[] = {{L"603", L"X64_DIFxAppA.dll"}, {L"", L"X86_DIFxAppA.dll"}};
  for (const auto& c : cases) {
    const auto file = host_root() / (c.library + L".msi");
    msi::host::CreateDatabase(
        file,
        {"CREATE TABLE CustomAction (Action TEXT PRIMARY KEY, Type INTEGER, Source TEXT, Target "
         "TEXT)",
         "INSERT INTO CustomAction VALUES ('PrepareDriverProcessing', 1, 'pindra', "
         "'PrepareDriverProcessing')"});
    InstallerHost host(file);
    host.SetProperty(L"VersionNT64", c.version_nt64);
    ASSERT_EQ(host.Call("PrepareDriverProcessing"), 0u);
    const msi::MSIHANDLE db = msi::MsiGetActiveDatabase(host.session());
    std::vector<std::wstring> rows;
    msi::MSIHANDLE view = 0;
    ASSERT_EQ(
        msi::MsiDatabaseOpenViewW(
            db, L"SELECT Action, Type, Source, Target FROM CustomAction WHERE Type <> 1", &view),
        ERROR_SUCCESS);
    msi::MsiViewExecute(view, 0);
    msi::MSIHANDLE row = 0;
    while (msi::MsiViewFetch(view, &row) == ERROR_SUCCESS) {
      std::wstring text;
      for (UINT i = 1; i <= 4; ++i) {
        wchar_t buffer[256];
        DWORD size = 256;
        msi::MsiRecordGetStringW(row, i, buffer, &size);
        text += (i > 1 ? L"|" : L"") + std::wstring(buffer, size);
      }
      rows.push_back(text);
      msi::MsiCloseHandle(row);
    }
    msi::MsiCloseHandle(view);
    msi::MsiCloseHandle(db);
    EXPECT_EQ(rows, (std::vector<std::wstring>{
                        L"MsiInstallDrivers|3073|" + c.library + L"|InstallDriverPackages",
                        L"MsiRollbackInstall|3329|" + c.library + L"|RollbackInstall",
                        L"MsiUninstallDrivers|3073|" + c.library + L"|UninstallDriverPackages"}));
  }
}

TEST_F(PindraTest, DriverProcessingFailsWithoutACustomActionTable) {
  EXPECT_EQ(host_->Call("PrepareDriverProcessing"), 1603u);
  EXPECT_TRUE(Logged(L"Error: There is no 'CustomAction' table."));
}

}  // namespace
}  // namespace installer::testing
