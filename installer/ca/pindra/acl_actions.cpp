// The access-control actions: the package's MsiLockPermissionsEx rows,
// applied by the library on systems whose installer does not apply them.
#include <string>
#include <vector>

#include "installer/ca/common/custom_action_data.h"
#include "installer/ca/common/helpers.h"
#include "installer/ca/common/input_checks.h"
#include "installer/ca/common/registry_helper.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/pindra/acl.h"
#include "installer/ca/pindra/export.h"
#include "installer/ca/pindra/lock_permissions.h"
#include "installer/ca/pindra/ownership.h"
#include "installer/ca/pindra/privilege.h"
#include "installer/ca/pindra/removable_files.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/security/sddl.h"
#include "tool/system/codepage.h"
#include "tool/system/system_version.h"

namespace security::process_msi_lock_permissions {

namespace msi = platform::msi;
using Locks = setup::tables::MsiLockPermissionsEx;
using utility::registry_helper::RegistryKeyLocation;

constexpr UINT kPathError = 1926;
constexpr UINT kRegistryError = 1401;
constexpr HRESULT kNotImplemented = static_cast<HRESULT>(0x80004001u);

std::wstring PathsToSetAclActionData(const std::vector<Locks::FileLock>& locks) {
  std::vector<std::wstring> entries;
  for (const auto& lock : locks) {
    setup::CustomActionData entry(L'|', L'=');
    entry.Add(L"Path", lock.path);
    entry.Add(L"Sddl", lock.SDDLText);
    entries.push_back(entry.ToString());
  }
  setup::CustomActionData list(L';', L'*');
  list.AddArray(L"Lock", entries);
  return list.ToString();
}

std::vector<Locks::FileLock> ParsePaths(const std::wstring& text) {
  std::vector<Locks::FileLock> locks;
  for (const auto& element : setup::CustomActionData(text, L';', L'*').GetArray(L"Lock")) {
    const setup::CustomActionData entry(element, L'|', L'=');
    Locks::FileLock lock;
    lock.Table = L"File";
    lock.path = entry.Get(L"Path");
    lock.SDDLText = entry.Get(L"Sddl");
    locks.push_back(lock);
  }
  return locks;
}

std::wstring RegistryKeysToSetAclActionData(const std::vector<Locks::RegistryLock>& locks) {
  std::vector<std::wstring> entries;
  for (const auto& lock : locks) {
    setup::CustomActionData entry(L'|', L'=');
    entry.Add(L"Root", lock.location.root_number());
    entry.Add(L"Key", lock.location.key());
    entry.Add(L"Sddl", lock.SDDLText);
    entries.push_back(entry.ToString());
  }
  setup::CustomActionData list(L';', L'*');
  list.AddArray(L"Lock", entries);
  return list.ToString();
}

std::vector<Locks::RegistryLock> ParseRegistryKeys(const std::wstring& text) {
  std::vector<Locks::RegistryLock> locks;
  for (const auto& element : setup::CustomActionData(text, L';', L'*').GetArray(L"Lock")) {
    const setup::CustomActionData entry(element, L'|', L'=');
    Locks::RegistryLock lock(RegistryKeyLocation(entry.Get(L"Root"), entry.Get(L"Key"), false));
    lock.Table = L"Registry";
    lock.SDDLText = entry.Get(L"Sddl");
    locks.push_back(lock);
  }
  return locks;
}

// The action has nothing to do where the installer applies the table itself.
bool InstallerAppliesLocks(logging::ILog& log) {
  if (!SystemVersionInfo().IsWindows7OrGreater()) return false;
  log.Log(L"This action is not designed for this Operating System! Nothing to do.");
  return true;
}

UINT PostError(msi::MSIHANDLE install, UINT number, DWORD code, const std::wstring& object) {
  const msi::MSIHANDLE record = msi::MsiCreateRecord(3);
  msi::MsiRecordSetStringW(record, 0, L"");
  msi::MsiRecordSetInteger(record, 1, static_cast<int>(number));
  msi::MsiRecordSetStringW(record, 2, ntos(static_cast<std::int32_t>(code)).c_str());
  msi::MsiRecordSetStringW(record, 3, object.c_str());
  msi::MsiProcessMessage(install, msi::INSTALLMESSAGE_ERROR, record);
  msi::MsiCloseHandle(record);
  return number;
}

// Ownership taken with full access, then the lock's group and DACL set on
// one object: 0, or `number` after its error record for `display`.
template <class Ownership, class ObjectAcl, class Object>
UINT ApplyLock(msi::MSIHANDLE install, UINT number, const Object& object,
               const std::wstring& display, const std::wstring& sddl, logging::ILog& log) {
  // A descriptor that does not parse fails the lock before the owner changes.
  {
    platform::security::SecurityDescriptor descriptor;
    if (const DWORD rc = platform::security::ParseSddl(platform::WideToUtf8(sddl), &descriptor);
        rc != 0) {
      setup::LogError(static_cast<DWORD>(setup::CodeFromResult(rc)),
                      L"Error: the descriptor '" + sddl + L"' does not parse,", log);
      return PostError(install, number, static_cast<DWORD>(setup::CodeFromResult(rc)), display);
    }
  }
  {
    Ownership ownership(object, log);
    if (!ownership.TakeOwnershipAndGrantFullAccess())
      return PostError(install, number, ERROR_ACCESS_DENIED, display);
  }
  ObjectAcl acl(object, log);
  if (const DWORD result = acl.SetGroupAndDacl(sddl); result != 0)
    return PostError(install, number, result, display);
  return pindra::kSuccess;
}

// The frame of the deferred lock actions: an immediate call fails, nothing
// is done where the installer applies the table itself, and `apply` runs
// with the privileges it needs; an exception is logged and fails the action.
template <class Apply>
UINT RunDeferredLocks(msi::MSIHANDLE install, const wchar_t* action, Apply apply) {
  setup::Session session(install, action);
  try {
    if (!session.deferred()) {
      session.log.Log(L"This action must only be called as deferred!");
      return pindra::kFailure;
    }
    if (InstallerAppliesLocks(session.log)) return pindra::kSuccess;
    security::RevertiblePrivilege privilege(session.log);
    return apply(session);
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

}  // namespace security::process_msi_lock_permissions

namespace locks = security::process_msi_lock_permissions;

PINDRA_EXPORT UINT ProcessMsiLockPermissions(pindra::MSIHANDLE install) {
  setup::Session session(install, L"ProcessMsiLockPermissions");
  try {
    if (locks::InstallerAppliesLocks(session.log)) return pindra::kSuccess;
    const wchar_t* const kProperties[] = {
        L"MsiLockPermissions_Action_DirectoryAcl", L"MsiLockPermissions_Action_FileAclAction",
        L"MsiLockPermissions_Action_RegistryAcl", L"MsiLockPermissions_Action_ServiceAclAction"};
    std::vector<std::wstring> actions;
    for (const wchar_t* property : kProperties) {
      actions.push_back(session.GetProperty(property));
      if (actions.back().empty())
        throw setup::Exception(setup::kInvalidDataCode,
                               std::wstring(L"The property '") + property + L"' is empty!");
    }
    const setup::tables::MsiLockPermissionsEx table(session);
    if (const auto folders = table.folders(); folders.empty())
      session.log.Log(L"No directories to configure ACL.");
    else
      setup::ScheduleDeferredAction(session, actions[0], locks::PathsToSetAclActionData(folders));
    if (const auto files = table.files(); files.empty())
      session.log.Log(L"No files to configure ACL.");
    else
      setup::ScheduleDeferredAction(session, actions[1], locks::PathsToSetAclActionData(files));
    if (const auto keys = table.registry_keys(); keys.empty())
      session.log.Log(L"No registry keys to configure ACL.");
    else
      setup::ScheduleDeferredAction(session, actions[2],
                                    locks::RegistryKeysToSetAclActionData(keys));
    if (!table.services().empty())
      throw setup::Exception(locks::kNotImplemented, L"Configuring service ACL not implemented!");
    session.log.Log(L"No services to configure ACL.");
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

PINDRA_EXPORT UINT ConfigurePathAclDeferred(pindra::MSIHANDLE install) {
  return locks::RunDeferredLocks(
      install, L"ConfigurePathAclDeferred", [&](setup::Session& session) {
        const auto paths = locks::ParsePaths(session.GetCustomActionData());
        // Every path is checked before the first one changes: a link on the
        // way would hand its target to the package's descriptor.
        for (const auto& lock : paths) utility::CheckLocalPath(lock.path, L"path to lock");
        for (const auto& lock : paths) {
          if (!utility::PathExists(lock.path)) {
            session.log.Log(L"The path \"" + lock.path + L"\" doesn't exist!");
            continue;
          }
          if (const UINT result = locks::ApplyLock<security::FileOwnership, security::PathAcl>(
                  install, locks::kPathError, lock.path, lock.path, lock.SDDLText, session.log);
              result != pindra::kSuccess)
            return result;
        }
        return pindra::kSuccess;
      });
}

PINDRA_EXPORT UINT ConfigureRegistryAclDeferred(pindra::MSIHANDLE install) {
  return locks::RunDeferredLocks(
      install, L"ConfigureRegistryAclDeferred", [&](setup::Session& session) {
        const auto keys = locks::ParseRegistryKeys(session.GetCustomActionData());
        for (const auto& lock : keys) utility::CheckRegistryPath(lock.location);
        for (const auto& lock : keys) {
          const auto& where = lock.location;
          {
            const HKEY key = utility::registry_helper::MakeKeyAccess(0)->Open(
                where.root(), where.key(), where.view());
            if (key == nullptr) {
              session.log.Log(L"The key " + where.display() + L" doesn't exist!");
              continue;
            }
            platform::registry::RegCloseKey(key);
          }
          if (const UINT result =
                  locks::ApplyLock<security::RegistryKeyOwnership, security::RegistryAcl>(
                      install, locks::kRegistryError, where, where.display(), lock.SDDLText,
                      session.log);
              result != pindra::kSuccess)
            return result;
        }
        return pindra::kSuccess;
      });
}

PINDRA_EXPORT UINT ConfigureServiceAclDeferred(pindra::MSIHANDLE install) {
  setup::Session session(install, L"ConfigureServiceAclDeferred");
  session.log.Log(L"Not implemented!");
  return pindra::kFailure;
}
