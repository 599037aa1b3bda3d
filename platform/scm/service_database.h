// The service control manager's database: one record per service below
// <root>/scm/services/, and the configuration queries of OpenSCManager,
// OpenService and QueryServiceConfig. Service names are case-insensitive.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::scm {

inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x1;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x2;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// QUERY_SERVICE_CONFIGW with owned strings; dependencies as a list.
struct QueryServiceConfigW {
  DWORD dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  DWORD dwStartType = SERVICE_DEMAND_START;
  DWORD dwErrorControl = SERVICE_ERROR_NORMAL;
  std::wstring lpBinaryPathName;
  std::wstring lpLoadOrderGroup;
  DWORD dwTagId = 0;
  std::vector<std::wstring> lpDependencies;
  std::wstring lpServiceStartName;  // "LocalSystem" for the system account
  std::wstring lpDisplayName;
};

struct ScManager {
  DWORD access = 0;
  bool valid() const { return access != 0; }
};

struct ScService {
  std::wstring name;  // as stored
  DWORD access = 0;
  bool valid() const { return !name.empty(); }
};

// Only the local database is reachable: a remote machine name gives
// RPC_S_SERVER_UNAVAILABLE, a database other than "ServicesActive" ERROR_INVALID_NAME.
DWORD OpenSCManager(const wchar_t* machine_name, const wchar_t* database_name, DWORD access,
                    ScManager* manager);
// ERROR_SERVICE_DOES_NOT_EXIST for an unknown service, ERROR_INVALID_NAME for a
// name that cannot be a service name.
DWORD OpenService(const ScManager& manager, std::wstring_view service_name, DWORD access,
                  ScService* service);
// Needs SERVICE_QUERY_CONFIG on the service handle (ERROR_ACCESS_DENIED).
DWORD QueryServiceConfig(const ScService& service, QueryServiceConfigW* config);

// Adds or replaces a service record (the installer's CreateService; tests).
// ERROR_SERVICE_EXISTS when it exists and replace is false.
DWORD CreateService(const ScManager& manager, std::wstring_view service_name,
                    const QueryServiceConfigW& config, bool replace = false);
DWORD DeleteService(const ScService& service);

namespace testing {
// Makes the next OpenSCManager of any thread fail with the code.
void FailNextOpenSCManager(DWORD code);
}  // namespace testing

}  // namespace platform::scm
