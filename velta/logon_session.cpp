#include "velta/logon_session.h"

#include "platform/module/kernel32.h"
#include "platform/security/logon_session.h"
#include "platform/security/sid.h"
#include "tool/system/error.h"

namespace VELTA::BL {

namespace {

class SystemLogonSessionSource : public LogonSessionSource {
 public:
  TokenStatistics QueryUserTokenStatistics(std::uint32_t) override {
    error::throw_win32_error(ERROR_NO_TOKEN, __FILE__, __LINE__, "Unable to qurty user token");
  }

  LogonSessionData GetLogonSessionData(const LUID& logon_id) override {
    platform::security::LogonSession session;
    NTSTATUS status = platform::security::GetLogonSessionData(logon_id, &session);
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

}  // namespace VELTA::BL
