/*
 * Lets tests fill and steer the event log: add records, channels, sources and logon audits, and
 * make chosen calls fail. Records go through AddRecords, which completes the provider fields,
 * appends the batch to the current Store and then repeats Security records as ETW events.
 * AuditLogon builds a logon record from a stored session and takes the same path. Channel calls
 * pass straight to the Store, while injected failures go to the detail helpers, except the one for
 * Append.
 */
#include "platform/eventlog/test_control.h"

#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/etw/tdh.h"
#include "platform/etw/test_control.h"
#include "platform/eventlog/objects.h"
#include "platform/eventlog/payload.h"
#include "platform/registry/registry.h"
#include "platform/security/luid.h"
#include "platform/security/sid.h"

namespace platform::eventlog::test {

namespace {

// The Security log's records are audits that reach ETW consumers too.
void WriteAsEtw(const EventRecord& r, const etw::ManifestProvider& provider) {
  // Both id and version must match, as a manifest may hold several versions of one event. If none
  // matches, nothing is sent to ETW, though the record is already stored.
  for (const auto& ev : provider.events) {
    if (ev.id != r.event_id || ev.version != r.version) continue;
    const auto payload = EncodePayload(ev, r.values);
    EVENT_DESCRIPTOR d;
    d.Id = r.event_id;
    d.Version = r.version;
    d.Channel = 0;
    d.Level = r.level;
    d.Opcode = r.opcode;
    d.Task = r.task;
    d.Keyword = r.keywords;
    // Passes the record's own process and thread ids, so the event matches the stored record and
    // not the test that calls this.
    etw::test::WriteAs(provider.guid, r.pid, r.tid, d, payload);
    return;
  }
}

}  // namespace

// Fills in a missing provider GUID or name in the caller's records. A record whose provider is
// unknown is still stored as given, but gets no ETW event.
DWORD AddRecords(std::vector<EventRecord>* records) {
  std::vector<std::pair<std::size_t, etw::ManifestProvider>> audits;
  for (std::size_t i = 0; i < records->size(); ++i) {
    auto& r = (*records)[i];
    if (r.classic) continue;
    // A GUID, when present, decides the lookup and is passed as text; the name is used only when
    // the GUID is null.
    auto provider = r.provider_guid == GUID_NULL
                        ? detail::FindPublisher(r.provider)
                        : detail::FindPublisher(ToUtf16(FormatGuid(r.provider_guid)));
    if (!provider) continue;
    if (r.provider_guid == GUID_NULL) r.provider_guid = provider->guid;
    if (r.provider.empty()) r.provider = provider->name;
    // Keeps the index and a copy of the provider, so the ETW pass after the append needs no second
    // lookup.
    if (EqualsNoCase(FromUtf16(r.channel), L"Security")) audits.emplace_back(i, *provider);
  }
  // The store comes first: a batch that is refused or dropped must not reach ETW consumers.
  if (DWORD rc = Store::Current()->Append(records); rc != ERROR_SUCCESS) return rc;
  for (const auto& [i, provider] : audits) WriteAsEtw((*records)[i], provider);
  return ERROR_SUCCESS;
}

DWORD AddRecord(EventRecord* record) {
  // Works on a copy, so the caller's record gets its id and provider fields only on success and
  // stays unchanged on failure.
  std::vector<EventRecord> batch{*record};
  DWORD rc = AddRecords(&batch);
  if (rc == ERROR_SUCCESS) *record = batch[0];
  return rc;
}

DWORD ClearChannel(std::u16string_view channel) {
  // The store is fetched anew on each call, here and in the calls below, so a test that changes
  // the host root reaches the new database.
  return Store::Current()->Clear(channel);
}

DWORD AddChannel(const ChannelInfo& channel) {
  return Store::Current()->EnsureChannel(channel);
}

DWORD SetChannelEnabled(std::u16string_view channel, bool enabled) {
  return Store::Current()->SetEnabled(channel, enabled);
}

DWORD SetMaxRecords(std::u16string_view channel, std::uint64_t max_records) {
  return Store::Current()->SetMaxRecords(channel, max_records);
}

DWORD RegisterSource(std::wstring_view log, std::wstring_view source) {
  using namespace platform::registry;
  HKEY key = nullptr;
  std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
  path += log;
  path += L"\\";
  path += source;
  // Creates only the key and sets no values under it. An existing key is opened instead, so
  // registering the same source twice succeeds.
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key);
  if (rc == ERROR_SUCCESS) RegCloseKey(key);
  return static_cast<DWORD>(rc);
}

security::LUID AddLogon(const security::LogonSession& session, bool audit) {
  const security::LUID id = security::testing::AddLogonSession(session);
  // The audit's result is not passed on; a test that needs it calls AuditLogon with the returned
  // id.
  if (audit) AuditLogon(id);
  return id;
}

DWORD AuditLogon(const security::LUID& id) {
  security::LogonSession added;
  // Reads the session back by its id, so the record shows what the security layer holds, including
  // the logon id.
  if (security::GetLogonSessionData(id, &added) != STATUS_SUCCESS) return ERROR_NOT_FOUND;
  // Leaves the name empty; the caller must set it before the value goes into the record.
  auto sid = [](const security::Sid& s) {
    EventValue v{u"", EvtVarTypeSid, security::SidToBinary(s)};
    return v;
  };
  auto text = [](const char16_t* name, const std::wstring& value) {
    return EventValue::String(name, ToUtf16(value));
  };
  // Keeps the eight bytes that UInt64 made and changes only the type.
  auto hex64 = [](const char16_t* name, std::uint64_t value) {
    EventValue v = EventValue::UInt64(name, value);
    v.type = EvtVarTypeHexInt64;
    return v;
  };
  const std::wstring computer = GetComputerName();
  const std::uint64_t logon_id = security::LuidToUint64(added.logonId);
  EventRecord r;
  r.channel = u"Security";
  // The provider GUID stays null, so AddRecords finds the publisher by this name and fills the
  // GUID in.
  r.provider = u"Microsoft-Windows-Security-Auditing";
  r.event_id = 4624;
  // WriteAsEtw compares this version with the manifest, so changing it alone can stop the ETW
  // event.
  r.version = 2;
  r.task = 12544;
  // Audit Success, and the bit of the Security channel.
  r.keywords = 0x8020000000000000ull;
  // A session without a logon time gets the platform clock's current time.
  r.time_created = added.logonTime ? added.logonTime : CurrentClock()->NowFileTime();
  r.computer = ToUtf16(computer);
  // The local security authority writes it, as LocalSystem.
  r.pid = 4;
  r.tid = 4;
  EventValue guid{u"LogonGuid", EvtVarTypeGuid, std::vector<std::uint8_t>(16, 0)};
  EventValue pid = EventValue::UInt64(u"ProcessId", 0);
  pid.type = EvtVarTypeSizeT;
  EventValue subject_sid = sid(security::LocalSystemSid());
  subject_sid.name = u"SubjectUserSid";
  EventValue target_sid = sid(added.sid);
  target_sid.name = u"TargetUserSid";
  // The subject fields describe the machine account, so a computer named HOST gives HOST$; the
  // target fields come from the session.
  r.values = {subject_sid,
              text(u"SubjectUserName", computer + L"$"),
              text(u"SubjectDomainName", L"WORKGROUP"),
              hex64(u"SubjectLogonId", 0x3E7),
              target_sid,
              text(u"TargetUserName", added.userName),
              text(u"TargetDomainName", added.logonDomain),
              hex64(u"TargetLogonId", logon_id),
              EventValue::UInt32(u"LogonType", added.logonType),
              text(u"LogonProcessName", L"User32"),
              text(u"AuthenticationPackageName", added.authenticationPackage),
              text(u"WorkstationName", computer),
              guid,
              text(u"TransmittedServices", L"-"),
              text(u"LmPackageName", L"-"),
              EventValue::UInt32(u"KeyLength", 0),
              pid,
              text(u"ProcessName", L"-"),
              text(u"IpAddress", L"-"),
              text(u"IpPort", L"-"),
              text(u"ImpersonationLevel", L"%%1833"),
              text(u"RestrictedAdminMode", L"-"),
              text(u"TargetOutboundUserName", L"-"),
              text(u"TargetOutboundDomainName", L"-"),
              text(u"VirtualAccount", L"%%1843"),
              hex64(u"TargetLinkedLogonId", 0)};
  // The Security channel must already exist, or this returns ERROR_EVT_CHANNEL_NOT_FOUND.
  return AddRecord(&r);
}

bool EndLogon(const security::LUID& logon_id) {
  // Ends the session only; no logoff record is written here.
  return security::testing::EndLogonSession(logon_id);
}

void FailNextCall(std::string_view function, DWORD code) {
  // Append's failure lives in the Store, so it takes a separate path. The code is ignored here:
  // the next non-empty Append returns ERROR_BUSY and counts its batch as dropped.
  if (function == "Append") {
    Store::Current()->FailNextAppendBusy();
    return;
  }
  detail::SetFailure(function, code);
}

void FailNextAllocation(std::string_view function) {
  detail::SetFailure(function, detail::kFailAllocation);
}

void ResetFailures() {
  // Does not reach a busy failure set for Append, which stays in the Store until a non-empty batch
  // uses it.
  detail::ClearFailures();
}

}  // namespace platform::eventlog::test
