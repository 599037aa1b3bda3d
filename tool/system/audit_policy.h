// The system audit policy per audit subcategory, over advapi32's Audit* calls.
// The calls are found by name in the loaded "advapi32.dll" at each use; on a
// system without "AuditFree" every operation does nothing (empty lists, query
// 0, set skipped). Failures raise error::win32exception with the Win32 code.
#pragma once

#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/win_types.h"

namespace audit_policy {

class subcategory;

class category {
 public:
  explicit category(const GUID& guid);

  const GUID& guid() const { return guid_; }
  const std::wstring& name() const { return name_; }
  DWORD id() const { return id_; }
  const std::vector<GUID>& subcategory_guids() const { return subcategories_; }

  std::vector<subcategory> subcategories() const;
  // The first subcategory named name (case ignored); ERROR_NOT_FOUND when none.
  subcategory find_subcategory(const std::wstring& name) const;

 private:
  GUID guid_;
  std::wstring name_;
  DWORD id_ = 0;
  std::vector<GUID> subcategories_;
};

class subcategory {
 public:
  subcategory(const category& owner, const GUID& guid);

  const GUID& guid() const { return guid_; }
  const std::wstring& name() const { return name_; }
  const GUID& category_guid() const { return category_; }

  // POLICY_AUDIT_EVENT_SUCCESS (1), POLICY_AUDIT_EVENT_FAILURE (2), ...
  // Both need SeSecurityPrivilege enabled in the caller's token.
  ULONG query() const;
  void set(ULONG auditing_information) const;

 private:
  GUID guid_;
  std::wstring name_;
  GUID category_;
};

class categories {
 public:
  categories();

  const std::vector<GUID>& guids() const { return guids_; }
  // By POLICY_AUDIT_EVENT_TYPE id (1 is logon/logoff).
  category category_by_id(DWORD id) const;

 private:
  std::vector<GUID> guids_;
};

}  // namespace audit_policy
