#include "platform/security/lsa.h"

#include <cstring>

#include "platform/base/text.h"
#include "platform/security/logon_session.h"
#include "platform/security/returned_blocks.h"

namespace platform::security {

namespace {

// Never destroyed: callers may free blocks while static objects go away.
ReturnedBlocks& LsaBlocks() {
  static auto* blocks = new ReturnedBlocks;
  return *blocks;
}

void* AllocateLsaBlock(std::size_t size) {
  return LsaBlocks().Allocate(size);
}

}  // namespace

NTSTATUS LsaEnumerateLogonSessions(ULONG* count, LUID** list) {
  if (!count || !list) return STATUS_INVALID_PARAMETER;
  const auto ids = EnumerateLogonSessions();
  auto* out =
      static_cast<LUID*>(AllocateLsaBlock(std::max<std::size_t>(1, ids.size()) * sizeof(LUID)));
  if (!out) return STATUS_NO_MEMORY;
  for (std::size_t i = 0; i < ids.size(); ++i) out[i] = ids[i];
  *count = static_cast<ULONG>(ids.size());
  *list = out;
  return STATUS_SUCCESS;
}

NTSTATUS LsaGetLogonSessionData(const LUID* logon_id, SECURITY_LOGON_SESSION_DATA** data) {
  if (!logon_id || !data) return STATUS_INVALID_PARAMETER;
  LogonSession session;
  if (NTSTATUS status = GetLogonSessionData(*logon_id, &session); status != STATUS_SUCCESS) {
    return status;
  }
  const std::vector<BYTE> sid =
      IsValidSid(session.sid) ? SidToBinary(session.sid) : std::vector<BYTE>{};
  const std::u16string texts[] = {ToUtf16(session.userName), ToUtf16(session.logonDomain),
                                  ToUtf16(session.authenticationPackage)};
  std::size_t total = sizeof(SECURITY_LOGON_SESSION_DATA) + sid.size();
  for (const auto& t : texts) {
    // Counted strings hold at most 32767 units.
    if (t.size() > 0x7FFE) return STATUS_INVALID_PARAMETER;
    total += (t.size() + 1) * sizeof(char16_t);
  }
  auto* block = static_cast<std::uint8_t*>(AllocateLsaBlock(total));
  if (!block) return STATUS_NO_MEMORY;
  auto* out = reinterpret_cast<SECURITY_LOGON_SESSION_DATA*>(block);
  out->Size = sizeof(SECURITY_LOGON_SESSION_DATA);
  out->LogonId = session.logonId;
  out->LogonType = session.logonType;
  out->Session = session.session;
  out->LogonTime = static_cast<LONGLONG>(session.logonTime);
  std::size_t offset = sizeof(SECURITY_LOGON_SESSION_DATA);
  // The strings first: they need 2-byte alignment, the SID none.
  LSA_UNICODE_STRING* strings[] = {&out->UserName, &out->LogonDomain, &out->AuthenticationPackage};
  for (int i = 0; i < 3; ++i) {
    auto* text = reinterpret_cast<char16_t*>(block + offset);
    std::memcpy(text, texts[i].data(), texts[i].size() * sizeof(char16_t));
    strings[i]->Buffer = text;
    strings[i]->Length = static_cast<USHORT>(texts[i].size() * 2);
    strings[i]->MaximumLength = static_cast<USHORT>(strings[i]->Length + 2);
    offset += (texts[i].size() + 1) * sizeof(char16_t);
  }
  if (!sid.empty()) {
    std::memcpy(block + offset, sid.data(), sid.size());
    out->Sid = block + offset;
  }
  *data = out;
  return STATUS_SUCCESS;
}

NTSTATUS LsaFreeReturnBuffer(void* buffer) {
  return LsaBlocks().Free(buffer) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

}  // namespace platform::security
