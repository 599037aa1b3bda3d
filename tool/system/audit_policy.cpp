#include "tool/system/audit_policy.h"

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/module/module.h"
#include "platform/security/audit_policy.h"
#include "tool/system/error.h"

namespace audit_policy {
namespace {

namespace sec = platform::security;

// The audit API as advapi32 exports it; empty when the system has none.
struct AuditApi {
  decltype(&sec::AuditEnumerateCategories) enumerate_categories = nullptr;
  decltype(&sec::AuditEnumerateSubCategories) enumerate_subcategories = nullptr;
  decltype(&sec::AuditLookupCategoryGuidFromCategoryId) guid_from_id = nullptr;
  decltype(&sec::AuditLookupCategoryIdFromCategoryGuid) id_from_guid = nullptr;
  decltype(&sec::AuditLookupCategoryNameW) category_name = nullptr;
  decltype(&sec::AuditLookupSubCategoryNameW) subcategory_name = nullptr;
  decltype(&sec::AuditQuerySystemPolicy) query = nullptr;
  decltype(&sec::AuditSetSystemPolicy) set = nullptr;
  decltype(&sec::AuditFree) free = nullptr;

  bool present() const { return free != nullptr; }
};

template <typename F>
void Resolve(platform::HMODULE module, const char* name, F* out) {
  *out = platform::GetProcAddressAs<F>(module, name);
}

AuditApi LoadAuditApi() {
  AuditApi api;
  platform::HMODULE advapi = platform::GetModuleHandle(L"advapi32.dll");
  if (!advapi || !platform::GetProcAddress(advapi, "AuditFree")) return api;
  Resolve(advapi, "AuditEnumerateCategories", &api.enumerate_categories);
  Resolve(advapi, "AuditEnumerateSubCategories", &api.enumerate_subcategories);
  Resolve(advapi, "AuditLookupCategoryGuidFromCategoryId", &api.guid_from_id);
  Resolve(advapi, "AuditLookupCategoryIdFromCategoryGuid", &api.id_from_guid);
  Resolve(advapi, "AuditLookupCategoryNameW", &api.category_name);
  Resolve(advapi, "AuditLookupSubCategoryNameW", &api.subcategory_name);
  Resolve(advapi, "AuditQuerySystemPolicy", &api.query);
  Resolve(advapi, "AuditSetSystemPolicy", &api.set);
  Resolve(advapi, "AuditFree", &api.free);
  if (!api.enumerate_categories || !api.enumerate_subcategories || !api.guid_from_id ||
      !api.id_from_guid || !api.category_name || !api.subcategory_name || !api.query || !api.set)
    api.free = nullptr;
  return api;
}

[[noreturn]] void RaiseAuditError(const char* what) {
  error::throw_win32_error(platform::GetLastError(), __FILE__, __LINE__, what);
}

// Takes a name the audit API returned and frees its buffer.
std::wstring TakeName(const AuditApi& api, wchar_t* name) {
  std::wstring text = name ? std::wstring(name) : std::wstring();
  if (name) api.free(name);
  return text;
}

std::vector<GUID> TakeGuids(const AuditApi& api, GUID* list, ULONG count) {
  std::vector<GUID> out;
  if (list) {
    out.assign(list, list + count);
    api.free(list);
  }
  return out;
}

}  // namespace

categories::categories() {
  const AuditApi api = LoadAuditApi();
  if (!api.present()) return;
  GUID* list = nullptr;
  ULONG count = 0;
  if (!api.enumerate_categories(&list, &count)) RaiseAuditError("AuditEnumerateCategories failed");
  guids_ = TakeGuids(api, list, count);
}

category categories::category_by_id(DWORD id) const {
  const AuditApi api = LoadAuditApi();
  GUID guid{};
  if (api.present() && !api.guid_from_id(id, &guid))
    RaiseAuditError("AuditLookupCategoryGuidFromCategoryId failed");
  return category(guid);
}

category::category(const GUID& guid) : guid_(guid) {
  const AuditApi api = LoadAuditApi();
  if (!api.present()) return;
  if (!api.id_from_guid(&guid_, &id_))
    RaiseAuditError("AuditLookupCategoryIdFromCategoryGuid failed");
  wchar_t* name = nullptr;
  if (!api.category_name(&guid_, &name)) RaiseAuditError("AuditLookupCategoryNameW failed");
  name_ = TakeName(api, name);
  GUID* list = nullptr;
  ULONG count = 0;
  if (!api.enumerate_subcategories(&guid_, true, &list, &count))
    RaiseAuditError("AuditEnumerateSubCategories failed");
  subcategories_ = TakeGuids(api, list, count);
}

std::vector<subcategory> category::subcategories() const {
  std::vector<subcategory> out;
  out.reserve(subcategories_.size());
  for (const GUID& guid : subcategories_) out.emplace_back(*this, guid);
  return out;
}

subcategory category::find_subcategory(const std::wstring& name) const {
  for (const GUID& guid : subcategories_) {
    subcategory sub(*this, guid);
    if (platform::EqualsNoCase(sub.name(), name)) return sub;
  }
  error::throw_win32_error(ERROR_NOT_FOUND, __FILE__, __LINE__, "sub category was not foud");
}

subcategory::subcategory(const category& owner, const GUID& guid)
    : guid_(guid), category_(owner.guid()) {
  const AuditApi api = LoadAuditApi();
  if (!api.present()) return;
  wchar_t* name = nullptr;
  if (!api.subcategory_name(&guid_, &name)) RaiseAuditError("AuditLookupSubCategoryNameW failed");
  name_ = TakeName(api, name);
}

ULONG subcategory::query() const {
  const AuditApi api = LoadAuditApi();
  if (!api.present()) return 0;
  sec::AUDIT_POLICY_INFORMATION* policy = nullptr;
  if (!api.query(&guid_, 1, &policy)) RaiseAuditError("AuditQuerySystemPolicy failed");
  const ULONG value = policy ? policy->AuditingInformation : 0;
  if (policy) api.free(policy);
  return value;
}

void subcategory::set(ULONG auditing_information) const {
  const AuditApi api = LoadAuditApi();
  if (!api.present()) return;
  const sec::AUDIT_POLICY_INFORMATION policy{guid_, auditing_information, category_};
  if (!api.set(&policy, 1)) RaiseAuditError("AuditSetSystemPolicy failed");
}

}  // namespace audit_policy
