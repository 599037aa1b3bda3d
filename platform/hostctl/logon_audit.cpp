#include "platform/hostctl/logon_audit.h"

#include <string>
#include <vector>

#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/eventlog/record.h"
#include "platform/eventlog/test_control.h"
#include "platform/security/logon_session.h"
#include "platform/security/luid.h"
#include "platform/security/sid.h"

namespace platform::hostctl {

namespace {

using eventlog::EventValue;

EventValue Text(const char16_t* name, const std::wstring& value) {
  return EventValue::String(name, ToUtf16(value));
}
EventValue Typed(const char16_t* name, eventlog::EvtVariantType type,
                 std::vector<std::uint8_t> bytes) {
  return EventValue{name, type, std::move(bytes)};
}
EventValue Hex64(const char16_t* name, std::uint64_t value) {
  EventValue v = EventValue::UInt64(name, value);
  v.type = eventlog::EvtVarTypeHexInt64;
  return v;
}

}  // namespace

DWORD AuditLogon(std::string_view answer) {
  const std::size_t at = answer.find("luid=");
  if (at == std::string_view::npos) return ERROR_INVALID_PARAMETER;
  const std::string text(answer.substr(at + 5));
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return ERROR_INVALID_PARAMETER;
  security::LUID id;
  try {
    id.HighPart = static_cast<LONG>(std::stol(text.substr(0, colon)));
    id.LowPart = static_cast<DWORD>(std::stoul(text.substr(colon + 1)));
  } catch (const std::exception&) {
    return ERROR_INVALID_PARAMETER;
  }
  security::LogonSession session;
  if (security::GetLogonSessionData(id, &session) != 0) return ERROR_NOT_FOUND;

  const std::wstring computer = GetComputerName();
  eventlog::EventRecord r;
  r.channel = u"Security";
  r.provider = u"Microsoft-Windows-Security-Auditing";
  r.event_id = 4624;
  r.version = 0;
  r.task = 12544;                      // Logon
  r.keywords = 0x8020000000000000ull;  // Audit Success, the Security channel's bit
  r.time_created = session.logonTime ? session.logonTime : CurrentClock()->NowFileTime();
  r.computer = ToUtf16(computer);
  r.pid = 4;  // the local security authority, as LocalSystem
  r.tid = 4;
  EventValue pid = EventValue::UInt64(u"ProcessId", 0);
  pid.type = eventlog::EvtVarTypeSizeT;
  r.values = {Typed(u"SubjectUserSid", eventlog::EvtVarTypeSid,
                    security::SidToBinary(security::LocalSystemSid())),
              Text(u"SubjectUserName", computer + L"$"),
              Text(u"SubjectDomainName", L"WORKGROUP"),
              Hex64(u"SubjectLogonId", 0x3E7),
              Typed(u"TargetUserSid", eventlog::EvtVarTypeSid, security::SidToBinary(session.sid)),
              Text(u"TargetUserName", session.userName),
              Text(u"TargetDomainName", session.logonDomain),
              Hex64(u"TargetLogonId", security::LuidToUint64(session.logonId)),
              EventValue::UInt32(u"LogonType", session.logonType),
              Text(u"LogonProcessName", L"User32"),
              Text(u"AuthenticationPackageName", session.authenticationPackage),
              Text(u"WorkstationName", computer),
              Typed(u"LogonGuid", eventlog::EvtVarTypeGuid, std::vector<std::uint8_t>(16, 0)),
              Text(u"TransmittedServices", L"-"),
              Text(u"LmPackageName", L"-"),
              EventValue::UInt32(u"KeyLength", 0),
              pid,
              Text(u"ProcessName", L"-"),
              Text(u"IpAddress", L"-"),
              Text(u"IpPort", L"-")};
  return eventlog::test::AddRecord(&r);
}

}  // namespace platform::hostctl
