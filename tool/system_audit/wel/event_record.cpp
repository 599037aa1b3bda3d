#include "tool/system_audit/wel/event_record.h"

#include <cstdio>
#include <cwchar>

#include "platform/base/guid.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "rete/model.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/logger.h"

namespace system_audit::wel {
namespace {

constexpr std::uint64_t kWelFileTimeOf1970 = 116444736000000000ull;

// User values and insertion strings are numbered from 7, after the fixed keys.
std::wstring ValueKey(std::size_t index) {
  return L"p" + std::to_wstring(index + 7);
}

}  // namespace

std::string quoted_utf8(const std::wstring& text) {
  std::string out = "\"";
  for (const wchar_t c : text) {
    switch (c) {
      case L'"':
        out += "\\\"";
        break;
      case L'\\':
        out += "\\\\";
        break;
      case L'\r':
        out += "\\r";
        break;
      case L'\n':
        out += "\\n";
        break;
      case L'\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += platform::WideToUtf8(std::wstring_view(&c, 1));
        }
    }
  }
  out += '"';
  return out;
}

namespace {

namespace el = platform::eventlog;

std::wstring WideOfUtf16(const char16_t* text) {
  return text == nullptr ? std::wstring() : platform::FromUtf16(std::u16string_view(text));
}

template <class T>
std::wstring Decimal(T value) {
  return std::to_wstring(value);
}

const winapi::eventlog::EVT_VARIANT* Present(const winapi::eventlog::EVT_VARIANT* v,
                                             std::size_t count, DWORD id) {
  return v != nullptr && id < count && v[id].Type != el::EvtVarTypeNull ? &v[id] : nullptr;
}

std::wstring SidText(const void* sid) {
  // A SID is 8 bytes plus 4 per sub-authority (count at offset 1).
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  const std::size_t size = 8 + 4 * static_cast<std::size_t>(bytes[1]);
  return convertor::sid_to_string({bytes, bytes + size});
}

}  // namespace

void event_record::add(std::wstring key, std::wstring value) {
  values_.emplace_back(std::move(key), std::move(value));
}

const std::wstring* event_record::find(const std::wstring& key) const {
  for (const auto& [k, v] : values_)
    if (k == key) return &v;
  return nullptr;
}

std::wstring os_type() {
  return platform::GetOsIdentity().major_version < 6 ? L"XP" : L"Vista+";
}

std::wstring unpadded_hex(const std::uint8_t* bytes, std::size_t size) {
  std::wstring out;
  wchar_t digits[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::swprintf(digits, 4, L"%x", static_cast<unsigned>(bytes[i]));
    out += digits;
  }
  return out;
}

std::wstring fact_value_text(const winapi::eventlog::EVT_VARIANT& v) {
  switch (v.Type) {
    case el::EvtVarTypeString:
      return WideOfUtf16(v.StringVal);
    case el::EvtVarTypeAnsiString:
      return v.AnsiStringVal == nullptr ? std::wstring() : platform::AnsiToWide(v.AnsiStringVal);
    case el::EvtVarTypeSByte:
    case el::EvtVarTypeByte:
      return Decimal(v.ByteVal);
    case el::EvtVarTypeInt16:
    case el::EvtVarTypeUInt16:
      return Decimal(v.UInt16Val);
    case el::EvtVarTypeInt32:
    case el::EvtVarTypeUInt32:
      return Decimal(v.UInt32Val);
    case el::EvtVarTypeInt64:
    case el::EvtVarTypeUInt64:
      return Decimal(v.UInt64Val);
    case el::EvtVarTypeBoolean:
      return Decimal(v.BooleanVal);
    case el::EvtVarTypeBinary:
      return unpadded_hex(v.BinaryVal, v.BinaryVal == nullptr ? 0 : v.Count);
    case el::EvtVarTypeGuid:
      return v.GuidVal == nullptr
                 ? std::wstring()
                 : platform::FormatGuid(*v.GuidVal, platform::GuidFormat::kPlainLower);
    case el::EvtVarTypeSid:
      return v.SidVal == nullptr ? std::wstring() : SidText(v.SidVal);
    case el::EvtVarTypeHexInt32:
    case el::EvtVarTypeHexInt64: {
      const std::uint64_t n = v.Type == el::EvtVarTypeHexInt32 ? v.UInt32Val : v.UInt64Val;
      if (n == 0) return L"0";
      wchar_t digits[24];
      std::swprintf(digits, 24, L"0x%llx", static_cast<unsigned long long>(n));
      return digits;
    }
    default:
      return std::wstring();
  }
}

event_record make_event_record(const winapi::eventlog::EVT_VARIANT* system,
                               std::size_t system_count, const winapi::eventlog::EVT_VARIANT* user,
                               std::size_t user_count,
                               const std::vector<event_record::value_type>& extra) {
  const auto text = [&](DWORD id) {
    const auto* v = Present(system, system_count, id);
    return v && v->Type == el::EvtVarTypeString ? WideOfUtf16(v->StringVal) : std::wstring();
  };
  const auto* id = Present(system, system_count, el::EvtSystemEventID);
  const std::uint16_t event_id = id ? id->UInt16Val : 0;
  std::wstring sid;
  if (const auto* user_id = Present(system, system_count, el::EvtSystemUserID);
      user_id && user_id->Type == el::EvtVarTypeSid && user_id->SidVal != nullptr) {
    try {
      sid = SidText(user_id->SidVal);
    } catch (const std::exception& e) {
      std::uint32_t full_id = event_id;
      if (const auto* q = Present(system, system_count, el::EvtSystemQualifiers))
        full_id |= static_cast<std::uint32_t>(q->UInt16Val) << 16;
      system_audit::logger().stream(200)
          << "unable to read SID for eventId=" << full_id << ", e=" << e.what();
    }
  }
  event_record record;
  record.add(L"ostype", L"Vista+");
  record.add(L"channel", text(el::EvtSystemChannel));
  record.add(L"evtid", std::to_wstring(event_id));
  record.add(L"provider", text(el::EvtSystemProviderName));
  for (std::size_t i = 0; user != nullptr && i < user_count; ++i)
    record.add(ValueKey(i), fact_value_text(user[i]));
  for (const auto& [key, value] : extra) record.add(key, value);
  if (!sid.empty()) record.add(L"p1003", sid);
  return record;
}

event_record make_event_record(const std::wstring& channel,
                               const winapi::eventlog::EVENTLOGRECORD& classic,
                               const std::vector<std::wstring>& strings) {
  event_record record;
  record.add(L"ostype", os_type());
  record.add(L"channel", channel);
  record.add(L"evtid", std::to_wstring(classic.EventID & 0xFFFF));
  record.add(L"provider", winapi::eventlog::source_name(classic));
  for (std::size_t i = 0; i < strings.size() && i < 50; ++i) record.add(ValueKey(i), strings[i]);
  return record;
}

bool make_facts(const event_record& record, std::deque<rete::working_memory_element>& facts) {
  if (record.empty()) return false;
  for (const auto& [key, value] : record.values())
    facts.emplace_back(rete::field(L"*"), rete::field(key), rete::field(value));
  return true;
}

std::string to_json(const event_record& record) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : record.values()) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "    " + quoted_utf8(key) + ": " + quoted_utf8(value);
  }
  out += first ? "}" : "\n}";
  out += '\n';
  return out;
}

std::uint64_t classic_time_to_filetime(std::uint32_t seconds) {
  return static_cast<std::uint64_t>(seconds) * 10000000ull + kWelFileTimeOf1970;
}

std::uint64_t filetime_to_classic_time(std::uint64_t filetime) {
  if (filetime == 0 || filetime < kWelFileTimeOf1970) return 0;
  return (filetime - kWelFileTimeOf1970) / 10000000ull;
}

}  // namespace system_audit::wel
