// Every service and driver the service control manager knows, with its
// configuration, description, state, process and service DLL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::scm {
struct EnumServiceStatusProcessW;
struct ServiceConfig2;
}  // namespace platform::scm

namespace system_audit {

struct service_entry {
  std::wstring name;
  std::wstring descriptive_name;
  std::wstring description;
  std::uint32_t start_type = 0;
  std::wstring started_as;    // the account
  std::wstring path;          // the first argument of the command line
  std::wstring command_line;  // the binary path name as configured
  std::wstring service_dll;   // shared-process services only, expanded
  std::uint32_t state = 0;
  std::uint32_t type = 0;
  std::uint32_t process_id = 0;

  bool operator==(const service_entry&) const = default;
};

class service_enumerator {
 public:
  // The services in the manager's order. Raises error::win32exception when
  // the list cannot be read; a service whose details fail is logged at 200
  // and left out.
  static std::vector<service_entry> enumerate();
  // The record of one named service, without its state and process id.
  // Raises error::win32exception when the service cannot be opened or its
  // configuration (its service DLL included) cannot be read.
  static service_entry query_service(const std::wstring& name);
};

// EnumServicesStatusExW (SC_ENUM_PROCESS_INFO) of the types and states.
// Raises "enum_services:OpenSCManager failed" or
// "enum_services:EnumServicesStatus failed".
std::vector<platform::scm::EnumServiceStatusProcessW> enum_services(DWORD service_types,
                                                                    DWORD service_states);
// QueryServiceConfig2W of the level. Raises
// "query_service_config2:OpenService failed" or
// "query_service_config2:QueryServiceConfig2 failed".
void query_service_config2(DWORD info_level, const std::wstring& service_name,
                           platform::scm::ServiceConfig2& info);

// The record of one service without its state and process id. Raises when
// its configuration cannot be read.
service_entry read_service_entry(const std::wstring& name, const std::wstring& display_name);

std::wstring service_start_type_name(std::uint32_t start_type);
std::wstring service_state_name(std::uint32_t state);
// With the interactive bit 0x100 cleared first.
std::wstring service_type_name(std::uint32_t type);

}  // namespace system_audit
