#include "platform/security/audit_policy.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"

namespace platform::security {

namespace {

constexpr GUID kAuditNamespace{
    0x2b6f0c51u, 0x8d3e, 0x5a14, {0xb7, 0x0e, 0x41, 0x93, 0xc2, 0x5d, 0x6a, 0x08}};
constexpr wchar_t kPolicyKey[] = L"SYSTEM\\VeltaHost\\AuditPolicy";

struct Subcategory {
  const wchar_t* name;
  ULONG initial;  // the policy of a fresh host
};
struct Category {
  const wchar_t* name;
  std::vector<Subcategory> subcategories;
};

// The categories in POLICY_AUDIT_EVENT_TYPE order with their subcategories in
// the order the system lists them. A fresh host audits successful logons,
// as Windows does out of the box.
const std::vector<Category>& Categories() {
  static const std::vector<Category> categories = {
      {L"System",
       {{L"Security State Change", 1},
        {L"Security System Extension", 0},
        {L"System Integrity", 3},
        {L"IPsec Driver", 0},
        {L"Other System Events", 3}}},
      {L"Logon/Logoff",
       {{L"Logon", 1},
        {L"Logoff", 1},
        {L"Account Lockout", 1},
        {L"IPsec Main Mode", 0},
        {L"IPsec Quick Mode", 0},
        {L"IPsec Extended Mode", 0},
        {L"Special Logon", 1},
        {L"Other Logon/Logoff Events", 0},
        {L"Network Policy Server", 3},
        {L"User / Device Claims", 0},
        {L"Group Membership", 0}}},
      {L"Object Access",
       {{L"File System", 0},
        {L"Registry", 0},
        {L"Kernel Object", 0},
        {L"SAM", 0},
        {L"Certification Services", 0},
        {L"Application Generated", 0},
        {L"Handle Manipulation", 0},
        {L"File Share", 0},
        {L"Filtering Platform Packet Drop", 0},
        {L"Filtering Platform Connection", 0},
        {L"Other Object Access Events", 0},
        {L"Detailed File Share", 0},
        {L"Removable Storage", 0},
        {L"Central Policy Staging", 0}}},
      {L"Privilege Use",
       {{L"Sensitive Privilege Use", 0},
        {L"Non Sensitive Privilege Use", 0},
        {L"Other Privilege Use Events", 0}}},
      {L"Detailed Tracking",
       {{L"Process Creation", 0},
        {L"Process Termination", 0},
        {L"DPAPI Activity", 0},
        {L"RPC Events", 0},
        {L"Plug and Play Events", 0},
        {L"Token Right Adjusted Events", 0}}},
      {L"Policy Change",
       {{L"Audit Policy Change", 1},
        {L"Authentication Policy Change", 1},
        {L"Authorization Policy Change", 0},
        {L"MPSSVC Rule-Level Policy Change", 0},
        {L"Filtering Platform Policy Change", 0},
        {L"Other Policy Change Events", 0}}},
      {L"Account Management",
       {{L"User Account Management", 1},
        {L"Computer Account Management", 0},
        {L"Security Group Management", 1},
        {L"Distribution Group Management", 0},
        {L"Application Group Management", 0},
        {L"Other Account Management Events", 0}}},
      {L"DS Access",
       {{L"Directory Service Access", 0},
        {L"Directory Service Changes", 0},
        {L"Directory Service Replication", 0},
        {L"Detailed Directory Service Replication", 0}}},
      {L"Account Logon",
       {{L"Credential Validation", 0},
        {L"Kerberos Service Ticket Operations", 0},
        {L"Other Account Logon Events", 0},
        {L"Kerberos Authentication Service", 0}}},
  };
  return categories;
}

GUID CategoryGuid(std::size_t index) {
  return NameBasedGuid(kAuditNamespace, "category:" + WideToUtf8(Categories()[index].name));
}

GUID SubcategoryGuid(std::size_t category, std::size_t index) {
  return NameBasedGuid(
      kAuditNamespace,
      "subcategory:" + WideToUtf8(Categories()[category].subcategories[index].name));
}

std::optional<std::size_t> FindCategory(const GUID& guid) {
  for (std::size_t i = 0; i < Categories().size(); ++i)
    if (CategoryGuid(i) == guid) return i;
  return std::nullopt;
}

struct SubcategoryIndex {
  std::size_t category, index;
};
std::optional<SubcategoryIndex> FindSubcategory(const GUID& guid) {
  for (std::size_t c = 0; c < Categories().size(); ++c)
    for (std::size_t s = 0; s < Categories()[c].subcategories.size(); ++s)
      if (SubcategoryGuid(c, s) == guid) return SubcategoryIndex{c, s};
  return std::nullopt;
}

BOOLEAN Fail(DWORD code) {
  SetLastError(code);
  return 0;
}

BOOLEAN Succeed() {
  SetLastError(ERROR_SUCCESS);
  return 1;
}

// A buffer the caller frees with AuditFree.
template <class T>
T* Allocate(std::size_t count) {
  return static_cast<T*>(std::calloc(count ? count : 1, sizeof(T)));
}

wchar_t* CopyText(const wchar_t* text) {
  const std::size_t length = std::wcslen(text);
  wchar_t* out = Allocate<wchar_t>(length + 1);
  if (out) std::wmemcpy(out, text, length + 1);
  return out;
}

ULONG StoredPolicy(HKEY key, const SubcategoryIndex& at) {
  DWORD value = 0;
  if (key && registry::QueryDwordValue(key, FormatGuid(SubcategoryGuid(at.category, at.index)),
                                       &value) == ERROR_SUCCESS)
    return value;
  return Categories()[at.category].subcategories[at.index].initial;
}

}  // namespace

BOOLEAN AuditEnumerateCategories(GUID** categories, ULONG* count) {
  if (!categories || !count) return Fail(ERROR_INVALID_PARAMETER);
  GUID* out = Allocate<GUID>(Categories().size());
  if (!out) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  for (std::size_t i = 0; i < Categories().size(); ++i) out[i] = CategoryGuid(i);
  *categories = out;
  *count = static_cast<ULONG>(Categories().size());
  return Succeed();
}

BOOLEAN AuditEnumerateSubCategories(const GUID* category, BOOLEAN all, GUID** subcategories,
                                    ULONG* count) {
  if (!subcategories || !count || (!category && !all)) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<GUID> found;
  for (std::size_t c = 0; c < Categories().size(); ++c) {
    if (category && CategoryGuid(c) != *category) continue;
    for (std::size_t s = 0; s < Categories()[c].subcategories.size(); ++s)
      found.push_back(SubcategoryGuid(c, s));
  }
  if (category && found.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  GUID* out = Allocate<GUID>(found.size());
  if (!out) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::copy(found.begin(), found.end(), out);
  *subcategories = out;
  *count = static_cast<ULONG>(found.size());
  return Succeed();
}

BOOLEAN AuditLookupCategoryGuidFromCategoryId(POLICY_AUDIT_EVENT_TYPE id, GUID* category) {
  if (!category || id >= Categories().size()) return Fail(ERROR_INVALID_PARAMETER);
  *category = CategoryGuid(id);
  return Succeed();
}

BOOLEAN AuditLookupCategoryIdFromCategoryGuid(const GUID* category, POLICY_AUDIT_EVENT_TYPE* id) {
  if (!category || !id) return Fail(ERROR_INVALID_PARAMETER);
  const auto index = FindCategory(*category);
  if (!index) return Fail(ERROR_INVALID_PARAMETER);
  *id = static_cast<POLICY_AUDIT_EVENT_TYPE>(*index);
  return Succeed();
}

BOOLEAN AuditLookupCategoryNameW(const GUID* category, wchar_t** name) {
  if (!category || !name) return Fail(ERROR_INVALID_PARAMETER);
  const auto index = FindCategory(*category);
  if (!index) return Fail(ERROR_FILE_NOT_FOUND);
  *name = CopyText(Categories()[*index].name);
  return *name ? Succeed() : Fail(ERROR_NOT_ENOUGH_MEMORY);
}

BOOLEAN AuditLookupSubCategoryNameW(const GUID* subcategory, wchar_t** name) {
  if (!subcategory || !name) return Fail(ERROR_INVALID_PARAMETER);
  const auto at = FindSubcategory(*subcategory);
  if (!at) return Fail(ERROR_FILE_NOT_FOUND);
  *name = CopyText(Categories()[at->category].subcategories[at->index].name);
  return *name ? Succeed() : Fail(ERROR_NOT_ENOUGH_MEMORY);
}

BOOLEAN AuditQuerySystemPolicy(const GUID* subcategories, ULONG count,
                               AUDIT_POLICY_INFORMATION** policy) {
  if (!subcategories || !policy || count == 0) return Fail(ERROR_INVALID_PARAMETER);
  if (!CallerHasPrivilegeEnabled(L"SeSecurityPrivilege")) return Fail(ERROR_PRIVILEGE_NOT_HELD);
  std::vector<SubcategoryIndex> found;
  for (ULONG i = 0; i < count; ++i) {
    const auto at = FindSubcategory(subcategories[i]);
    if (!at) return Fail(ERROR_FILE_NOT_FOUND);
    found.push_back(*at);
  }
  HKEY key = nullptr;
  if (registry::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kPolicyKey, 0, registry::KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    key = nullptr;
  auto* out = Allocate<AUDIT_POLICY_INFORMATION>(count);
  if (!out) {
    if (key) registry::RegCloseKey(key);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  for (ULONG i = 0; i < count; ++i) {
    out[i].AuditSubCategoryGuid = subcategories[i];
    out[i].AuditingInformation = StoredPolicy(key, found[i]);
    out[i].AuditCategoryGuid = CategoryGuid(found[i].category);
  }
  if (key) registry::RegCloseKey(key);
  *policy = out;
  return Succeed();
}

BOOLEAN AuditSetSystemPolicy(const AUDIT_POLICY_INFORMATION* policy, ULONG count) {
  if (!policy || count == 0) return Fail(ERROR_INVALID_PARAMETER);
  if (!CallerHasPrivilegeEnabled(L"SeSecurityPrivilege")) return Fail(ERROR_PRIVILEGE_NOT_HELD);
  constexpr ULONG kKnownBits =
      POLICY_AUDIT_EVENT_SUCCESS | POLICY_AUDIT_EVENT_FAILURE | POLICY_AUDIT_EVENT_NONE;
  std::vector<SubcategoryIndex> found;
  for (ULONG i = 0; i < count; ++i) {
    const auto at = FindSubcategory(policy[i].AuditSubCategoryGuid);
    if (!at) return Fail(ERROR_FILE_NOT_FOUND);
    const ULONG value = policy[i].AuditingInformation;
    if ((value & ~kKnownBits) || ((value & POLICY_AUDIT_EVENT_NONE) && (value & 3)))
      return Fail(ERROR_INVALID_PARAMETER);
    found.push_back(*at);
  }
  HKEY key = nullptr;
  if (LONG e = registry::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kPolicyKey, 0, registry::KEY_SET_VALUE,
                                        &key, nullptr))
    return Fail(static_cast<DWORD>(e));
  DWORD error = ERROR_SUCCESS;
  for (ULONG i = 0; i < count && error == ERROR_SUCCESS; ++i) {
    if (policy[i].AuditingInformation == POLICY_AUDIT_EVENT_UNCHANGED) continue;
    const ULONG value = policy[i].AuditingInformation & POLICY_AUDIT_EVENT_NONE
                            ? 0
                            : policy[i].AuditingInformation & 3;
    error = static_cast<DWORD>(registry::SetDwordValue(
        key, FormatGuid(SubcategoryGuid(found[i].category, found[i].index)), value));
  }
  registry::RegCloseKey(key);
  return error == ERROR_SUCCESS ? Succeed() : Fail(error);
}

void AuditFree(void* buffer) {
  std::free(buffer);
}

}  // namespace platform::security
