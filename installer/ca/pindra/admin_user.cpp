// IsRealAdminUser: whether the installing process belongs to the built-in
// Administrators group, for the package's conditions.
#include <memory>
#include <string>
#include <vector>

#include "installer/ca/common/setup.h"
#include "installer/ca/pindra/export.h"
#include "platform/security/sid.h"
#include "platform/security/token.h"
#include "tool/system/codepage.h"

PINDRA_EXPORT UINT IsRealAdminUser(pindra::MSIHANDLE install) {
  namespace sec = platform::security;
  logging::ScopedLogger log(L"IsRealAdminUser", std::make_shared<logging::CALogger>(install));
  try {
    setup::SetProperty(install, L"ISREALADMINUSER", L"0");
    sec::Token token;
    if (sec::OpenCurrentProcessToken(sec::TOKEN_QUERY, &token) != ERROR_SUCCESS)
      return pindra::kSuccess;
    const sec::Sid administrators = sec::BuiltinAdministratorsSid();
    std::vector<sec::SidAndAttributes> groups;
    if (sec::GetTokenGroups(token, &groups) == ERROR_SUCCESS) {
      // A deny-only entry (a filtered administrator) counts too.
      for (const auto& group : groups) {
        if (group.sid == administrators) {
          setup::SetProperty(install, L"ISREALADMINUSER", L"1");
          break;
        }
      }
    }
    // The host's tokens have no elevation classes (no User Account Control):
    // ISELEVATED and ELEVATIONTYPE stay unset, as on a system without them.
  } catch (const std::exception& error) {
    log.Log(L"Error: " + conv_to_wchar(error.what()));
  }
  return pindra::kSuccess;
}
