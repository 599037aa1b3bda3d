// Interactive logons as the agent sees them: the terminal session's user
// token and the logon session's data, read through a small source so the
// system's terminal-session and LSA calls can be replaced in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/security/token.h"
#include "velta/event_processor.h"

namespace VELTA::BL {

using platform::security::LUID;

// What LsaGetLogonSessionData gives of a logon; sid is the SID's text, empty
// when the session carries none.
struct LogonSessionData {
  LUID logon_id;
  std::uint32_t logon_type = 0;
  std::uint32_t session_id = 0;
  std::wstring user_name;
  std::wstring domain;
  std::wstring sid;
  std::uint64_t logon_time = 0;  // FILETIME
};

// The TokenStatistics record of a user token, as far as the agent reads it.
struct TokenStatistics {
  LUID token_id;
  LUID authentication_id;  // the logon id
  std::uint32_t token_type = 0;
  std::uint32_t impersonation_level = 0;
};

class LogonSessionSource {
 public:
  virtual ~LogonSessionSource() = default;
  // WTSQueryUserToken of the terminal session, then the token's
  // TokenStatistics. Raises error::win32exception with "Unable to qurty user
  // token", "Unable to get size of TokenStatistics" or "Unable to get
  // TokenStatistics".
  virtual TokenStatistics QueryUserTokenStatistics(std::uint32_t session_id) = 0;
  // LsaGetLogonSessionData; raises error::win32exception on failure.
  virtual LogonSessionData GetLogonSessionData(const LUID& logon_id) = 0;
};

// The host's: the terminal session's user token (WTSQueryUserToken) and logon
// data from platform/security's logon-session table.
std::unique_ptr<LogonSessionSource> MakeSystemLogonSessionSource();

// The SID text of an account name (LookupAccountName). A name the system does
// not map (1332) that holds "$" (a computer account, "HOST$") is cut before
// its first "$" (`name` too) and looked up once more. Each failed look-up is
// logged at level 200 ("lookup name '<name>' failed: "), the retry at 300
// ("try loockup name'<name>'"); empty when no look-up succeeded.
std::wstring LookupAccountSidByName(std::wstring& name);

}  // namespace VELTA::BL
