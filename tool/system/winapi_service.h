// Service configuration and account look-up of the tool library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/scm/service_database.h"
#include "platform/security/sid.h"

namespace winapi {

// The service's configuration record. Raises error::win32exception with
// "cannot establish a connection to the service control manager",
// "query_service_config:OpenService failed" or "query_service_config:QueryServiceConfig failed".
std::unique_ptr<platform::scm::QueryServiceConfigW> query_service_config(
    const std::wstring& service_name);

// SID text -> {account name, domain}; raises error::win32exception with the Win32 error.
std::pair<std::wstring, std::wstring> lookup_account_by_string_sid(const std::wstring& sid);

// SID text -> the account name, its domain and its SID_NAME_USE
// (ConvertStringSidToSidW, then LookupAccountSidW on the local system).
// Raises error::win32exception with the Win32 error (source tool/system/winapi).
struct sid_account {
  std::wstring name;
  std::wstring domain;
  int sid_type = 0;
};
sid_account lookup_sid_account(const std::wstring& sid);

// Services through the service control manager. Each opens and closes its own
// handles and raises error::win32exception with the Win32 error on failure.
platform::scm::ScManager sc_manager();
platform::scm::ScService open_service(const platform::scm::ScManager& manager,
                                      const std::wstring& name, DWORD access);
platform::scm::ServiceStatus query_service_status(const std::wstring& name);
platform::scm::ServiceStatusProcess query_service_status_ex(const std::wstring& name);
// False for a service that does not exist; other failures raise.
bool is_service_exist(const std::wstring& name);
// The longest stop_service waits in all, whatever the service reports.
inline constexpr std::uint64_t kStopWaitLimitMs = 5 * 60 * 1000;
// Stops the service and waits while it reports progress: a stop-pending
// service whose checkpoint grows is waited for (up to kStopWaitLimitMs); one
// that stalls is given up after one wait hint. True when it ended stopped. A
// service already stopping is not asked again.
bool stop_service(const std::wstring& name);
void control_stop_service(const std::wstring& name);  // without waiting
void start_service(const std::wstring& name);
void pause_service(const std::wstring& name);
void resume_service(const std::wstring& name);
void delete_service(const std::wstring& name);
void set_service_start_type(const std::wstring& name, DWORD start_type);

// ConvertSidToStringSid; empty without a SID.
std::wstring sid_to_string(const platform::security::Sid* sid);

// LookupAccountNameW on the local system, then ConvertSidToStringSidW: the
// account's SID text and its domain. A failure throws error::win32exception
// with the Windows error (source tool\system\winapi).
std::wstring lookup_account_sid(const std::wstring& account, std::wstring& domain);

// What the network isolation uses to make the filtering engine's service run
// (messages logged on the channel "bl").
// ChangeServiceConfigW of the start type alone; raises
// "change_service_start_type:OpenService failed" or
// "change_service_start_type:ChangeServiceConfig failed".
void change_service_start_type(const std::wstring& name, DWORD start_type);
// Returns once the service runs: a stopped service is started, a pending one
// waited for, one second a round. Raises "wait_service_started:OpenService
// failed", "wait_service_started:QueryServiceStatus failed",
// "wait_service_started:StartService failed", or, after `rounds` rounds in
// pending states or `rounds` starts that did not make it run,
// "wait_service_started:StartService failed. Timeout.".
void wait_service_started(const std::wstring& name, int rounds);
// Makes the service run: a disabled one becomes automatic first. Logs its
// steps and failures; never raises.
void push_service(const std::wstring& name);

namespace service {

// error::win32exception with the code, the source tool\system\service and the message.
[[noreturn]] void throw_error(DWORD code, const std::string& message);

// Applies the DACL of the self-relative descriptor to the service (owner and
// group are left alone). Throws "set_service_security:OpenSCManager failed",
// "set_service_security:OpenService failed" or
// "set_service_security:SetServiceObjectSecurity failed" with the Windows error.
void set_service_security(const std::wstring& name, const void* descriptor);

}  // namespace service

}  // namespace winapi

namespace VELTA {
// Whether the service "velta" runs as a protected anti-malware service.
bool IsServiceLaunchProtected();
}  // namespace VELTA
