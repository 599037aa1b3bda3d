// Service configuration and account look-up of the tool library.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/scm/service_database.h"

namespace winapi {

// The service's configuration record. Raises error::win32exception with
// "cannot establish a connection to the service control manager",
// "query_service_config:OpenService failed" or "query_service_config:QueryServiceConfig failed".
std::unique_ptr<platform::scm::QueryServiceConfigW> query_service_config(
    const std::wstring& service_name);

// SID text -> {account name, domain}; raises error::win32exception with the Win32 error.
std::pair<std::wstring, std::wstring> lookup_account_by_string_sid(const std::wstring& sid);

}  // namespace winapi
