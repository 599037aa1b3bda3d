// The package's MsiLockPermissionsEx table as the access-control actions
// apply it: rows whose condition holds, resolved in the tables they name,
// kept only for components being installed.
#pragma once

#include <string>
#include <vector>

#include "installer/ca/common/registry_location.h"
#include "installer/ca/common/tables.h"

namespace setup::tables {

class MsiLockPermissionsEx : public Table {
 public:
  struct LockRow {
    virtual ~LockRow() = default;
    std::wstring SDDLText, LockObject, Table;
  };
  struct FileLock : LockRow {
    std::wstring path;
  };
  struct RegistryLock : LockRow {
    explicit RegistryLock(utility::registry_helper::RegistryKeyLocation where)
        : location(std::move(where)) {}
    utility::registry_helper::RegistryKeyLocation location;
  };
  struct ServiceLock : LockRow {
    std::wstring service;
  };

  // Throws setup::Exception for a missing table, a bad condition, an unknown
  // Table value or an unknown registry root.
  explicit MsiLockPermissionsEx(Session& session);

  std::vector<FileLock> folders() const { return folders_; }
  std::vector<FileLock> files() const { return files_; }
  std::vector<RegistryLock> registry_keys() const { return registry_keys_; }
  std::vector<ServiceLock> services() const { return services_; }

 private:
  bool EvaluatesToTrue(const std::wstring& condition, const std::wstring& key);
  static bool BeingInstalled(MSIHANDLE install, const std::wstring& component);

  Session& session_;
  std::vector<FileLock> folders_;
  std::vector<FileLock> files_;
  std::vector<RegistryLock> registry_keys_;
  std::vector<ServiceLock> services_;
};

// The ServiceInstall table's key, service name and component.
class ServiceInstall : public Table {
 public:
  struct Entry {
    std::wstring ServiceInstall, Name, Component_;
  };
  ServiceInstall(Session& session, const Filter& condition = {});
  std::vector<Entry> entries;
};

}  // namespace setup::tables
