/*
 * Carries out the service manager's database calls on handles that hold only a name and a set of
 * rights. OpenSCManager and OpenService check the caller and record the rights in the handle;
 * later calls test those recorded rights and do not look at the caller's token again. No service
 * record is cached between calls: state comes from the store functions in detail, and run state
 * from EffectiveStatus. Deleting a running service only marks it, and a later open, create or
 * enumeration removes it once it has stopped. Tests can arm one-shot failures that selected calls
 * return in place of their work.
 */
#include "platform/scm/service_database.h"

#include <algorithm>
#include <atomic>

#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/scm/service_store.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"

namespace platform::scm {

namespace {

// Zero means nothing is armed, so ERROR_SUCCESS cannot be injected.
std::atomic<DWORD> fail_next_open{0};
// Indexed by the numeric value of ScmCall with no bounds check, so a new enumerator of 5 or more
// needs a longer array.
std::atomic<DWORD> fail_next_call[5] = {0, 0, 0, 0, 0};

DWORD InjectedFailure(testing::ScmCall call) {
  // The exchange reads and clears the slot in one step, so of several racing threads exactly one
  // gets the armed code and the rest see 0.
  return fail_next_call[static_cast<int>(call)].exchange(0);
}

// Who may open the manager itself: every user connects, enumerates and queries
// the lock; the rest needs LocalSystem or Administrators. The caller is the
// thread's impersonation token when it has one, as on Windows.
DWORD CheckManagerAccess(DWORD access) {
  constexpr DWORD kUserRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                                SC_MANAGER_QUERY_LOCK_STATUS | security::READ_CONTROL;
  // A request made up only of user rights succeeds without opening a token: connect plus enumerate
  // leaves no bits after the mask. One bit outside them sends the whole request through the access
  // check.
  if ((access & ~kUserRights) == 0) return ERROR_SUCCESS;
  security::Token token;
  if (DWORD rc = security::OpenCallerToken(security::TOKEN_QUERY, &token);
      rc != ERROR_SUCCESS) {
    return rc;
  }
  // This descriptor is fixed in code and not read from the store, so changing a service's security
  // does not alter who may open the manager.
  security::SecurityDescriptor sd;
  sd.dacl = std::vector<security::Ace>{
      {security::ACCESS_ALLOWED_ACE_TYPE, 0, SC_MANAGER_ALL_ACCESS, security::LocalSystemSid()},
      {security::ACCESS_ALLOWED_ACE_TYPE, 0, SC_MANAGER_ALL_ACCESS,
       security::BuiltinAdministratorsSid()},
      {security::ACCESS_ALLOWED_ACE_TYPE, 0, kUserRights, security::AuthenticatedUsersSid()},
  };
  static const security::GenericMapping kMapping{
      security::READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS,
      security::READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG,
      security::READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK, SC_MANAGER_ALL_ACCESS};
  DWORD granted = 0;
  return security::AccessCheck(sd, token, access, kMapping, &granted);
}

bool IsStopped(std::wstring_view name) {
  return detail::EffectiveStatus(name).status.dwCurrentState == SERVICE_STOPPED;
}

// A service marked for delete goes once it has stopped.
bool RemoveIfMarkedAndStopped(const detail::ServiceRecord& record) {
  // A finished delete depends on a later caller coming by, so even an open or an enumeration can
  // write to the store. True tells the caller to treat the record it holds as gone.
  if (!record.marked_for_delete || !IsStopped(record.name)) return false;
  detail::RemoveServiceKey(record.name);
  return true;
}

// Bytes the string takes on Windows, terminator included: "abc" gives (3 + 1) * 2 = 8 and an empty
// string 2. size() would not do, since a wchar_t on Linux holds a character that may need two
// UTF-16 units.
std::size_t WideBytes(const std::wstring& text) {
  return (Utf16Length(text) + 1) * 2;
}

}  // namespace

// A null or empty machine or database name means the local one. The manager handle is written only
// on success.
DWORD OpenSCManager(const wchar_t* machine_name, const wchar_t* database_name, DWORD access,
                    ScManager* manager) {
  if (DWORD code = fail_next_open.exchange(0); code != 0) return code;
  if (machine_name != nullptr && *machine_name != 0) {
    std::wstring_view machine = machine_name;
    // The leading backslashes are optional, so \\HOST and HOST compare alike. Only names for this
    // machine get past the test below.
    if (machine.substr(0, 2) == L"\\\\") machine.remove_prefix(2);
    if (!EqualsNoCase(machine, GetComputerName()) && machine != L"." &&
        !EqualsNoCase(machine, L"localhost")) {
      return RPC_S_SERVER_UNAVAILABLE;
    }
  }
  if (database_name != nullptr && *database_name != 0 &&
      !EqualsNoCase(database_name, L"ServicesActive")) {
    return ERROR_INVALID_NAME;
  }
  if (access == 0) access = SC_MANAGER_CONNECT;
  if (DWORD rc = CheckManagerAccess(access); rc != ERROR_SUCCESS) return rc;
  // Connect is added after the check without widening anything, because it is among the rights
  // every user is granted.
  manager->access = access | SC_MANAGER_CONNECT;
  return ERROR_SUCCESS;
}

DWORD OpenService(const ScManager& manager, std::wstring_view service_name, DWORD access,
                  ScService* service) {
  if (DWORD code = InjectedFailure(testing::ScmCall::kOpenService); code != 0) return code;
  if (!manager.valid()) return ERROR_INVALID_HANDLE;
  if (!detail::ValidServiceName(service_name)) return ERROR_INVALID_NAME;
  auto record = detail::ReadService(service_name);
  // The order decides the error: a marked service that has stopped is removed here and reads as
  // nonexistent, while one still running falls through to the marked-for-delete answer below.
  if (!record || RemoveIfMarkedAndStopped(*record)) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (record->marked_for_delete) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (DWORD rc = detail::CheckServiceAccess(record->name, access); rc != ERROR_SUCCESS) return rc;
  // The handle keeps the name from the stored record, not the caller's spelling, and later calls
  // look the service up by it.
  service->name = record->name;
  service->access = access;
  return ERROR_SUCCESS;
}

DWORD CreateService(const ScManager& manager, std::wstring_view service_name,
                    const QueryServiceConfigW& config, bool replace) {
  if (!manager.valid()) return ERROR_INVALID_HANDLE;
  if (!(manager.access & SC_MANAGER_CREATE_SERVICE)) return ERROR_ACCESS_DENIED;
  if (!detail::ValidServiceName(service_name)) return ERROR_INVALID_NAME;
  auto existing = detail::ReadService(service_name);
  // Clearing the record makes the rest of the function treat the name as new, so the service does
  // not fail as existing and gets a default descriptor.
  if (existing && RemoveIfMarkedAndStopped(*existing)) existing.reset();
  if (existing && existing->marked_for_delete) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (existing && !replace) return ERROR_SERVICE_EXISTS;
  std::wstring name = existing ? existing->name : std::wstring(service_name);
  if (DWORD rc = detail::WriteServiceConfig(name, config); rc != ERROR_SUCCESS) return rc;
  // Only a new service gets the default descriptor. Replacing one rewrites its configuration and
  // leaves the security set on it alone.
  if (!existing) return detail::WriteServiceSecurity(name, detail::DefaultServiceSecurity());
  return ERROR_SUCCESS;
}

DWORD CreateService(const ScManager& manager, std::wstring_view service_name,
                    const QueryServiceConfigW& config, DWORD access, ScService* service) {
  // Replace is false, so a name already in use fails with ERROR_SERVICE_EXISTS and the service
  // handle stays unwritten.
  if (DWORD rc = CreateService(manager, service_name, config, false); rc != ERROR_SUCCESS)
    return rc;
  service->name = std::wstring(service_name);
  service->access = access;
  return ERROR_SUCCESS;
}

DWORD DeleteService(const ScService& service) {
  if (!service.valid()) return ERROR_INVALID_HANDLE;
  if (!(service.access & security::DELETE)) return ERROR_ACCESS_DENIED;
  auto record = detail::ReadService(service.name);
  // A missing key gets the same answer as a marked one: the handle may outlive the service, whose
  // delete was completed through another call.
  if (!record || record->marked_for_delete) return ERROR_SERVICE_MARKED_FOR_DELETE;
  // A stopped service goes at once. Otherwise only the flag is set, its process keeps running, and
  // RemoveIfMarkedAndStopped finishes the job later.
  if (IsStopped(record->name)) return detail::RemoveServiceKey(record->name);
  return detail::SetServiceValue(record->name, L"DeleteFlag", 1);
}

DWORD QueryServiceConfig(const ScService& service, QueryServiceConfigW* config) {
  if (!service.valid()) return ERROR_INVALID_HANDLE;
  if (!(service.access & SERVICE_QUERY_CONFIG)) return ERROR_ACCESS_DENIED;
  auto record = detail::ReadService(service.name);
  if (!record) return ERROR_SERVICE_MARKED_FOR_DELETE;
  *config = std::move(record->config);
  return ERROR_SUCCESS;
}

DWORD QueryServiceConfig(const ScService& service, QueryServiceConfigW* config, DWORD buffer_size,
                         DWORD* bytes_needed) {
  // Read into a local first, so that a buffer too small leaves the caller's config untouched.
  QueryServiceConfigW read;
  if (DWORD rc = QueryServiceConfig(service, &read); rc != ERROR_SUCCESS) return rc;
  // QUERY_SERVICE_CONFIGW on 64-bit Windows, then its strings; the dependency
  // list is a double-null-terminated string.
  std::size_t needed = 64 + WideBytes(read.lpBinaryPathName) + WideBytes(read.lpLoadOrderGroup) +
                       WideBytes(read.lpServiceStartName) + WideBytes(read.lpDisplayName) + 2;
  // Each dependency brings its own terminator, and the 2 already added above ends the list: "A"
  // and "BC" take 4 + 6 + 2 = 12 bytes.
  for (const auto& dependency : read.lpDependencies) needed += WideBytes(dependency);
  // An empty list still needs both nulls, so it takes 2 + 2 = 4 bytes.
  if (read.lpDependencies.empty()) needed += 2;
  *bytes_needed = static_cast<DWORD>(needed);
  // The size has been stored by now whether or not the buffer fits, so bytes_needed must not be
  // null.
  if (buffer_size < needed) return ERROR_INSUFFICIENT_BUFFER;
  *config = std::move(read);
  return ERROR_SUCCESS;
}

DWORD QueryServiceConfig2(const ScService& service, DWORD info_level, ServiceConfig2* info) {
  if (DWORD code = InjectedFailure(testing::ScmCall::kQueryServiceConfig2); code != 0) return code;
  if (!service.valid()) return ERROR_INVALID_HANDLE;
  if (!(service.access & SERVICE_QUERY_CONFIG)) return ERROR_ACCESS_DENIED;
  if (info_level != SERVICE_CONFIG_DESCRIPTION &&
      info_level != SERVICE_CONFIG_DELAYED_AUTO_START_INFO &&
      info_level != SERVICE_CONFIG_LAUNCH_PROTECTED) {
    return ERROR_INVALID_LEVEL;
  }
  auto record = detail::ReadService(service.name);
  if (!record) return ERROR_SERVICE_MARKED_FOR_DELETE;
  // All three fields are filled whichever valid level was asked for.
  info->description = record->description;
  info->delayed_auto_start = record->delayed_auto_start;
  info->launch_protected = record->launch_protected;
  return ERROR_SUCCESS;
}

DWORD ChangeServiceConfig(const ScService& service, DWORD service_type, DWORD start_type,
                          DWORD error_control, const wchar_t* binary_path_name,
                          const wchar_t* load_order_group,
                          const std::vector<std::wstring>* dependencies,
                          const wchar_t* service_start_name, const wchar_t* display_name) {
  if (!service.valid()) return ERROR_INVALID_HANDLE;
  if (!(service.access & SERVICE_CHANGE_CONFIG)) return ERROR_ACCESS_DENIED;
  auto record = detail::ReadService(service.name);
  if (!record) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (record->marked_for_delete) return ERROR_SERVICE_MARKED_FOR_DELETE;
  // A reference into the local record: the edits below reach the store only through the final
  // write, so a refused start type leaves the service as it was.
  QueryServiceConfigW& config = record->config;
  if (service_type != SERVICE_NO_CHANGE) config.dwServiceType = service_type;
  if (start_type != SERVICE_NO_CHANGE) {
    // Tested only inside this branch because SERVICE_NO_CHANGE is itself larger than
    // SERVICE_DISABLED and would be refused.
    if (start_type > SERVICE_DISABLED) return ERROR_INVALID_PARAMETER;
    config.dwStartType = start_type;
  }
  if (error_control != SERVICE_NO_CHANGE) config.dwErrorControl = error_control;
  // For the pointer arguments null means keep. An empty string or an empty dependency list is a
  // real value and clears the field.
  if (binary_path_name != nullptr) config.lpBinaryPathName = binary_path_name;
  if (load_order_group != nullptr) config.lpLoadOrderGroup = load_order_group;
  if (dependencies != nullptr) config.lpDependencies = *dependencies;
  if (service_start_name != nullptr) config.lpServiceStartName = service_start_name;
  if (display_name != nullptr) config.lpDisplayName = display_name;
  return detail::WriteServiceConfig(record->name, config);
}

DWORD ChangeServiceConfig2(const ScService& service, DWORD info_level, const ServiceConfig2& info) {
  if (!service.valid()) return ERROR_INVALID_HANDLE;
  if (!(service.access & SERVICE_CHANGE_CONFIG)) return ERROR_ACCESS_DENIED;
  // Each level stores one value from its own field of info; the other fields are ignored.
  switch (info_level) {
    case SERVICE_CONFIG_DESCRIPTION:
      return detail::SetServiceText(service.name, L"Description", info.description);
    case SERVICE_CONFIG_DELAYED_AUTO_START_INFO:
      return detail::SetServiceValue(service.name, L"DelayedAutostart",
                                     info.delayed_auto_start ? 1 : 0);
    case SERVICE_CONFIG_LAUNCH_PROTECTED:
      // Protected services came with Windows 8.1.
      if (!IsVersionAtLeast(6, 3)) return ERROR_INVALID_LEVEL;
      if (info.launch_protected > SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT)
        return ERROR_INVALID_PARAMETER;
      return detail::SetServiceValue(service.name, L"LaunchProtected", info.launch_protected);
    default:
      return ERROR_INVALID_LEVEL;
  }
}

DWORD QueryServiceStatusEx(const ScService& service, ServiceStatusProcess* status) {
  if (DWORD code = InjectedFailure(testing::ScmCall::kQueryServiceStatus); code != 0) return code;
  if (!service.valid()) return ERROR_INVALID_HANDLE;
  if (!(service.access & SERVICE_QUERY_STATUS)) return ERROR_ACCESS_DENIED;
  auto record = detail::ReadService(service.name);
  if (!record) return ERROR_SERVICE_MARKED_FOR_DELETE;
  detail::StatusRecord run = detail::EffectiveStatus(record->name);
  // Fills only the base part from the run state. The type is set afterwards from the
  // configuration, since this assignment would overwrite it.
  static_cast<ServiceStatus&>(*status) = run.status;
  status->dwServiceType = record->config.dwServiceType;
  status->dwProcessId = run.pid;
  status->dwServiceFlags = run.service_flags;
  return ERROR_SUCCESS;
}

DWORD QueryServiceStatusEx(const ScService& service, ServiceStatusProcess* status,
                           DWORD buffer_size, DWORD* bytes_needed) {
  // The size is tested before the handle, so a short buffer is reported even for an invalid handle
  // and does not use up an injected failure.
  if (buffer_size < kServiceStatusProcessBytes) {
    if (bytes_needed) *bytes_needed = kServiceStatusProcessBytes;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  const DWORD rc = QueryServiceStatusEx(service, status);
  // The plain form returns this code only when a test injected it; the size is then filled in as
  // for a real short buffer.
  if (rc == ERROR_INSUFFICIENT_BUFFER && bytes_needed) *bytes_needed = kServiceStatusProcessBytes;
  return rc;
}

DWORD QueryServiceStatus(const ScService& service, ServiceStatus* status) {
  // Goes through the Ex form to share its checks and injected failure, then keeps only the base
  // part.
  ServiceStatusProcess full;
  if (DWORD rc = QueryServiceStatusEx(service, &full); rc != ERROR_SUCCESS) return rc;
  *status = full;
  return ERROR_SUCCESS;
}

DWORD EnumServicesStatusEx(const ScManager& manager, DWORD service_type, DWORD service_state,
                           std::vector<EnumServiceStatusProcessW>* services) {
  if (!manager.valid()) return ERROR_INVALID_HANDLE;
  if (!(manager.access & SC_MANAGER_ENUMERATE_SERVICE)) return ERROR_ACCESS_DENIED;
  if (service_type == 0 || (service_type & ~SERVICE_TYPE_ALL) != 0 || service_state == 0 ||
      service_state > SERVICE_STATE_ALL) {
    return ERROR_INVALID_PARAMETER;
  }
  // Cleared only after the arguments pass, so a refused call leaves the caller's list alone.
  services->clear();
  for (const std::wstring& name : detail::ListServices()) {
    auto record = detail::ReadService(name);
    // The names were listed beforehand, so a service may have gone by the time it is read; it is
    // skipped without failing the enumeration.
    if (!record || RemoveIfMarkedAndStopped(*record)) continue;
    if (!(record->config.dwServiceType & service_type)) continue;
    detail::StatusRecord run = detail::EffectiveStatus(record->name);
    bool active = run.status.dwCurrentState != SERVICE_STOPPED;
    // Every state but stopped counts as active, the pending and paused ones included.
    if (!(service_state & (active ? SERVICE_ACTIVE : SERVICE_INACTIVE))) continue;
    EnumServiceStatusProcessW entry;
    entry.lpServiceName = record->name;
    entry.lpDisplayName =
        record->config.lpDisplayName.empty() ? record->name : record->config.lpDisplayName;
    static_cast<ServiceStatus&>(entry.status) = run.status;
    entry.status.dwServiceType = record->config.dwServiceType;
    entry.status.dwProcessId = run.pid;
    entry.status.dwServiceFlags = run.service_flags;
    services->push_back(std::move(entry));
  }
  return ERROR_SUCCESS;
}

DWORD QueryServiceObjectSecurity(const ScService& service, DWORD security_information,
                                 std::vector<BYTE>* descriptor) {
  if (!service.valid()) return ERROR_INVALID_HANDLE;
  if (!(service.access & security::READ_CONTROL)) return ERROR_ACCESS_DENIED;
  // Asking for the SACL refuses the whole call, even when other parts are asked for with it.
  if (security_information & security::SACL_SECURITY_INFORMATION) return ERROR_PRIVILEGE_NOT_HELD;
  if (!detail::ReadService(service.name)) return ERROR_SERVICE_MARKED_FOR_DELETE;
  security::SecurityDescriptor full = detail::ReadServiceSecurity(service.name);
  // Only the requested parts are copied over; the rest keep the defaults of an empty descriptor.
  security::SecurityDescriptor part;
  if (security_information & security::OWNER_SECURITY_INFORMATION) part.owner = full.owner;
  if (security_information & security::GROUP_SECURITY_INFORMATION) part.group = full.group;
  if (security_information & security::DACL_SECURITY_INFORMATION) part.dacl = full.dacl;
  *descriptor = security::ToSelfRelative(part);
  return ERROR_SUCCESS;
}

DWORD SetServiceObjectSecurity(const ScService& service, DWORD security_information,
                               const std::vector<BYTE>& descriptor) {
  if (!service.valid()) return ERROR_INVALID_HANDLE;
  if (security_information & security::SACL_SECURITY_INFORMATION) return ERROR_PRIVILEGE_NOT_HELD;
  // The DACL needs WRITE_DAC, and the owner or group WRITE_OWNER; a request for both kinds needs
  // both rights.
  if ((security_information & security::DACL_SECURITY_INFORMATION) &&
      !(service.access & security::WRITE_DAC)) {
    return ERROR_ACCESS_DENIED;
  }
  if ((security_information &
       (security::OWNER_SECURITY_INFORMATION | security::GROUP_SECURITY_INFORMATION)) &&
      !(service.access & security::WRITE_OWNER)) {
    return ERROR_ACCESS_DENIED;
  }
  security::SecurityDescriptor given;
  if (DWORD rc = security::FromSelfRelative(descriptor.data(), descriptor.size(), &given);
      rc != ERROR_SUCCESS) {
    return rc;
  }
  if (!detail::ReadService(service.name)) return ERROR_SERVICE_MARKED_FOR_DELETE;
  // Starts from the stored descriptor and replaces only the named parts, so that setting a DACL
  // does not drop the owner and group.
  security::SecurityDescriptor stored = detail::ReadServiceSecurity(service.name);
  if (security_information & security::OWNER_SECURITY_INFORMATION) stored.owner = given.owner;
  if (security_information & security::GROUP_SECURITY_INFORMATION) stored.group = given.group;
  if (security_information & security::DACL_SECURITY_INFORMATION) stored.dacl = given.dacl;
  return detail::WriteServiceSecurity(service.name, stored);
}

namespace detail {
// Gives ControlService, which is defined in another source file, access to the slots private to
// this one.
DWORD TakeInjectedFailure(testing::ScmCall call) {
  return InjectedFailure(call);
}
}  // namespace detail

namespace testing {
// Arming again replaces a code not yet taken, and 0 disarms.
void FailNextOpenSCManager(DWORD code) {
  fail_next_open = code;
}
void FailNextCall(ScmCall call, DWORD code) {
  fail_next_call[static_cast<int>(call)] = code;
}
}  // namespace testing

}  // namespace platform::scm
