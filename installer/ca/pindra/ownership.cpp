#include "installer/ca/pindra/ownership.h"

#include <stdexcept>

#include "installer/ca/common/input_checks.h"
#include "installer/ca/common/registry_helper.h"
#include "installer/ca/common/setup.h"
#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/security/account.h"
#include "platform/security/file_security.h"
#include "platform/security/sddl.h"
#include "platform/security/token.h"

namespace security {

namespace sec = platform::security;
namespace reg = platform::registry;

namespace {

// Closes a key handle when the scope ends.
struct KeyCloser {
  HKEY key = nullptr;
  ~KeyCloser() {
    if (key) reg::RegCloseKey(key);
  }
};

[[noreturn]] void ThrowWin32Failure(const std::wstring& text, DWORD code) {
  throw std::runtime_error(setup::Exception::MakeErrorMessage(static_cast<HRESULT>(code), text) +
                           " (" + platform::WideToUtf8(setup::GetSystemErrorText(code)) + ")");
}

}  // namespace

sec::Sid DefaultOwnerSid() {
  sec::Token token;
  sec::Sid user;
  if (sec::OpenCurrentProcessToken(sec::TOKEN_QUERY, &token) == ERROR_SUCCESS &&
      sec::GetTokenUser(token, &user) == ERROR_SUCCESS && sec::IsValidSid(user))
    return user;
  return sec::BuiltinAdministratorsSid();
}

std::vector<sec::Ace> BuildFullAccessDacl(const sec::Sid& owner) {
  const std::wstring text = L"D:PAI(A;OICI;FA;;;" + sec::ConvertSidToStringSid(owner) + L")";
  sec::SecurityDescriptor descriptor;
  const DWORD rc = sec::ParseSddl(platform::WideToUtf8(text), &descriptor);
  if (rc != ERROR_SUCCESS) ThrowWin32Failure(L"Failed to build FA dacl,", rc);
  if (!descriptor.dacl) ThrowWin32Failure(L"Failed to build FA dacl,", ERROR_INVALID_ACL);
  return *descriptor.dacl;
}

Ownership::Ownership(logging::ILog& log)
    : log_(log), owner_(DefaultOwnerSid()), dacl_(BuildFullAccessDacl(owner_)) {}

bool Ownership::TakeOwnershipAndGrantFullAccess() {
  return TakeOwnership() && GiveFullAccessToOwner();
}

const std::wstring& Ownership::OwnerName() {
  if (!owner_name_) {
    std::wstring name, domain;
    if (sec::LookupAccountSid(owner_, &name, &domain) != ERROR_SUCCESS) name.clear();
    owner_name_ = name;
  }
  return *owner_name_;
}

FileOwnership::FileOwnership(std::wstring path, logging::ILog& log)
    : Ownership(log), path_(std::move(path)) {}

bool FileOwnership::TakeOwnership() {
  logging::ScopedLogger log(L"security::FileOwnership::TakeOwnership", log_);
  // Looked at again right before the change: a link made since the action
  // checked its paths must not take the owner elsewhere.
  utility::CheckLocalPath(path_, L"path to lock");
  const DWORD rc =
      sec::SetNamedSecurityInfoW(path_.c_str(), sec::SE_FILE_OBJECT,
                                 sec::OWNER_SECURITY_INFORMATION, &owner_, nullptr, nullptr);
  if (rc == ERROR_SUCCESS) return true;
  setup::LogError(rc, L"Failed to take ownership of \"" + path_ + L"\",", log);
  return false;
}

bool FileOwnership::GiveFullAccessToOwner() {
  logging::ScopedLogger log(L"security::FileOwnership::GiveFullAccessToOwner", log_);
  utility::CheckLocalPath(path_, L"path to lock");
  const DWORD rc = sec::SetNamedSecurityInfoW(
      path_.c_str(), sec::SE_FILE_OBJECT,
      sec::DACL_SECURITY_INFORMATION | sec::PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
      &dacl_);
  if (rc == ERROR_SUCCESS) return true;
  setup::LogError(rc, L"Failed to set FA ACL for '" + OwnerName() + L"' on \"" + path_ + L"\",",
                  log);
  return false;
}

RegistryKeyOwnership::RegistryKeyOwnership(utility::registry_helper::RegistryKeyLocation location,
                                           logging::ILog& log)
    : Ownership(log), location_(std::move(location)) {}

bool RegistryKeyOwnership::TakeOwnership() {
  logging::ScopedLogger log(L"security::RegistryKeyOwnership::TakeOwnership", log_);
  KeyCloser key{utility::registry_helper::MakeKeyAccess(0)->Open(
      location_.root(), location_.key(), sec::WRITE_OWNER | location_.view())};
  DWORD rc = ERROR_FILE_NOT_FOUND;
  if (key.key) {
    sec::SecurityDescriptor parts;
    parts.owner = owner_;
    rc = static_cast<DWORD>(reg::SetKeySecurity(key.key, sec::OWNER_SECURITY_INFORMATION, parts));
  }
  if (rc == ERROR_SUCCESS) return true;
  setup::LogError(rc, L"Failed to take ownership of " + location_.display() + L",", log);
  return false;
}

bool RegistryKeyOwnership::GiveFullAccessToOwner() {
  logging::ScopedLogger log(L"security::RegistryKeyOwnership::GiveFullAccessToOwner", log_);
  KeyCloser key{utility::registry_helper::MakeKeyAccess(0)->Open(
      location_.root(), location_.key(), sec::WRITE_DAC | location_.view())};
  DWORD rc = ERROR_FILE_NOT_FOUND;
  if (key.key) {
    sec::SecurityDescriptor parts;
    parts.dacl = dacl_;
    rc = static_cast<DWORD>(reg::SetKeySecurity(key.key, sec::DACL_SECURITY_INFORMATION, parts));
  }
  if (rc == ERROR_SUCCESS) return true;
  setup::LogError(
      rc, L"Failed to set KA ACL for '" + OwnerName() + L"' on " + location_.display() + L",", log);
  return false;
}

}  // namespace security
