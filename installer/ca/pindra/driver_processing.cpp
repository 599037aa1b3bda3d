// PrepareDriverProcessing: the driver-install actions of the package's
// DIFxApp library, added as temporary CustomAction rows that name the copy
// of the library for the machine's processor.
#include <string>
#include <vector>

#include "installer/ca/common/setup.h"
#include "installer/ca/common/tables.h"
#include "installer/ca/pindra/export.h"
#include "tool/system/codepage.h"

PINDRA_EXPORT UINT PrepareDriverProcessing(pindra::MSIHANDLE install) {
  setup::Session session(install, L"PrepareDriverProcessing");
  try {
    const std::wstring library =
        session.GetProperty(L"VersionNT64").empty() ? L"X86_DIFxAppA.dll" : L"X64_DIFxAppA.dll";
    // 3073: a DLL from the Binary table, deferred, in the system context;
    // 3329: the same as a rollback action.
    const std::vector<setup::tables::CustomActionRow> rows = {
        {L"MsiInstallDrivers", L"3073", library, L"InstallDriverPackages"},
        {L"MsiRollbackInstall", L"3329", library, L"RollbackInstall"},
        {L"MsiUninstallDrivers", L"3073", library, L"UninstallDriverPackages"},
    };
    setup::tables::CustomAction table(session);
    for (const auto& row : rows) table.AddTemporaryRow(row);
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}
