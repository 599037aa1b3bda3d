#include "tool/bl_util/winapi_util.h"

#include "platform/base/error.h"
#include "tool/system/error.h"

namespace winapi {

win32_result get_user_name_ex(platform::security::ExtendedNameFormat format, std::wstring& name) {
  name.clear();
  std::wstring value;
  const DWORD error = platform::security::GetUserNameEx(format, &value);
  if (error != ERROR_SUCCESS) return {error};
  // A terminator kept by the call is not part of the name.
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  name = std::move(value);
  return {};
}

std::wstring uuid_to_string(const GUID& uuid) {
  return L"{" + platform::FormatGuid(uuid, platform::GuidFormat::kPlainLower) + L"}";
}

std::wstring new_uuid_string() {
  return uuid_to_string(platform::NewGuid());
}

}  // namespace winapi
