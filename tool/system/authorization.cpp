#include "tool/system/authorization.h"

#include <memory>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/global_memory.h"
#include "platform/security/private_object_security.h"
#include "platform/security/sddl.h"
#include "platform/security/thread_token.h"
#include "tool/system/error.h"

namespace winapi::authorization {

namespace sec = platform::security;

namespace {

constexpr const char* kSource = "tool\\system\\authorization";
constexpr DWORD kEffectiveAccess =
    sec::TOKEN_ADJUST_PRIVILEGES | sec::TOKEN_QUERY | sec::TOKEN_IMPERSONATE | sec::TOKEN_DUPLICATE;

// A private descriptor from the creator block (none: the token's defaults).
void* make_private(const void* creator, const sec::Token& token, int line) {
  void* made = nullptr;
  if (!sec::CreatePrivateObjectSecurity(nullptr, creator, &made, 0, token,
                                        &product_generic_mapping))
    throw_last_error(platform::GetLastError(), line, kSource);
  return made;
}

void destroy_private(void* descriptor) {
  if (descriptor != nullptr) sec::DestroyPrivateObjectSecurity(&descriptor);
}

}  // namespace

sec::Token open_effective_token() {
  sec::Token token;
  if (sec::OpenThreadToken(kEffectiveAccess, true, &token) == ERROR_SUCCESS) return token;
  if (DWORD code = sec::OpenCurrentProcessToken(kEffectiveAccess, &token); code != ERROR_SUCCESS)
    throw_last_error(code, __LINE__, kSource);
  return token;
}

private_security::private_security() : private_security(open_effective_token()) {}

private_security::private_security(const sec::Token& token) {
  if (DWORD code = sec::DuplicateTokenHandle(token, &token_); code != ERROR_SUCCESS)
    throw_last_error(code, __LINE__, kSource);
  descriptor_ = make_private(nullptr, token_, __LINE__);
}

private_security::~private_security() {
  destroy_private(descriptor_);
}

private_security& private_security::operator=(const private_security& other) {
  if (this == &other) return *this;
  std::unique_ptr<void, void (*)(void*)> copy(
      make_private(other.descriptor_, other.token_, __LINE__), destroy_private);
  sec::Token token;
  if (DWORD code = sec::DuplicateTokenHandle(other.token_, &token); code != ERROR_SUCCESS)
    throw_last_error(code, __LINE__, kSource);
  destroy_private(descriptor_);
  descriptor_ = copy.release();
  token_ = std::move(token);
  return *this;
}

void private_security::set_sddl(const std::string& sddl) {
  void* converted = nullptr;
  if (!sec::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), sec::SDDL_REVISION_1,
                                                                 &converted, nullptr))
    throw_last_error(platform::GetLastError(), __LINE__, kSource);
  std::unique_ptr<void, decltype(&platform::LocalFree)> creator(converted, platform::LocalFree);
  void* made = make_private(creator.get(), token_, __LINE__);
  destroy_private(descriptor_);
  descriptor_ = made;
}

bool private_security::access_check(const sec::Token& token, DWORD desired, DWORD* granted) const {
  BOOL status = 0;
  // A privilege set of the size every check needs, then one of the size the
  // check asks for.
  BYTE fixed[sec::kPrivilegeSetSize];
  DWORD length = sizeof fixed;
  if (sec::AccessCheck(descriptor_, token, desired, &product_generic_mapping, fixed, &length,
                       granted, &status))
    return status != 0;
  DWORD code = platform::GetLastError();
  if (code != ERROR_INSUFFICIENT_BUFFER) throw_last_error(code, __LINE__, kSource);
  std::vector<BYTE> privileges(length);
  if (!sec::AccessCheck(descriptor_, token, desired, &product_generic_mapping, privileges.data(),
                        &length, granted, &status))
    throw_last_error(platform::GetLastError(), __LINE__, kSource);
  return status != 0;
}

bool private_security::check_all(DWORD mask) const {
  return check_all(mask, open_effective_token());
}

bool private_security::check_any(DWORD mask) const {
  return check_any(mask, open_effective_token());
}

bool private_security::check_all(DWORD mask, const sec::Token& token) const {
  const DWORD mapped = sec::MapGenericMask(mask, product_generic_mapping);
  DWORD granted = 0;
  return access_check(token, mapped, &granted) && granted == mask;
}

bool private_security::check_any(DWORD mask, const sec::Token& token) const {
  DWORD granted = 0;
  if (!access_check(token, sec::MAXIMUM_ALLOWED, &granted)) return false;
  if (mask == sec::MAXIMUM_ALLOWED) return granted != 0;
  return sec::AreAnyAccessesGranted(granted, mask) != 0;
}

}  // namespace winapi::authorization
