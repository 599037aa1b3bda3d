/*
 * Reads a terminal session's user token and a logon session's data through the platform layer and
 * copies them into the agent's own records. Failures in that source are raised as Win32 errors,
 * whatever form the platform call reports them in. The account look-up at the end stands apart
 * from it: it logs failures and returns an empty text instead of raising.
 */
#include "velta/logon_session.h"

#include "platform/base/error.h"
#include "platform/module/kernel32.h"
#include "platform/security/logon_session.h"
#include "platform/security/sid.h"
#include "platform/security/token.h"
#include "platform/security/wts.h"
#include "platform/security/account.h"
#include "velta/detail/settings_log.h"
#include "tool/system/error.h"

namespace VELTA::BL {

namespace {

class SystemLogonSessionSource : public LogonSessionSource {
 public:
  TokenStatistics QueryUserTokenStatistics(std::uint32_t session_id) override {
    platform::security::Token token;
    if (!platform::security::WTSQueryUserToken(session_id, &token)) {
      error::throw_win32_error(platform::GetLastError(), __FILE__, __LINE__,
                               "Unable to qurty user token");
    }
    platform::security::TokenStatistics statistics;
    // The code comes back as the return value here, so it is passed on directly; the token query
    // above reports through GetLastError.
    if (const DWORD code = platform::security::GetTokenStatistics(token, &statistics);
        code != ERROR_SUCCESS) {
      error::throw_win32_error(code, __FILE__, __LINE__, "Unable to get TokenStatistics");
    }
    TokenStatistics out;
    out.token_id = LUID{statistics.token_id.LowPart, statistics.token_id.HighPart};
    out.authentication_id =
        LUID{statistics.authentication_id.LowPart, statistics.authentication_id.HighPart};
    out.token_type = statistics.token_type;
    out.impersonation_level = statistics.impersonation_level;
    return out;
  }

  LogonSessionData GetLogonSessionData(const LUID& logon_id) override {
    platform::security::LogonSession session;
    NTSTATUS status = platform::security::GetLogonSessionData(logon_id, &session);
    // The exception carries a Win32 code, so the NTSTATUS is translated first.
    if (status != 0) {
      error::throw_win32_error(platform::ntdll::RtlNtStatusToDosError(status), __FILE__, __LINE__,
                               "LsaGetLogonSessionData failed");
    }
    LogonSessionData data;
    data.logon_id = session.logonId;
    data.logon_type = session.logonType;
    data.session_id = session.session;
    data.user_name = session.userName;
    data.domain = session.logonDomain;
    // A SID with no sub-authorities and authority 0 counts as absent, and data.sid stays empty.
    if (!session.sid.sub_authorities.empty() || session.sid.authority != 0)
      data.sid = platform::security::ConvertSidToStringSid(session.sid);
    data.logon_time = session.logonTime;
    return data;
  }
};

}  // namespace

std::unique_ptr<LogonSessionSource> MakeSystemLogonSessionSource() {
  return std::make_unique<SystemLogonSessionSource>();
}

std::wstring LookupAccountSidByName(std::wstring& name) {
  // Captures name by reference, so the second call looks up the shortened name.
  auto lookup = [&](std::wstring* sid_text) {
    platform::security::Sid sid;
    const DWORD code = platform::security::LookupAccountName(name, &sid);
    if (code == ERROR_SUCCESS) {
      *sid_text = platform::security::ConvertSidToStringSid(sid);
    } else {
      VELTA_BL_LOG(200) << L"lookup name '" << name << L"' failed: "
                        << error::win32exception(code, __FILE__, __LINE__).what();
    }
    return code;
  };
  std::wstring sid_text;
  const DWORD code = lookup(&sid_text);
  const auto dollar = name.find(L'$');
  // Other errors are not retried, even for a name with "$". The retry's code is not needed: if it
  // fails too, sid_text is still empty.
  if (code == ERROR_NONE_MAPPED && dollar != std::wstring::npos) {
    name.resize(dollar);
    VELTA_BL_LOG(300) << L"try loockup name'" << name << L"'";
    lookup(&sid_text);
  }
  return sid_text;
}

}  // namespace VELTA::BL
