#include "installer/ca/pindra/acl.h"

#include "installer/ca/common/input_checks.h"
#include "installer/ca/common/registry_helper.h"
#include "installer/ca/common/setup.h"
#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/security/file_security.h"
#include "platform/security/sddl.h"

namespace security {

namespace sec = platform::security;
namespace reg = platform::registry;

DWORD Acl::SetGroupAndDacl(const std::wstring& sddl) {
  logging::ScopedLogger log(L"security::Acl::SetGroupAndDacl", log_);
  sec::SecurityDescriptor descriptor;
  if (const DWORD rc = sec::ParseSddl(platform::WideToUtf8(sddl), &descriptor); rc != 0) {
    const auto code = static_cast<DWORD>(setup::CodeFromResult(rc));
    setup::LogError(code, L"Error:", log);
    return code;
  }
  if (descriptor.group) {
    TrySetGroup(*descriptor.group);
  } else {
    setup::LogError(ERROR_INVALID_SECURITY_DESCR,
                    L"Warning: Failed to get group from descriptor '" + sddl + L"'", log);
  }
  // A text without a DACL part stands for an empty DACL here.
  const Dacl dacl = descriptor.dacl ? descriptor.dacl : std::vector<sec::Ace>{};
  const DWORD result = TrySetDacl(dacl);
  if (result == 0)
    log.Log(L"The sd '" + sddl + L"' was successfully applied to " + Describe() + L".");
  return result;
}

void Acl::TrySetGroup(const sec::Sid& group) {
  SetGroup(group);
}

DWORD Acl::TrySetDacl(const Dacl& dacl) {
  return SetDacl(dacl);
}

void PathAcl::SetGroup(const sec::Sid& group) {
  logging::ScopedLogger log(L"security::PathAcl::SetGroup", log_);
  // Looked at again right before the change (see FileOwnership).
  utility::CheckLocalPath(path_, L"path to lock");
  DWORD rc = ERROR_INVALID_PARAMETER;
  if (!path_.empty() && sec::IsValidSid(group))
    rc = sec::SetNamedSecurityInfoW(path_.c_str(), sec::SE_FILE_OBJECT,
                                    sec::GROUP_SECURITY_INFORMATION, nullptr, &group, nullptr);
  if (rc != ERROR_SUCCESS)
    setup::LogError(rc,
                    L"Warning: Failed to set security descriptor group '" +
                        sec::ConvertSidToStringSid(group) + L"' on \"" + path_ + L"\",",
                    log);
}

DWORD PathAcl::SetDacl(const Dacl& dacl) {
  logging::ScopedLogger log(L"security::PathAcl::SetDacl", log_);
  utility::CheckLocalPath(path_, L"path to lock");
  DWORD rc = ERROR_INVALID_PARAMETER;
  if (!path_.empty())
    rc = sec::SetNamedSecurityInfoW(
        path_.c_str(), sec::SE_FILE_OBJECT,
        sec::DACL_SECURITY_INFORMATION | sec::PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
        dacl ? &*dacl : nullptr);
  if (rc != ERROR_SUCCESS) setup::LogError(rc, L"Failed to set ACL on \"" + path_ + L"\",", log);
  return rc;
}

RegistryAcl::RegistryAcl(const utility::registry_helper::RegistryKeyLocation& location,
                         logging::ILog& log)
    : Acl(log), display_(location.display()) {
  key_ = utility::registry_helper::MakeKeyAccess(0)->Open(location.root(), location.key(),
                                                          sec::WRITE_DAC | location.view());
}

RegistryAcl::~RegistryAcl() {
  if (key_) reg::RegCloseKey(key_);
}

void RegistryAcl::SetGroup(const sec::Sid& group) {
  logging::ScopedLogger log(L"security::RegistryAcl::SetGroup", log_);
  LONG rc = ERROR_INVALID_HANDLE;
  if (key_ && sec::IsValidSid(group)) {
    sec::SecurityDescriptor parts;
    parts.group = group;
    rc = reg::SetKeySecurity(key_, sec::GROUP_SECURITY_INFORMATION, parts);
  }
  if (rc != ERROR_SUCCESS)
    setup::LogError(static_cast<DWORD>(rc),
                    L"Warning: Failed to set security descriptor group '" +
                        sec::ConvertSidToStringSid(group) + L"' on " + display_ + L",",
                    log);
}

DWORD RegistryAcl::SetDacl(const Dacl& dacl) {
  logging::ScopedLogger log(L"security::RegistryAcl::SetDacl", log_);
  LONG rc = ERROR_INVALID_HANDLE;
  if (key_) {
    sec::SecurityDescriptor parts;
    parts.dacl = dacl;
    rc = reg::SetKeySecurity(key_, sec::DACL_SECURITY_INFORMATION, parts);
  }
  if (rc != ERROR_SUCCESS)
    setup::LogError(static_cast<DWORD>(rc), L"Failed to set ACL on " + display_ + L",", log);
  return static_cast<DWORD>(rc);
}

}  // namespace security
