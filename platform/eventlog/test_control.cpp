#include "platform/eventlog/test_control.h"

#include "platform/base/text.h"
#include "platform/etw/tdh.h"
#include "platform/etw/test_control.h"
#include "platform/eventlog/objects.h"
#include "platform/eventlog/payload.h"
#include "platform/registry/registry.h"

namespace platform::eventlog::test {

namespace {

// The Security log's records are audits that reach ETW consumers too.
void WriteAsEtw(const EventRecord& r, const etw::ManifestProvider& provider) {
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
    etw::test::WriteAs(provider.guid, r.pid, r.tid, d, payload);
    return;
  }
}

}  // namespace

DWORD AddRecords(std::vector<EventRecord>* records) {
  std::vector<std::pair<std::size_t, etw::ManifestProvider>> audits;
  for (std::size_t i = 0; i < records->size(); ++i) {
    auto& r = (*records)[i];
    if (r.classic) continue;
    auto provider = r.provider_guid == GUID_NULL
                        ? detail::FindPublisher(r.provider)
                        : detail::FindPublisher(ToUtf16(FormatGuid(r.provider_guid)));
    if (!provider) continue;
    if (r.provider_guid == GUID_NULL) r.provider_guid = provider->guid;
    if (r.provider.empty()) r.provider = provider->name;
    if (EqualsNoCase(FromUtf16(r.channel), L"Security")) audits.emplace_back(i, *provider);
  }
  if (DWORD rc = Store::Current()->Append(records); rc != ERROR_SUCCESS) return rc;
  for (const auto& [i, provider] : audits) WriteAsEtw((*records)[i], provider);
  return ERROR_SUCCESS;
}

DWORD AddRecord(EventRecord* record) {
  std::vector<EventRecord> batch{*record};
  DWORD rc = AddRecords(&batch);
  if (rc == ERROR_SUCCESS) *record = batch[0];
  return rc;
}

DWORD ClearChannel(std::u16string_view channel) {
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
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key);
  if (rc == ERROR_SUCCESS) RegCloseKey(key);
  return static_cast<DWORD>(rc);
}

void FailNextCall(std::string_view function, DWORD code) {
  if (function == "Append") {
    Store::Current()->FailNextAppendBusy();
    return;
  }
  detail::SetFailure(function, code);
}

void ResetFailures() {
  detail::ClearFailures();
}

}  // namespace platform::eventlog::test
