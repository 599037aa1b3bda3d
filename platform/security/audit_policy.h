// The system audit policy per subcategory (the advapi32 Audit* calls): the nine
// categories by POLICY_AUDIT_EVENT_TYPE id with the system's names, each with
// its subcategories. GUIDs are name-based GUIDs of ours, stable across hosts.
// Values live in HKLM\SYSTEM\VeltaHost\AuditPolicy (one REG_DWORD per
// subcategory GUID), shared by every process of the host root. Querying and
// setting need SeSecurityPrivilege enabled in the caller's token.
#pragma once

#include <string_view>

#include "platform/base/guid.h"
#include "platform/base/win_types.h"

namespace platform::security {

using POLICY_AUDIT_EVENT_TYPE = DWORD;
inline constexpr POLICY_AUDIT_EVENT_TYPE AuditCategorySystem = 0;
inline constexpr POLICY_AUDIT_EVENT_TYPE AuditCategoryLogon = 1;
inline constexpr POLICY_AUDIT_EVENT_TYPE AuditCategoryObjectAccess = 2;
inline constexpr POLICY_AUDIT_EVENT_TYPE AuditCategoryPrivilegeUse = 3;
inline constexpr POLICY_AUDIT_EVENT_TYPE AuditCategoryDetailedTracking = 4;
inline constexpr POLICY_AUDIT_EVENT_TYPE AuditCategoryPolicyChange = 5;
inline constexpr POLICY_AUDIT_EVENT_TYPE AuditCategoryAccountManagement = 6;
inline constexpr POLICY_AUDIT_EVENT_TYPE AuditCategoryDirectoryServiceAccess = 7;
inline constexpr POLICY_AUDIT_EVENT_TYPE AuditCategoryAccountLogon = 8;

inline constexpr ULONG POLICY_AUDIT_EVENT_UNCHANGED = 0;
inline constexpr ULONG POLICY_AUDIT_EVENT_SUCCESS = 1;
inline constexpr ULONG POLICY_AUDIT_EVENT_FAILURE = 2;
inline constexpr ULONG POLICY_AUDIT_EVENT_NONE = 4;

struct AUDIT_POLICY_INFORMATION {
  GUID AuditSubCategoryGuid;
  ULONG AuditingInformation;
  GUID AuditCategoryGuid;
};
static_assert(sizeof(AUDIT_POLICY_INFORMATION) == 36);

// Each returns TRUE, or FALSE with the last error: ERROR_INVALID_PARAMETER for
// a null argument or unknown id, ERROR_FILE_NOT_FOUND for an unknown GUID,
// ERROR_PRIVILEGE_NOT_HELD (1314) for a query or set without SeSecurityPrivilege.
// Buffers returned are freed with AuditFree.
BOOLEAN AuditEnumerateCategories(GUID** categories, ULONG* count);
BOOLEAN AuditEnumerateSubCategories(const GUID* category, BOOLEAN all, GUID** subcategories,
                                    ULONG* count);
BOOLEAN AuditLookupCategoryGuidFromCategoryId(POLICY_AUDIT_EVENT_TYPE id, GUID* category);
BOOLEAN AuditLookupCategoryIdFromCategoryGuid(const GUID* category, POLICY_AUDIT_EVENT_TYPE* id);
BOOLEAN AuditLookupCategoryNameW(const GUID* category, wchar_t** name);
BOOLEAN AuditLookupSubCategoryNameW(const GUID* subcategory, wchar_t** name);
BOOLEAN AuditQuerySystemPolicy(const GUID* subcategories, ULONG count,
                               AUDIT_POLICY_INFORMATION** policy);
// Each entry's value: the success and failure bits are set as given, both
// cleared by POLICY_AUDIT_EVENT_NONE, left alone by POLICY_AUDIT_EVENT_UNCHANGED;
// other bits give ERROR_INVALID_PARAMETER.
// All entries are checked before any is written.
BOOLEAN AuditSetSystemPolicy(const AUDIT_POLICY_INFORMATION* policy, ULONG count);
void AuditFree(void* buffer);

}  // namespace platform::security
