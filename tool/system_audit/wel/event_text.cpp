#include "tool/system_audit/wel/event_text.h"

#include <ctime>
#include <stdexcept>
#include <utility>

#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "tool/eventlog_metadata/eventlog_metadata.h"
#include "tool/system_audit/wel/event_record.h"

namespace system_audit::wel {

namespace {

namespace el = platform::eventlog;
using winapi::eventlog::EVT_VARIANT;

bool is_unicode(std::uint32_t code) {
  return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
}

// "0x" and lower-case hexadecimal; a zero is "0", as printf's "%#x" writes it.
std::string hex(std::uint64_t value) {
  if (value == 0) return "0";
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (; value != 0; value >>= 4) out.insert(out.begin(), kDigits[value & 0xF]);
  return "0x" + out;
}

std::string quoted(const std::string& utf8) {
  return "\"" + utf8 + "\"";
}

const EVT_VARIANT* system_value(const EVT_VARIANT* system, std::size_t count, DWORD id) {
  if (system == nullptr || id >= count || system[id].Type == el::EvtVarTypeNull) return nullptr;
  return &system[id];
}

std::wstring system_text(const EVT_VARIANT* system, std::size_t count, DWORD id) {
  const EVT_VARIANT* v = system_value(system, count, id);
  return v ? winapi::eventlog::variant_to_text(*v) : std::wstring();
}

std::uint64_t system_number(const EVT_VARIANT* system, std::size_t count, DWORD id) {
  const EVT_VARIANT* v = system_value(system, count, id);
  if (!v) return 0;
  switch (v->Type) {
    case el::EvtVarTypeByte:
      return v->ByteVal;
    case el::EvtVarTypeUInt16:
      return v->UInt16Val;
    case el::EvtVarTypeUInt32:
      return v->UInt32Val;
    case el::EvtVarTypeUInt64:
    case el::EvtVarTypeFileTime:
      return v->UInt64Val;
    default:
      return 0;
  }
}

// FILETIME to calendar fields in UTC, read back by mktime as local time.
std::uint32_t line_time(std::uint64_t filetime) {
  constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ull;
  if (filetime < kFileTimeOf1970) return 0;
  const std::time_t seconds = static_cast<std::time_t>((filetime - kFileTimeOf1970) / 10000000ull);
  std::tm fields{};
  if (gmtime_r(&seconds, &fields) == nullptr) return 0;
  fields.tm_isdst = -1;
  return static_cast<std::uint32_t>(std::mktime(&fields));
}

// The quoted field of one user value, or nothing for a type the line leaves out.
std::string user_field(const EVT_VARIANT& v) {
  switch (v.Type) {
    case el::EvtVarTypeString:
    case el::EvtVarTypeAnsiString:
    case el::EvtVarTypeSid:
    case el::EvtVarTypeHexInt32:
    case el::EvtVarTypeHexInt64:
      return ", " + quoted_utf8(winapi::eventlog::variant_to_text(v));
    case el::EvtVarTypeSByte:
    case el::EvtVarTypeByte:
      return ", " + quoted(std::to_string(v.ByteVal));
    case el::EvtVarTypeInt16:
    case el::EvtVarTypeUInt16:
      return ", " + quoted(std::to_string(v.UInt16Val));
    case el::EvtVarTypeInt32:
    case el::EvtVarTypeUInt32:
      return ", " + quoted(std::to_string(v.UInt32Val));
    case el::EvtVarTypeInt64:
    case el::EvtVarTypeUInt64:
      return ", " + quoted(std::to_string(v.UInt64Val));
    case el::EvtVarTypeBoolean:
      return ", " + quoted(std::to_string(v.BooleanVal));
    case el::EvtVarTypeBinary: {
      std::string bytes;
      if (v.BinaryVal != nullptr)
        for (DWORD i = 0; i < v.Count; ++i) bytes += hex(v.BinaryVal[i]);
      return ", " + quoted(bytes);
    }
    case el::EvtVarTypeGuid:
      return ", " +
             quoted(v.GuidVal == nullptr
                        ? std::string("{}")
                        : "{" +
                              platform::FormatGuidA(*v.GuidVal, platform::GuidFormat::kPlainLower) +
                              "}");
    default:
      return std::string();
  }
}

// XML 1.0 characters: tab, LF, CR, U+0020-U+D7FF, U+E000-U+FFFD and the
// planes above.
bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_name_start(std::uint32_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_' ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

bool is_name_char(std::uint32_t c) {
  return is_name_start(c) || c == L'-' || c == L'.' || (c >= L'0' && c <= L'9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// A template's parameter name as an element name: characters a name cannot
// hold (spaces, and ":" that would ask for a namespace) become "_".
std::wstring element_name(const std::wstring& name) {
  std::wstring out;
  for (const wchar_t c : name) out += is_name_char(static_cast<std::uint32_t>(c)) ? c : L'_';
  if (out.empty() || !is_name_start(static_cast<std::uint32_t>(out[0]))) out.insert(0, 1, L'_');
  return out;
}

std::wstring element_text(const std::wstring& text) {
  std::wstring out;
  // A text of spaces only has its first space as a character reference, so
  // a reader that trims white space keeps it.
  if (!text.empty() && text.find_first_not_of(L' ') == std::wstring::npos)
    return L"&#32;" + text.substr(1);
  for (const wchar_t c : text) {
    switch (c) {
      case L'<':
        out += L"&lt;";
        break;
      case L'>':
        out += L"&gt;";
        break;
      case L'&':
        out += L"&amp;";
        break;
      case L'"':
        out += L"&quot;";
        break;
      case L'\'':
        out += L"&apos;";
        break;
      default:
        out += is_xml_char(static_cast<std::uint32_t>(c)) ? c : L'\uFFFD';
    }
  }
  return out;
}

class simple_elements {
 public:
  // A name given again keeps its place and takes the new text.
  void put(const std::wstring& name, std::wstring text) {
    for (auto& [n, t] : elements_)
      if (n == name) {
        t = std::move(text);
        return;
      }
    elements_.emplace_back(name, std::move(text));
  }

  std::wstring document(const std::wstring& root) const {
    std::wstring out = L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + root + L">\n";
    for (const auto& [name, text] : elements_) {
      if (text.empty())
        out += L"\t<" + name + L"/>\n";
      else
        out += L"\t<" + name + L">" + element_text(text) + L"</" + name + L">\n";
    }
    return out + L"</" + root + L">\n";
  }

 private:
  std::vector<std::pair<std::wstring, std::wstring>> elements_;
};

}  // namespace

std::string to_utf8(const std::wstring& text) {
  for (const wchar_t c : text)
    if (!is_unicode(static_cast<std::uint32_t>(c)))
      throw std::runtime_error("conv_to_utf8 called failed.");
  return platform::WideToUtf8(text);
}

std::uint16_t level_to_event_type(std::uint8_t level) {
  if (level == 1 || level == 2) return 1;
  if (level == 3) return 2;
  return 4;
}

std::string log_event_line_xp(const std::wstring& channel,
                              const winapi::eventlog::EVENTLOGRECORD& record,
                              const std::vector<std::wstring>& strings) {
  std::string line = platform::WideToUtf8(channel) + "LogEvent(" + hex(record.RecordNumber) + ", " +
                     hex(record.TimeGenerated) + ", " + hex(record.EventID >> 16) + ", " +
                     hex(record.EventID & 0xFFFF) + ", " + hex(record.EventType) + ", " +
                     hex(record.EventCategory) + ", " +
                     quoted_utf8(winapi::eventlog::source_name(record));
  for (std::size_t i = 0; i < strings.size() && i < 50; ++i) line += ", " + quoted_utf8(strings[i]);
  return line + ");";
}

std::string log_event_line(const EVT_VARIANT* system, std::size_t system_count,
                           const EVT_VARIANT* user, std::size_t user_count) {
  const std::wstring channel = system_text(system, system_count, el::EvtSystemChannel);
  std::wstring provider = system_text(system, system_count, el::EvtSystemProviderName);
  if (provider.empty()) provider = channel;
  const auto number = [&](DWORD id) { return system_number(system, system_count, id); };
  std::string line =
      platform::WideToUtf8(channel) + "LogEvent(" +
      hex(number(el::EvtSystemEventRecordId) & 0xFFFFFFFFu) + ", " +
      hex(line_time(number(el::EvtSystemTimeCreated))) + ", " +
      hex(number(el::EvtSystemQualifiers) & 0xFFFF) + ", " +
      hex(number(el::EvtSystemEventID) & 0xFFFF) + ", " +
      hex(level_to_event_type(static_cast<std::uint8_t>(number(el::EvtSystemLevel)))) + ", " +
      hex(number(el::EvtSystemTask) & 0xFFFF) + ", " + quoted_utf8(provider);
  for (std::size_t i = 0; user != nullptr && i < user_count; ++i) line += user_field(user[i]);
  return line + ");";
}

event_metadata installed_event_metadata() {
  event_metadata metadata;
  metadata.parameter_names = [](const std::wstring& provider, std::uint32_t event_id) {
    std::vector<std::wstring> names;
    if (const auto t = eventlog_metadata::get_event_template(provider, event_id))
      for (const auto& item : t->items) names.push_back(item.name);
    return names;
  };
  metadata.message_text = [](const std::wstring& provider, std::uint32_t message) {
    return eventlog_metadata::format_message(provider, message);
  };
  return metadata;
}

std::wstring expand_parameter_references(
    const std::wstring& text, const std::function<std::wstring(std::uint32_t)>& message_text) {
  std::wstring out;
  std::size_t lookups = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t mark = text.find(L"%%", at);
    if (mark == std::wstring::npos || lookups == kMaxParameterLookups) break;
    out.append(text, at, mark - at);
    std::size_t end = mark + 2;
    while (end < text.size() && text[end] >= L'0' && text[end] <= L'9') ++end;
    const std::size_t digits = end - (mark + 2);
    at = end;
    // More digits than an id of nine can hold: the reference is dropped.
    if (digits > 9) continue;
    const std::uint32_t number =
        digits == 0 ? 0 : static_cast<std::uint32_t>(std::stoul(text.substr(mark + 2, digits)));
    if (number == 0) continue;
    ++lookups;
    try {
      const std::wstring message = message_text(number);
      out += message.empty() ? text.substr(mark, end - mark) : message;
    } catch (const std::exception&) {
      // A look-up that fails drops this reference only.
    }
  }
  out.append(text, at, std::wstring::npos);
  return out;
}

std::string event_record_to_xml(const std::wstring& channel,
                                const winapi::eventlog::EVENTLOGRECORD& record,
                                const std::vector<std::wstring>& strings) {
  return event_record_to_xml(channel, record, strings, installed_event_metadata());
}

std::string event_record_to_xml(const std::wstring& channel,
                                const winapi::eventlog::EVENTLOGRECORD& record,
                                const std::vector<std::wstring>& strings,
                                const event_metadata& metadata) {
  const std::wstring provider = winapi::eventlog::source_name(record);
  std::vector<std::wstring> names = metadata.parameter_names(provider, record.EventID);
  if (names.empty())
    for (std::size_t i = 0; i < record.NumStrings; ++i) names.push_back(L"P" + std::to_wstring(i));
  const auto message_text = [&](std::uint32_t number) {
    return metadata.message_text(provider, number);
  };
  simple_elements event;
  for (std::size_t i = 0; i < record.NumStrings && i < names.size() && i < strings.size() && i < 50;
       ++i)
    event.put(element_name(names[i]), expand_parameter_references(strings[i], message_text));
  event.put(L"Channel", channel);
  event.put(L"EventID", std::to_wstring(record.EventID & 0xFFFF));
  event.put(L"RecordNumber", std::to_wstring(record.RecordNumber));
  event.put(L"TimeCreated", std::to_wstring(record.TimeGenerated));
  event.put(L"EventType", std::to_wstring(record.EventType));
  event.put(L"EventCategory", std::to_wstring(record.EventCategory));
  event.put(L"Provider", provider);
  return to_utf8(event.document(L"Event"));
}

}  // namespace system_audit::wel
