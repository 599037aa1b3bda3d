#include "tool/system_audit/wel/event_record.h"

#include <cstdio>

#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "rete/model.h"
#include "tool/system_audit/convertor.h"

namespace system_audit::wel {
namespace {

constexpr std::uint64_t kWelFileTimeOf1970 = 116444736000000000ull;

std::wstring ValueKey(std::size_t index) { return L"p" + std::to_wstring(index + 1); }

// UTF-8 of `text` escaped for a place inside double quotes: backslash and
// quote get a backslash, CR, LF and TAB their letters, other control
// characters "\u00XX". The same escaping serves JSON.
std::string QuotedUtf8(const std::wstring& text) {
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

std::string XmlEscaped(const std::wstring& text) {
  std::string out;
  for (const wchar_t c : text) {
    switch (c) {
      case L'&':
        out += "&amp;";
        break;
      case L'<':
        out += "&lt;";
        break;
      case L'>':
        out += "&gt;";
        break;
      case L'"':
        out += "&quot;";
        break;
      case L'\'':
        out += "&apos;";
        break;
      default:
        if (c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r') {
          // Not allowed in XML 1.0 at all: shown as a character reference of the
          // replacement character.
          out += "&#xFFFD;";
        } else {
          out += platform::WideToUtf8(std::wstring_view(&c, 1));
        }
    }
  }
  return out;
}

std::string LogEventLine(std::uint64_t first, std::uint64_t second, std::uint64_t third,
                         const std::wstring& name, const std::vector<std::wstring>& values) {
  std::string out = "LogEvent(" + std::to_string(first) + ", " + std::to_string(second) + ", " +
                    std::to_string(third) + ", " + QuotedUtf8(name);
  for (const auto& v : values) out += ", " + QuotedUtf8(v);
  out += ");";
  return out;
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

std::wstring os_type() { return platform::GetOsIdentity().major_version < 6 ? L"XP" : L"Vista+"; }

event_record make_event_record(const winapi::eventlog::system_values& system,
                               const std::vector<std::wstring>& user_values,
                               const std::vector<event_record::value_type>& extra) {
  event_record record;
  record.add(L"ostype", os_type());
  record.add(L"channel", system.channel);
  record.add(L"evtid", std::to_wstring(system.event_id));
  record.add(L"provider", system.provider);
  for (std::size_t i = 0; i < user_values.size(); ++i) record.add(ValueKey(i), user_values[i]);
  for (const auto& [key, value] : extra) record.add(key, value);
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
    out += "    " + QuotedUtf8(key) + ": " + QuotedUtf8(value);
  }
  out += first ? "}" : "\n}";
  out += '\n';
  return out;
}

std::string make_log_event_text(const winapi::eventlog::system_values& system,
                                const std::vector<std::wstring>& user_values) {
  return LogEventLine(system.event_id, system.record_id, system.level, system.provider,
                      user_values);
}

std::string make_log_event_text(const winapi::eventlog::EVENTLOGRECORD& record,
                                const std::vector<std::wstring>& strings) {
  return LogEventLine(record.EventID & 0xFFFF, record.RecordNumber, record.EventType,
                      winapi::eventlog::source_name(record), strings);
}

std::string make_legacy_event_xml(const std::wstring& channel,
                                  const winapi::eventlog::EVENTLOGRECORD& record,
                                  const std::vector<std::wstring>& strings) {
  std::string out = "<Event>";
  out += "<Channel>" + XmlEscaped(channel) + "</Channel>";
  out += "<EventID>" + std::to_string(record.EventID & 0xFFFF) + "</EventID>";
  out += "<RecordNumber>" + std::to_string(record.RecordNumber) + "</RecordNumber>";
  out += "<EventType>" + std::to_string(record.EventType) + "</EventType>";
  out += "<EventCategory>" + std::to_string(record.EventCategory) + "</EventCategory>";
  out += "<TimeCreated SystemTime=\"" +
         XmlEscaped(convertor::filetime_to_precise_wstring(classic_time_to_filetime(record.TimeGenerated))) +
         "\"/>";
  out += "<Provider Name=\"" + XmlEscaped(winapi::eventlog::source_name(record)) + "\"/>";
  for (std::size_t i = 0; i < strings.size(); ++i)
    out += "<Data Name=\"" + platform::WideToUtf8(ValueKey(i)) + "\">" + XmlEscaped(strings[i]) +
           "</Data>";
  out += "</Event>";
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
