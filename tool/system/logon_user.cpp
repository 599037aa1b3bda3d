#include "tool/system/logon_user.h"

#include "platform/security/logon.h"
#include "tool/system/system_version.h"
#include "tool/system/token_privileges.h"

namespace winapi {

namespace {
bool IsWindows2000() {
  const SystemVersionInfo version;
  return version.Valid && version.VersionInfo.dwMajorVersion == 5 &&
         version.VersionInfo.dwMinorVersion == 0;
}
}  // namespace

bool logon_user_in_domain(platform::security::Token* token, const std::wstring& user,
                          const std::wstring& domain, const wchar_t* password, DWORD logon_type,
                          DWORD logon_provider, bool tcb_privilege) {
  auto logon = [&] {
    return platform::security::LogonUserW(user, domain, password, logon_type, logon_provider,
                                          token);
  };
  if (tcb_privilege && IsWindows2000()) {
    // Windows 2000 lets only a caller holding the TCB privilege log users on.
    token_privileges tcb{L"SeTcbPrivilege"};
    return logon();
  }
  return logon();
}

bool logon_user(platform::security::Token* token, const std::wstring& user,
                const wchar_t* password, DWORD logon_type, DWORD logon_provider,
                bool tcb_privilege) {
  std::wstring name = user;
  std::wstring domain = L".";
  if (const auto slash = user.find(L'\\'); slash != std::wstring::npos) {
    domain = user.substr(0, slash);
    name = user.substr(slash + 1);
  } else if (const auto at = user.find(L'@'); at != std::wstring::npos) {
    name = user.substr(0, at);
    domain = user.substr(at + 1);
  }
  return logon_user_in_domain(token, name, domain, password, logon_type, logon_provider,
                              tcb_privilege);
}

}  // namespace winapi
