#include "tool/system/logon_sessions.h"

#include "platform/base/text.h"
#include "platform/security/lsa.h"
#include "platform/security/luid.h"
#include "platform/security/sid.h"
#include "tool/system/error.h"

namespace logon_sessions {
namespace {

namespace sec = platform::security;

[[noreturn]] void RaiseStatus(NTSTATUS status, const char* what) {
  error::throw_win32_error(static_cast<DWORD>(status), __FILE__, __LINE__, what);
}

std::wstring CountedText(const sec::LSA_UNICODE_STRING& text) {
  if (!text.Buffer) return {};
  return platform::FromUtf16(std::u16string_view(text.Buffer, text.Length / sizeof(char16_t)));
}

// The string form of a binary SID inside an LSA block; empty when it cannot
// be read.
std::wstring SidText(const void* binary) {
  if (!binary) return {};
  const auto* bytes = static_cast<const BYTE*>(binary);
  const std::size_t size = 8 + 4 * static_cast<std::size_t>(bytes[1]);
  sec::Sid sid;
  if (bytes[1] > sec::kMaxSubAuthorities || sec::SidFromBinary(bytes, size, &sid) != 0) return {};
  return sec::ConvertSidToStringSid(sid);
}

}  // namespace

std::vector<std::uint64_t> enumerate() {
  ULONG count = 0;
  sec::LUID* list = nullptr;
  const NTSTATUS status = sec::LsaEnumerateLogonSessions(&count, &list);
  if (status < 0) RaiseStatus(status, "LsaEnumerateLogonSessions failed");
  std::vector<std::uint64_t> out;
  out.reserve(count);
  for (ULONG i = 0; i < count; ++i) out.push_back(sec::LuidToUint64(list[i]));
  if (list) sec::LsaFreeReturnBuffer(list);
  return out;
}

session_data get_session_data(std::uint64_t luid) {
  sec::LUID id = sec::LuidFromUint64(luid);
  sec::SECURITY_LOGON_SESSION_DATA* data = nullptr;
  const NTSTATUS status = sec::LsaGetLogonSessionData(&id, &data);
  if (status < 0) RaiseStatus(status, "LsaGetLogonSessionData failed");
  session_data out;
  out.luid = luid;
  if (data) {
    out.logon_type = data->LogonType;
    out.logon_time = static_cast<std::uint64_t>(data->LogonTime);
    out.user_name = CountedText(data->UserName);
    out.logon_domain = CountedText(data->LogonDomain);
    out.session_id = data->Session;
    out.sid = SidText(data->Sid);
    sec::LsaFreeReturnBuffer(data);
  }
  return out;
}

}  // namespace logon_sessions
