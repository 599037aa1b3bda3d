// The service control manager's client side. There is no manager process: the
// configuration lives where Windows keeps it, in the registry under
// HKLM\SYSTEM\CurrentControlSet\Services\<name>, the run state in status files
// under <root>/run/scm/, and every caller does the manager's work itself
// (access checks against the service's security descriptor, starting the
// service's program, sending controls to its dispatcher). Service names are
// case-insensitive.
#pragma once

#include <filesystem>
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
inline constexpr DWORD SC_MANAGER_LOCK = 0x0008;
inline constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x1;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x2;
inline constexpr DWORD SERVICE_DRIVER = 0x0B;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr DWORD SERVICE_WIN32 = 0x30;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;
inline constexpr DWORD SERVICE_TYPE_ALL = 0x3FF;

inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x8;
inline constexpr DWORD SERVICE_ACCEPT_NETBINDCHANGE = 0x10;
inline constexpr DWORD SERVICE_ACCEPT_HARDWAREPROFILECHANGE = 0x20;
inline constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x40;
inline constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x80;
inline constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 6;
inline constexpr DWORD SERVICE_CONTROL_NETBINDADD = 7;
inline constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 11;
inline constexpr DWORD SERVICE_CONTROL_HARDWAREPROFILECHANGE = 12;
inline constexpr DWORD SERVICE_CONTROL_POWEREVENT = 13;
inline constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 14;
inline constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 15;

inline constexpr DWORD SERVICE_ACTIVE = 1;
inline constexpr DWORD SERVICE_INACTIVE = 2;
inline constexpr DWORD SERVICE_STATE_ALL = 3;

inline constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
inline constexpr DWORD SERVICE_CONFIG_DELAYED_AUTO_START_INFO = 3;
inline constexpr DWORD SERVICE_CONFIG_LAUNCH_PROTECTED = 12;
inline constexpr DWORD SERVICE_LAUNCH_PROTECTED_NONE = 0;
inline constexpr DWORD SERVICE_LAUNCH_PROTECTED_WINDOWS = 1;
inline constexpr DWORD SERVICE_LAUNCH_PROTECTED_WINDOWS_LIGHT = 2;
inline constexpr DWORD SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT = 3;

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

// SERVICE_STATUS and SERVICE_STATUS_PROCESS.
struct ServiceStatus {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = SERVICE_STOPPED;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct ServiceStatusProcess : ServiceStatus {
  DWORD dwProcessId = 0;
  DWORD dwServiceFlags = 0;
};

// ENUM_SERVICE_STATUS_PROCESSW.
struct EnumServiceStatusProcessW {
  std::wstring lpServiceName;
  std::wstring lpDisplayName;
  ServiceStatusProcess status;  // ServiceStatusProcess
};

// What QueryServiceConfig2W gives for the levels the product uses.
struct ServiceConfig2 {
  std::wstring description;         // SERVICE_CONFIG_DESCRIPTION
  bool delayed_auto_start = false;  // SERVICE_CONFIG_DELAYED_AUTO_START_INFO
  DWORD launch_protected = 0;       // SERVICE_CONFIG_LAUNCH_PROTECTED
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
// The manager grants connect, enumerate and lock query to every user and the rest
// to LocalSystem and Administrators (ERROR_ACCESS_DENIED).
DWORD OpenSCManager(const wchar_t* machine_name, const wchar_t* database_name, DWORD access,
                    ScManager* manager);
// ERROR_SERVICE_DOES_NOT_EXIST for an unknown service, ERROR_INVALID_NAME for a
// name that cannot be a service name, ERROR_SERVICE_MARKED_FOR_DELETE for a deleted
// service that still runs, ERROR_ACCESS_DENIED when the service's security
// descriptor does not grant the caller's token the access.
DWORD OpenService(const ScManager& manager, std::wstring_view service_name, DWORD access,
                  ScService* service);

// CreateServiceW: needs SC_MANAGER_CREATE_SERVICE; ERROR_SERVICE_EXISTS when it
// exists (unless replace is set: the installer's repair path and tests). The
// service gets the default security descriptor: LocalSystem and Administrators
// all access, Users query.
DWORD CreateService(const ScManager& manager, std::wstring_view service_name,
                    const QueryServiceConfigW& config, bool replace = false);
DWORD CreateService(const ScManager& manager, std::wstring_view service_name,
                    const QueryServiceConfigW& config, DWORD access, ScService* service);
// DeleteService (needs DELETE): a stopped service goes at once; a running one is
// marked and goes when it stops.
DWORD DeleteService(const ScService& service);

// Needs SERVICE_QUERY_CONFIG on the service handle (ERROR_ACCESS_DENIED).
DWORD QueryServiceConfig(const ScService& service, QueryServiceConfigW* config);
// The sized form: the bytes Windows' QUERY_SERVICE_CONFIGW and its strings take
// go to *bytes_needed; ERROR_INSUFFICIENT_BUFFER when buffer_size is smaller.
DWORD QueryServiceConfig(const ScService& service, QueryServiceConfigW* config, DWORD buffer_size,
                         DWORD* bytes_needed);
// Levels SERVICE_CONFIG_DESCRIPTION, _DELAYED_AUTO_START_INFO and _LAUNCH_PROTECTED;
// ERROR_INVALID_LEVEL for others.
DWORD QueryServiceConfig2(const ScService& service, DWORD info_level, ServiceConfig2* info);

// ChangeServiceConfigW: SERVICE_NO_CHANGE and null pointers leave a field as it is.
// Needs SERVICE_CHANGE_CONFIG.
DWORD ChangeServiceConfig(const ScService& service, DWORD service_type, DWORD start_type,
                          DWORD error_control, const wchar_t* binary_path_name,
                          const wchar_t* load_order_group,
                          const std::vector<std::wstring>* dependencies,
                          const wchar_t* service_start_name, const wchar_t* display_name);
// ChangeServiceConfig2W for the levels of QueryServiceConfig2. Launch protection
// exists from OS identity 6.3 on: ERROR_INVALID_LEVEL below it.
DWORD ChangeServiceConfig2(const ScService& service, DWORD info_level, const ServiceConfig2& info);

// QueryServiceStatus(Ex): needs SERVICE_QUERY_STATUS. A service whose process is
// gone reads SERVICE_STOPPED with the exit code it last reported, or
// ERROR_PROCESS_ABORTED when it did not stop cleanly.
DWORD QueryServiceStatus(const ScService& service, ServiceStatus* status);
DWORD QueryServiceStatusEx(const ScService& service, ServiceStatusProcess* status);
// The sized form (SC_STATUS_PROCESS_INFO): ERROR_INSUFFICIENT_BUFFER, with the
// bytes needed, for a buffer smaller than SERVICE_STATUS_PROCESS.
inline constexpr DWORD kServiceStatusProcessBytes = 36;
DWORD QueryServiceStatusEx(const ScService& service, ServiceStatusProcess* status,
                           DWORD buffer_size, DWORD* bytes_needed);

// EnumServicesStatusExW (SC_ENUM_PROCESS_INFO): needs SC_MANAGER_ENUMERATE_SERVICE;
// services of the types and states asked for, in name order.
DWORD EnumServicesStatusEx(const ScManager& manager, DWORD service_type, DWORD service_state,
                           std::vector<EnumServiceStatusProcessW>* services);

// Query/SetServiceObjectSecurity with the self-relative descriptor bytes.
// Reading needs READ_CONTROL; setting the DACL needs WRITE_DAC, the owner WRITE_OWNER.
DWORD QueryServiceObjectSecurity(const ScService& service, DWORD security_information,
                                 std::vector<BYTE>* descriptor);
DWORD SetServiceObjectSecurity(const ScService& service, DWORD security_information,
                               const std::vector<BYTE>& descriptor);

// StartServiceW (needs SERVICE_START): ERROR_SERVICE_ALREADY_RUNNING when not
// stopped, ERROR_SERVICE_DISABLED, ERROR_SERVICE_DEPENDENCY_DELETED for a missing
// dependency, ERROR_SERVICE_DEPENDENCY_FAIL when one fails to start (stopped
// dependencies are started first), ERROR_FILE_NOT_FOUND when the program is not on
// the host, ERROR_SERVICE_REQUEST_TIMEOUT when the process does not reach its
// dispatcher within the start time-out (it is then killed by its pid),
// ERROR_SERVICE_DATABASE_LOCKED when the service's run state stays locked by
// another caller for that time-out.
DWORD StartService(const ScService& service, const std::vector<std::wstring>& arguments = {});

// ControlService: the access the control needs (stop SERVICE_STOP, pause and
// continue SERVICE_PAUSE_CONTINUE, interrogate SERVICE_INTERROGATE, 128-255
// SERVICE_USER_DEFINED_CONTROL), ERROR_SERVICE_NOT_ACTIVE when stopped,
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL while pending, ERROR_INVALID_SERVICE_CONTROL
// when the service does not accept it, ERROR_SERVICE_REQUEST_TIMEOUT when the
// handler does not answer in time (for a driver: when its kernel host does not
// answer INTERROGATE on its control socket), ERROR_SERVICE_DATABASE_LOCKED when
// the run state stays locked. *status is the latest status.
DWORD ControlService(const ScService& service, DWORD control, ServiceStatus* status);

namespace testing {
// Makes the next OpenSCManager of any thread fail with the code.
void FailNextOpenSCManager(DWORD code);
// Makes the next call of the kind, in any thread, fail with the code.
enum class ScmCall {
  kOpenService,
  kStartService,
  kControlService,
  kQueryServiceStatus,
  kQueryServiceConfig2,
};
void FailNextCall(ScmCall call, DWORD code);
// The start and control time-out (30000 ms unless set).
void SetServiceTimeout(DWORD timeout_ms);
// Where velta-svchost and tavsen-host are found (empty: the default).
void SetProgramDir(const std::filesystem::path& dir);
}  // namespace testing

}  // namespace platform::scm
