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
    OpenPackage("drivers",
                {"CREATE TABLE CustomAction (Action TEXT PRIMARY KEY, Type INTEGER, Source TEXT, "
                 "Target TEXT)",
                 "INSERT INTO CustomAction VALUES ('PrepareDriverProcessing', 1, 'pindra', "
                 "'PrepareDriverProcessing')"});
    package_->SetProperty(L"VersionNT64", c.version_nt64);
    ASSERT_EQ(package_->Call("PrepareDriverProcessing"), 0u);
    const std::vector<std::wstring> rows =
        Rows(*package_, L"SELECT Action, Type, Source, Target FROM CustomAction WHERE Type <> 1");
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
