/*
 * Turns UUID text into a GUID and raises the same RPC status for each refusal, whether the pointer
 * is null, the shape is wrong or the parse fails. The pointer overload only checks for null and
 * hands over to the string overload.
 */
#include "extlib/cctool/include/cctool/util/uuid_wrapper.h"

#include <cwctype>

#include "extlib/cctool/include/cctool/error.h"

namespace cctool::uuid_wrapper {

namespace {
constexpr std::uint32_t kRpcInvalidStringUuid = 1705;

// The RPC runtime's form only: 8-4-4-4-12 hexadecimal digits, no braces.
bool IsUuidText(std::wstring_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != L'-' : !std::iswxdigit(static_cast<wint_t>(text[i]))) return false;
  }
  return true;
}
}  // namespace

GUID& from_string(const std::wstring& text, GUID& out) {
  if (text.empty() || !IsUuidText(text)) RaiseError(kRpcInvalidStringUuid, __FILE__, __LINE__);
  auto guid = platform::ParseGuid(std::wstring_view(text));
  if (!guid) RaiseError(kRpcInvalidStringUuid, __FILE__, __LINE__);
  // Assigned last, so a refused text leaves the caller's value as it was.
  out = *guid;
  return out;
}

GUID& from_string(const wchar_t* text, GUID& out) {
  // A std::wstring must not be built from a null pointer, so this check comes first.
  if (!text) RaiseError(kRpcInvalidStringUuid, __FILE__, __LINE__);
  return from_string(std::wstring(text), out);
}

}  // namespace cctool::uuid_wrapper
