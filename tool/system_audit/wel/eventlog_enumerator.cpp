#include "tool/system_audit/wel/eventlog_enumerator.h"

#include <cwchar>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/module/module.h"
#include "tool/system/error.h"
#include "tool/system/winapi_service.h"
#include "tool/system/wow64.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/logger.h"
#include "tool/system_audit/wel/event_record.h"
#include "tool/system_audit/wel/event_text.h"

namespace system_audit {

namespace {

namespace el = platform::eventlog;
using winapi::eventlog::EVT_HANDLE;
using winapi::eventlog::EVT_VARIANT;
constexpr const char* kSource = "tool\\system_audit\\../system/eventlogreader";
constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ull;

std::wstring hex_text(std::uint64_t value) {
  wchar_t text[24];
  std::swprintf(text, 24, L"0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::wstring sid_text(const void* sid) {
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  return convertor::sid_to_string({bytes, bytes + 8 + 4 * static_cast<std::size_t>(bytes[1])});
}

// The account of a SID text as "DOMAIN\name" (the name alone without a
// domain); the SID text when it cannot be looked up.
std::wstring account_of(const std::wstring& sid) {
  try {
    const auto [name, domain] = winapi::lookup_account_by_string_sid(sid);
    return domain.empty() ? name : domain + L"\\" + name;
  } catch (const std::exception& e) {
    logger().stream(200) << "Unable to lookup account by sid: " << e.what();
    return sid;
  }
}

}  // namespace

struct publisher_metadata_api::calls {
  platform::HMODULE module = nullptr;
  decltype(&el::EvtFormatMessage) format_message = nullptr;
  decltype(&el::EvtClose) close = nullptr;
  decltype(&el::EvtOpenPublisherMetadata) open_publisher_metadata = nullptr;
  decltype(&el::EvtGetPublisherMetadataProperty) get_publisher_metadata_property = nullptr;
  decltype(&el::EvtGetObjectArraySize) get_object_array_size = nullptr;
  decltype(&el::EvtGetObjectArrayProperty) get_object_array_property = nullptr;

  template <class F>
  void resolve(F& f, const char* name) {
    f = platform::GetProcAddressAs<F>(module, name);
    if (f == nullptr) {
      const DWORD code = platform::GetLastError();
      platform::FreeLibrary(module);
      throw error::win32exception(code, kSource, __LINE__, "Unable to load wevtapi.dll");
    }
  }
};

publisher_metadata_api::publisher_metadata_api() {
  if (platform::GetOsIdentity().major_version <= 5)
    throw error::win32exception(ERROR_NOT_FOUND, kSource, __LINE__,
                                "Unable to load wevtapi.dll on Windows XP");
  auto c = std::make_unique<calls>();
  c->module = platform::LoadLibrary(L"wevtapi.dll");
  if (c->module == nullptr)
    throw error::win32exception(platform::GetLastError(), kSource, __LINE__,
                                "Unable to load wevtapi.dll");
  c->resolve(c->format_message, "EvtFormatMessage");
  c->resolve(c->close, "EvtClose");
  c->resolve(c->open_publisher_metadata, "EvtOpenPublisherMetadata");
  c->resolve(c->get_publisher_metadata_property, "EvtGetPublisherMetadataProperty");
  c->resolve(c->get_object_array_size, "EvtGetObjectArraySize");
  c->resolve(c->get_object_array_property, "EvtGetObjectArrayProperty");
  calls_ = c.release();
}

publisher_metadata_api::~publisher_metadata_api() {
  platform::FreeLibrary(calls_->module);
  delete calls_;
}

std::wstring event_level_name(std::uint32_t level) {
  switch (level) {
    case 0:
    case 4:
      return L"Information";
    case 1:
      return L"Critical";
    case 2:
      return L"Error";
    case 3:
      return L"Warning";
    case 5:
      return L"Verbose";
    default:
      return L"Unknown";
  }
}

namespace {

// EvtFormatMessage into a text, first for the size; nothing on failure.
std::optional<std::wstring> format(const publisher_metadata_api::calls& c, EVT_HANDLE metadata,
                                   EVT_HANDLE event, DWORD id, DWORD count,
                                   const EVT_VARIANT* values, DWORD flags) {
  DWORD used = 0;
  if (!c.format_message(metadata, event, id, count, values, flags, 0, nullptr, &used) &&
      platform::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return std::nullopt;
  std::u16string text(used, u'\0');
  if (!c.format_message(metadata, event, id, count, values, flags, used, text.data(), &used))
    return std::nullopt;
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return platform::FromUtf16(text);
}

// The message of the publisher's level or task entry of `value`.
std::wstring metadata_name(const publisher_metadata_api& api, const std::wstring& provider,
                           DWORD list, DWORD value_property, DWORD message_property,
                           std::uint32_t value, std::wstring name) {
  const auto& c = api.get();
  EVT_HANDLE metadata = c.open_publisher_metadata(nullptr, provider.c_str(), nullptr, 0, 0);
  if (metadata == nullptr) return name;
  DWORD used = 0;
  c.get_publisher_metadata_property(metadata, list, 0, 0, nullptr, &used);
  std::vector<std::uint8_t> buffer(used < sizeof(EVT_VARIANT) ? sizeof(EVT_VARIANT) : used);
  auto* entries = reinterpret_cast<EVT_VARIANT*>(buffer.data());
  DWORD size = 0;
  if (c.get_publisher_metadata_property(metadata, list, 0, static_cast<DWORD>(buffer.size()),
                                        entries, &used) &&
      c.get_object_array_size(entries->EvtHandleVal, &size)) {
    for (DWORD i = 0; i < size; ++i) {
      EVT_VARIANT v{};
      if (!c.get_object_array_property(entries->EvtHandleVal, value_property, i, 0, sizeof v, &v,
                                       &used) ||
          v.UInt32Val != value)
        continue;
      if (c.get_object_array_property(entries->EvtHandleVal, message_property, i, 0, sizeof v, &v,
                                      &used) &&
          v.UInt32Val != 0xFFFFFFFFu) {
        if (auto text =
                format(c, metadata, nullptr, v.UInt32Val, 0, nullptr, el::EvtFormatMessageId))
          name = std::move(*text);
      }
      break;
    }
    c.close(entries->EvtHandleVal);
  }
  c.close(metadata);
  return name;
}

}  // namespace

std::wstring get_level_name(const publisher_metadata_api& api, const std::wstring& provider,
                            std::uint32_t level) {
  return metadata_name(api, provider, el::EvtPublisherMetadataLevels,
                       el::EvtPublisherMetadataLevelValue, el::EvtPublisherMetadataLevelMessageID,
                       level, event_level_name(level));
}

std::wstring get_task_name(const publisher_metadata_api& api, const std::wstring& provider,
                           std::uint32_t task) {
  return metadata_name(api, provider, el::EvtPublisherMetadataTasks,
                       el::EvtPublisherMetadataTaskValue, el::EvtPublisherMetadataTaskMessageID,
                       task, L"(" + std::to_wstring(task) + L")");
}

std::wstring format_event_message(const publisher_metadata_api& api, EVT_HANDLE event,
                                  const EVT_VARIANT* system, std::size_t system_count,
                                  const EVT_VARIANT* user, std::size_t count) {
  if (system == nullptr || system_count == 0) return std::wstring();
  std::wstring provider;
  if (el::EvtSystemProviderName < system_count &&
      system[el::EvtSystemProviderName].Type == el::EvtVarTypeString)
    provider = winapi::eventlog::variant_to_text(system[el::EvtSystemProviderName]);
  const auto& c = api.get();
  EVT_HANDLE metadata = c.open_publisher_metadata(nullptr, provider.c_str(), nullptr, 0, 0);
  if (metadata == nullptr) return std::wstring();
  auto text =
      format(c, metadata, event, 0, static_cast<DWORD>(count), user, el::EvtFormatMessageEvent);
  c.close(metadata);
  return text.value_or(std::wstring());
}

std::wstring eventlog_enumerator::time_query(std::uint64_t now, std::uint64_t start) {
  if (start == 0) return std::wstring();
  const std::uint64_t ms = now > start ? (now - start) / 10000 : 0;
  return L"Event/System[TimeCreated[timediff(@SystemTime) <= " + std::to_wstring(ms) + L"]]";
}

std::wstring eventlog_enumerator::user_value_text(const EVT_VARIANT& v) {
  switch (v.Type) {
    case el::EvtVarTypeString:
    case el::EvtVarTypeAnsiString:
    case el::EvtVarTypeGuid:
      return winapi::eventlog::variant_to_text(v);
    case el::EvtVarTypeSByte:
      return std::to_wstring(v.SByteVal);
    case el::EvtVarTypeInt16:
      return std::to_wstring(v.Int16Val);
    case el::EvtVarTypeInt32:
      return std::to_wstring(v.Int32Val);
    case el::EvtVarTypeBoolean:
      return std::to_wstring(v.BooleanVal);
    case el::EvtVarTypeByte:
      return std::to_wstring(v.ByteVal);
    case el::EvtVarTypeUInt16:
      return std::to_wstring(v.UInt16Val);
    case el::EvtVarTypeUInt32:
      return std::to_wstring(v.UInt32Val);
    case el::EvtVarTypeHexInt32:
      return hex_text(v.UInt32Val);
    case el::EvtVarTypeInt64:
    case el::EvtVarTypeHexInt64:
    case el::EvtVarTypeUInt64:
      return hex_text(v.UInt64Val);
    case el::EvtVarTypeBinary:
      return wel::unpadded_hex(v.BinaryVal, v.BinaryVal == nullptr ? 0 : v.Count);
    case el::EvtVarTypeFileTime:
      return convertor::filetime_to_wstring(v.FileTimeVal);
    case el::EvtVarTypeSid:
      return v.SidVal == nullptr ? std::wstring() : sid_text(v.SidVal);
    default:
      return std::wstring();
  }
}

void eventlog_enumerator::enumerate(const std::wstring& log, const std::uint64_t* start_time,
                                    DWORD flags, const callback& on_record) {
  if (platform::GetOsIdentity().major_version <= 5)
    return enumerate_xp(log, start_time, flags, on_record);
  const std::uint64_t start = start_time ? *start_time : 0;
  const std::wstring query = time_query(platform::GetSystemTimeAsFileTime(), start);
  const publisher_metadata_api api;
  winapi::eventlog::evt_reader reader(log, query, flags);
  std::vector<std::uint8_t> system_buffer, user_buffer;
  for (; !reader.at_end(); reader.next()) {
    const DWORD system_count = reader.render_system(system_buffer);
    const auto* s = reinterpret_cast<const EVT_VARIANT*>(system_buffer.data());
    const auto at = [&](DWORD id) -> const EVT_VARIANT* {
      return id < system_count && s[id].Type != el::EvtVarTypeNull ? &s[id] : nullptr;
    };
    eventlog_record r;
    if (const auto* v = at(el::EvtSystemLevel)) r.level = v->ByteVal;
    if (const auto* v = at(el::EvtSystemEventID)) r.event_id = v->UInt16Val;
    if (const auto* v = at(el::EvtSystemProcessID)) r.process_id = v->UInt32Val;
    if (const auto* v = at(el::EvtSystemThreadID)) r.thread_id = v->UInt32Val;
    if (const auto* v = at(el::EvtSystemEventRecordId)) r.record_id = v->UInt64Val;
    if (const auto* v = at(el::EvtSystemTask)) r.task = v->UInt16Val;
    if (const auto* v = at(el::EvtSystemTimeCreated))
      r.time_created = r.time_written = v->FileTimeVal;
    if (const auto* v = at(el::EvtSystemChannel)) r.channel = winapi::eventlog::variant_to_text(*v);
    if (const auto* v = at(el::EvtSystemProviderName))
      r.provider = winapi::eventlog::variant_to_text(*v);
    if (const auto* v = at(el::EvtSystemActivityID); v && v->GuidVal)
      r.activity_id = winapi::guid_to_wstring(*v->GuidVal);
    if (const auto* v = at(el::EvtSystemRelatedActivityID); v && v->GuidVal)
      r.related_activity_id = winapi::guid_to_wstring(*v->GuidVal);
    if (const auto* v = at(el::EvtSystemComputer))
      r.computer = winapi::eventlog::variant_to_text(*v);
    if (const auto* v = at(el::EvtSystemUserID); v && v->SidVal) {
      r.user_sid = sid_text(v->SidVal);
      r.user_name = account_of(r.user_sid);
    }
    if (at(el::EvtSystemTask)) r.task_name = get_task_name(api, r.provider, r.task);
    if (at(el::EvtSystemLevel)) r.level_name = get_level_name(api, r.provider, r.level);
    const DWORD user_count = reader.render_user(user_buffer);
    const auto* u = reinterpret_cast<const EVT_VARIANT*>(user_buffer.data());
    r.message = format_event_message(api, reader.event(), s, system_count, u, user_count);
    for (DWORD i = 0; i < user_count; ++i) {
      r.data_strings.push_back(user_value_text(u[i]));
      if (u[i].Type == el::EvtVarTypeBinary && r.binary_data.empty() && u[i].BinaryVal)
        r.binary_data.assign(u[i].BinaryVal, u[i].BinaryVal + u[i].Count);
    }
    if (!on_record(r)) return;
  }
}

void eventlog_enumerator::enumerate_xp(const std::wstring& log, const std::uint64_t* start_time,
                                       DWORD flags, const callback& on_record) {
  const std::uint64_t start = start_time ? *start_time : 0;
  const std::uint64_t start_seconds =
      start > kFileTimeOf1970 ? (start - kFileTimeOf1970) / 10000000ull : 0;
  HANDLE handle = el::OpenEventLogW(nullptr, log.c_str());
  if (handle == nullptr) {
    logger().stream(200) << "eventlog_enumerator::enumerate_xp failed: unable to open event log="
                         << log << ", err=0x" << hex_code(platform::GetLastError());
    return;
  }
  const bool forwards = (flags & 0x100) != 0;
  const DWORD read_flags = el::EVENTLOG_SEQUENTIAL_READ |
                           (forwards ? el::EVENTLOG_FORWARDS_READ : el::EVENTLOG_BACKWARDS_READ);
  try {
    std::vector<std::uint8_t> buffer;
    for (;;) {
      const auto records = winapi::eventlog::read_records(handle, read_flags, buffer);
      if (records.empty()) break;
      for (const auto* record : records) {
        if (record->TimeGenerated < start_seconds) {
          if (forwards) continue;
          el::CloseEventLog(handle);
          return;
        }
        eventlog_record r;
        r.level = record->EventType;
        r.event_id = record->EventID & 0xFFFF;
        r.record_id = record->RecordNumber;
        r.task = record->EventCategory;
        r.time_created = wel::classic_time_to_filetime(record->TimeGenerated);
        r.time_written = wel::classic_time_to_filetime(record->TimeWritten);
        r.channel = log;
        r.provider = winapi::eventlog::source_name(*record);
        r.computer = winapi::eventlog::computer_name(*record);
        r.user_sid = L"S-1-0-0";
        if (record->UserSidLength != 0 && record->UserSidOffset < record->Length &&
            record->UserSidLength <= record->Length - record->UserSidOffset) {
          const auto* bytes = reinterpret_cast<const std::uint8_t*>(record) + record->UserSidOffset;
          r.user_sid = convertor::sid_to_string({bytes, bytes + record->UserSidLength});
        }
        r.user_name = account_of(r.user_sid);
        r.data_strings = winapi::eventlog::insertion_strings(*record, 50);
        r.message = platform::Utf8ToWide(wel::event_record_to_xml(log, *record, r.data_strings));
        if (!on_record(r)) {
          el::CloseEventLog(handle);
          return;
        }
      }
    }
  } catch (const std::exception& e) {
    logger().stream(200) << "eventlog_enumerator::enumerate_xp failed: unable to open event log="
                         << log << ", e: " << e.what();
  }
  el::CloseEventLog(handle);
}

}  // namespace system_audit
