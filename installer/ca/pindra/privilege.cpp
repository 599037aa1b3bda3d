#include "installer/ca/pindra/privilege.h"

#include <stdexcept>
#include <string>

#include "installer/ca/common/setup.h"
#include "platform/base/text.h"
#include "platform/security/thread_token.h"
#include "tool/system/codepage.h"

namespace security {

namespace sec = platform::security;

namespace {

constexpr wchar_t kPrivilege[] = L"SeTakeOwnershipPrivilege";

// ERROR_SUCCESS also when the token lacks the privilege (not all assigned)
// and when the name is unknown (nothing to adjust).
DWORD Adjust(const sec::Token& token, DWORD attributes) {
  sec::LUID luid{};
  if (sec::LookupPrivilegeValue(kPrivilege, &luid) != ERROR_SUCCESS) return ERROR_SUCCESS;
  bool not_all_assigned = false;
  return sec::AdjustTokenPrivileges(token, {{luid, attributes}}, &not_all_assigned);
}

}  // namespace

RevertiblePrivilege::RevertiblePrivilege(logging::ILog& log) : log_(log) {
  logging::ScopedLogger scope(L"RevertiblePrivilege::ctor", log_);
  try {
    constexpr DWORD kAccess = sec::TOKEN_ADJUST_PRIVILEGES | sec::TOKEN_QUERY;
    if (sec::OpenThreadToken(kAccess, true, &token_) != ERROR_SUCCESS)
      sec::OpenCurrentProcessToken(kAccess, &token_);
    if (const DWORD rc = Adjust(token_, sec::SE_PRIVILEGE_ENABLED); rc != ERROR_SUCCESS) {
      throw std::runtime_error(setup::Exception::MakeErrorMessage(
                                   static_cast<HRESULT>(rc),
                                   std::wstring(L"Can't enable '") + kPrivilege + L"' privilege") +
                               " (" + conv_to_char(setup::GetSystemErrorText(rc)) + ")");
    }
  } catch (const std::exception& error) {
    scope.Log(conv_to_wchar(error.what()));
    Restore();
    throw std::runtime_error("RevertiblePrivilege: failed");
  }
}

RevertiblePrivilege::~RevertiblePrivilege() {
  logging::ScopedLogger scope(L"security::RevertiblePrivilege::~RevertiblePrivilege", log_);
  Restore();
}

void RevertiblePrivilege::Restore() {
  logging::ScopedLogger scope(L"security::RevertiblePrivilege::Restore", log_);
  if (Adjust(token_, 0) != ERROR_SUCCESS)
    scope.Log(std::wstring(L"Failed to disable '") + kPrivilege + L"' privilege!");
}

}  // namespace security
